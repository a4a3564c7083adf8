// What a call's argument text goes through before it runs: the argument-name aliases, the shape
// repairs, the schema-key and value refusals, and the decoder of a server tool's arguments.
//
// The text is the model's, so it is read with the bounded reader first; rewrites keep every
// member's raw bytes (numbers are never normalised) and re-encode only when something changed.
#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/tools.h"
#include "base/format.h"
#include "base/rawjson.h"
#include "prompt/prompt.h"

namespace kiv::agent {
namespace {

// The object's members as raw texts, keyed by their decoded names (a later duplicate replaces an
// earlier one). nullopt when the text is not valid JSON or not an object.
using RawObject = std::map<std::string, std::string>;

std::optional<RawObject> rawMembers(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  RawObject out;
  bool ok = rawjson::ForEachMember(text, [&](std::string_view raw_key, size_t& i) {
    rawjson::SkipWS(text, i);
    size_t vs = i;
    if (!rawjson::SkipValue(text, i)) return false;
    auto key = json::Parse(raw_key);
    if (!key || !key->is_string()) return false;
    out.insert_or_assign(key->get<std::string>(), std::string(text.substr(vs, i - vs)));
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// A raw JSON value without insignificant white space, with <, >, & and the two line separators
// escaped inside strings as the canonical encoder writes them.
std::string compactRaw(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (in_string) {
      if (c == '\\' && i + 1 < raw.size()) {
        out += c;
        out += raw[++i];
        continue;
      }
      if (c == '"') in_string = false;
      if (c == '<') {
        out += "\\u003c";
      } else if (c == '>') {
        out += "\\u003e";
      } else if (c == '&') {
        out += "\\u0026";
      } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
        out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

// The object written again: compact, keys in byte order, raw values kept. nullopt when a value
// is no valid JSON (a repaired number with leading zeros, say).
std::optional<std::string> encodeRaw(const RawObject& obj) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, raw] : obj) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, key);
    out += ':';
    out += compactRaw(raw);
  }
  out += '}';
  if (!json::Parse(out)) return std::nullopt;
  return out;
}

// The decoded string of a raw member, when it is a JSON string.
std::optional<std::string> rawString(const RawObject& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  auto v = json::Parse(it->second);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A verb is absent when the member is missing, null or the empty string; any other value counts
// as present.
bool verbAbsent(const RawObject& obj) {
  auto it = obj.find("verb");
  if (it == obj.end()) return true;
  std::string_view raw = TrimSpace(it->second);
  return raw == "null" || raw == "\"\"";
}

// An optional "-" and then one or more ASCII digits.
bool decimalString(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parsesInt64(std::string_view s) {
  if (!decimalString(s)) return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

const std::map<std::string, std::string, std::less<>>& toolArgumentAliases() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"command", "cmd"}, {"contents", "content"}, {"file_path", "path"}, {"filename", "path"},
      {"new_string", "new"}, {"offset", "start"}, {"old_string", "old"}, {"query", "pattern"},
      {"question", "prompt"}};
  return m;
}

std::string jsonTypeOfTarget(const ToolArg& arg) {
  return std::visit(
      [](auto* target) -> std::string {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
          return "a string";
        }
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, std::optional<int64_t>>) return "an integer";
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) return "a boolean";
        if constexpr (std::is_same_v<T, NumberRecord>) return "an object";
        if constexpr (std::is_same_v<T, double>) return "a number";
        return "an array";
      },
      arg.Target);
}

// How the refusals name the value a model sent; a number of the wrong kind is named with its
// literal.
std::string jsonValuePhrase(const json::Value& v, bool wanted_integer) {
  switch (v.type()) {
    case json::Value::value_t::string: return "a string";
    case json::Value::value_t::boolean: return "a boolean";
    case json::Value::value_t::object: return "an object";
    case json::Value::value_t::array: return "an array";
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::number_float: return "the number " + v.dump();
    case json::Value::value_t::number_unsigned:
      if (wanted_integer && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return "the number " + v.dump();
      return "a number";
    default: return "a number";
  }
}

bool fitsInt64(const json::Value& v) {
  if (!v.is_number_integer()) return false;
  return !(v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX));
}

