// The "provider." family, and the parameter records of the "provider." and "purpose." methods.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rpc/turns/parts.h"

namespace kiv::rpc {

struct ProviderAddParams {
  std::string name;
  std::string base_url;
  std::string api_key;
  std::string kind;  // empty: chosen by the store from the name

  static Result<ProviderAddParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ProviderSetParams {
  std::string name;
  std::string field;  // name, base_url, api_key or kind
  std::string value;

  static Result<ProviderSetParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ProviderRmParams {
  std::string name;

  static Result<ProviderRmParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct PurposeAddParams {
  std::string name;
  std::string description;
  std::string write;
  std::optional<std::vector<std::string>> tools;  // none: an open tool set; empty: no tools
  std::string instructions;
  bool bare = false;

  static Result<PurposeAddParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// purpose.get and purpose.delete.
struct PurposeNameParams {
  std::string name;

  static Result<PurposeNameParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};
using PurposeGetParams = PurposeNameParams;
using PurposeDeleteParams = PurposeNameParams;

struct PurposeSetParams {
  std::string name;
  std::string field;  // description, write, tools, bare or instructions
  std::string value;  // parsed by the store for the field

  static Result<PurposeSetParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// The "provider." methods: the model endpoints in the store, with the agent service's live table of
// chat clients kept in step so that an edit is used by the next model call. The router calls
// dispatchProvider on the requesting connection's executor, so calls run on many threads at once.
// It holds no state and no lock of its own.
class ProviderFamily {
 public:
  struct Deps {
    db::DB* db;
    agent::Service* agent;
  };
  explicit ProviderFamily(const Deps& d) : db_(d.db), agent_(d.agent) {}
  ProviderFamily(const ProviderFamily&) = delete;
  ProviderFamily& operator=(const ProviderFamily&) = delete;

  // Answers one "provider." request; a method the family lacks gets "method not found".
  std::optional<Response> dispatchProvider(const Call& call);

 private:
  // Constant after construction.
  db::DB* const db_;                      // null: no store, every method refuses
  agent::Service* const agent_;           // the live table of chat clients; may be null
};

}  // namespace kiv::rpc
