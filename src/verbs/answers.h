// Reading the servers' answers in the verbs: leniently, so an absent or mistyped member reads as
// empty or 0, and one request as one call returning the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::verbs::answers {

using Json = nlohmann::ordered_json;

inline std::string Str(const Json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

inline int64_t Num(const Json& j, std::string_view key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

inline double Real(const Json& j, std::string_view key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

inline bool Flag(const Json& j, std::string_view key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

inline const Json& Member(const Json& j, std::string_view key) {
  static const Json empty;
  if (!j.is_object()) return empty;
  auto it = j.find(key);
  return it == j.end() ? empty : *it;
}

// The items of a list member; an absent, null or non-list member is an empty list.
inline const Json& Items(const Json& j, std::string_view key) {
  static const Json empty = Json::array();
  const Json& v = Member(j, key);
  return v.is_array() ? v : empty;
}

// The texts of a list member, non-texts skipped.
inline std::vector<std::string> Strs(const Json& j, std::string_view key) {
  std::vector<std::string> out;
  const Json& list = Member(j, key);
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

inline Result<Json> CallFor(const Context& ctx, Caller& c, const std::string& method, std::optional<Json> params) {
  Json out;
  if (auto st = c.Call(ctx, method, std::move(params), &out); !st) return Fail(st.error());
  return out;
}

// Listings end every line with a newline, then drop exactly one.
inline std::string DropLastNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace kiv::verbs::answers
