// The tool registry's entries and the turn's side of a tool call.
//
// Until the tool set lands the registry is empty: a session is offered no tools, and a call the
// model makes anyway is answered with the registry refusal, stored as the call's tool message so
// the transcript stays well formed and the model sees why.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/event.h"
#include "base/context.h"
#include "base/error.h"
#include "db/projects/attributes.h"
#include "db/transcript/repair.h"
#include "llm/llm.h"

namespace kiv::agent {

class Service;
class ToolRunner;

// The "verb" member of a call's raw arguments with surrounding white space removed; "" when the
// arguments do not parse as an object or carry no text verb.
std::string toolVerbOf(const std::string& args);

// Argument text that is not JSON at all: the tool, the first bytes of the text (at most
// kArgsParseEchoLimit) and its whole length. Carried as the payload of the decoding error so the
// tool pipeline can tell it from a well-formed call with wrong values.
inline constexpr size_t kArgsParseEchoLimit = 512;
struct ArgsParseError {
  std::string Tool;
  std::string Raw;
  int64_t RawTotal = 0;
};

// One member of a tool's argument record: its JSON key and where the value goes. A member that
// is absent or null keeps the target's value.
struct ToolArg {
  std::string_view Key;
  std::variant<std::string*, int64_t*, bool*, double*, std::vector<std::string>*> Target;
};

// Decodes a call's argument text into the record's members. Refuses a member of the wrong JSON
// type (the first in the text), a top level other than an object or null, and text that does not
// parse (with an ArgsParseError payload).
Status decodeToolArgs(std::string_view tool, std::string_view raw, std::initializer_list<ToolArg> record);

// One registry entry.
struct Tool {
  std::string Name;
  std::string Description;
  std::string Parameters;  // the JSON schema as text
  bool KeepWhole = false;  // its output is never digested
  bool KeepArgs = false;   // its arguments are never shrunk and ride across the cutoff
};

// The tools a session's turn is offered, in registry order, for its attribute pile.
std::vector<Tool> toolsForSession(const Service& s, const std::vector<db::Attribute>& pile);

// One model tool definition per tool, in the given order.
std::vector<llm::Tool> toolDefs(const std::vector<Tool>& tools);

// Runs one call of the model's reply: logs it against the assistant message that asked for it,
// stores its tool message, and returns the result text the model will see. An error ends the
// turn.
Result<std::string> runOneTool(Service& s, const Context& ctx, int64_t session_id, const db::MessageIDAt& message,
                               const llm::ToolCall& call, ToolRunner* runner, const EventFunc& emit);

}  // namespace kiv::agent
