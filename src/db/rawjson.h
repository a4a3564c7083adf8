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

}  // namespace kiv::db::rawjson
