/*
 * Renders short Markdown texts and compares what a terminal would show. Layout and nesting are
 * checked through Plain, which drops the escapes, so colours in the standard dark style don't
 * affect them. Styling and wrapping build their own renderers and compare the raw output.
 */
#include "tui/markdown.h"

#include <gtest/gtest.h>

#include "tui/text.h"

namespace kiv::tui {
namespace {

std::string Plain(std::string_view md) {
  auto r = MarkdownRenderer::New(StandardDarkMarkdownStyle());
  EXPECT_TRUE(r.has_value());
  auto out = (*r)->Render(md);
  EXPECT_TRUE(out.has_value());
  return StripEscapes(*out);
}

TEST(MarkdownTest, Blocks) {
  struct Case {
    std::string md;
    std::string want;
  } cases[] = {
      {"hello *world*", "hello world"},
      {"# Title\n\ntext", "# Title\n\ntext"},
      {"### Third", "### Third"},
      {"one\ntwo", "one two"},
      {"one  \ntwo", "one\ntwo"},
      {"- a\n- b\n  - c", "• a\n• b\n  • c"},
      {"1. a\n2. b", "1. a\n2. b"},
      {"3. x", "3. x"},
      {"- [x] done\n- [ ] todo", "• [✓] done\n• [ ] todo"},
      {"> quoted\n> more", "│ quoted more"},
      {"```go\nfunc main() {}\n\treturn\n```", "  func main() {}\n      return"},
      {"a\n\n---\n\nb", "a\n\n────────\n\nb"},
      {"[site](https://example.com)", "site https://example.com"},
      {"<https://example.com>", "https://example.com"},
      {"use `make`", "use make"},
      {"~~gone~~", "gone"},
      {"| a | bb |\n|---|---|\n| ccc | d |", "a   │ bb\n────┼───\nccc │ d "},
      {"para one\n\npara two", "para one\n\npara two"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Plain(c.md), c.want) << c.md;
}

TEST(MarkdownTest, StylesNestAndEndInReset) {
  MarkdownStyle s;
  s.strong = Style().Bold();
  s.emph = Style().Italic();
  s.code = Style().Fg(75);
  auto r = MarkdownRenderer::New(s);
  ASSERT_TRUE(r.has_value());
  auto out = (*r)->Render("**bold _both_** `x`");
  ASSERT_TRUE(out.has_value());
  // Each styled run sets its full style and ends in a reset, so the nested word opens with bold
  // and italic together (1;3) instead of adding to the run before it.
  EXPECT_EQ(*out, "\x1b[1mbold \x1b[0m\x1b[1;3mboth\x1b[0m \x1b[38;5;75mx\x1b[0m");
}

TEST(MarkdownTest, DeepNestingIsNoProblem) {
  std::string md(100000, '>');
  md += " deep";
  std::string list;
  // Indentation climbs from 0 to 398 spaces, then falls back to 0, ten times over.
  for (int i = 0; i < 2000; ++i) list += std::string(static_cast<size_t>(i % 200) * 2, ' ') + "- item\n";
  EXPECT_NE(Plain(md).find("deep"), std::string::npos);
  EXPECT_NE(Plain(list).find("item"), std::string::npos);
}

TEST(MarkdownTest, WrapWidth) {
  auto r = MarkdownRenderer::New(MarkdownStyle{}, 10);
  ASSERT_TRUE(r.has_value());
  auto out = (*r)->Render("- alpha beta gamma");
  ASSERT_TRUE(out.has_value());
  // At width 10, "• alpha" takes 7 columns and " beta" would make it 12, so it wraps; later lines
  // are indented by 2 to sit under the item's text.
  EXPECT_EQ(*out, "• alpha\n  beta\n  gamma");
}

}  // namespace
}  // namespace kiv::tui
