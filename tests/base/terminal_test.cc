#include "base/terminal.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/secret.h"

namespace kiv {
namespace {

TEST(TerminalText, ControlsShowInsteadOfActing) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text, tabs\tand\nnewlines\r\n", "plain text, tabs\tand\nnewlines\r\n"},
      {"\x1b]0;owned\x07", "^[]0;owned^G"},
      {"\x1b[2J\x1b[31mred", "^[[2J^[[31mred"},
      {"over\rwrite", "over^Mwrite"},
      {"back\bspace\f\v\x01", "back^Hspace^L^K^A"},
      {"del\x7f", "del^?"},
      {"csi \xc2\x9b" "31m nel \xc2\x85", "csi \\u009b31m nel \\u0085"},
      {"bad \xff\xfe byte \x9b", "bad \\xff\\xfe byte \\x9b"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"héllo → 世界 👍🏽 \xe2\x80\x8d", "héllo → 世界 👍🏽 \xe2\x80\x8d"},
      {"\xef\xbf\xbd kept", "\xef\xbf\xbd kept"},
      {"lone\r", "lone^M"},
      {std::string("nul\0x", 5), "nul^@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalText(c.in), c.want) << c.in;
}

TEST(TerminalText, PiecesWaitForTheirEnd) {
  std::string out;
  EXPECT_EQ(AppendTerminalText(out, "a\xe4\xb8"), 1u);  // the unfinished 世 waits
  EXPECT_EQ(AppendTerminalText(out, "x\r"), 1u);       // so does a carriage return at the end
  EXPECT_EQ(AppendTerminalText(out, "\xff"), 1u);      // a byte that starts nothing is shown
  EXPECT_EQ(out, "ax\\xff");
}

// Every way of writing into the filter gives the same bytes as TerminalText of the whole, however
// the text is cut.
TEST(TerminalFilter, WritesCutAnywhereComeOutAsTheWhole) {
  const std::string text = "a\x1b[1m世界\r\nb\rc\xc2\x9b\xff👍 end";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    std::ostringstream sink;
    {
      TerminalFilter filter(sink.rdbuf());
      std::ostream out(&filter);
      out << text.substr(0, cut) << std::flush;
      for (char c : text.substr(cut)) out.put(c);
    }
    EXPECT_EQ(sink.str(), TerminalText(text)) << cut;
  }
}

TEST(MaskSecret, EveryOccurrenceGoes) {
  EXPECT_EQ(MaskSecret("key sk-1 and sk-1sk-1.", "sk-1"), "key <redacted> and <redacted><redacted>.");
  EXPECT_EQ(MaskSecret("nothing", ""), "nothing");
  EXPECT_EQ(MaskSecret("", "k"), "");
}

// A key echoed inside JSON may be written with escapes; every spelling of it goes, and text that
// only resembles it stays.
TEST(MaskSecret, JSONSpellingsGoToo) {
  struct Case {
    const char* name;
    std::string secret, text, want;
  } cases[] = {
      {"literal", "sk-1/Ab", "key sk-1/Ab.", "key <redacted>."},
      {"every character escaped", "sk-1/Ab", R"({"message":"key \u0073\u006b\u002d\u0031\u002f\u0041\u0062"})",
       R"({"message":"key <redacted>"})"},
      {"upper-case hex", "sk-1/Ab", R"(\u0073\u006B\u002D\u0031\u002F\u0041\u0062)", "<redacted>"},
      {"some characters escaped", "sk-1/Ab", R"(s\u006bk s\u006b-1/A\u0062)", R"(s\u006bk <redacted>)"},
      {"escaped slash", "sk-1/Ab", R"("sk-1\/Ab")", R"("<redacted>")"},
      {"escaped twice", "sk-1/Ab", R"(\\u0073k-1/Ab)", R"(\<redacted>)"},
      {"surrogate pair", "k\xF0\x9F\x98\x80y", R"(k\ud83d\ude00y k\uD83D\uDE00y )" "k\xF0\x9F\x98\x80y",
       "<redacted> <redacted> <redacted>"},
      {"backslash in the key", "a\\b", R"(a\\b a\b a\u005cb)", "<redacted> <redacted> <redacted>"},
      {"quote in the key", "a\"b", R"(a\"b a\u0022b)", "<redacted> <redacted>"},
      // The first backslash reads as the start of an escape ("\\"), which leaves nothing for the
      // key's second one: the literal spelling still counts.
      {"a key that begins like an escape", "\\\\", "key \\\\ end", "key <redacted> end"},
      {"inside a longer word", "sk-1/Ab", "xsk-1/Aby", "x<redacted>y"},
      {"a prefix only", "sk-1/Ab", R"(sk-1/A \u0073k-1/A \u0073k-1/Ac)", R"(sk-1/A \u0073k-1/A \u0073k-1/Ac)"},
      {"bad hex", "sk-1/Ab", R"(\u00zzk-1/Ab \u007)", R"(\u00zzk-1/Ab \u007)"},
      {"a lone high surrogate", "k\xF0\x9F\x98\x80y", R"(k\ud83dy)", R"(k\ud83dy)"},
      {"URL-encoded", "sk-1/Ab", "GET /v1?key=sk%2D1%2fAb&x=1 sk%2d1%2FAb", "GET /v1?key=<redacted>&x=1 <redacted>"},
      {"another case", "sk-1/Ab", "key SK-1/AB, key sk-1/ab.", "key <redacted>, key <redacted>."},
      {"URL-encoded and upper-cased", "sk-1/Ab", "SK%2D1%2FAB", "<redacted>"},
      {"a bad URL escape", "sk-1/Ab", "sk%2X1/Ab sk%2", "sk%2X1/Ab sk%2"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecret(c.text, c.secret), c.want) << c.name;
}

// The escapes of JSON carried inside a JSON string, however deep: each spelling that some number
// of decodings turns into the key goes whole, and text that no decoding turns into it stays.
TEST(MaskSecret, NestedJSONSpellingsGoToo) {
  // The key's characters, every one escaped, with each escape's backslash written as the given
  // spelling of a backslash.
  auto escaped = [](std::string_view backslash) {
    std::string out;
    for (const char* hex : {"0073", "006b", "002d", "0031", "002f", "0041", "0062"}) {
      out += std::string(backslash) + "u" + hex;
    }
    return out;
  };
  // "\u005c" decodes to a backslash, which the next decoding reads as the start of an escape, so
  // each "u005c" more is one decoding more.
  auto chain = [](int decodings) {
    std::string out = "\\";
    for (int i = 1; i < decodings; ++i) out += "u005c";
    return out + "u0073k-1/Ab";
  };
  struct Case {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"an error whose message is JSON holding the escaped key",
       R"({"error":{"message":"{\"detail\":\"key )" + escaped("\\\\") + R"(\"}"}})",
       R"({"error":{"message":"{\"detail\":\"key <redacted>\"}"}})"},
      {"three levels deep", "[" + escaped("\\\\\\\\") + "]", "[<redacted>]"},
      {"eight levels deep", "[" + escaped(std::string(128, '\\')) + "]", "[<redacted>]"},
      {"characters at different depths", R"(\\u0073\u006b-1\\\/A\\\\u0062)", "<redacted>"},
      {"the backslash itself escaped", R"(x \u005cu0073\u005C\u005cu006b-1/Ab)",
       R"(x <redacted>)"},
      {"a short escape nested", R"(sk-1\\\/Ab)", "<redacted>"},
      {"ten decodings", "a " + chain(10) + " b", "a <redacted> b"},
      // Past ten decodings the text is hidden from its first escape still to decode to its last;
      // what is left is plain text that no decoding changes.
      {"more decodings than are made", "a " + chain(14) + " b", "a <redacted>u005cu005cu0073k-1/Ab b"},
      {"nested, but another key", "[" + escaped("\\\\").substr(0, 42) + "\\\\u0063]",
       "[" + escaped("\\\\").substr(0, 42) + "\\\\u0063]"},
      {"a decoded backslash that escapes nothing", R"(\\x sk-1/A\\b)", R"(\\x sk-1/A\\b)"},
      {"two nested keys side by side", escaped("\\\\") + escaped("\\\\"), "<redacted><redacted>"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecret(c.text, "sk-1/Ab"), c.want) << c.name;
}

}  // namespace
}  // namespace kiv
