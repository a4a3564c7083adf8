// The shapes of one tool run on a peer, shared by both ends: the server sends "tool.run" with
// ToolRunParams and reads the tool's result; the peer that runs it (tool host, client, one-shot
// verb) streams each piece of output back as a "tool.output" notification carrying a
// ToolOutputEvent, and runs the tool under the context ToolRunContext gives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kiv::rpc {

// The limit of a call whose timeout_ms is zero or negative.
inline constexpr std::chrono::milliseconds kDefaultToolRunTimeout{300000};

struct ToolRunParams {
  int64_t call_id = 0;  // the row id of the call in the tool-call log
  int64_t session_id = 0;
  std::string tool;
  json::Value args;  // the call's arguments as sent (null when absent)
  std::string cwd;
  int64_t timeout_ms = 0;
  std::vector<std::string> dead_trees;   // left out when empty
  std::vector<std::string> project_env;  // KEY=VALUE entries; left out when empty

  // Unknown keys are ignored, absent ones keep their zero value; a member of the wrong type is
  // refused with its name.
  static Result<ToolRunParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ToolOutputEvent {
  int64_t call_id = 0;
  std::string stream;
  std::string data;

  static Result<ToolOutputEvent> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// The context a tool runs under on the peer: a deadline timeout_ms from now (300 s when not
// positive), carrying the session id, call id, dead trees and project environment that are set.
// The cancel function must be called once the tool has run.
std::pair<Context, CancelFunc> ToolRunContext(const Context& ctx, const ToolRunParams& p);

}  // namespace kiv::rpc
