/*
 * Turns a tool call's JSON arguments into a short summary, reports a tool's output format and
 * escapes text for printing. Line parses the arguments, takes the tool's keys from Specs and has
 * renderKeys join their values, each rendered by renderValue. Arrays go on to renderList, which
 * calls renderValue back for elements that are not arrays. SanitizeArg is a separate step that
 * none of the others runs, so summaries keep their strings unescaped.
 */
#include "toolline/toolline.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace kiv::toolline {
namespace {

// Lists nest at most as deep as the reader lets a document nest; the bound keeps the walk's own
// stack use fixed whatever it is handed.
constexpr int kMaxListDepth = json::kMaxDepth;

// Flattens nested lists depth first: ["a", ["b", 2], null] adds a, b and 2 to out. Ids inside a
// list get no # mark.
void renderList(const json::Value& list, int depth, std::vector<std::string>& out) {
  for (const auto& e : list) {
    if (e.is_array()) {
      // Recursing here carries depth along; going through renderValue would start again at 1 and
      // the bound would never be reached.
      if (depth < kMaxListDepth) renderList(e, depth + 1, out);
      continue;
    }
    Rendered r = renderValue(e, false);
    if (r.rendered && !r.text.empty()) out.push_back(std::move(r.text));
  }
}

double numberOf(const json::Value& v) {
  // Unsigned goes first because the library also counts unsigned values as integers, and one above
  // the int64_t range would come out negative below.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return v.get<double>();
}

bool allDigits(std::string_view s) {
  // The empty test is needed: all_of is true for no characters, and an empty id would show as a
  // bare #.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const std::map<std::string, Spec, std::less<>>& Specs() {
  static const std::map<std::string, Spec, std::less<>> m = {
      {"system-info", {{}, "text"}},
      {"forge-list-adapters", {{}, "json"}},
      {"ask_parent", {{}, "text"}},
      {"shell", {{"cmd"}, "text"}},
      {"read_file", {{"path"}, "text"}},
      {"write_file", {{"path"}, "text"}},
      {"edit", {{"path"}, "text"}},
      {"delete_file", {{"path"}, "text"}},
      {"git", {{"args"}, "text"}},
      {"grep", {{"pattern"}, "text"}},
      {"glob", {{"pattern"}, "text"}},
      {"project-command", {{"which"}, "text"}},
      {"forge", {{"verb", "#id"}, "json"}},
      {"question", {{"prompt"}, "text"}},
      {"think", {{"thought"}, "text"}},
      {"project-config", {{"project"}, "text"}},
      {"configure-project", {{"name", "path"}, "text"}},
      {"todo", {{"verb", "list", "item", "title"}, "text"}},
      {"tool_output", {{"#id"}, "mixed"}},
      {"manual", {{"arg"}, "text"}},
      {"look_at", {{"path"}, "text"}},
      {"forge-store-adapter", {{"name"}, "json"}},
      {"forge-delete-adapter", {{"name"}, "json"}},
      {"job", {{"verb", "#id", "up_to"}, "mixed"}},
      {"subagent", {{"verb", "name", "project", "#id"}, "mixed"}},
      {"keep_watching", {{"#id"}, "json"}},
      {"websearch", {{"query"}, "text"}},
      {"webfetch", {{"url"}, "text"}},
  };
  return m;
}

Format FormatOf(std::string_view tool) {
  auto it = Specs().find(tool);
  return it == Specs().end() ? Format() : it->second.Format;
}

std::string strconvFormat(double v) { return FloatPlain(v); }

Rendered renderValue(const json::Value& v, bool numeric_id) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    // Only bare digits get the mark: "12" becomes "#12", while "#12" and "a12" stay as they are.
    if (numeric_id && allDigits(s)) return {"#" + s, true};
    return {std::move(s), true};
  }
  if (v.is_number()) {
    std::string s = strconvFormat(numberOf(v));
    return {numeric_id ? "#" + s : s, true};
  }
  if (v.is_array()) {
    std::vector<std::string> parts;
    renderList(v, 1, parts);
    std::string out;
    for (const auto& p : parts) {
      if (!out.empty()) out += ' ';
      out += p;
    }
    return {std::move(out), true};
  }
  return {};
}

// Follows the order of keys, not of the object: verb and #id on {"id": 7, "verb": "show"} give
// "show #7". Missing keys and empty values add no blank.
std::string renderKeys(const std::vector<std::string>& keys, const json::Value& obj) {
  std::string out;
  if (!obj.is_object()) return out;
  for (const auto& key : keys) {
    const bool numeric = !key.empty() && key[0] == '#';
    auto it = obj.find(numeric ? key.substr(1) : key);
    if (it == obj.end()) continue;
    Rendered r = renderValue(*it, numeric);
    if (!r.rendered || r.text.empty()) continue;
    if (!out.empty()) out += ' ';
    out += r.text;
  }
  return out;
}

std::string Line(std::string_view tool, std::string_view args) {
  if (args.empty()) return "";
  auto v = json::Parse(args);
  if (!v) return std::string(args);
  // null is taken as an object without members: a listed tool gets an empty summary, an unlisted
  // one falls through to the raw text.
  if (v->is_null()) *v = json::Value::object();
  if (!v->is_object()) return std::string(args);
  if (auto it = Specs().find(tool); it != Specs().end()) return renderKeys(it->second.Args, *v);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) {
    const auto& val = (*v)[k];
    if (val.is_string() && !val.get<std::string>().empty()) return val.get<std::string>();
  }
  // Numbers and lists are not tried for an unlisted tool, so {"n": 5} comes back whole.
  return std::string(args);
}

std::string SanitizeArg(std::string_view s) {
  bool clean = true;
  for (size_t i = 0; i < s.size() && clean;) {
    DecodedRune r = DecodeRune(s.substr(i));
    // A real U+FFFD takes three bytes, so a width of 1 marks a byte that did not decode.
    if (r.rune == U'\uFFFD' && r.width == 1) {
      clean = false;  // invalid UTF-8 (or a lone replacement sequence, which re-encodes the same)
      break;
    }
    if (!IsTextRune(r.rune)) clean = false;
    i += r.width;
  }
  if (clean) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s.substr(i));
    i += r.width;
    if (IsTextRune(r.rune)) {
      AppendRune(out, r.rune);
    } else {
      out += EscapedRune(r.rune);
    }
  }
  return out;
}

}  // namespace kiv::toolline
