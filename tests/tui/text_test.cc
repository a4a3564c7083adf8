#include "tui/text.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/format.h"
#include "tui/grid.h"
#include "tui/style.h"
#include "tui/textarea.h"
#include "tui/viewport.h"

namespace kiv::tui {
namespace {

const std::string kRed = "\x1b[38;5;196m";
const std::string kReset = "\x1b[0m";
const std::string kLink = "\x1b]8;;https://example.com\x1b\\";
const std::string kLinkEnd = "\x1b]8;;\x1b\\";

TEST(WidthTest, Cases) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"hello", 5},
      {"日本語", 6},
      {"a日b", 4},
      {"e\u0301", 1},                        // combining accent
      {kRed + "red" + kReset, 3},             // SGR
      {kLink + "site" + kLinkEnd, 4},         // OSC 8 ended by ESC backslash
      {"\x1b]0;title\x07x", 1},              // OSC ended by BEL
      {"\x1b[", 0},                          // unterminated CSI
      {"\x1b]8;;never-ended", 0},            // unterminated OSC
      {"a\tb", 2},                           // controls take no cell
      {std::string("\xff") + "x", 2},        // a stray byte counts one
      {"│ · … ● ✎ █", 11},
  };
  for (const auto& c : cases) EXPECT_EQ(Width(c.text), c.width) << Quote(c.text);
  EXPECT_EQ(MaxLineWidth("ab\n日本語x\n"), 7);
}

TEST(TruncateTest, Cases) {
  struct Case {
    std::string text;
    int width;
    std::string tail;
    std::string want;
  } cases[] = {
      {"hello", 10, "…", "hello"},
      {"hello", 5, "…", "hello"},
      {"hello world", 5, "…", "hell…"},
      {"hello", 0, "…", ""},
      {"hello", 1, "…", "…"},
      {"hello", 3, "", "hel"},
      {"日本語", 4, "…", "日…"},       // the second wide rune does not fit beside the tail
      {"日本語", 5, "…", "日本…"},
      {"a日", 2, "", "a"},             // a wide rune never splits
      {kRed + "hello world" + kReset, 6, "…", kRed + "hello…" + kReset},
      {kLink + "abcdef" + kLinkEnd, 3, "…", kLink + "ab…" + kLinkEnd},
      {"abc", 2, "………", "……"},        // a tail wider than the width is cut itself
  };
  for (const auto& c : cases) {
    std::string got = Truncate(c.text, c.width, c.tail);
    EXPECT_EQ(got, c.want) << Quote(c.text) << " at " << c.width;
    EXPECT_LE(Width(got), std::max(c.width, 0));
  }
}

TEST(WrapTest, Cases) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  } cases[] = {
      {"hello world", 20, "hello world"},
      {"hello world", 5, "hello\nworld"},
      {"hello world", 8, "hello\nworld"},
      {"one two three four", 9, "one two\nthree\nfour"},
      {"abcdefghij", 4, "abcd\nefgh\nij"},          // a long word breaks
      {"ab abcdefghij", 4, "ab\nabcd\nefgh\nij"},
      {"well-known words", 6, "well-\nknown\nwords"},  // breaks after a hyphen
      {"line one\nline two", 20, "line one\nline two"},  // line feeds stay
      {"日本語です", 4, "日本\n語で\nす"},
      {"a 日本", 3, "a\n日\n本"},
      {"x", 0, "x"},                                 // width at least 1
      {kRed + "hello" + kReset + " world", 5, kRed + "hello" + kReset + "\nworld"},
      {kLink + "abcdefgh" + kLinkEnd, 4, kLink + "abcd\nefgh" + kLinkEnd},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.text, c.width), c.want) << Quote(c.text) << " at " << c.width;
  // No wrapped line is wider than the width, whatever the text.
  std::string long_text = "The quick brown fox — 日本語のテキスト — jumps over the lazy dog again and again.";
  for (int w = 1; w < 30; ++w) {
    for (const auto& line : SplitLines(Wrap(long_text, w))) {
      if (w >= 2) {
        EXPECT_LE(Width(line), w) << line;
      }
    }
  }
}

