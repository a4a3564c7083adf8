// The "memory." family (standing notes every session's prompt carries) and "api.log" (the raw
// provider traffic of one session, credential headers already masked by the store).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "rpc/transport/dispatch.h"
#include "rpc/turns/parts.h"

namespace kiv::rpc {

// {"content"}: memory.add.
struct MemoryAddParams {
  std::string content;

  static Result<MemoryAddParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"id"}: memory.delete.
struct MemoryDeleteParams {
  int64_t id = 0;

  static Result<MemoryDeleteParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"session_id"}: api.log.
struct APILogParams {
  int64_t session_id = 0;

  static Result<APILogParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// What the "memory." and "api.log" methods use of the server.
struct MemoryFamily {
  db::DB* db;         // the notes and the provider traffic; null: every method refuses
  ConnServer& conns;  // the frame's room for an answer
};

std::optional<Response> DispatchMemory(const MemoryFamily& f, const Call& call);
std::optional<Response> DispatchAPILog(const MemoryFamily& f, const Call& call);

}  // namespace kiv::rpc
