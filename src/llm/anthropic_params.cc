// The parameters of one Anthropic Messages request: model and output cap, the translated
// history, tool definitions, adaptive thinking with the requested effort (none: no thinking
// parameter at all, for models that refuse it), and up to three
// prompt-cache breakpoints. Every fault refuses the call before anything is sent.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "llm/anthropic.h"
#include "llm/anthropic_wire.h"

namespace kiv::llm {
namespace {

// EffortFor compares against these spellings exactly, so "High" is refused. "none" is absent
// because EffortFor answers it before the scan. The refusal text there repeats the list by hand
// and has to change along with it.
const char* const kEfforts[] = {"low", "medium", "high", "xhigh", "max"};

json::Value CacheControl(const char* ttl) {
  json::Value c = json::Value::object();
  c["type"] = "ephemeral";
  c["ttl"] = ttl;
  return c;
}

// The JSON kind of a value, for the refusals below.
const char* KindName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return "boolean";
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::array: return "array";
    case json::Value::value_t::object: return "object";
    default: return "number";
  }
}

// A content block as the body carries it; a tool use's input is its object text, unchanged.
void AppendBlock(std::string& out, const json::Value& b) {
  auto type = b.find("type");
  auto input = b.find("input");
  // Only a tool_use block whose input is a string is written member by member; the rest go through
  // the ordinary encoder. Encoding such a block whole would send its input as a quoted string,
  // "input":"{\"a\":1}", where the API wants the object "input":{"a":1}.
  if (type == b.end() || *type != "tool_use" || input == b.end() || !input->is_string()) {
    out += json::Encode(b);
    return;
  }
  out += '{';
  for (auto it = b.begin(); it != b.end(); ++it) {
    if (it != b.begin()) out += ',';
    json::AppendString(out, it.key());
    out += ':';
    if (it == input) {
      // Spliced in without quoting or checking, so the string must already be valid JSON.
      // ToolInput supplies that for blocks that come from the history.
      out += it->get_ref<const std::string&>();
    } else {
      out += json::Encode(*it);
    }
  }
  out += '}';
}

void AppendList(std::string& out, const std::vector<json::Value>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += json::Encode(list[i]);
  }
  out += ']';
}

}  // namespace

void AppendAnthropicMessages(std::string& out, const std::vector<AnthropicMessage>& messages) {
  out += '[';
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"role\":";
    json::AppendString(out, messages[i].role);
    out += ",\"content\":[";
    const auto& blocks = messages[i].content;
    for (size_t k = 0; k < blocks.size(); ++k) {
      if (k > 0) out += ',';
      AppendBlock(out, blocks[k]);
    }
    out += "]}";
  }
  out += ']';
}

// Optional members are left out when they have nothing to say, never sent as null or an empty
// list. Thinking and effort are tested separately: thinking set with an empty effort gives the
// adaptive member and no output_config, which leaves the effort to the model's default.
std::string AnthropicParams::Body(bool stream) const {
  std::string out = "{\"model\":";
  json::AppendString(out, model);
  out += fmt::format(",\"max_tokens\":{}", max_tokens);
  if (!system.empty()) {
    out += ",\"system\":";
    AppendList(out, system);
  }
  out += ",\"messages\":";
  AppendAnthropicMessages(out, messages);
  if (!tools.empty()) {
    out += ",\"tools\":";
    AppendList(out, tools);
  }
  if (thinking) out += ",\"thinking\":{\"type\":\"adaptive\"}";
  if (!effort.empty()) {
    out += ",\"output_config\":{\"effort\":";
    json::AppendString(out, effort);
    out += '}';
  }
  if (stream) out += ",\"stream\":true";
  out += '}';
  return out;
}

kiv::Result<std::string> EffortFor(std::string_view model, std::string_view effort) {
  // Both cases return the same empty string, so the result alone can't tell "use the default" from
  // "no thinking". ChatParams therefore looks at the requested effort again.
  if (effort.empty() || effort == kNoThinkingEffort) return std::string();
  for (const char* e : kEfforts) {
    if (effort == e) return std::string(effort);
  }
  return Fail(Errorf(
      "anthropic: model {} has reasoning effort {}, which the Messages API has no equivalent for: set the model's "
      "effort to one of none, low, medium, high, xhigh, max (or clear it for the model's default)",
      Quote(model), Quote(effort)));
}

