/*
 * Pins the exact text produced by the quoting, list, number, duration and time helpers, and the
 * way runes are decoded and white space is trimmed. Most tests walk a table of inputs and wanted
 * strings, with rows placed on both sides of each point where the output changes form. The
 * local-time checks change the TZ variable of the whole process, so they do it through a guard
 * that restores it at the end of its scope.
 */
#include "base/format.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace std::chrono_literals;

struct TextCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, QuotesLikePercentQ) {
  const TextCase cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Invalid UTF-8: every bad byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate half
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      // Printable Unicode stays as it is.
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      // Non-printable runes.
      {"\xc2\x85", R"("\u0085")"},          // NEL, a control
      {"\xc2\xa0", R"("\u00a0")"},          // no-break space is not the ASCII space
      {"\xc2\xad", R"("\u00ad")"},          // soft hyphen, a format char
      {"\xe2\x80\x8b", R"("\u200b")"},      // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},      // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},      // byte order mark
      {"\xcd\xb8", R"("\u0378")"},          // unassigned
      {"\xee\x80\x80", R"("\ue000")"},      // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag, format char above the BMP
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use above the BMP
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in;
  }
}

TEST(ListTextTest, JoinsWithBlanksInBrackets) {
  // Elements are neither quoted nor escaped, so the text cannot be split back: {"a b", ""} gives
  // "[a b ]", where the last blank belongs to the empty element.
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({"a"}), "[a]");
  EXPECT_EQ(ListText({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(ListText({"a b", ""}), "[a b ]");
}

// One number in its three forms. A null plain skips that check, for values whose full decimal text
// is too long for a table row.
struct FloatCase {
  double in;
  const char* plain;
  const char* json;
  const char* general;
};

TEST(FloatTest, ShortestForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // The forms differ in where an exponent starts. Plain has none; JSON uses one from 1e21 up and
  // at 1e-7, while 0.000001 is still written out; general already uses one at 1e6 and at 0.00001.
  // Exponents in the general form have at least two digits, so 1e-7 reads "1e-07" there and "1e-7"
  // in JSON. NaN and the infinities become null in JSON, which has no number for them.
  const FloatCase cases[] = {
      {0.0, "0", "0", "0"},
      {-0.0, "-0", "-0", "-0"},
      {1, "1", "1", "1"},
      {0.5, "0.5", "0.5", "0.5"},
      {-3.25, "-3.25", "-3.25", "-3.25"},
      {12, "12", "12", "12"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {123456, "123456", "123456", "123456"},
      {1e6, "1000000", "1000000", "1e+06"},
      {-1e6, "-1000000", "-1000000", "-1e+06"},
      {1234567, "1234567", "1234567", "1.234567e+06"},
      {1e8, "100000000", "100000000", "1e+08"},
      {123456789.125, "123456789.125", "123456789.125", "1.23456789125e+08"},
      {1e20, "100000000000000000000", "100000000000000000000", "1e+20"},
      {1e21, "1000000000000000000000", "1e+21", "1e+21"},
      {1.2345e25, nullptr, "1.2345e+25", "1.2345e+25"},
      {1e100, nullptr, "1e+100", "1e+100"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.00001, "0.00001", "0.00001", "1e-05"},
      {1.5e-5, "0.000015", "0.000015", "1.5e-05"},
      {0.000001, "0.000001", "0.000001", "1e-06"},
      {1e-7, "0.0000001", "1e-7", "1e-07"},
      {-2.5e-9, "-0.0000000025", "-2.5e-9", "-2.5e-09"},
      {1.5e-10, "0.00000000015", "1.5e-10", "1.5e-10"},
      {1e-100, nullptr, "1e-100", "1e-100"},
      {5e-324, nullptr, "5e-324", "5e-324"},
      {1.7976931348623157e308, nullptr, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {std::nan(""), "NaN", "null", "NaN"},
      {inf, "+Inf", "null", "+Inf"},
      {-inf, "-Inf", "null", "-Inf"},
  };
  for (const auto& c : cases) {
    if (c.plain) {
      EXPECT_EQ(FloatPlain(c.in), c.plain) << c.in;
    }
    EXPECT_EQ(FloatJSON(c.in), c.json) << c.in;
    EXPECT_EQ(FloatGeneral(c.in), c.general) << c.in;
  }
}

TEST(FloatTest, PlainWritesLargeAndSmallInFull) {
  // 1.2345e25 has 26 digits before the point: the five significant ones and 21 zeros.
  EXPECT_EQ(FloatPlain(1.2345e25), "12345" + std::string(21, '0'));
  EXPECT_EQ(FloatPlain(1e100), "1" + std::string(100, '0'));
  // The 1 stands at the hundredth decimal place, hence 99 zeros before it.
  EXPECT_EQ(FloatPlain(-1e-100), "-0." + std::string(99, '0') + "1");
}

TEST(FloatTest, PlainHasNoExponentAndReadsBack) {
  // The extremes of double: the smallest subnormal, a small normal value, the largest finite value
  // and the smallest normal one. Exact equality is right here, since the text must lead back to
  // the same double.
  for (double v : {5e-324, 1e-100, 1.7976931348623157e308, 2.2250738585072014e-308}) {
    std::string s = FloatPlain(v);
    EXPECT_EQ(s.find('e'), std::string::npos) << s;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

TEST(DurationTextTest, MatchesDurationString) {
  using std::chrono::nanoseconds;
  // Below one second a single unit carries the fraction, as in "12.5ms". From one second on, the
  // largest unit needed leads and the smaller ones follow even when zero, so 60s is "1m0s" and 1h
  // is "1h0m0s". Hours are the largest unit, so 100h stays "100h0m0s". The lowest count is its own
  // case: its magnitude, ending in 808, is one more than int64_t can hold, so it cannot simply be
  // negated.
  const struct {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {1ms, "1ms"},
      {12500us, "12.5ms"},
      {250ms, "250ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1200ms, "1.2s"},
      {1000000001ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {5min, "5m0s"},
      {61500ms, "1m1.5s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {100h, "100h0m0s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {-90min, "-1h30m0s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationText(c.in), c.want) << c.in.count();
  }
}

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied at once, because the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ; the destructor needs the same call after restoring.
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all. That differs from TZ being set to an empty string, so the
  // destructor removes the variable in the one case and writes it back in the other.
  std::optional<std::string> old_;
};

TEST(RFC3339Test, UTCAndLocal) {
  const int64_t t = 1767366245123;  // 2026-01-02T15:04:05.123Z
  EXPECT_EQ(RFC3339(t), "2026-01-02T15:04:05Z");
  EXPECT_EQ(RFC3339Milli(t), "2026-01-02T15:04:05.123Z");
  EXPECT_EQ(RFC3339Milli(1767366245000), "2026-01-02T15:04:05.000Z");
  EXPECT_EQ(RFC3339(0), "1970-01-01T00:00:00Z");
  // Times before the epoch round down to the second: -1 ms is second -1 plus 999 ms. Cutting
  // toward zero would give second 0 and a negative fraction.
  EXPECT_EQ(RFC3339Milli(-1), "1969-12-31T23:59:59.999Z");
  {
    ScopedTZ tz("UTC0");
    // A local zone with no offset is written as "Z", not "+00:00".
    EXPECT_EQ(RFC3339(t, true), "2026-01-02T15:04:05Z");
  }
  {
    ScopedTZ tz("CET-1");  // one hour east of UTC, no daylight saving
    EXPECT_EQ(RFC3339(t, true), "2026-01-02T16:04:05+01:00");
    EXPECT_EQ(RFC3339Milli(t, true), "2026-01-02T16:04:05.123+01:00");
  }
  {
    // A POSIX TZ counts offsets west of UTC as positive, so 3:30 here means -03:30, and 15:04:05
    // becomes 11:34:05. The angle brackets allow a zone name made of a sign and digits.
    ScopedTZ tz("<-0330>3:30");
    EXPECT_EQ(RFC3339(t, true), "2026-01-02T11:34:05-03:30");
  }
}

TEST(TrimSpaceTest, TrimsAsciiAndUnicodeWhiteSpace) {
  const TextCase cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b \t\n", "a b"},
      {"\v\f\rx\r\n", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},        // no-break space, ideographic space
      {"\xc2\x85x\xe2\x80\xa8", "x"},        // NEL, line separator
      {"\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\xaf", "x"},  // en quad, hair space, narrow nbsp
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},    // zero width space is not white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},    // nor is a byte order mark
      {" \xffx\xc2 ", "\xffx\xc2"},          // invalid bytes stop the trim
      {" \x85 ", "\x85"},                    // a bare continuation byte is not NEL
      {"a\xc2\xa0", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << "input bytes: " << c.in;
  }
}

TEST(DecodeRuneTest, ValidAndInvalid) {
  // Width is 0 for empty input alone, so a loop that advances by width moves on while bytes
  // remain. A malformed or cut-off sequence gives U+FFFD with width 1, which tells it apart from a
  // real U+FFFD, whose encoding takes three bytes.
  const struct {
    std::string in;
    char32_t rune;
    size_t width;
  } cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\x80", 0xFFFD, 1},
      {"\xc3", 0xFFFD, 1},
      {"\xc1\xbf", 0xFFFD, 1},
      {"\xe0\x9f\xbf", 0xFFFD, 1},
      {"\xed\xbf\xbf", 0xFFFD, 1},
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xe2\x82", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.width, c.width) << c.in;
  }
  EXPECT_EQ(DecodeLastRune("a\xe2\x82\xac").rune, 0x20ACu);
  EXPECT_EQ(DecodeLastRune("a\xe2\x82\xac").width, 3u);
  // The last byte 0x82 is a stray continuation after a complete three-byte rune. It counts as one
  // bad byte and must not be joined to the rune before it.
  EXPECT_EQ(DecodeLastRune("\xe2\x82\xac\x82").width, 1u);
  EXPECT_EQ(DecodeLastRune("\xe2\x82\xac\x82").rune, 0xFFFDu);
}

}  // namespace
}  // namespace kiv
