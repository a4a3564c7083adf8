/*
 * Pins the text that tool calls are shown as, comparing exact strings for each input. Line turns a
 * tool name and its JSON arguments into a short summary, strconvFormat writes numbers, and
 * SanitizeArg makes invisible or control characters visible. The last test checks the table behind
 * Specs and FormatOf. The tests share no state, so they can run in any order.
 */
#include "toolline/toolline.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kiv::toolline {
namespace {

TEST(LineTest, SummaryByTool) {
  struct Case {
    const char* tool;
    const char* args;
    const char* want;
  };
  // An id gets "#" when it reads as a number, whether it came as a JSON number or a string: 12 and
  // "12" both give "#12", while "x12" stays bare. In lists, nested strings and numbers are
  // flattened and joined by spaces; true, null and objects are dropped.
  const Case cases[] = {
      {"read_file", R"({"path":"src/a.go","start":10})", "src/a.go"},
      {"job", R"({"verb":"wait","id":12,"up_to":"30s"})", "wait #12 30s"},
      {"job", R"({"verb":"wait","id":"12","up_to":"30s"})", "wait #12 30s"},
      {"job", R"({"verb":"wait","id":"x12","up_to":"30s"})", "wait x12 30s"},
      {"job", R"({"verb":"status","id":-3.5})", "status #-3.5"},
      {"forge", R"({"verb":"get-issue"})", "get-issue"},
      {"git", R"({"args":["status","--short"]})", "status --short"},
      {"git", R"({"args":["log",["-n",3],[],true,null,{"a":1}]})", "log -n 3"},
      {"git", R"({"args":[]})", ""},
      {"todo", R"({"verb":"read","list":"groceries","item":3})", "read groceries 3"},
      {"system-info", R"({"x":"y"})", ""},
      {"forge-list-adapters", R"({"name":"a"})", ""},
      {"ask_parent", R"({"question":"why?"})", ""},
      {"shell", R"({"cmd":"ls","dir":"x"})", "ls"},
      {"shell", R"({"dir":"x"})", ""},
      {"shell", R"({"cmd":true})", ""},
      {"tool_output", R"({"id":1e21})", "#1000000000000000000000"},
      {"subagent", R"({"verb":"spawn","name":"fix","project":"app","id":"007"})", "spawn fix app #007"},
      // A tool the table lacks: its first non-empty text member in key order, else the text.
      {"mystery", R"({"b":"x","a":1})", "x"},
      {"mystery", R"({"c":"","b":"y","a":"z"})", "z"},
      {"mystery", R"({"a":1,"b":false})", R"({"a":1,"b":false})"},
      {"mystery", "null", "null"},
      // Text that is not an object comes back unchanged.
      {"read_file", "not json", "not json"},
      {"read_file", R"(["a","b"])", R"(["a","b"])"},
      {"read_file", "42", "42"},
      {"read_file", "", ""},
      {"read_file", "null", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(c.tool, c.args), c.want) << c.tool << " " << c.args;
  }
}

TEST(LineTest, DeeplyNestedListsStayBounded) {
  std::string args = R"({"args":)";
  for (int i = 0; i < 400; ++i) args += "[";
  args += R"("deep")";
  // The closing count must match the opening one: unbalanced brackets are not JSON, and such text
  // comes back unchanged instead of as "deep".
  for (int i = 0; i < 400; ++i) args += "]";
  args += "}";
  EXPECT_EQ(Line("git", args), "deep");
}

TEST(NumberTest, ShortestPlainDecimal) {
  EXPECT_EQ(strconvFormat(3), "3");
  EXPECT_EQ(strconvFormat(2.5), "2.5");
  // Large values are written out in digits, with no exponent; the 1e21 id in the summary cases
  // relies on the same form.
  EXPECT_EQ(strconvFormat(1e21), "1000000000000000000000");
  EXPECT_EQ(strconvFormat(-4), "-4");
  EXPECT_EQ(strconvFormat(0.1), "0.1");
}

TEST(SanitizeTest, EscapesWhatDoesNotPrint) {
  struct Case {
    // std::string rather than a C string, because one input holds a NUL byte and is built with its
    // length, 8.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text, é and 日本", "plain text, é and 日本"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"zero\u200bwidth", "zero\\u200bwidth"},
      {"\u0645\u06cc\u200c\u062e", "\u0645\u06cc\u200c\u062e"},                // ZWNJ in Persian
      {"\U0001F468\u200D\U0001F4BB", "\U0001F468\u200D\U0001F4BB"},  // ZWJ emoji sequence
      {"\U0001F3F4\U000E0067\U000E007F", "\U0001F3F4\U000E0067\U000E007F"},  // flag tags
      {"a\u00a0b\u00adc\u200fd\u2060e", "a\u00a0b\u00adc\u200fd\u2060e"},
      {"\u202eevil\u2066", "\\u202eevil\\u2066"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x7f", "\\x7f"},
      {"\u0085next", "\\x85next"},
      {"tag\U000E0001", "tag\\U000e0001"},
      {"bad\xff byte", "bad\uFFFD byte"},
      {"bad\xff\nline", "bad\uFFFD\\nline"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeArg(c.in), c.want) << c.in;
    const std::string out = SanitizeArg(c.in);
    // Read as unsigned char, since where char is signed the UTF-8 bytes of é would be negative and
    // fail the comparison.
    for (unsigned char ch : out) EXPECT_GE(ch, 0x20) << "a control byte survived in " << out;
  }
}

TEST(SpecsTest, EveryRegisteredToolHasAFormat) {
  // An exact count, so adding or removing a tool means changing this number too.
  EXPECT_EQ(Specs().size(), 28u);
  const std::set<std::string> formats = {"text", "json", "mixed"};
  for (const auto& [name, spec] : Specs()) EXPECT_TRUE(formats.count(spec.Format)) << name;
  EXPECT_EQ(FormatOf("job"), "mixed");
  EXPECT_EQ(FormatOf("forge"), "json");
  EXPECT_EQ(FormatOf("shell"), "text");
  EXPECT_EQ(FormatOf("nope"), "");
}

}  // namespace
}  // namespace kiv::toolline
