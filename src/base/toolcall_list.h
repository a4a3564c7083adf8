// The JSON form of a list of tool calls, the one form for model messages and the store:
//   [{"id":"…","type":"function","function":{"name":"…","arguments":"{…}"}}, …]
// "id" and "function" always written, "type", "name" and "arguments" left out when empty. On
// reading, a missing or null member leaves its field empty; a member of another type makes the
// whole list undecodable. Kept in a header of its own so that only the files that read or write
// the text pay for the JSON library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/toolcall.h"

namespace kiv::toolcall {

namespace internal {
// A string member: missing or null leaves out alone; another type is false.
inline bool Str(const json::Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
}  // namespace internal

inline json::Value ToJSON(const Call& c) {
  json::Value v = json::Value::object();
  v["id"] = c.id;
  if (!c.type.empty()) v["type"] = c.type;
  json::Value f = json::Value::object();
  if (!c.function.name.empty()) f["name"] = c.function.name;
  if (!c.function.arguments.empty()) f["arguments"] = c.function.arguments;
  v["function"] = std::move(f);
  return v;
}

inline Result<Call> FromJSON(const json::Value& v) {
  if (!v.is_object()) return Fail(Error("json: cannot unmarshal a non-object into a tool call"));
  Call c;
  if (!internal::Str(v, "id", c.id) || !internal::Str(v, "type", c.type)) {
    return Fail(Error("json: a tool call's id and type are strings"));
  }
  auto f = v.find("function");
  if (f != v.end() && !f->is_null()) {
    if (!f->is_object() || !internal::Str(*f, "name", c.function.name) ||
        !internal::Str(*f, "arguments", c.function.arguments)) {
      return Fail(Error("json: a tool call's function is an object of name and arguments strings"));
    }
  }
  return c;
}

// null is the empty list.
inline Result<std::vector<Call>> ListFromJSON(const json::Value& v) {
  std::vector<Call> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(Error("json: tool_calls is not an array"));
  for (const json::Value& e : v) {
    auto c = FromJSON(e);
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// The stored text: empty for an empty list.
inline std::string EncodeList(const std::vector<Call>& calls) {
  if (calls.empty()) return "";
  json::Value arr = json::Value::array();
  for (const Call& c : calls) arr.push_back(ToJSON(c));
  return json::Encode(arr);
}

// Blank text and null read as the empty list; text is read through the bounded reader.
inline Result<std::vector<Call>> DecodeList(std::string_view text) {
  if (TrimSpace(text).empty()) return std::vector<Call>{};
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  return ListFromJSON(*v);
}

}  // namespace kiv::toolcall