// Stores v into the target; on a mismatch sets found to the offending value (the element, for a
// list), want to the phrase of the type expected there and path to the member's dotted path, and
// returns false.
bool assignArg(const json::Value& v, const ToolArg& arg, const json::Value*& found, std::string& want,
               std::string& path) {
  found = &v;
  return std::visit(
      [&](auto* target) -> bool {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return false;
          *target = v.get<std::string>();
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          if (!v.is_string()) return false;
          *target = v.get<std::string>();
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (!fitsInt64(v)) return false;
          *target = v.get<int64_t>();
        } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
          if (!fitsInt64(v)) return false;
          *target = v.get<int64_t>();
        } else if constexpr (std::is_same_v<T, TextRecords>) {
          if (!v.is_array()) return false;
          std::vector<std::vector<std::string>> rows;
          for (const auto& e : v) {
            if (e.is_null()) {
              rows.emplace_back(target->keys.size());
              continue;
            }
            if (!e.is_object()) {
              found = &e;
              want = "an object";
              return false;
            }
            std::vector<std::string> row(target->keys.size());
            for (size_t i = 0; i < target->keys.size(); ++i) {
              auto m = e.find(target->keys[i]);
              if (m == e.end() || m->is_null()) continue;
              if (!m->is_string()) {
                found = &*m;
                want = "a string";
                path = std::string(arg.Key) + "." + target->keys[i];
                return false;
              }
              row[i] = m->template get<std::string>();
            }
            rows.push_back(std::move(row));
          }
          target->rows = std::move(rows);
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return false;
          *target = v.get<bool>();
        } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
          if (!v.is_boolean()) return false;
          *target = v.get<bool>();
        } else if constexpr (std::is_same_v<T, NumberRecord>) {
          if (!v.is_object()) return false;
          // Checked whole before anything is stored, so a refusal leaves the targets as they were.
          for (const auto& [k, dst] : target->ints) {
            auto m = v.find(k);
            if (m == v.end() || m->is_null() || fitsInt64(*m)) continue;
            found = &*m;
            want = "an integer";
            path = std::string(arg.Key) + "." + k;
            return false;
          }
          for (const auto& [k, dst] : target->bools) {
            auto m = v.find(k);
            if (m == v.end() || m->is_null() || m->is_boolean()) continue;
            found = &*m;
            want = "a boolean";
            path = std::string(arg.Key) + "." + k;
            return false;
          }
          for (const auto& [k, dst] : target->ints) {
            if (auto m = v.find(k); m != v.end() && !m->is_null()) *dst = m->template get<int64_t>();
          }
          for (const auto& [k, dst] : target->bools) {
            if (auto m = v.find(k); m != v.end() && !m->is_null()) *dst = m->template get<bool>();
          }
          target->present = true;
        } else if constexpr (std::is_same_v<T, double>) {
          if (!v.is_number()) return false;
          *target = v.get<double>();
        } else {
          if (!v.is_array()) return false;
          std::vector<std::string> out;
          for (const auto& e : v) {
            if (!e.is_string()) {
              found = &e;
              want = "a string";
              return false;
            }
            out.push_back(e.get<std::string>());
          }
          *target = std::move(out);
        }
        return true;
      },
      arg.Target);
}

}  // namespace

// ---- schema view ----

ToolParameterSchema toolParameterSchemaOf(const json::Value* parameters) {
  ToolParameterSchema out;
  if (!parameters || !parameters->is_object()) return out;
  if (auto it = parameters->find("properties"); it != parameters->end() && it->is_object()) {
    out.has_properties = true;
    for (const auto& [name, _] : it->items()) out.properties.insert(name);
  }
  if (auto it = parameters->find("required"); it != parameters->end() && it->is_array()) {
    for (const auto& r : *it) {
      if (r.is_string()) out.required.push_back(r.get<std::string>());
    }
  }
  return out;
}

