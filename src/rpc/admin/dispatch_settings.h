// The small families that read and write bits of server state for clients: the server settings
// ("settings."), the shared todo lists ("todo."), the tool set of a session at a turn
// ("tool.list") and the stored output of one tool call ("toolcall.output").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "rpc/transport/dispatch.h"
#include "rpc/turns/parts.h"

namespace kiv::rpc {

// {"key", "value"}.
struct SettingSetParams {
  std::string key;
  std::string value;

  static Result<SettingSetParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"title"}: todo.show and todo.delete.
struct TodoTitleParams {
  std::string title;

  static Result<TodoTitleParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};
using TodoShowParams = TodoTitleParams;
using TodoDeleteParams = TodoTitleParams;

// {"session_id", "turn" (left out when 0: the live pile)}.
struct ToolListParams {
  int64_t session_id = 0;
  int64_t turn = 0;

  static Result<ToolListParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"session_id" (the session asking), "call_id" (the tool-call row id), "max" (left out when 0)}.
struct ToolCallOutputParams {
  int64_t session_id = 0;
  int64_t call_id = 0;
  int64_t max = 0;

  static Result<ToolCallOutputParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// The answer of toolcall.output: the cut output and the tool's display format ("" when the tool
// has none; left out on the wire then).
struct ToolCallOutputResult {
  std::string output;
  std::string output_format;

  static Result<ToolCallOutputResult> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// The most bytes of one stored output sent when a client names no limit, and the most ever.
inline constexpr int64_t kToolCallOutputDefault = 65536;
inline constexpr int64_t kToolCallOutputMax = 1048576;

// What the "settings.", "todo." and "tool." methods use of the server.
struct SettingsFamily {
  db::DB* db;              // settings, todo lists and tool calls; null: every method refuses
  agent::Service* agent;   // tool.list's tool report; null: tool.list refuses
  AttachRegistry& attach;  // whether a client is attached to the session
  Workspaces& workspaces;  // whether a session's host is up
};

std::optional<Response> DispatchSettings(const SettingsFamily& f, const Call& call);
// A missing list is answered with code -32001 and not logged.
std::optional<Response> DispatchTodo(const SettingsFamily& f, const Call& call);
std::optional<Response> DispatchTool(const SettingsFamily& f, const Call& call);

}  // namespace kiv::rpc