TEST(SoftWrapTest, WrappedRows) {
  struct Case {
    std::u32string line;
    int width;
    int rows;
  } cases[] = {
      {U"", 10, 1},
      {U"abcdefghi", 10, 1},   // nine letters fit with the cursor cell
      {U"abcdefghij", 10, 2},  // ten fill the row: the cursor takes a second
      {U"a", 10, 1},
      {U"hello world", 10, 2},
      {U"hello world again", 10, 3},
      {U"one two three four five", 10, 3},
      {U"abcdefghijklmnopqrstuvwxyz", 10, 3},
      {U"日本語日本", 10, 2},
      {U"日本語日", 10, 1},
      {U"a    ", 4, 2},
      // A wide character that would end past the last cell starts the next row.
      {U"aaaaaaaaa界", 10, 2},
      {std::u32string(117, U'a') + U"界XYZ", 118, 2},
      {U"aaaaaaaaa界 b", 10, 2},
      {U"aaaaaaaaa界bbbbbbbb", 10, 3},
      {U"界", 1, 2},  // wider than the row: it stays whole on a row of its own
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WrappedRows(c.line, c.width), c.rows) << FromRunes(c.line) << " at " << c.width;
    // No row is wider than the width, unless it is one character that is.
    for (const auto& r : SoftWrap(c.line, c.width)) {
      std::u32string text = r;
      while (!text.empty() && text.back() == U' ') text.pop_back();
      if (text.size() > 1) {
        EXPECT_LE(RunesWidth(text), c.width) << FromRunes(r) << " of " << FromRunes(c.line);
      }
    }
    // The rows hold the line's runes in order plus one cursor cell.
    std::u32string joined;
    for (const auto& r : SoftWrap(c.line, c.width)) joined += r;
    std::u32string want = c.line;
    for (auto& ch : want) {
      if (ch == U'\t') ch = U' ';
    }
    EXPECT_EQ(joined, want + U" ");
  }
}

// Inputs the fuzzer once broke: the first byte picks the width, the rest is the text. Cuts and
// wraps keep their widths, and a grid row keeps the grid's width.
TEST(TextInvariantsTest, FormerFuzzFindings) {
  const std::string inputs[] = {
      std::string("\x0a""\xde""\x00""\x88""\x8a""\x0a""", 6),
      std::string(",,,\x1b""\xbd"",,,\x1b""\xbd""\x1b""=", 12),
      std::string("*\xf1""\xbf""`0\x00""\x1b""P\x01""\x00""`8\x0a""\x00""\x00""\x00""\x1b""\x08""**\xf1""\xa2""0", 23),
      std::string("\x02""\x02""\x02""\x00""\x07""\x00""\x00""\x00""\x0a"" \xfb""\x00""\x0a""  \x00""1   \x00""1 ~ \xe2""\x0a""     \xff""\xa0""\xff""\x1b""X", 37),
  };
  for (const std::string& in : inputs) {
    int width = static_cast<unsigned char>(in[0]) % 40;
    std::string text = in.substr(1);
    SCOPED_TRACE(Quote(text));
    std::string cut = Truncate(text, width, "…");
    EXPECT_LE(Width(cut), width);
    for (const auto& line : SplitLines(Wrap(text, width))) EXPECT_LE(Width(line), std::max(width, 2));
    Grid g(width, 4);
    g.Fill(text);
    g.Draw(width / 3, 1, text);
    for (const auto& line : SplitLines(g.Render())) EXPECT_EQ(Width(line), width);
  }
  // An unterminated string sequence ends at its line; a stray ESC swallows no control byte.
  EXPECT_EQ(SplitLines(Wrap("\x1b]8;;x\nab", 5)).back(), "ab");
  EXPECT_EQ(Width("\x1b\x1b=x"), 1);
  EXPECT_EQ(NextToken("\x1b\nx", 0).bytes, "\x1b");
}

