/*
 * Checks byte for byte how split or broken text becomes valid UTF-8. DecodeLiteral may leave half
 * of a surrogate pair at the end of a piece; TextStream holds such a tail between Push calls and
 * joins it to the next piece. Flush comes last and replaces what never completed. RepairJSON and
 * ValidText do their replacing on a whole text, with no state between calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "llm/text.h"

#include <nlohmann/json.hpp>

namespace kiv::llm {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// The text that pieces make through one TextStream, flushed at the end.
std::string Joined(const std::vector<std::string>& pieces) {
  TextStream t;
  std::string out;
  for (const auto& p : pieces) t.Push(p, out);
  t.Flush(out);
  return out;
}

// A lone surrogate in the three-byte form DecodeLiteral gives it.
std::string Unit(char32_t u) {
  // 0xD83D becomes ED A0 BD and 0xDE00 becomes ED B8 80, the bytes the raw cases below spell out.
  // The three-byte form fits values from 0x800 to 0xFFFF, which covers the surrogates.
  std::string s;
  s += static_cast<char>(0xE0 | (u >> 12));
  s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
  s += static_cast<char>(0x80 | (u & 0x3F));
  return s;
}

TEST(TextStream, JoinsWhatPiecesCutAndReplacesWhatIsBroken) {
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600
  // The number of replacements depends on where a sequence breaks off: E2 82 before "z" gives one
  // for each byte, but the same two bytes held until Flush give one together. Of two high halves
  // in a row, the first is replaced and the second can still pair. The literal before "b" is split
  // because b is a hex digit and would join the escape.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {"plain", {"ab", "c"}, "abc"},
      {"valid multibyte", {"é€", smile}, "é€" + smile},
      {"a UTF-8 sequence cut in two", {"a\xF0\x9F", "\x98\x80z"}, "a" + smile + "z"},
      {"cut in three", {"\xE2", "\x82", "\xAC"}, "€"},
      {"a surrogate pair cut in two", {"a" + Unit(0xD83D), Unit(0xDE00) + "b"}, "a" + smile + "b"},
      {"a pair cut inside its second half", {Unit(0xD83D) + "\xED", "\xB8\x80"}, smile},
      {"a pair in one piece", {Unit(0xD83D) + Unit(0xDE00)}, smile},
      {"a high half followed by text", {Unit(0xD83D), "x"}, kFFFD + "x"},
      {"a high half at the very end", {"x", Unit(0xD83D)}, "x" + kFFFD},
      {"a lone low half", {Unit(0xDE00) + "x"}, kFFFD + "x"},
      {"two high halves", {Unit(0xD83D) + Unit(0xD83D) + Unit(0xDE00)}, kFFFD + smile},
      {"invalid bytes, one replacement each", {"a\xFF\xFE" "b"}, "a" + kFFFD + kFFFD + "b"},
      {"an overlong form", {"\xC0\xAF"}, kFFFD + kFFFD},
      {"a truncated sequence before text", {"\xE2\x82z"}, kFFFD + kFFFD + "z"},
      {"a truncated sequence at the end", {"z\xE2\x82"}, "z" + kFFFD},
  };
  for (const Case& c : cases) EXPECT_EQ(Joined(c.pieces), c.want) << c.name;
}

TEST(TextStream, HoldsBackOnlyWhatMayStillComplete) {
  TextStream t;
  std::string out;
  t.Push("ok\xE2\x82", out);
  EXPECT_EQ(out, "ok");
  EXPECT_TRUE(t.holding());
  t.Push("\xAC", out);
  EXPECT_EQ(out, "ok€");
  EXPECT_FALSE(t.holding());
}

TEST(RepairJSON, MakesStringsReadableAndLeavesTheRestAlone) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // empty: no change needed
  } cases[] = {
      {"valid text", R"({"a":"é \ud83d\ude00 \n"})", ""},
      {"an invalid byte", "{\"a\":\"x\xFFy\"}", "{\"a\":\"x" + kFFFD + "y\"}"},
      {"a lone high escape", R"({"a":"x\ud83d"})", R"({"a":"x\ufffd"})"},
      {"a lone low escape", R"({"a":"\uDE00y"})", R"({"a":"\ufffdy"})"},
      {"a high escape before another escape", R"(["\ud83d\n"])", R"(["\ufffd\n"])"},
      {"an escaped backslash before u", R"(["\\ud83d"])", ""},
      {"a raw surrogate", "[\"\xED\xA0\xBD\"]", "[\"" + kFFFD + "\"]"},
  };
  for (const Case& c : cases) {
    // The marker shows that out is not written when RepairJSON answers false; a caller must then
    // go on with its own input.
    std::string out = "untouched";
    bool changed = RepairJSON(c.in, out);
    if (c.want.empty()) {
      EXPECT_FALSE(changed) << c.name;
      EXPECT_EQ(out, "untouched") << c.name;
      continue;
    }
    ASSERT_TRUE(changed) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_TRUE(json::Parse(out)) << c.name;
  }
}

TEST(DecodeLiteral, KeepsLoneHalvesForTheStream) {
  EXPECT_EQ(DecodeLiteral(R"(a\"\\\/\b\f\n\r\t\u00e9)"), "a\"\\/\b\f\n\r\t\xC3\xA9");
  EXPECT_EQ(DecodeLiteral(R"(\ud83d\ude00)"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(DecodeLiteral(R"(x\ud83d)"), "x" + Unit(0xD83D));
  EXPECT_EQ(DecodeLiteral("raw \xFF"), "raw \xFF");
  // Decoding each half separately must lose nothing: the stream still makes one character of them.
  EXPECT_EQ(Joined({DecodeLiteral(R"(x\ud83d)"), DecodeLiteral(R"(\ude00y)")}), "x\xF0\x9F\x98\x80y");
}

TEST(ValidText, ReplacesEachInvalidSequence) {
  EXPECT_EQ(ValidText("fine é"), "fine é");
  // C3 opens a two-byte sequence that the text ends before completing, so it gets its own
  // replacement.
  EXPECT_EQ(ValidText("bad \xFF\xC3"), "bad " + kFFFD + kFFFD);
}

}  // namespace
}  // namespace kiv::llm
