// Texts the system quotes: %q quoting, lists, numbers, durations and times, written the way the
// messages users and peers already know spell them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Double-quoted with backslash escapes, as %q quotes a string: \a \b \f \n \r \t \v \\ \";
// \xNN for other control characters below U+0020, for U+007F and for each byte of invalid UTF-8;
// \uNNNN or \UNNNNNNNN (lower-case hex) for other non-printable runes; printable Unicode as is.
std::string Quote(std::string_view s);

// A list of texts as "[a b c]" (elements unquoted, joined by one space).
std::string ListText(const std::vector<std::string>& items);

// Shortest plain decimal that reads back the same, never with an exponent: 0.5, 12, 1000000,
// 0.0001, -3.25.
// NaN and infinities as "NaN", "+Inf", "-Inf".
std::string FloatPlain(double v);
// Shortest form as JSON numbers take it: plain decimal unless the magnitude is below 1e-6 or at
// least 1e21, then an exponent, written with two digits at least when positive and without a
// leading zero when negative: 1e+21, 1e-7, 0.000001, 1000000, 1.5e-10. NaN and infinities,
// which JSON cannot carry, give "null".
std::string FloatJSON(double v);
// Shortest form, with an exponent when the decimal exponent is below -4 or at least 6 (the
// general form of a float in a message), the exponent with two digits at least: -1e+06, 123456,
// 1.234567e+06, 0.0001, 1.5e-05, 1e+100. NaN and infinities as "NaN", "+Inf", "-Inf".
std::string FloatGeneral(double v);

// A duration as "1h2m3.5s", "5m0s", "250ms", "1.5µs", "0s".
std::string DurationText(std::chrono::nanoseconds d);

// RFC 3339 time of Unix milliseconds, in UTC ("2026-01-02T15:04:05Z") or the local zone
// ("2026-01-02T16:04:05+01:00"), whole seconds.
std::string RFC3339(int64_t unix_ms, bool local = false);
// The same with milliseconds ("2026-01-02T15:04:05.123Z").
std::string RFC3339Milli(int64_t unix_ms, bool local = false);

// Trims white space at both ends: ASCII \t \n \v \f \r and blank, U+0085, U+00A0 and the
// other Unicode White_Space characters.
std::string_view TrimSpace(std::string_view s);

// ---- UTF-8 helpers shared by the quoting and JSON code ----

// The first rune of s and its length in bytes. Invalid UTF-8 (a stray or truncated sequence, an
// overlong form, a surrogate, a value above U+10FFFF) gives {U+FFFD, 1}; an empty s {U+FFFD, 0}.
struct DecodedRune {
  char32_t rune;
  size_t width;
};
DecodedRune DecodeRune(std::string_view s);
// The last rune of s, with the same conventions.
DecodedRune DecodeLastRune(std::string_view s);
// Appends the UTF-8 form of r, which the caller keeps a valid rune (at most U+10FFFF, not a
// surrogate).
void AppendRune(std::string& out, char32_t r);
// A printable rune: a letter, mark, number, punctuation or symbol, or the ASCII blank.
bool IsPrint(char32_t r);
// A white space rune (the set TrimSpace removes).
bool IsSpace(char32_t r);
// A rune a terminal is given as it is: a printable one, or a space, joiner or mark that text in
// some script needs (no-break spaces, the zero-width joiners, the left-to-right and right-to-left
// marks, tag characters of emoji sequences). Any other rune (controls, direction overrides and
// isolates, private-use and unassigned code points) is shown by its escape instead.
bool IsTextRune(char32_t r);
// The escape a rune that is not a text rune is shown as: \n \r \t, \xNN below U+0100,
// \uNNNN, \UNNNNNNNN (lower-case hex).
std::string EscapedRune(char32_t r);

}  // namespace kiv
