// The shapes of one tool run on a peer, shared by both ends: the server sends "tool.run" with
// ToolRunParams and reads the tool's result; the peer that runs it (tool host, client, one-shot
// verb) streams each piece of output back as a "tool.output" notification carrying a
// ToolOutputEvent, and runs the tool under the context ToolRunContext gives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "toolhost/toolhost.h"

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
  // The server can take an answer that leaves out an output it already has as the streamed text
  // (StreamedSlice); left out when false, and an older peer ignores it.
  bool output_by_stream = false;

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

// Where a result's output lies in the text its run streamed: size bytes from byte skip. An answer
// carries it as "output_streamed" in place of "output" when the output is exactly those bytes (the
// streamed text less white space at its ends), so a long output crosses the wire once.
struct StreamedSlice {
  int64_t skip = 0;
  int64_t size = 0;

  json::Value ToJSON() const;
  // Both members non-negative integers.
  static Result<StreamedSlice> FromJSON(const json::Value& v);
};

// The answer to "tool.run": the result as toolhost::Result::ToJSON gives it, except that with a
// slice the output is left out and "output_streamed" says where it lies in the streamed text.
json::Value ToolRunAnswer(const toolhost::Result& r, const std::optional<StreamedSlice>& slice);

// The context a tool runs under on the peer: a deadline timeout_ms from now (300 s when not
// positive), carrying the session id, call id, dead trees and project environment that are set.
// The cancel function must be called once the tool has run.
std::pair<Context, CancelFunc> ToolRunContext(const Context& ctx, const ToolRunParams& p);

}  // namespace kiv::rpc
