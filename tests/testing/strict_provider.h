// Refusals of a strict provider, for the loopback stand-in (HttpStub::SetGate): each function
// reads a request body as the public service does and returns why that service would turn it
// away with a 400, or "" when it would take it. What is checked is what those services are known
// to refuse: a tool id outside [A-Za-z0-9_-], empty or used twice, tool arguments that are no
// JSON object, a tool result without its call, a call without its result, a tool result that
// does not open its user turn, a blank text block, a thinking block without a signature, more
// than four cache markers (a 1-hour one after a 5-minute one), max_tokens to a reasoning model.
//
//   stub.SetGate(kiv::testing::StrictAnthropicGate());
#pragma once

#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testing/http_stub.h"

namespace kiv::testing {

// The unsigned char matters: std::isalnum is undefined for negative values, which bytes above 127
// can become as plain char. "call_1-a" passes, "call.1" does not.
inline bool PortableToolID(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

// Walks the request once, tools, then system, then messages, and returns the first refusal met.
// Only the count of cache markers waits for the end, so any other refusal is reported ahead of it.
inline std::string AnthropicRefusal(std::string_view body) {
  using nlohmann::json;
  // With exceptions off, a parse error gives a discarded value instead of throwing.
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return "body is not a JSON object";
  int markers = 0;
  bool five_minute_seen = false;
  // Shares its count and five_minute_seen across tools, system and messages, so the order of the
  // calls below is part of the rule. A marker without a ttl counts as 5m: one on a tool followed
  // by a 1h one in system is refused, while 1h first and then 5m passes.
  auto marker = [&](const json& block) -> std::string {
    if (!block.is_object() || !block.contains("cache_control")) return "";
    ++markers;
    const json& cc = block["cache_control"];
    const std::string ttl = cc.is_object() && cc.contains("ttl") ? cc["ttl"].get<std::string>() : "5m";
    if (ttl == "1h" && five_minute_seen) return "a 1h cache_control block follows a 5m one";
    if (ttl == "5m") five_minute_seen = true;
    return "";
  };
  if (req.contains("tools")) {
    for (const json& t : req["tools"]) {
      if (auto e = marker(t); !e.empty()) return e;
    }
  }
  // A system prompt given as a plain string has no blocks that could carry a marker, so it is
  // passed over.
  if (req.contains("system") && req["system"].is_array()) {
    for (const json& b : req["system"]) {
      if (auto e = marker(b); !e.empty()) return e;
    }
  }
  if (!req.contains("messages") || !req["messages"].is_array() || req["messages"].empty()) return "messages: empty";
  const json& msgs = req["messages"];
  // Ids called in the message just before the current one, the only ones a tool_result may answer;
  // all_uses spans the whole conversation to catch repeats.
  std::set<std::string> previous_uses;
  std::set<std::string> all_uses;
  std::string want_role = "user";
  // Empty text counts as blank too, as the loop then finds nothing to object to. Blocks that are
  // not text never do.
  const auto blank = [](const json& b) {
    if (!b.is_object() || b.value("type", "") != "text" || !b.contains("text") || !b["text"].is_string()) return false;
    for (unsigned char c : b["text"].get<std::string>()) {
      if (!std::isspace(c)) return false;
    }
    return true;
  };
  for (size_t i = 0; i < msgs.size(); ++i) {
    const json& m = msgs[i];
    const std::string where = "messages." + std::to_string(i);
    // want_role flips after each message, so two user messages in a row are refused at the second,
    // as is a conversation opened by the assistant.
    if (!m.is_object() || m.value("role", "") != want_role) return where + ": roles must alternate, user first";
    want_role = want_role == "user" ? "assistant" : "user";
    std::set<std::string> uses;
    std::set<std::string> answered;
    bool other_block = false;
    if (!m.contains("content") || !m["content"].is_array() || m["content"].empty()) return where + ": empty content";
    for (const json& b : m["content"]) {
      if (auto e = marker(b); !e.empty()) return where + ": " + e;
      if (blank(b)) return where + ": text content blocks must contain non-whitespace text";
      const std::string type = b.value("type", "");
      // Set before the type is handled and never cleared within the message: text after the
      // results passes, but a tool_result after any text is refused.
      if (type != "tool_result") other_block = true;
      if (type == "tool_use") {
        const std::string id = b.value("id", "");
        if (!PortableToolID(id)) {
          return where + ".content: tool_use.id: String should match pattern '^[a-zA-Z0-9_-]+$'";
        }
        if (!b.contains("input") || !b["input"].is_object()) return where + ": tool_use.input: Input should be an object";
        if (!all_uses.insert(id).second) return where + ": tool_use ids must be unique: " + id;
        uses.insert(id);
      } else if (type == "tool_result") {
        const std::string id = b.value("tool_use_id", "");
        if (!PortableToolID(id)) {
          return where + ".content: tool_result.tool_use_id: String should match pattern '^[a-zA-Z0-9_-]+$'";
        }
        // A call made in messages.1 can be answered in messages.2; a result for it in messages.4
        // is refused, because previous_uses has been replaced by then.
        if (!previous_uses.count(id)) return where + ": unexpected tool_use_id found in tool_result blocks: " + id;
        if (other_block) return where + ": tool_result blocks must come first in the user message";
        if (b.contains("content") && b["content"].is_array()) {
          for (const json& inner : b["content"]) {
            if (blank(inner)) return where + ": text content blocks must contain non-whitespace text";
          }
        }
        answered.insert(id);
      } else if (type == "thinking") {
        if (!b.contains("signature") || !b["signature"].is_string() || b["signature"].get<std::string>().empty()) {
          return where + ": thinking.signature: Field required";
        }
      }
    }
    // Runs once all blocks are read, so results may come in any order. With calls a and b and a
    // result for a only, b is named in the refusal.
    if (!previous_uses.empty() && m.value("role", "") == "user") {
      for (const std::string& id : previous_uses) {
        if (!answered.count(id)) {
          return where + ": tool_use ids were found without tool_result blocks immediately after: " + id;
        }
      }
    }
    // Replaces the set even when this message made no calls, which leaves it empty and so expires
    // older ids.
    previous_uses = std::move(uses);
  }
  if (markers > 4) return "A maximum of 4 blocks with cache_control may be provided. Found " + std::to_string(markers);
  return "";
}

// Drops everything up to the last slash, lowers the case and compares prefixes: "openai/O3-mini"
// becomes "o3-mini" and matches, "gpt-4o" does not.
inline bool ReasoningModelName(std::string_view name) {
  std::string model(name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1));
  for (char& c : model) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view p : {"o1", "o3", "o4", "gpt-5"}) {
    if (std::string_view(model).substr(0, p.size()) == p) return true;
  }
  return false;
}

