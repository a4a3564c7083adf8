// Reading durations and URLs written by people and peers: "90m", "1h30m", "-1.5s", and the host
// and escaped parts of a URL. One reader of each for the whole program.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <limits>

#include "base/error.h"
#include "base/format.h"

namespace kiv {


// A signed sequence of decimal numbers, each with an optional fraction and a unit (ns, us, µs,
// ms, s, m, h): "300ms", "-1.5h", "2h45m". A lone "0" is zero. A value past the range of
// nanoseconds held in 64 bits is refused, never wrapped.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Escapes text as one URL path segment: "/" and every byte outside the unreserved set (and
// "$&+:=@") become %XX, so the result can never add or drop a segment of its own.
std::string PathEscape(std::string_view text);
// Escapes text for a query value: blanks as "+", the rest as PathEscape but also "$&+:=@".
std::string QueryEscape(std::string_view text);
// The host name of an absolute URL ("https://user@Git.Example.com:3000/x" -> "git.example.com"),
// in lower case and without port; empty when the text is no URL with a host.
std::string URLHost(std::string_view url);


// ---- definitions (kept in the header so every package links them without a build change) ----


namespace duration_internal {

inline Error badDuration(std::string_view text) {
  return Errorf("{} is not a duration (want numbers with units such as \"90s\", \"5m\" or \"1h30m\")",
                Quote(text));
}

inline bool unitScale(std::string_view u, uint64_t& scale) {
  if (u == "ns") scale = 1;
  else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") scale = 1000;
  else if (u == "ms") scale = 1000000;
  else if (u == "s") scale = 1000000000ull;
  else if (u == "m") scale = 60ull * 1000000000ull;
  else if (u == "h") scale = 3600ull * 1000000000ull;
  else return false;
  return true;
}

}  // namespace duration_internal

inline Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(duration_internal::badDuration(text));
  // The magnitude is kept in 128 bits so the 64-bit limit is checked exactly, the negative end
  // included.
  unsigned __int128 total = 0;
  const unsigned __int128 limit =
      static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  while (!s.empty()) {
    size_t i = 0;
    unsigned __int128 whole = 0;
    bool digits = false, over = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      if (whole > limit) over = true;
      digits = true;
      ++i;
    }
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
      size_t fs = ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      frac = s.substr(fs, i - fs);
      digits = digits || !frac.empty();
    }
    if (!digits) return Fail(duration_internal::badDuration(text));
    size_t us = i;
    while (i < s.size() && s[i] != '.' && !std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    uint64_t scale = 0;
    if (!duration_internal::unitScale(s.substr(us, i - us), scale)) return Fail(duration_internal::badDuration(text));
    if (over) return Fail(duration_internal::badDuration(text));
    unsigned __int128 v = whole * scale;
    // The fraction, digit by digit, cut at the nanosecond.
    unsigned __int128 f = 0, div = 1;
    for (char c : frac) {
      if (div > static_cast<unsigned __int128>(scale) * 10) break;
      f = f * 10 + static_cast<unsigned>(c - '0');
      div *= 10;
    }
    v += f * scale / div;
    total += v;
    if (total > limit) return Fail(duration_internal::badDuration(text));
    s.remove_prefix(i);
  }
  int64_t n = neg ? static_cast<int64_t>(-static_cast<__int128>(total)) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(n);
}

namespace duration_internal {

inline bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

inline std::string escape(std::string_view text, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else if (!query && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace duration_internal

inline std::string PathEscape(std::string_view text) { return duration_internal::escape(text, false); }
inline std::string QueryEscape(std::string_view text) { return duration_internal::escape(text, true); }

inline std::string URLHost(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos || p == 0) return {};
  for (char c : url.substr(0, p)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  std::string_view rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return {};
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  std::string out(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace kiv
