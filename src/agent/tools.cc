#include "agent/tools.h"

#include "agent/service.h"
#include "base/format.h"
#include "base/json.h"

#include <optional>
#include <type_traits>

#include <fmt/format.h>
#include "db/core/db.h"
#include "db/transcript/toolcalls.h"
#include "prompt/prompt.h"

namespace kiv::agent {

std::string toolVerbOf(const std::string& args) {
  auto v = json::Parse(args);
  if (!v || !v->is_object()) return "";
  auto it = v->find("verb");
  if (it == v->end() || !it->is_string()) return "";
  return std::string(TrimSpace(it->get<std::string>()));
}

namespace {

// How the refusals name the value a model sent.
std::string jsonValuePhrase(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string: return "a string";
    case json::Value::value_t::boolean: return "a boolean";
    case json::Value::value_t::object: return "an object";
    case json::Value::value_t::array: return "an array";
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::number_float: return "the number " + v.dump();
    default: return "a number";
  }
}

// Stores v into the target, or names the JSON type the target wants when v does not fit and,
// for a list, the element that does not.
std::optional<std::string> assignArg(const json::Value& v, const ToolArg& arg, const json::Value*& found) {
  found = &v;
  return std::visit(
      [&](auto* target) -> std::optional<std::string> {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return "a string";
          *target = v.get<std::string>();
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (!v.is_number_integer()) return "an integer";
          if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return "an integer";
          *target = v.get<int64_t>();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return "a boolean";
          *target = v.get<bool>();
        } else if constexpr (std::is_same_v<T, double>) {
          if (!v.is_number()) return "a number";
          *target = v.get<double>();
        } else {
          if (!v.is_array()) return "an array";
          std::vector<std::string> out;
          for (const auto& e : v) {
            if (!e.is_string()) {
              found = &e;
              return "a string";
            }
            out.push_back(e.get<std::string>());
          }
          *target = std::move(out);
        }
        return std::nullopt;
      },
      arg.Target);
}

}  // namespace

Status decodeToolArgs(std::string_view tool, std::string_view raw, std::initializer_list<ToolArg> record) {
  auto v = json::Parse(raw);
  if (!v) {
    ArgsParseError pe;
    pe.Tool = std::string(tool);
    pe.RawTotal = static_cast<int64_t>(raw.size());
    pe.Raw = std::string(raw.substr(0, kArgsParseEchoLimit));
    std::string received = Quote(pe.Raw);
    if (pe.Raw.size() < raw.size()) {
      received += fmt::format(" \u2014 the first {} of {} bytes", pe.Raw.size(), raw.size());
    }
    return Fail(Error(fmt::format("{}: arguments do not parse: {} (received: {})", tool, v.error().message(), received))
                    .WithPayload(std::move(pe)));
  }
  if (v->is_null()) return Ok();
  if (!v->is_object()) {
    return Fail(Error(fmt::format("{}: arguments must be a JSON object, got {}", tool, jsonValuePhrase(*v))));
  }
  // Members in the order the text gives them, so the first wrong one is the one reported.
  for (const auto& [key, value] : v->items()) {
    if (value.is_null()) continue;
    for (const auto& arg : record) {
      if (arg.Key != key) continue;
      const json::Value* found = nullptr;
      if (auto want = assignArg(value, arg, found)) {
        return Fail(Error(fmt::format("{}: argument {} must be {}, got {}", tool, Quote(key), *want,
                                      jsonValuePhrase(*found))));
      }
    }
  }
  return Ok();
}

std::vector<Tool> toolsForSession(const Service& s, const std::vector<db::Attribute>& /*pile*/) {
  std::vector<Tool> out;
  for (const auto& name : s.toolNames()) {
    if (const Tool* t = s.tool(name)) out.push_back(*t);
  }
  return out;
}

std::vector<llm::Tool> toolDefs(const std::vector<Tool>& tools) {
  std::vector<llm::Tool> out;
  out.reserve(tools.size());
  for (const auto& t : tools) out.push_back(llm::Tool{t.Name, t.Description, t.Parameters});
  return out;
}

Result<std::string> runOneTool(Service& s, const Context& ctx, int64_t session_id, const db::MessageIDAt& message,
                               const llm::ToolCall& call, ToolRunner* /*runner*/, const EventFunc& /*emit*/) {
  auto row = db::CreateToolCall(s.DB, ctx, session_id, message, call.id, call.function.name,
                                call.function.arguments, {});
  if (!row) return Fail(row.error());
  // No tool is registered yet, so every call is refused the way an unknown tool is; the answer
  // is stored so the transcript pairs every call with its result.
  const std::string result = "ERROR: " + prompt::ToolNotInRegistry({.Tool = call.function.name});
  if (auto st = db::FailToolCall(s.DB, ctx, row->ID, result); !st) return Fail(st.error());
  auto answer = db::AddToolMessage(s.DB, ctx, session_id, call.id, result);
  if (!answer) return Fail(answer.error());
  return result;
}

}  // namespace kiv::agent
