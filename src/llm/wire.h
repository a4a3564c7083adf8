// JSON pieces shared by the clients of this package (not for use outside it).
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "llm/llm.h"

namespace kiv::llm {

json::Value ToolCallJSON(const ToolCall& c);
kiv::Result<ToolCall> ToolCallFromJSON(const json::Value& v);
kiv::Result<std::vector<ToolCall>> ToolCallsFromJSON(const json::Value& v);
// A user message's part array, or the refusal of the content-part rules.
kiv::Result<json::Value> OpenAIContent(const Message& m);
// The message's JSON form as a value.
kiv::Result<json::Value> MessageJSON(const Message& m);

}  // namespace kiv::llm
