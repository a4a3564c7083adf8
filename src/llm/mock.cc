/*
 * Answers a chat request without a model, from the text of the request itself. Chat first records
 * the effort, then shows the observers the body and headers of an equivalent request, and then
 * picks a reply by the last conversation message: a summary of a tool result, a tool call when a
 * user message starts with "TOOL:", or an echo streamed word by word. The effort is guarded by a
 * mutex, since LastEffort reads it.
 */
#include "llm/mock.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "llm/errors.h"
#include "llm/openai.h"
#include "llm/wire.h"

namespace kiv::llm {
namespace {

// Never a real credential: the observer only ever sees it redacted.
constexpr std::string_view kPlaceholderKey = "mock-key";

// Matched by the text's beginning whatever the role, so a user message starting this way is passed
// over too.
bool IsStandingStatusBlock(const Message& m) { return m.content.starts_with("Live activities"); }

// Falls back to the very last message when all are system or status ones, and gives null only for
// an empty list. The pointer leads into msgs and is valid only as long as that list is unchanged.
const Message* LastConversationMsg(const std::vector<Message>& msgs) {
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->role != "system" && !IsStandingStatusBlock(*it)) return &*it;
  }
  return msgs.empty() ? nullptr : &msgs.back();
}

// Counts the contents as if joined by one separator: "ab" and "c" give 2 + 1 + 1 = 4. Parts, tool
// calls and reasoning are not counted. Chat reports this byte count as tokens_in.
int64_t MsgsContentBytes(const std::vector<Message>& msgs) {
  int64_t n = 0;
  for (size_t i = 0; i < msgs.size(); ++i) n += static_cast<int64_t>(msgs[i].content.size()) + (i > 0 ? 1 : 0);
  return n;
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string Mock::LastEffort() const {
  std::lock_guard<std::mutex> lock(effort_mu_);
  return effort_;
}

agent::ChatOutcome Mock::Chat(const Context& ctx, const ChatRequest& req, const agent::TextCallback& on_text,
                              const agent::WireCallback& on_wire) {
  {
    std::lock_guard<std::mutex> lock(effort_mu_);
    // Stored before anything can fail, so a refused or cancelled call is recorded too.
    effort_ = req.effort;
  }
  // The wire log: the same body and headers the OpenAI-compatible client would send.
  if (req.on_headers || on_wire) {
    // Encoded only when someone listens, so a message this wire cannot carry fails the call only
    // then.
    auto body =
        MarshalRequest(req.model, req.messages, req.tools, req.effort, req.wire_messages.get(), req.max_tokens);
    if (!body) return agent::ChatOutcome{std::nullopt, body.error()};
    Headers table;
    table["Content-Type"].push_back("application/json");
    table["Authorization"].push_back("Bearer " + std::string(kPlaceholderKey));
    auto extra = SessionHeaders(req.session_key, req.session_header);
    for (const auto& [name, value] : extra) {
      if (!value.empty()) table[name].push_back(value);
    }
    if (req.on_headers) {
      // The names of the session headers are passed along with the table, and the observer is not
      // called when redaction fails.
      if (auto redacted = RedactHeaders(table, SessionHeaderNames(extra))) req.on_headers(*redacted);
    }
    if (on_wire) on_wire(*body);
  }

  Result r;
  r.model = req.model;
  const Message* last = LastConversationMsg(req.messages);
  static const Message kEmpty;
  if (last == nullptr) last = &kEmpty;  // no messages at all: echo the prefix alone
  const std::string& content = last->content;
  // An echo or a call is as long as the message it answers: held to the same bound as any model's
  // answer (with the reasoning every answer carries). A tool result's summary is short.
  AnswerBound bound(max_answer_bytes);
  // The branch is not chosen yet, so the longer of the two possible lead texts is counted. With a
  // 6-byte prefix, no tool call text and a 10-byte message, the sum is 6 + 10 + 14 = 30.
  if (last->role != "tool" && !bound.Add(std::max(prefix.size(), tool_call_content.size()) + content.size() +
                 std::string_view("mock reasoning").size())) {
    // A refusal carries a result naming the model beside the error, while the other failures here
    // carry no result.
    Result refused;
    refused.model = req.model;
    return agent::ChatOutcome{std::move(refused), bound.Refusal()};
  }

  if (last->role == "tool") {
    std::string_view word = content.starts_with("ERROR:") ? "errored" : "ok";
    // Up to 80 bytes are shown whole; 81 bytes become the first 80 and "...".
    std::string body = content.size() <= 80 ? content : content.substr(0, 80) + "...";
    r.content = fmt::format("{}tool result ({}): {}", prefix, word, body);
    r.tokens_in = MsgsContentBytes(req.messages);
    r.tokens_out = static_cast<int64_t>(Words(content).size()) + 3;
  } else if (last->role == "user" && content.starts_with("TOOL:") && !req.tools.empty()) {
    std::string_view rest = std::string_view(content).substr(5);
    // Only the first colon after the prefix splits: TOOL:read:{"p":"a:b"} calls read with
    // {"p":"a:b"}. Without a second colon all the rest is the name, and the arguments become "{}".
    size_t colon = rest.find(':');
    std::string name(rest.substr(0, colon));
    std::string args = colon == std::string_view::npos ? "" : std::string(rest.substr(colon + 1));
    if (args.empty()) args = "{}";
    int64_t tool_msgs = 0;
    for (const Message& m : req.messages) tool_msgs += m.role == "tool" ? 1 : 0;
    ToolCall call;
    // Numbered by the tool results in the history: with two of them the id is "mock-call-3", so
    // each kept result moves the number on.
    call.id = fmt::format("mock-call-{}", tool_msgs + 1);
    call.type = "function";
    call.function.name = std::move(name);
    call.function.arguments = std::move(args);
    r.content = tool_call_content;
    r.tool_calls.push_back(std::move(call));
    r.tokens_in = MsgsContentBytes(req.messages);
    r.tokens_out = 3;
  } else {
    // Splitting and joining again turns each run of white space into one space. The prefix joins
    // the first word unless it ends in white space.
    std::vector<std::string> words = Words(prefix + content);
    for (const std::string& w : words) {
      // Checked before each word, so a cancelled call stops midway and returns only the error,
      // though some words may already have been streamed.
      if (auto st = ctx.Err(); !st) return agent::ChatOutcome{std::nullopt, st.error()};
      // Each streamed word has a space after it, the last one too; the returned content has no
      // trailing space.
      if (on_text) on_text(w + " ");
      if (delay > std::chrono::nanoseconds::zero()) {
        if (auto st = ctx.Sleep(delay); !st) return agent::ChatOutcome{std::nullopt, st.error()};
      }
    }
    std::string joined;
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += words[i];
    }
    r.content = std::move(joined);
    r.tokens_in = MsgsContentBytes(req.messages);
    r.tokens_out = static_cast<int64_t>(words.size());
  }

  json::Value raw = json::Value::object();
  raw["content"] = r.content;
  raw["model"] = req.model;
  if (r.tool_calls.empty()) {
    raw["tool_calls"] = nullptr;
  } else {
    json::Value calls = json::Value::array();
    for (const ToolCall& c : r.tool_calls) calls.push_back(ToolCallJSON(c));
    raw["tool_calls"] = std::move(calls);
  }
  r.raw = json::Encode(raw);
  // No branch above sets these two, so every completed answer reports 3 cached tokens and the same
  // reasoning text, whose length the bound above counted.
  if (r.cached_in == 0) r.cached_in = 3;
  if (r.reasoning.empty()) r.reasoning = "mock reasoning";
  r.reasoning_present = true;
  if (!system_fingerprint.empty()) r.fingerprint = system_fingerprint;
  if (!served_model_name.empty()) r.served_model_name = served_model_name;
  if (!finish_reason.empty()) r.finish_reason = finish_reason;
  return agent::ChatOutcome{std::move(r), std::nullopt};
}

}  // namespace kiv::llm