// Sorts the members into properties, required and the rest, then builds a new object in a fixed
// order. For example {"$defs":{},"required":["a"],"properties":{"a":{}}} comes out as type,
// properties, required, $defs.
kiv::Result<json::Value> InputSchema(std::string_view parameters) {
  json::Value params;  // null when the tool gives no schema
  if (!TrimSpace(parameters).empty()) {
    auto parsed = json::Parse(parameters);
    if (!parsed) {
      return Fail(WrapText(fmt::format("parameters are not JSON-encodable: {}", parsed.error().message()),
                           parsed.error()));
    }
    params = std::move(*parsed);
  }
  // Null passes here, whether from blank text or a literal null, and ends as an object schema with
  // empty properties.
  if (!params.is_null() && !params.is_object()) {
    return Fail(Errorf("parameters are not a JSON schema object: json: cannot read {} as an object of members",
                       KindName(params)));
  }
  std::optional<json::Value> properties;
  std::optional<json::Value> required;
  json::Value extra = json::Value::object();
  if (params.is_object()) {
    for (auto it = params.begin(); it != params.end(); ++it) {
      const std::string& key = it.key();
      const json::Value& value = it.value();
      if (key == "type") {
        // A schema without a type is accepted, since this runs only when the key is present and
        // "object" is written below in either case. A list such as ["object","null"] is refused
        // because it is not a string.
        if (!value.is_string() || value.get_ref<const std::string&>() != "object") {
          return Fail(Errorf("schema \"type\" is {}, and tool input_schema must be an object", json::Encode(value)));
        }
      } else if (key == "required") {
        if (value.is_null()) continue;  // reads as no list
        std::string why;
        if (!value.is_array()) {
          why = fmt::format("json: cannot read {} as an array of strings", KindName(value));
        } else {
          // Stops at the first bad element: ["a",1,null] is reported for element 1. An empty array
          // has none and is kept.
          for (size_t i = 0; i < value.size() && why.empty(); ++i) {
            if (!value[i].is_string()) {
              why = fmt::format("json: element {} is {}, not a string", i, KindName(value[i]));
            }
          }
        }
        if (!why.empty()) {
          return Fail(Errorf("schema \"required\" is {}, want an array of property names: {}", json::Encode(value),
                             why));
        }
        required = value;
      } else if (key == "properties") {
        if (value.is_null()) continue;  // reads as absent
        properties = value;
      } else {
        extra[key] = value;
      }
    }
  }
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  // Empty properties are added only when nothing but the type is known. {"type":"object"} gains
  // them, while {"additionalProperties":false} is sent without any.
  if (!properties && !required && extra.empty()) properties = json::Value::object();
  if (properties) schema["properties"] = std::move(*properties);
  if (required) schema["required"] = std::move(*required);
  // Cannot overwrite the three members set above, because the loop never puts those keys into
  // extra.
  for (auto it = extra.begin(); it != extra.end(); ++it) schema[it.key()] = it.value();
  return schema;
}

// One unusable schema refuses the whole list. Order is kept, and the last definition is the one
// that later takes the cache breakpoint.
kiv::Result<std::vector<json::Value>> ToolParams(const std::vector<Tool>& tools) {
  std::vector<json::Value> out;
  for (const Tool& t : tools) {
    auto schema = InputSchema(t.parameters);
    if (!schema) {
      return Fail(WrapText(
          fmt::format("anthropic: tool {} has an unusable parameter schema: {}", Quote(t.name), schema.error().message()),
          schema.error()));
    }
    json::Value def = json::Value::object();
    def["name"] = t.name;
    if (!t.description.empty()) def["description"] = t.description;
    def["input_schema"] = std::move(*schema);
    out.push_back(std::move(def));
  }
  return out;
}

// Marks blocks by position, so it must run once tools, system and messages are final; anything
// appended afterwards would leave a mark in the wrong place. A breakpoint covers the prompt up to
// and including its block, and the API reads tools, then system, then messages.
void ApplyCacheBreakpoints(AnthropicParams& params) {
  if (!params.tools.empty()) params.tools.back()["cache_control"] = CacheControl("1h");
  if (!params.system.empty()) params.system.back()["cache_control"] = CacheControl("1h");
  if (params.messages.size() < 2) return;
  // The next-to-last turn, not the newest: with user, assistant, user the mark goes on the
  // assistant turn at index 1.
  auto& blocks = params.messages[params.messages.size() - 2].content;
  if (blocks.empty()) return;
  json::Value& last = blocks.back();
  auto type = last.find("type");
  if (type == last.end() || !type->is_string()) return;
  const std::string& t = type->get_ref<const std::string&>();
  // A turn ending in a thinking or redacted_thinking block gets no mark, as those kinds don't take
  // one. The name t refers into the block itself, and adding a member may move its storage, so t
  // must not be read after the assignment.
  if (t == "text" || t == "image" || t == "tool_use" || t == "tool_result") last["cache_control"] = CacheControl("5m");
}

// Checks history, then effort, then tools, and the first fault is the one returned.
kiv::Result<AnthropicParams> ChatParams(const ChatRequest& req) {
  auto history = AnthropicHistory(req.messages);
  if (!history) return Fail(history.error());
  auto effort = EffortFor(req.model, req.effort);
  if (!effort) return Fail(effort.error());
  AnthropicParams p;
  p.model = req.model;
  // Zero stands for "not set" and takes the default cap.
  p.max_tokens = req.max_tokens == 0 ? kDefaultMaxTokens : req.max_tokens;
  auto tools = ToolParams(req.tools);
  if (!tools) return Fail(tools.error());
  p.system = std::move(history->system);
  p.messages = std::move(history->messages);
  p.tools = std::move(*tools);
  p.effort = std::move(*effort);
  // Tests the request's effort, not p.effort, which is empty for both "" and "none". So "" gives
  // thinking without an effort, "none" gives neither, and "high" gives both.
  p.thinking = req.effort != kNoThinkingEffort;
  ApplyCacheBreakpoints(p);
  return p;
}

}  // namespace kiv::llm