// Tracks calls by id over the flat message list: an assistant message fills open and pending, and
// the tool messages after it empty pending.
inline std::string OpenAIRefusal(std::string_view body) {
  using nlohmann::json;
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return "body is not a JSON object";
  // Checked ahead of the messages, so this refusal wins when both are at fault.
  if (req.contains("max_tokens") && ReasoningModelName(req.value("model", ""))) {
    return "Unsupported parameter: 'max_tokens' is not supported with this model. Use 'max_completion_tokens' "
           "instead.";
  }
  if (!req.contains("messages") || !req["messages"].is_array()) return "messages: missing";
  std::set<std::string> open;     // the calls of the last assistant message with calls
  std::set<std::string> pending;  // those of them no tool message answered yet
  std::set<std::string> seen;
  for (size_t i = 0; i < req["messages"].size(); ++i) {
    const json& m = req["messages"][i];
    const std::string where = "messages[" + std::to_string(i) + "]";
    const std::string role = m.value("role", "");
    // Any other role ends the run of tool messages, so each call must have its answer by now. The
    // set is sorted, so the id named is the smallest one still waiting, not the first called.
    if (role != "tool" && !pending.empty()) {
      return where + ": An assistant message with 'tool_calls' must be followed by tool messages responding to each "
                     "'tool_call_id'. The following tool_call_ids did not have response messages: " +
             *pending.begin();
    }
    if (role == "assistant" && m.contains("tool_calls")) {
      // pending needs no clearing here: the check above has already returned if anything was left
      // in it.
      open.clear();
      for (const json& c : m["tool_calls"]) {
        const std::string id = c.value("id", "");
        if (!PortableToolID(id)) return where + ".tool_calls: id must match '^[a-zA-Z0-9_-]+$'";
        if (!seen.insert(id).second) return where + ".tool_calls: duplicate tool call ids: " + id;
        pending.insert(id);
        if (!c.contains("function") || !c["function"].contains("arguments") ||
            !c["function"]["arguments"].is_string()) {
          return where + ".tool_calls: function.arguments must be a string";
        }
        // The arguments arrive as a string holding JSON, hence the second parse: "{}" passes,
        // while "[1]" parses but is refused as no object.
        json args = json::parse(c["function"]["arguments"].get<std::string>(), nullptr, false);
        if (args.is_discarded() || !args.is_object()) {
          return where + ".tool_calls: function.arguments does not parse as a JSON object";
        }
        open.insert(id);
      }
    } else if (role == "tool") {
      const std::string id = m.value("tool_call_id", "");
      if (!open.count(id)) return where + ": tool message answers no tool call: " + id;
      pending.erase(id);
    } else if (role == "assistant" && !m.contains("content")) {
      // Reached only without tool_calls; a message that has them may leave content out. The key
      // alone is enough here, so a null content passes.
      return where + ": content or tool_calls must be set";
    }
  }
  return "";
}

// Gates for HttpStub::SetGate that answer a refused request as the public services do.
inline HttpStub::Gate StrictAnthropicGate() {
  // An empty reason becomes nullopt, so the gate gives a response of its own only for a refusal.
  return [](const RecordedRequest& r) -> std::optional<StubResponse> {
    std::string why = AnthropicRefusal(r.body);
    if (why.empty()) return std::nullopt;
    nlohmann::json body = {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", why}}}};
    return StubResponse::Status(400, body.dump());
  };
}
// Same flow as the Anthropic gate, but the error object has no outer "type" and carries a null
// "code".
inline HttpStub::Gate StrictOpenAIGate() {
  return [](const RecordedRequest& r) -> std::optional<StubResponse> {
    std::string why = OpenAIRefusal(r.body);
    if (why.empty()) return std::nullopt;
    nlohmann::json body = {{"error", {{"message", why}, {"type", "invalid_request_error"}, {"code", nullptr}}}};
    return StubResponse::Status(400, body.dump());
  };
}

}  // namespace kiv::testing
