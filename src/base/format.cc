/*
 * Turns floats, durations, times and strings into text, and encodes, decodes and classifies runes.
 * The float functions share one path: ShortestDigits splits the magnitude into digits and a point
 * position, then AppendFixed or AppendExponent lays them out, with the sign, NaN and infinities
 * dealt with by the caller beforehand. Quote and TrimSpace advance by the width the decoders
 * return, which is at least 1 for non-empty input, so their loops end. Durations are built
 * backwards in a fixed buffer, while the other texts grow at the end of a string.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/format_internal.h"

namespace kiv {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

// Writes exactly that many digits, highest first, with leading zeros: 0x1F with digits 4 starts at
// shift 12 and gives 001f.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

// ---- float layout ----

// The shortest decimal digits that read back as |v|: value = 0.digits × 10^dp.
struct Decimal {
  // Not NUL-terminated; nd is the length. A double needs at most 17 digits, so they fit.
  char digits[32];
  int nd = 0;
  // 123.45 is stored as 12345 with dp 3, and 0.00123 as 123 with dp -2.
  int dp = 0;
};

// v must be finite, since the letters of "inf" or "nan" would be copied as digits. The sign is
// dropped here and left to the caller.
Decimal ShortestDigits(double v) {
  Decimal d;
  if (v == 0) return d;  // no digits: callers write "0"
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  // buf holds "d[.ddd]e±XX".
  const char* p = buf;
  const char* end = res.ptr;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.nd++] = *p;
  }
  int exp = 0;
  // from_chars takes a minus sign but refuses a plus, so a plus is stepped over.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  // Scientific form has one digit before the point and Decimal has none, hence the 1: 1.2345e+02
  // gives dp 3.
  d.dp = exp + 1;
  return d;
}

// The point falls before, after or inside the digits: 123 gives 0.00123 with dp -2, 12300 with dp
// 5 and 1.23 with dp 1.
void AppendFixed(std::string& out, const Decimal& d) {
  if (d.nd == 0) {
    out.push_back('0');
    return;
  }
  if (d.dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.dp), '0');
    out.append(d.digits, static_cast<size_t>(d.nd));
  } else if (d.dp >= d.nd) {
    out.append(d.digits, static_cast<size_t>(d.nd));
    out.append(static_cast<size_t>(d.dp - d.nd), '0');
  } else {
    out.append(d.digits, static_cast<size_t>(d.dp));
    out.push_back('.');
    out.append(d.digits + d.dp, static_cast<size_t>(d.nd - d.dp));
  }
}

// d.ddde±XX with at least two exponent digits.
void AppendExponent(std::string& out, const Decimal& d) {
  out.push_back(d.nd > 0 ? d.digits[0] : '0');
  if (d.nd > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<size_t>(d.nd - 1));
  }
  int exp = d.nd > 0 ? d.dp - 1 : 0;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

// False means v is finite and out is unchanged, so the caller can go on to sign and digits.
bool AppendNonFinite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

}  // namespace

// ---- UTF-8 ----

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // The lead byte marks the length and each later byte carries six bits: U+00E9 gives C3 A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The size test comes first, so a truncated sequence fails instead of being read past its end.
  // The narrower bounds are needed for the second byte alone.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // C0 and C1 could start nothing but overlong forms of ASCII, so two-byte leads begin at C2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // E0 excludes overlong forms, ED excludes surrogates.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // F0 excludes overlong forms, F4 values above U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                  (b(3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
  // A sequence has at most four bytes, so the search steps back three at most.
  size_t lim = end >= 4 ? end - 4 : 0;
  // Back to the nearest byte that can start a rune (not a continuation byte).
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune r = DecodeRune(s.substr(start));
  // The rune must end exactly where s does. In 41 80 the search stops at 41, which decodes with
  // width 1 of 2, so the stray 80 is reported by itself.
  if (start + r.width != end) return {kRuneError, 1};
  return r;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  int cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // Relies on the order of utf8proc's categories: unassigned comes before this range; separators,
  // controls, format and private-use characters come after it. Spaces outside ASCII are therefore
  // not printable.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsTextRune(char32_t r) {
  if (IsPrint(r)) return true;
  switch (r) {
    case 0x00A0: case 0x00AD: case 0x061C: case 0x200C: case 0x200D: case 0x200E: case 0x200F:
    case 0x202F: case 0x205F: case 0x2060: case 0x3000: case 0x1680:
      return true;
    default:
      return (r >= 0x2000 && r <= 0x200A) || (r >= 0xE0020 && r <= 0xE007F);
  }
}

std::string EscapedRune(char32_t r) {
  switch (r) {
    case U'\n': return "\\n";
    case U'\r': return "\\r";
    case U'\t': return "\\t";
    default: break;
  }
  if (r < 0x100) return fmt::format("\\x{:02x}", static_cast<uint32_t>(r));
  if (r > 0xFFFF) return fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
  return fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
}

// ---- quoting and lists ----

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    char32_t r = d.rune;
    // The width tells a bad byte from a genuine U+FFFD in the text, which takes three bytes and is
    // copied as printable.
    if (r == kRuneError && d.width == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(d.width);
    // Tested before IsPrint, which accepts both characters and would let them out unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

// ---- floats ----

namespace format_internal {

void AppendFloatJSON(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // signbit also catches negative zero, which v < 0 would miss; it comes out as -0.
  if (std::signbit(v)) out.push_back('-');
  Decimal d = ShortestDigits(v);
  double abs = std::fabs(v);
  // Zero is below 1e-6 too, so it is excluded by name to be written as a plain 0.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // out may already hold other text, so the check below is confined to what this number added.
    size_t at = out.size();
    AppendExponent(out, d);
    // Negative exponents lose their leading zero: 1e-07 becomes 1e-7.
    size_t n = out.size();
    if (n - at >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
  } else {
    AppendFixed(out, d);
  }
}

}  // namespace format_internal

std::string FloatPlain(double v) {
  std::string out;
  if (AppendNonFinite(out, v)) return out;
  if (std::signbit(v)) out.push_back('-');
  AppendFixed(out, ShortestDigits(v));
  return out;
}

std::string FloatJSON(double v) {
  std::string out;
  format_internal::AppendFloatJSON(out, v);
  return out;
}

std::string FloatGeneral(double v) {
  std::string out;
  if (AppendNonFinite(out, v)) return out;
  if (std::signbit(v)) out.push_back('-');
  Decimal d = ShortestDigits(v);
  // Zero has no digits; -1 lies inside the plain range, so AppendFixed writes it as 0.
  int exp = d.nd > 0 ? d.dp - 1 : -1;
  if (exp < -4 || exp >= 6) {
    AppendExponent(out, d);
  } else {
    AppendFixed(out, d);
  }
  return out;
}

// ---- durations ----

namespace {
// Writes the fraction v / 10^prec (".125") before *w, dropping trailing zeros and the point when
// the fraction is zero; returns v / 10^prec.
uint64_t FmtFrac(char* buf, int& w, uint64_t v, int prec) {
  // Digits come from the right, so print stays false over trailing zeros and then keeps inner
  // ones: 1500 with prec 3 writes .5 and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FmtInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}
}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  char buf[40];
  // w is the index of the first character written; each piece is put in front of the last, so
  // units go in before their numbers.
  int w = sizeof buf;
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negated as unsigned, because the least int64_t has no positive counterpart and signed negation
  // would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  constexpr uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      // The second byte of the UTF-8 pair goes in first, as the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // 3723500000000 ns writes .5 and leaves 3723 seconds: 3 go here, the remaining 62 minutes give
    // 2m, then 1h.
    u = FmtFrac(buf, w, u, 9);
    FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// ---- times ----

namespace {
std::string FormatTime(int64_t unix_ms, bool local, bool millis) {
  int64_t secs = unix_ms / 1000;
  int64_t ms = unix_ms % 1000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder: -1 ms
  // becomes second -1 plus 999 ms.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (local) {
    localtime_r(&t, &tm);
  } else {
    gmtime_r(&t, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (millis) out += fmt::format(".{:03d}", ms);
  long off = local ? tm.tm_gmtoff : 0;
  // A local zone that is at offset zero at that time also gets Z.
  if (off == 0) {
    out.push_back('Z');
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken out first so that hours and minutes both come out positive: -12600 gives
    // -03:30.
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}
}  // namespace

std::string RFC3339(int64_t unix_ms, bool local) { return FormatTime(unix_ms, local, false); }

std::string RFC3339Milli(int64_t unix_ms, bool local) { return FormatTime(unix_ms, local, true); }

// The result points into the storage of s and is valid no longer than that.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // An invalid byte decodes to U+FFFD, which is not a space, so trimming stops there.
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

}  // namespace kiv
