// Scanning raw JSON text without decoding it, for code that must keep a member's bytes exactly as
// they were written (argument rewrites, marker readers). Input is assumed to be valid JSON.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv::db::rawjson {

inline void SkipWS(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// Moves i past the string literal that starts at i; false when there is none or it is unclosed.
inline bool SkipString(std::string_view s, size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      ++i;
      return true;
    }
  }
  return false;
}

// Walks the top-level members of a JSON object text. For each member it calls
// on_member(raw_key, i) with raw_key the key's string literal (quotes included) and i just past
// the colon; on_member must move i past the value and return false to give up. Returns false when
// s is not an object of that form or on_member gave up.
template <class F>
bool ForEachMember(std::string_view s, F&& on_member) {
  size_t i = 0;
  SkipWS(s, i);
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  while (true) {
    SkipWS(s, i);
    if (i >= s.size()) return false;
    if (s[i] == '}') return true;
    size_t ks = i;
    if (!SkipString(s, i)) return false;
    std::string_view raw_key = s.substr(ks, i - ks);
    SkipWS(s, i);
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    if (!on_member(raw_key, i)) return false;
    SkipWS(s, i);
    if (i < s.size() && s[i] == ',') ++i;
  }
}

}  // namespace kiv::db::rawjson
