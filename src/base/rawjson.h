// Scanning raw JSON text without decoding it, for code that must keep a member's bytes exactly as
// they were written (argument rewrites, marker readers, ids echoed to a peer). Input is assumed to
// be valid JSON (parse it with the bounded reader first); every scan is iterative and linear.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kiv::rawjson {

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

// Moves i past the value that starts at i (no blanks before it); false when it is unclosed.
inline bool SkipValue(std::string_view s, size_t& i) {
  if (i >= s.size()) return false;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        if (!SkipString(s, i)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r') {
    ++i;
  }
  return true;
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

// The raw text of the last top-level member whose key literal is exactly raw_key (quotes
// included, as written: "\"id\""). A key spelled with escapes is another key here, which is what
// a reader of envelope members with plain ASCII names wants.
inline std::optional<std::string_view> RawMemberLiteral(std::string_view s, std::string_view raw_key) {
  std::optional<std::string_view> found;
  bool ok = ForEachMember(s, [&](std::string_view key, size_t& i) {
    SkipWS(s, i);
    size_t vs = i;
    if (!SkipValue(s, i)) return false;
    if (key == raw_key) found = s.substr(vs, i - vs);
    return true;
  });
  if (!ok) return std::nullopt;
  return found;
}

}  // namespace kiv::rawjson
