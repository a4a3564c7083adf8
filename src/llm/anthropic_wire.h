// The Anthropic Messages request as JSON, and the pieces that build it (not for use outside this
// package; tests include it to check each step).
//
// Content blocks, system blocks and tool definitions are JSON objects whose members stand in the
// order the request body carries them; a cache breakpoint is appended as their last member. A
// tool use block holds its "input" as a JSON string: the object text exactly as the model wrote
// it, which the body carries unchanged (re-encoding would lose digits of big numbers and merge
// duplicate keys).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "llm/llm.h"

namespace kiv::llm {

// One turn of the translated conversation: "user" or "assistant" and its content blocks.
struct AnthropicMessage {
  std::string role;
  std::vector<json::Value> content;
};

// What the history translation gives: the system text blocks and the alternating turns.
struct AnthropicHistoryOut {
  std::vector<json::Value> system;
  std::vector<AnthropicMessage> messages;
};

// The parameters of one Messages request, before the client adds "stream".
struct AnthropicParams {
  std::string model;
  int64_t max_tokens = 0;
  std::vector<json::Value> system;
  std::vector<AnthropicMessage> messages;
  std::vector<json::Value> tools;
  std::string effort;  // empty: no "output_config"
  bool thinking = true;  // false: no "thinking"

  // The request body. Key order, fixed: model, max_tokens, system, messages, tools, thinking,
  // output_config, stream; a message is role then content.
  std::string Body(bool stream) const;
};

// Appends the JSON list of messages as the request body carries them.
void AppendAnthropicMessages(std::string& out, const std::vector<AnthropicMessage>& messages);

// ---- history translation ----

// Translates the request's messages, refusing every history the API would reject.
kiv::Result<AnthropicHistoryOut> AnthropicHistory(const std::vector<Message>& messages);
// The first stage: system blocks and rendered turns, same-role neighbours merged.
kiv::Result<AnthropicHistoryOut> RenderMessages(const std::vector<Message>& messages);
kiv::Result<std::vector<json::Value>> UserBlocks(size_t index, const Message& m);
kiv::Result<std::vector<json::Value>> AssistantBlocks(size_t index, const Message& m);
// The JSON object text a tool call's arguments are sent as: the arguments themselves, trimmed,
// when they are an object; "{}" when they are empty or null; otherwise an object holding the
// text under kUnparsedArgumentsKey.
std::string ToolInput(const ToolCall& call);
std::vector<AnthropicMessage> MergeSameRole(std::vector<AnthropicMessage> rendered);
std::vector<json::Value> ToolResultsFirst(std::vector<json::Value> blocks);
// The first tool call or tool result not paired with its neighbouring turn.
Status CheckToolGroups(const std::vector<AnthropicMessage>& messages);

// ---- request parameters ----

kiv::Result<AnthropicParams> ChatParams(const ChatRequest& req);
// The effort that asks for no thinking: the request carries neither "thinking" nor an effort.
inline constexpr std::string_view kNoThinkingEffort = "none";
// The effort to send (possibly empty), or the refusal naming the model.
kiv::Result<std::string> EffortFor(std::string_view model, std::string_view effort);
kiv::Result<std::vector<json::Value>> ToolParams(const std::vector<Tool>& tools);
// The input schema of a tool whose parameters are the given JSON text (empty means null).
kiv::Result<json::Value> InputSchema(std::string_view parameters);
void ApplyCacheBreakpoints(AnthropicParams& params);

}  // namespace kiv::llm
