// Read-only reports on one session: its attribute pile grouped by the source of each attribute,
// its assembled tool set with the reason for every tool left out, and the raw model-API exchanges
// recorded for it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

// The pile of the session now (turn 0) or the one recorded for a turn.
Result<std::string> SessionAttributes(const Context& ctx, Caller& c, int64_t session_id, int64_t turn);
// The session id and turn (0: live) of the words after `session attributes`. Refusals are plain
// errors, except a session id that does not read (a usage error).
Result<std::pair<int64_t, int64_t>> parseSessionAttributesArgs(const Args& words);
// The report of a session.attributes answer, ending with a newline.
std::string formatPile(const nlohmann::ordered_json& result);

// The session's tool set now (turn 0) or at a recorded turn. Called directly by the full-screen
// client for the attached session.
Result<std::string> ToolList(const Context& ctx, Caller& c, int64_t session_id, int64_t turn);
Result<std::pair<int64_t, int64_t>> parseToolListArgs(const Args& words);
// The report of a tool.list answer, ending with a newline.
std::string formatToolList(const nlohmann::ordered_json& result);

// Every raw API log entry of the session, oldest first, each with its header line.
Result<std::string> RawLog(const Context& ctx, Caller& c, int64_t session_id);

// The run operations of the rows.
Result<std::string> SessionAttributesArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ToolListArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> RawLogArgs(const Context& ctx, Caller& c, const Args& args);

}  // namespace kiv::verbs