TEST(StyleTest, RendersEndInReset) {
  Style s = Style().Fg(75).Bg(236).Bold();
  EXPECT_EQ(s.Render("hi"), "\x1b[1;38;5;75;48;5;236mhi\x1b[0m");
  EXPECT_EQ(s.Render("a\nb"), "\x1b[1;38;5;75;48;5;236ma\x1b[0m\n\x1b[1;38;5;75;48;5;236mb\x1b[0m");
  EXPECT_EQ(Style().Render("plain"), "plain");
  EXPECT_EQ(Style().Width(5).Render("ab"), "ab   ");
  EXPECT_EQ(Style().Bg(236).Width(3).Render(""), "\x1b[48;5;236m   \x1b[0m");
  EXPECT_EQ(Style().Fg(300).Prefix(), "\x1b[38;5;255m");
  EXPECT_EQ(Style().Fg(1).Merge(Style().Bg(2)), Style().Fg(1).Bg(2));
}

// For a terminal that is to show no colour: colours of every form go, attributes and resets stay.
TEST(StyleTest, WithoutColourKeepsAttributes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\x1b[38;5;196mred\x1b[0m", "red\x1b[0m"},
      {"\x1b[1;38;5;196;48;5;236mbold\x1b[0m", "\x1b[1mbold\x1b[0m"},
      {"\x1b[7;31;42mrev\x1b[m", "\x1b[7mrev\x1b[m"},
      {"\x1b[38;2;1;2;3;4mx", "\x1b[4mx"},
      {"\x1b[38:5:196;2mfaint", "\x1b[2mfaint"},
      {"\x1b[97;100mx\x1b[39;49m", "x"},
      {"\x1b[2Jplain\x1b[K", "\x1b[2Jplain\x1b[K"},
      {Style().Fg(75).Bg(236).Reverse().Render("band"), "\x1b[7mband\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutColour(c.in), c.want) << Quote(c.in);
}

TEST(GridTest, FillDrawRender) {
  Grid g(6, 2);
  g.Fill(kRed + "abcdefgh" + kReset + "\nxy");
  EXPECT_EQ(g.Render(), kRed + "abcdef" + kReset + "\nxy    ");
  g.Draw(2, 0, "\x1b[1mZZ\x1b[0m");
  EXPECT_EQ(g.Render(), kRed + "ab" + kReset + "\x1b[1mZZ" + kReset + kRed + "ef" + kReset + "\nxy    ");
}

TEST(GridTest, BoxOverCutWideCharacters) {
  struct Case {
    std::string base;
    int x;
    std::string box;
    std::string want;
  } cases[] = {
      {"日本語", 1, "X", " X本語"},     // the box covers the right half of 日
      {"日本語", 2, "X", "日X 語"},     // the box covers the left half of 本
      {"日本語", 1, "XY", " XY 語"},    // both halves of neighbours cut
      {"日本語", 2, "XY", "日XY語"},    // exactly over 本
      {"abcdef", 1, "日", "a日def"},    // a wide rune in the box
      {"abcdef", 5, "日", "abcde "},    // a wide rune that leaves the grid on the right
      {"ab", 0, "x\nyz", "x     "},     // shorter box lines are completed with blanks
  };
  for (const auto& c : cases) {
    Grid g(6, 1);
    g.Fill(c.base);
    g.Draw(c.x, 0, c.box);
    EXPECT_EQ(g.Render(), c.want) << c.base << " / " << c.box << " at " << c.x;
  }
  // A wide rune that does not fit in the last column of a filled row becomes a blank.
  Grid g(3, 1);
  g.Fill("ab日");
  EXPECT_EQ(g.Render(), "ab ");
}

TEST(GridTest, SGRAttributes) {
  CellAttrs a;
  a.ApplySGR("1;38;5;75;48;2;1;2;3");
  EXPECT_EQ(a.flags, CellAttrs::kBold);
  EXPECT_EQ(a.fg, (CellColour{CellColour::kIndexed, 75}));
  EXPECT_EQ(a.bg, (CellColour{CellColour::kRGB, 0x010203}));
  EXPECT_EQ(a.SGR(), "\x1b[1;38;5;75;48;2;1;2;3m");
  a.ApplySGR("22;39;49");
  EXPECT_EQ(a, CellAttrs{});
  a.ApplySGR("31;104");
  EXPECT_EQ(a.fg.value, 1u);
  EXPECT_EQ(a.bg.value, 12u);
  a.ApplySGR("");
  EXPECT_EQ(a, CellAttrs{});
}

TEST(TextAreaTest, EditingAndLineInfo) {
  TextArea ta;
  ta.SetPrompt("> ");
  ta.SetWidth(12);  // text width 10
  ta.SetHeight(3);
  ta.Focus();
  EXPECT_EQ(ta.TextWidth(), 10);
  for (char c : std::string("hello world")) ta.Update(NamedKey(std::string(1, c)));
  EXPECT_EQ(ta.Value(), "hello world");
  TextArea::LineInfo li = ta.GetLineInfo();
  EXPECT_EQ(li.height, 2);
  EXPECT_EQ(li.row_offset, 1);
  EXPECT_EQ(li.start_column, 6);
  EXPECT_EQ(li.column_offset, 5);
  ta.Update(NamedKey("up"));
  li = ta.GetLineInfo();
  EXPECT_EQ(li.row_offset, 0);
  EXPECT_EQ(ta.Column(), 5);
  ta.Update(NamedKey("alt+left"));
  EXPECT_EQ(ta.Column(), 0);
  ta.Update(NamedKey("alt+left"));  // nothing before: stays, never loops
  EXPECT_EQ(ta.Column(), 0);
  ta.Update(NamedKey("ctrl+e"));
  ta.Update(NamedKey("ctrl+w"));
  EXPECT_EQ(ta.Value(), "hello ");
  ta.Update(NamedKey("ctrl+u"));
  EXPECT_EQ(ta.Value(), "");
  ta.Update(RunesKey("a\r\nb\tc\x1b", true));
  EXPECT_EQ(ta.Value(), "a\nb    c");
  EXPECT_EQ(ta.Line(), 1);
  ta.Update(NamedKey("home"));
  ta.Update(NamedKey("backspace"));
  EXPECT_EQ(ta.Value(), "ab    c");
  EXPECT_TRUE(TextArea::IsWordBackward(NamedKey("alt+b")));
  EXPECT_FALSE(ta.Update(NamedKey("f5")));
}

TEST(TextAreaTest, LineInfoAtWrapBoundaries) {
  TextArea ta;
  ta.SetWidth(10);  // no prompt: text width 10
  ta.SetValue("hello world again");  // rows "hello ", "world ", "again "
  struct Case {
    int col;
    int row_offset;
    int start_column;
    int column_offset;
  } cases[] = {
      {0, 0, 0, 0}, {5, 0, 0, 5}, {6, 1, 6, 0}, {11, 1, 6, 5}, {12, 2, 12, 0}, {17, 2, 12, 5},
  };
  for (const auto& c : cases) {
    ta.SetCursor(0, c.col);
    TextArea::LineInfo li = ta.GetLineInfo();
    EXPECT_EQ(li.height, 3) << c.col;
    EXPECT_EQ(li.row_offset, c.row_offset) << c.col;
    EXPECT_EQ(li.start_column, c.start_column) << c.col;
    EXPECT_EQ(li.column_offset, c.column_offset) << c.col;
  }
  // Up and down move between the soft rows of one line, keeping the column.
  ta.SetCursor(0, 14);
  ta.Update(NamedKey("up"));
  EXPECT_EQ(ta.Column(), 8);
  ta.Update(NamedKey("up"));
  EXPECT_EQ(ta.Column(), 2);
  ta.Update(NamedKey("up"));  // nothing above
  EXPECT_EQ(ta.Column(), 2);
  ta.Update(NamedKey("down"));
  ta.Update(NamedKey("down"));
  EXPECT_EQ(ta.Column(), 14);
  // Wide characters: the column in cells is kept, not the rune count.
  ta.SetValue("日本語\nabcdefgh");
  ta.SetCursor(1, 4);
  ta.Update(NamedKey("up"));
  EXPECT_EQ(ta.Line(), 0);
  EXPECT_EQ(ta.Column(), 2);
}

// Motion and deletion go by what a person sees as one character: a letter with its combining
// accent, an emoji with its skin tone, a flag.
TEST(TextAreaTest, KeysStepOverWholeGraphemeClusters) {
  struct Case {
    std::string value;
    std::vector<std::string> keys;  // applied with the cursor at the end; "X" types an X
    std::string want;
  } cases[] = {
      {"cafe\u0301s", {"left", "left", "X"}, "cafXe\u0301s"},
      {"cafe\u0301s", {"left", "backspace"}, "cafs"},
      {"\U0001F44D\U0001F3FD", {"backspace"}, ""},
      {"a\U0001F44D\U0001F3FDb", {"left", "left", "X"}, "aX\U0001F44D\U0001F3FDb"},
      {"a\U0001F1E9\U0001F1EA", {"backspace"}, "a"},
      {"e\u0301x", {"home", "delete"}, "x"},
      {"e\u0301x", {"home", "right", "X"}, "e\u0301Xx"},
      {"ab", {"left", "backspace"}, "b"},
  };
  for (const auto& c : cases) {
    TextArea ta;
    ta.SetWidth(40);
    ta.SetValue(c.value);
    for (const auto& k : c.keys) ta.Update(k == "X" ? RunesKey("X") : NamedKey(k));
    EXPECT_EQ(ta.Value(), c.want) << Quote(c.value);
  }
}

TEST(TextAreaTest, CharLimitAndValue) {
  TextArea ta;
  ta.SetCharLimit(5);
  ta.SetValue("abc\ndefgh");
  EXPECT_EQ(ta.Value(), "abc\nd");
  EXPECT_EQ(ta.Length(), 5);
  ta.InsertString("xyz");
  EXPECT_EQ(ta.Value(), "abc\nd");
}

// A cut at the limit never parts a letter from its accents, and counts every rune it leaves out.
TEST(TextAreaTest, TheLimitCutsAtAGraphemeBoundary) {
  struct Case {
    std::string typed, inserted;
    int limit;
    std::string want;
    int cut;
  } cases[] = {
      {"ab", "e\u0301f", 3, "ab", 3},  // é needs two runes and one is left: none of it goes in
      {"ab", "e\u0301f", 4, "abe\u0301", 1},
      {"", "e\u0301e\u0301", 3, "e\u0301", 2},
      {"", "\U0001F44D\U0001F3FDx", 1, "", 3},                             // a thumb and its skin tone
      {"", "\U0001F44D\U0001F3FDx", 2, "\U0001F44D\U0001F3FD", 1},
      {"", "abc", 2, "ab", 1},
  };
  for (const auto& c : cases) {
    TextArea ta;
    ta.SetCharLimit(c.limit);
    ta.SetValue(c.typed);
    ta.InsertString(c.inserted);
    EXPECT_EQ(ta.Value(), c.want) << Quote(c.inserted) << " at " << c.limit;
    EXPECT_EQ(ta.LastCut(), c.cut) << Quote(c.inserted) << " at " << c.limit;
  }
}

TEST(TextAreaTest, ViewScrollsWithTheCursor) {
  TextArea ta;
  ta.SetPrompt("> ");
  ta.SetWidth(7);
  ta.SetHeight(2);
  ta.Focus();
  ta.SetValue("1\n2\n3\n4\n5");
  EXPECT_EQ(ta.DisplayRows(), 5);
  EXPECT_EQ(ta.ScrollOffset(), 3);  // the cursor's row at the bottom of the view
  ta.WheelUp();                      // the cursor must stay in view
  EXPECT_EQ(ta.ScrollOffset(), 3);
  ta.SetCursor(0, 0);
  EXPECT_EQ(ta.ScrollOffset(), 0);
  std::string view = StripEscapes(ta.View());
  EXPECT_EQ(view, "> 1    \n> 2    ");
  TextArea empty;
  empty.SetPrompt("> ");
  empty.SetPlaceholder("type here");
  empty.SetWidth(8);
  EXPECT_EQ(StripEscapes(empty.View()), "> type h");
}

TEST(TextAreaTest, AWideCharacterAtTheRightEdgeIsShownOnTheNextRow) {
  // 120 columns less the prompt: the wide character would take the last cell and one more.
  TextArea ta;
  ta.SetPrompt("> ");
  ta.SetWidth(120);
  ta.SetHeight(3);
  ta.Focus();
  ta.SetValue(std::string(117, 'a') + "界XYZ");
  EXPECT_EQ(ta.DisplayRows(), 2);
  std::vector<std::string> rows = SplitLines(StripEscapes(ta.View()));
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) EXPECT_LE(Width(r), 120) << r;
  EXPECT_EQ(rows[0], "> " + std::string(117, 'a') + " ");
  EXPECT_EQ(rows[1].substr(0, std::string("> 界XYZ").size()), "> 界XYZ");
  EXPECT_EQ(ta.Value(), std::string(117, 'a') + "界XYZ");
}

// An edit lays out again from the row it falls in and stops where the rows fall as before; what
// it leaves must be exactly the wrap of the whole line. Random edits of random lines at several
// widths: words, runs of blanks, wide characters, accents, escapes, words longer than a row.
TEST(SoftWrapTest, AnEditLaysOutAgainAsAWholeWrapWould) {
  const std::u32string pieces[] = {U"a",  U"bc", U"word", U" ",      U"  ",  U"界",     U"日本",
                                   U"e\u0301", U"\u202e", U"\U000F0001", U"xxxxxxxxxxxxxxxxxxxxxx", U"\u3000"};
  unsigned seed = 20261218;
  auto next = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int width : {1, 2, 3, 7, 10, 31}) {
    std::u32string line;
    LineWrap w = WrapLine(line, width);
    for (int step = 0; step < 400; ++step) {
      const int n = static_cast<int>(line.size());
      const int at = static_cast<int>(next(static_cast<unsigned>(n + 1)));
      const int old_len = next(3) == 0 ? static_cast<int>(next(static_cast<unsigned>(std::min(n - at, 12) + 1))) : 0;
      std::u32string ins;
      for (unsigned k = next(3); k > 0; --k) ins += pieces[next(std::size(pieces))];
      line.replace(static_cast<size_t>(at), static_cast<size_t>(old_len), ins);
      RewrapLine(w, line, width, at, old_len, static_cast<int>(ins.size()));
      LineWrap whole = WrapLine(line, width);
      ASSERT_EQ(w.starts, whole.starts) << "width " << width << " step " << step << ": " << Quote(FromRunes(line));
      ASSERT_EQ(w.marks.size(), whole.marks.size());
      for (size_t k = 0; k < w.marks.size(); ++k) {
        const auto& a = w.marks[k];
        const auto& b = whole.marks[k];
        ASSERT_TRUE(a.i == b.i && a.row_start == b.row_start && a.row_w == b.row_w && a.word_start == b.word_start &&
                    a.word_w == b.word_w)
            << "width " << width << " step " << step << " row " << k;
      }
    }
  }
}

// A focused area of text width 100 and `height` rows holding a 4,000-character draft (forty rows
// and more), the cursor at its end.
TextArea LongDraftArea(int height) {
  TextArea ta;
  ta.SetPrompt("> ");
  ta.SetWidth(102);  // text width 100
  ta.SetHeight(height);
  ta.SetCharLimit(4096);
  ta.Focus();
  std::string draft;
  while (draft.size() < 4000) draft += "lorem ipsum dolor sit amet ";
  draft.resize(4000);
  ta.SetValue(draft);
  return ta;
}

// A key costs the rows it changed, not the length of the draft: typing in the middle or at the
// end of a 4,000-character draft lays out a row or two of its forty, and a key refused at the
// limit lays out none.
TEST(TextAreaTest, AKeyLaysOutOnlyTheRowsItChanged) {
  TextArea ta = LongDraftArea(10);
  ASSERT_GE(ta.DisplayRows(), 40);
  auto cost = [&](const Key& k) {
    const int64_t before = ta.RowsLaidOut();
    ta.Update(k);
    return ta.RowsLaidOut() - before;
  };
  EXPECT_LE(cost(RunesKey("x")), 2) << "typed at the end";
  EXPECT_LE(cost(NamedKey("backspace")), 2) << "erased at the end";
  // In the middle a key may push words on from row to row: the rows laid out are the rows whose
  // runes moved, and one or two about them.
  auto moved = [](const std::u32string& before, const std::u32string& after, int at, int delta) {
    std::vector<int> was = WrapLine(before, 100).starts;
    for (int& start : was) {
      if (start > at) start += delta;
    }
    int n = 0;
    for (int start : WrapLine(after, 100).starts) n += std::find(was.begin(), was.end(), start) == was.end();
    return n;
  };
  ta.SetCursor(0, 2000);
  for (const char* k : {"x", "y", " ", "z"}) {
    const std::u32string before = ta.lines()[0];
    const int at = ta.Column();
    const int64_t laid = cost(RunesKey(k));
    EXPECT_LE(laid, moved(before, ta.lines()[0], at, 1) + 2) << "typed in the middle: " << k;
  }
  const std::u32string before = ta.lines()[0];
  const int64_t laid = cost(NamedKey("backspace"));
  EXPECT_LE(laid, moved(before, ta.lines()[0], ta.Column(), -1) + 2) << "erased in the middle";
  for (const char* k : {"left", "right", "up", "down", "home", "end"}) EXPECT_EQ(cost(NamedKey(k)), 0) << k;
  EXPECT_EQ(ta.Value().size(), 4003u);
  ta.SetValue(std::string(4096, 'a'));
  const uint64_t version = ta.Version();
  EXPECT_EQ(cost(RunesKey("b")), 0) << "refused at the limit";
  EXPECT_EQ(ta.Version(), version);
  // The rows kept are the rows a whole layout gives.
  TextArea fresh;
  fresh.SetPrompt("> ");
  fresh.SetWidth(102);
  fresh.SetValue(ta.Value());
  EXPECT_EQ(ta.DisplayRows(), fresh.DisplayRows());
}

// A key in a long draft builds the rows of the view it changed, not every row in view: a row
// shown before with the same text, cursor and style is taken as it was.
TEST(TextAreaTest, AKeyBuildsOnlyTheRowsOfTheViewItChanged) {
  TextArea ta = LongDraftArea(20);
  ta.ShowAboveCursor();
  (void)ta.View();
  auto built = [&](const Key& k) {
    ta.Update(k);
    const int64_t before = ta.RowsRendered();
    (void)ta.View();
    return ta.RowsRendered() - before;
  };
  EXPECT_LE(built(RunesKey("x")), 2) << "typed at the end";
  EXPECT_LE(built(NamedKey("backspace")), 2) << "erased at the end";
  EXPECT_LE(built(NamedKey("left")), 2) << "the cursor moved";
  EXPECT_LE(built(NamedKey("up")), 2) << "the cursor moved a row up";
  EXPECT_EQ(built(NamedKey("f12")), 0) << "a key with no binding";
  // What every row is built with changed: every row is built again.
  ta.SetWidth(90);
  const int64_t before = ta.RowsRendered();
  (void)ta.View();
  EXPECT_EQ(ta.RowsRendered() - before, 20);
}

// Rows taken from the last view make the view a whole build would, whatever came in between:
// edits, cursor moves, scrolling, a new size, focus and style.
TEST(TextAreaTest, AViewFromItsLastRowsIsTheViewBuiltAfresh) {
  TextArea ta;
  ta.SetPrompt("> ");
  ta.SetWidth(30);
  ta.SetHeight(6);
  ta.SetCharLimit(600);
  ta.SetCursorLineStyle(Style().Bg(236));
  ta.Focus();
  const char* keys[] = {"left", "right", "up", "down", "home", "end", "backspace", "delete", "ctrl+w", "alt+d",
                        "ctrl+k", "ctrl+u", "enter", "ctrl+home", "ctrl+end", "alt+b", "alt+f"};
  const char* texts[] = {"word ", "a", " ", "wide 漢字 ", "x\u0301", "longwordwithoutanyspaceatall", "\u202e"};
  uint32_t seed = 7;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int step = 0; step < 3000; ++step) {
    const uint32_t what = next(20);
    std::string did;
    if (what < 9) {
      did = texts[next(std::size(texts))];
      ta.Update(RunesKey(did));
    } else if (what < 16) {
      did = keys[next(std::size(keys))];
      ta.Update(NamedKey(did));
    } else if (what == 16) {
      did = "wheel";
      next(2) == 0 ? ta.WheelUp() : ta.WheelDown();
    } else if (what == 17) {
      did = "size";
      ta.SetWidth(8 + static_cast<int>(next(40)));
      ta.SetHeight(1 + static_cast<int>(next(10)));
    } else if (what == 18) {
      did = "focus";
      next(2) == 0 ? ta.Blur() : ta.Focus();
    } else {
      did = "style";
      ta.SetCursorLineStyle(next(2) == 0 ? Style().Bg(236) : Style().Bold());
    }
    TextArea fresh = ta;
    fresh.SetPrompt(fresh.prompt());  // nothing kept: every row built again
    ASSERT_EQ(ta.View(), fresh.View()) << "step " << step << " after " << did;
  }
}

// A rune that is no text rune (a direction override, a private-use code point) shows as its
// escape, as the transcript shows it, and takes the escape's cells; the value keeps it.
TEST(TextAreaTest, DirectionOverridesShowAsTheirEscapes) {
  TextArea ta;
  ta.SetPrompt("> ");
  ta.SetWidth(40);
  ta.Focus();
  ta.SetValue("abc\u202edef\u2066g");
  const std::string view = StripEscapes(ta.View());
  EXPECT_EQ(view.find("\u202e"), std::string::npos) << Quote(view);
  EXPECT_EQ(view.find("\u2066"), std::string::npos) << Quote(view);
  EXPECT_NE(view.find("abc\\u202edef\\u2066g"), std::string::npos) << Quote(view);
  EXPECT_EQ(ta.Value(), "abc\u202edef\u2066g");
  EXPECT_EQ(InputCells(U'\u202e'), 6);
  EXPECT_EQ(WrappedRows(U"a\u202e", 8), 1);   // 1 + 6 cells and the cursor's
  EXPECT_EQ(WrappedRows(U"ab\u202e", 8), 2);  // 2 + 6 fill the row: the cursor takes a second
}

TEST(ViewportTest, OffsetsAndBottom) {
  Viewport v(10, 3);
  v.SetContent("a\nb\nc\nd\ne");
  EXPECT_EQ(v.MaxYOffset(), 2);
  EXPECT_TRUE(v.AtTop());
  EXPECT_FALSE(v.AtBottom());
  v.LineDown(10);
  EXPECT_EQ(v.YOffset(), 2);
  EXPECT_TRUE(v.AtBottom());
  EXPECT_EQ(v.View(), "c\nd\ne");
  v.SetContent("x");
  EXPECT_EQ(v.YOffset(), 0);
  EXPECT_EQ(v.View(), "x\n\n");
}

// A pane that shows its last line keeps showing it whatever its height becomes; one scrolled up
// keeps its offset as long as that still fills the pane.
TEST(ViewportTest, HeightChangesKeepTheBottomAnchored) {
  struct Case {
    const char* name;
    int start;       // offset before the change (10 lines in a 4-row pane: the bottom is 6)
    int height;      // the new height
    int want;        // offset after it
    bool atBottom;   // and whether the pane shows its last line
  };
  const Case cases[] = {
      {"at the bottom, one row less", 6, 3, 7, true},
      {"at the bottom, three rows less", 6, 1, 9, true},
      {"at the bottom, one row more", 6, 5, 5, true},
      {"at the bottom, taller than the content", 6, 12, 0, true},
      {"scrolled up, one row less", 2, 3, 2, false},
      {"scrolled up, one row more", 2, 5, 2, false},
      {"scrolled up, grown past its offset", 5, 8, 2, true},
      {"at the top, one row less", 0, 3, 0, false},
  };
  for (const Case& c : cases) {
    Viewport v(10, 4);
    v.SetContent("0\n1\n2\n3\n4\n5\n6\n7\n8\n9");
    v.SetYOffset(c.start);
    ASSERT_EQ(v.YOffset(), c.start) << c.name;
    v.SetHeight(c.height);
    EXPECT_EQ(v.YOffset(), c.want) << c.name;
    EXPECT_EQ(v.AtBottom(), c.atBottom) << c.name;
  }
  // What the shrunk pane shows is the tail.
  Viewport v(10, 4);
  v.SetContent("0\n1\n2\n3\n4\n5\n6\n7\n8\n9");
  v.GotoBottom();
  v.SetHeight(3);
  EXPECT_EQ(v.View(), "7\n8\n9");
}

}  // namespace
}  // namespace kiv::tui
