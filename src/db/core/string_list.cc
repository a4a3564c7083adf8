/*
 * Converts between a JSON array column and a vector of strings. The strict and lenient readers
 * share one decoder and differ in how they treat a bad item and a failure.
 */
#include "db/core/string_list.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kiv::db {

namespace {

// The one decoder; lenient, an item that is not a string reads as "" instead of failing.
Result<std::optional<std::vector<std::string>>> Decode(std::string_view text, bool lenient) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  // Tested before the array check, so null is a success holding no list rather than an error.
  if (v->is_null()) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return Fail(Error("want a JSON array of strings"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else if (lenient) {
      // The empty text keeps positions and length: ["a",1,"b"] reads as "a", "", "b".
      out.emplace_back();
    } else {
      return Fail(Error("want a JSON array of strings"));
    }
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

}  // namespace

Result<std::optional<std::vector<std::string>>> DecodeStringList(std::string_view text) {
  return Decode(text, false);
}

Result<std::vector<std::string>> DecodeStringListOrEmpty(std::string_view text) {
  auto list = DecodeStringList(text);
  if (!list) return Fail(list.error());
  // A failure has already returned, so the fallback replaces only a JSON null.
  return std::move(*list).value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> DecodeStringListLenient(std::string_view text) {
  auto list = Decode(text, true);
  // Drops the error, so callers cannot tell unreadable text from a stored null.
  if (!list) return std::nullopt;
  return std::move(*list);
}

std::string EncodeStringList(const std::vector<std::string>& list) { return json::Encode(json::Value(list)); }

}  // namespace kiv::db