std::string ToolParameterSchema::validKeys() const {
  std::string out;
  for (const auto& p : properties) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// ---- aliases ----

std::pair<std::string, std::vector<ArgumentAlias>> rewriteToolArguments(const std::string& args, const Tool& tool) {
  auto obj = rawMembers(args);
  if (!obj) return {args, {}};
  const auto schema = toolParameterSchemaOf(tool.Parameters.get());
  std::vector<std::string> names;
  for (const auto& [k, _] : *obj) names.push_back(k);  // already in byte order
  std::vector<ArgumentAlias> applied;
  for (const auto& name : names) {
    auto alias = toolArgumentAliases().find(name);
    if (alias == toolArgumentAliases().end()) continue;
    const std::string& to = alias->second;
    if (!schema.properties.count(to) || schema.properties.count(name) || obj->count(to)) continue;
    auto node = obj->extract(name);
    (*obj)[to] = std::move(node.mapped());
    applied.push_back({name, to});
  }
  if (applied.empty()) return {args, {}};
  auto text = encodeRaw(*obj);
  if (!text) return {args, {}};
  return {*text, std::move(applied)};
}

// ---- shape repairs ----

ShapeRepair repairToolShape(const std::string& args, const Tool& tool) {
  ShapeRepair out{args, {}, {}};
  if (tool.Name != "todo" && tool.Name != "forge" && tool.Name != "read_file") return out;
  auto obj = rawMembers(args);
  if (!obj) return out;
  std::vector<db::ArgAlias> records;
  std::vector<std::string> notes;
  if (tool.Name == "todo") {
    auto op = rawString(*obj, "op");
    if (verbAbsent(*obj) && op && !op->empty()) {
      (*obj)["verb"] = "\"edit\"";
      records.push_back({.Alias = "op", .Argument = "verb", .Kind = "fill"});
      notes.push_back("NOTE: todo: no verb was sent; op is the edit verb's key, so the call runs as verb edit");
    }
  } else if (tool.Name == "forge") {
    auto ev = rawString(*obj, "review_event");
    if (verbAbsent(*obj) && ev && !ev->empty()) {
      (*obj)["verb"] = "\"review-pull\"";
      records.push_back({.Alias = "review_event", .Argument = "verb", .Kind = "fill"});
      notes.push_back(
          "NOTE: forge: no verb was sent; review_event is the review-pull verb's key, so the call runs as verb "
          "review-pull");
    }
  } else {
    for (const char* key : {"start", "limit"}) {
      auto it = obj->find(key);
      if (it == obj->end()) continue;
      std::string_view raw = TrimSpace(it->second);
      if (raw.size() <= 2 || raw.front() != '"' || raw.back() != '"') continue;
      auto s = json::Parse(raw);
      if (!s || !s->is_string()) continue;
      std::string digits = s->get<std::string>();
      if (!parsesInt64(digits)) continue;
      it->second = digits;
      records.push_back({.Alias = key, .Argument = key, .Kind = "coerce"});
      notes.push_back(std::string("NOTE: read_file: ") + key + " was sent as a string and is read as the integer " +
                      digits);
    }
  }
  if (records.empty()) return out;
  auto text = encodeRaw(*obj);
  if (!text) return out;
  return ShapeRepair{std::move(*text), std::move(records), std::move(notes)};
}

// ---- refusals ----

std::string toolArgumentRefusal(std::string_view args, const Tool& tool) {
  auto v = json::Parse(args);
  if (!v || !v->is_object()) return "";
  const auto schema = toolParameterSchemaOf(tool.Parameters.get());
  std::set<std::string> keys;
  for (const auto& [k, _] : v->items()) keys.insert(k);
  std::vector<std::string> unknown, missing;
  if (schema.has_properties) {
    for (const auto& k : keys) {
      if (!schema.properties.count(k)) unknown.push_back(k);
    }
  }
  for (const auto& r : schema.required) {
    if (!keys.count(r)) missing.push_back(r);
  }
  if (unknown.empty() && missing.empty()) return "";
  return prompt::ToolArgumentRefusal(
      {.Tool = tool.Name, .Unknown = unknown, .Missing = missing, .Arguments = schema.validKeys()});
}

std::string grepIncludeRefusal(std::string_view args) {
  auto v = json::Parse(args);
  if (!v || !v->is_object()) return "";
  auto it = v->find("include");
  if (it == v->end() || !it->is_string()) return "";
  std::string include = it->get<std::string>();
  if (include.find('/') == std::string::npos) return "";
  return prompt::GrepIncludeRefusal({.Tool = "grep", .Include = include});
}

std::string readFileIntegerRefusal(std::string_view args) {
  auto obj = rawMembers(args);
  if (!obj) return "";
  for (const char* key : {"start", "limit"}) {
    auto it = obj->find(key);
    if (it == obj->end()) continue;
    std::string_view raw = TrimSpace(it->second);
    if (raw == "null") continue;
    prompt::ReadFileIntegerRefusalData d{.Tool = "read_file", .Field = key};
    if (raw.front() == '"') {
      auto s = json::Parse(raw);
      if (!s || !s->is_string()) continue;
      d.Value = s->get<std::string>();
    } else if (raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9')) {
      if (parsesInt64(raw)) continue;
      d.Got = "the number " + std::string(raw);
    } else if (raw.front() == '[') {
      d.Got = "an array";
    } else if (raw.front() == '{') {
      d.Got = "an object";
    } else if (raw == "true" || raw == "false") {
      d.Got = "a boolean";
    } else {
      continue;
    }
    return prompt::ReadFileIntegerRefusal(d);
  }
  return "";
}

std::string toolArgumentValueRefusal(std::string_view args, const Tool& tool) {
  if (tool.Name == "grep") return grepIncludeRefusal(args);
  if (tool.Name == "read_file") return readFileIntegerRefusal(args);
  return "";
}

// ---- decoding ----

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
    return Fail(Error(fmt::format("{}: arguments must be a JSON object, got {}", tool, jsonValuePhrase(*v, false))));
  }
  // Members in the order the text gives them, so the first wrong one is the one reported.
  for (const auto& [key, value] : v->items()) {
    if (value.is_null()) continue;
    for (const auto& arg : record) {
      if (arg.Key != key) continue;
      const json::Value* found = nullptr;
      std::string want_elem, path;
      if (!assignArg(value, arg, found, want_elem, path)) {
        if (want_elem.empty()) want_elem = jsonTypeOfTarget(arg);
        if (path.empty()) path = key;
        std::string got = jsonValuePhrase(*found, want_elem == "an integer");
        // A number is named as the model wrote it (1.50 stays 1.50), where the member can be found.
        if (found == &value && got.starts_with("the number ")) {
          std::string raw_key;
          json::AppendString(raw_key, key);
          if (auto lit = rawjson::RawMemberLiteral(raw, raw_key)) got = "the number " + std::string(*lit);
        }
        return Fail(Error(fmt::format("{}: argument {} must be {}, got {}", tool, Quote(path), want_elem, got)));
      }
    }
  }
  return Ok();
}

}  // namespace kiv::agent
