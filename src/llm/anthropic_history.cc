// The provider-neutral history as Anthropic system blocks and alternating turns.
//
// The Messages API is stricter than our message list: system text travels apart, only user and
// assistant turns exist and they alternate, tool results are blocks of the user turn right after
// the assistant turn that called them, and reasoning comes back signed and ahead of the turn's
// other content. Every history the API would reject is refused here, before anything is sent,
// naming the offending message.
#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/toolcall.h"
#include "llm/anthropic_wire.h"

namespace kiv::llm {
namespace {

json::Value TextBlock(const std::string& text) {
  json::Value b = json::Value::object();
  b["type"] = "text";
  b["text"] = text;
  return b;
}

json::Value ImageBlock(const ImageSource& image) {
  json::Value source = json::Value::object();
  if (auto d = ImageDataURI(image.url)) {
    source["type"] = "base64";
    source["media_type"] = d->media_type;
    source["data"] = d->data;
  } else {
    source["type"] = "url";
    source["url"] = image.url;
  }
  json::Value b = json::Value::object();
  b["type"] = "image";
  b["source"] = std::move(source);
  return b;
}

json::Value ThinkingBlock(const std::string& text, const std::string& signature) {
  json::Value b = json::Value::object();
  b["type"] = "thinking";
  b["thinking"] = text;
  b["signature"] = signature;
  return b;
}

// The text a failed tool call's answer starts with.
constexpr std::string_view kToolErrorPrefix = "ERROR:";

json::Value ToolResultBlock(const Message& m) {
  json::Value b = json::Value::object();
  b["type"] = "tool_result";
  b["tool_use_id"] = toolcall::PortableIDOf(m.tool_call_id);
  if (!BlankText(m.content)) {
    json::Value content = json::Value::array();
    content.push_back(TextBlock(m.content));
    b["content"] = std::move(content);
  }
  // A call that failed says so the way the API reads it, not only in its text.
  if (m.content.starts_with(kToolErrorPrefix)) b["is_error"] = true;
  return b;
}

const std::string& BlockType(const json::Value& block) {
  static const std::string kNone;
  auto it = block.find("type");
  return it != block.end() && it->is_string() ? it->get_ref<const std::string&>() : kNone;
}

bool IsToolResult(const json::Value& block) { return BlockType(block) == "tool_result"; }

// The id a tool-use or tool-result block names.
std::string BlockID(const json::Value& block, const char* key) {
  auto it = block.find(key);
  return it != block.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

kiv::Result<std::vector<json::Value>> UserBlocks(size_t index, const Message& m) {
  std::vector<json::Value> blocks;
  if (m.parts.empty()) {
    if (BlankText(m.content)) {
      return Fail(Errorf(
          "anthropic: message {} is an empty user message, which has no sendable content (the API rejects an "
          "empty text block)",
          index));
    }
    blocks.push_back(TextBlock(m.content));
    return blocks;
  }
  if (!m.content.empty()) {
    return Fail(Errorf(
        "anthropic: message {} carries content parts and a Content string together; the parts are the content, "
        "so a message carries one or the other",
        index));
  }
  for (size_t i = 0; i < m.parts.size(); ++i) {
    const Part& p = m.parts[i];
    if (auto st = p.Validate(); !st) {
      return Fail(WrapText(fmt::format("anthropic: message {} part {}: {}", index, i, st.error().message()),
                           st.error()));
    }
    if (p.image) {
      blocks.push_back(ImageBlock(*p.image));
    } else if (BlankText(p.text)) {
      return Fail(Errorf("anthropic: message {} part {} is an empty text block, which the API rejects", index, i));
    } else {
      blocks.push_back(TextBlock(p.text));
    }
  }
  return blocks;
}

std::string ToolInput(const ToolCall& call) { return ObjectArguments(call.function.arguments); }

namespace {

json::Value ToolUseBlock(const ToolCall& call) {
  json::Value b = json::Value::object();
  b["type"] = "tool_use";
  // The API takes ids of [A-Za-z0-9_-] only; one another provider gave (or an older rename) is
  // sent in a form it takes, its result under the same form.
  b["id"] = toolcall::PortableIDOf(call.id);
  b["name"] = call.function.name;
  b["input"] = ToolInput(call);
  return b;
}

// A thinking or redacted_thinking entry of a reasoning-block list as its block; nothing for
// entries of other kinds.
kiv::Result<std::optional<json::Value>> ReasoningEntryBlock(size_t index, size_t i, const ReasoningBlock& r) {
  (void)index;
  (void)i;
  if (r.kind == "thinking") {
    // A thinking block that came without a signature cannot be replayed (the API refuses it): it
    // stays in the transcript as this provider's reasoning and is left out of the request.
    if (r.signature.empty()) return std::optional<json::Value>();
    return std::optional<json::Value>(ThinkingBlock(r.text, r.signature));
  }
  if (r.kind == "redacted_thinking") {
    json::Value b = json::Value::object();
    b["type"] = "redacted_thinking";
    b["data"] = r.data;
    return std::optional<json::Value>(std::move(b));
  }
  return std::optional<json::Value>();
}

// The blocks of an answer whose list records the order the model sent them in. The texts stand
// where they came unless the message's text is no longer theirs joined (a merge changed it); then
// the message's text stands where the first of them stood.
kiv::Result<std::vector<json::Value>> OrderedAssistantBlocks(size_t index, const Message& m) {
  std::string joined;
  for (const ReasoningBlock& r : m.reasoning_blocks) {
    if (r.kind == kTextBlockKind) joined += r.text;
  }
  const bool texts_hold = joined == m.content;
  bool content_placed = false;
  std::vector<bool> placed(m.tool_calls.size(), false);
  std::vector<json::Value> blocks;
  for (size_t i = 0; i < m.reasoning_blocks.size(); ++i) {
    const ReasoningBlock& r = m.reasoning_blocks[i];
    if (r.kind == kTextBlockKind) {
      if (texts_hold) {
        if (!BlankText(r.text)) blocks.push_back(TextBlock(r.text));
      } else if (!content_placed && !BlankText(m.content)) {
        blocks.push_back(TextBlock(m.content));
        content_placed = true;
      }
    } else if (r.kind == kToolUseBlockKind) {
      for (size_t j = 0; j < m.tool_calls.size(); ++j) {
        if (placed[j] || m.tool_calls[j].id != r.data) continue;
        blocks.push_back(ToolUseBlock(m.tool_calls[j]));
        placed[j] = true;
        break;
      }
    } else {
      auto b = ReasoningEntryBlock(index, i, r);
      if (!b) return Fail(b.error());
      if (*b) blocks.push_back(std::move(**b));
    }
  }
  if (!texts_hold && !content_placed && !BlankText(m.content)) blocks.push_back(TextBlock(m.content));
  for (size_t j = 0; j < m.tool_calls.size(); ++j) {
    if (!placed[j]) blocks.push_back(ToolUseBlock(m.tool_calls[j]));
  }
  return blocks;
}

// An answer that held reasoning only, none of it replayable (unsigned thinking).
bool OnlyUnreplayableReasoning(const Message& m) {
  if (!BlankText(m.content) || !m.tool_calls.empty() || !m.parts.empty() || !m.reasoning_signature.empty()) {
    return false;
  }
  if (m.reasoning.empty() && m.reasoning_blocks.empty()) return false;
  for (const ReasoningBlock& r : m.reasoning_blocks) {
    if (r.kind == "redacted_thinking" || (r.kind == "thinking" && !r.signature.empty())) return false;
    if (r.kind == kTextBlockKind && !BlankText(r.text)) return false;
    if (r.kind == kToolUseBlockKind) return false;
  }
  return true;
}

}  // namespace

kiv::Result<std::vector<json::Value>> AssistantBlocks(size_t index, const Message& m) {
  if (!m.parts.empty()) {
    return Fail(Errorf(
        "anthropic: message {} is an assistant message with content parts; the Messages API takes image blocks on "
        "user turns only, and a response never carries parts back",
        index));
  }
  std::vector<json::Value> blocks;
  if (OrderRecorded(m.reasoning_blocks)) {
    auto ordered = OrderedAssistantBlocks(index, m);
    if (!ordered) return Fail(ordered.error());
    blocks = std::move(*ordered);
  } else {
    // Reasoning first: the API wants a turn's thinking ahead of everything else it says.
    if (m.reasoning_blocks.empty()) {
      if (!m.reasoning_signature.empty()) blocks.push_back(ThinkingBlock(m.reasoning, m.reasoning_signature));
    } else {
      for (size_t i = 0; i < m.reasoning_blocks.size(); ++i) {
        auto b = ReasoningEntryBlock(index, i, m.reasoning_blocks[i]);
        if (!b) return Fail(b.error());
        if (*b) blocks.push_back(std::move(**b));
      }
    }
    if (!BlankText(m.content)) blocks.push_back(TextBlock(m.content));
    for (const ToolCall& call : m.tool_calls) blocks.push_back(ToolUseBlock(call));
  }
  if (blocks.empty()) {
    return Fail(Errorf(
        "anthropic: message {} is an empty assistant message — no text, no tool calls, no thinking block", index));
  }
  return blocks;
}

std::vector<json::Value> ToolResultsFirst(std::vector<json::Value> blocks) {
  // Stable: leaves blocks whose results already lead exactly as they are.
  std::stable_partition(blocks.begin(), blocks.end(), IsToolResult);
  return blocks;
}

std::vector<AnthropicMessage> MergeSameRole(std::vector<AnthropicMessage> rendered) {
  std::vector<AnthropicMessage> out;
  for (AnthropicMessage& m : rendered) {
    if (!out.empty() && out.back().role == m.role) {
      auto& blocks = out.back().content;
      for (json::Value& b : m.content) blocks.push_back(std::move(b));
      blocks = ToolResultsFirst(std::move(blocks));
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

kiv::Result<AnthropicHistoryOut> RenderMessages(const std::vector<Message>& messages) {
  AnthropicHistoryOut out;
  std::vector<AnthropicMessage> rendered;
  bool started = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.role == "system") {
      if (started) {
        return Fail(Errorf(
            "anthropic: message {} is role {} after the conversation has started: system messages must lead the "
            "request",
            i, Quote(m.role)));
      }
      if (!m.parts.empty()) {
        return Fail(Errorf(
            "anthropic: message {} is a system message with content parts, and a system block is a text block with "
            "no part form",
            i));
      }
      if (BlankText(m.content)) {
        return Fail(Errorf(
            "anthropic: message {} is an empty system message, which has no sendable content (the API rejects an "
            "empty text block)",
            i));
      }
      out.system.push_back(TextBlock(m.content));
    } else if (m.role == "tool") {
      AnthropicMessage turn{"user", {}};
      size_t j = i;
      for (; j < messages.size() && messages[j].role == "tool"; ++j) {
        if (!messages[j].parts.empty()) {
          return Fail(Errorf(
              "anthropic: message {} is a tool message with content parts; tool_result content is the text the "
              "harness sends",
              j));
        }
        turn.content.push_back(ToolResultBlock(messages[j]));
      }
      rendered.push_back(std::move(turn));
      i = j - 1;
      started = true;
    } else if (m.role == "user") {
      auto blocks = UserBlocks(i, m);
      if (!blocks) return Fail(blocks.error());
      rendered.push_back(AnthropicMessage{"user", std::move(*blocks)});
      started = true;
    } else if (m.role == "assistant") {
      if (OnlyUnreplayableReasoning(m)) continue;  // nothing of it can be sent
      auto blocks = AssistantBlocks(i, m);
      if (!blocks) return Fail(blocks.error());
      bool thinking = std::any_of(blocks->begin(), blocks->end(),
                                  [](const json::Value& b) { return BlockType(b) == "thinking"; });
      if (thinking && !rendered.empty() && rendered.back().role == "assistant") {
        return Fail(Errorf(
            "anthropic: message {} carries a thinking block and follows another assistant message: consecutive "
            "assistant turns merge and a merged turn would put this turn's thinking after the earlier "
            "turn's content, an order the API refuses",
            i));
      }
      rendered.push_back(AnthropicMessage{"assistant", std::move(*blocks)});
      started = true;
    } else {
      return Fail(Errorf("anthropic: message {} has role {}, which has no Anthropic equivalent", i, Quote(m.role)));
    }
  }
  if (rendered.empty()) {
    return Fail(Errorf("anthropic: the request has no messages ({} system blocks, no conversation)", out.system.size()));
  }
  out.messages = MergeSameRole(std::move(rendered));
  return out;
}

Status CheckToolGroups(const std::vector<AnthropicMessage>& messages) {
  auto has_block = [](const AnthropicMessage& m, const char* type, const char* key, const std::string& id) {
    return std::any_of(m.content.begin(), m.content.end(),
                       [&](const json::Value& b) { return BlockType(b) == type && BlockID(b, key) == id; });
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    const AnthropicMessage& m = messages[i];
    for (const json::Value& b : m.content) {
      if (BlockType(b) != "tool_result") continue;
      std::string id = BlockID(b, "tool_use_id");
      if (i == 0 || messages[i - 1].role != "assistant" || !has_block(messages[i - 1], "tool_use", "id", id)) {
        return Fail(Errorf(
            "anthropic: tool_result {} in message {} has no matching tool_use in the preceding assistant message: "
            "the assistant turn that called it was cut away from its results",
            Quote(id), i));
      }
    }
    for (const json::Value& b : m.content) {
      if (BlockType(b) != "tool_use") continue;
      std::string id = BlockID(b, "id");
      if (i + 1 == messages.size()) {
        return Fail(Errorf(
            "anthropic: tool_use {} in message {} (the last message) is unanswered: an assistant turn's tool calls "
            "and the results answering them are one group — send all of it or none of it",
            Quote(id), i));
      }
      if (messages[i + 1].role != "user" || !has_block(messages[i + 1], "tool_result", "tool_use_id", id)) {
        return Fail(Errorf(
            "anthropic: tool_use {} in message {} has no tool_result in the message that follows it: the call was "
            "separated from its answer, or only some of a parallel call's results were persisted",
            Quote(id), i));
      }
    }
  }
  return Ok();
}

kiv::Result<AnthropicHistoryOut> AnthropicHistory(const std::vector<Message>& messages) {
  auto out = RenderMessages(messages);
  if (!out) return out;
  if (auto st = CheckToolGroups(out->messages); !st) return Fail(st.error());
  return out;
}

}  // namespace kiv::llm
