// The client's theme, status lines and overlay compositing.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "tui/grid.h"
#include "tui/text.h"
#include "ui/model.h"
#include "ui/overlay.h"
#include "ui/status.h"
#include "ui/theme.h"

namespace kiv::ui {
namespace {

using tui::StripEscapes;
using tui::Style;
using tui::Width;

// Gives the status tests a model on the dark palette with a fixed height, so the width is the one
// thing a case varies here. The styles in `m.ch` come from `setPalette`; a model built without it
// would have no bar style to compare against.
Model MakeModel(int width = 80) {
  Model m;
  m.width = width;
  m.height = 24;
  m.setPalette(true);
  return m;
}

// The divisor follows the digit count, so a colour channel maps to 0..1 whatever its precision:
// "8" is 8/15, "80" is 128/255 and "800" is 2048/4095. Empty, non-hex and over-long input gives no
// value rather than zero, which would read as black.
TEST(ThemeTest, ScaleHex) {
  struct Case {
    std::string digits;
    std::optional<double> want;
  } cases[] = {
      {"f", 1.0},         {"8", 8 / 15.0},        {"ff", 1.0},          {"80", 128 / 255.0},
      {"fff", 1.0},       {"800", 2048 / 4095.0}, {"ffff", 1.0},        {"0000", 0.0},
      {"", std::nullopt}, {"xyz", std::nullopt},  {"fffffffff", std::nullopt},  // past 32 bits
      {"12345", 0x12345 / 15.0},  // any other digit count is scaled by 15
  };
  for (const auto& c : cases) {
    auto got = scaleHex(c.digits);
    // This must be an ASSERT: if only one side held a value, going on would dereference an empty
    // optional in the comparison below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.digits;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.digits;
    }
  }
}

// True means dark. The cut lies at half brightness, between 0x7f/255 (0.498, dark) and 0x80/255
// (0.502, light). The channels do not count equally: full red alone stays dark while full green
// alone is already light. Leading noise is skipped, but the reply must be number 11 in `rgb:`
// form; an `rgba:` reply or number 10 yields no value, which is distinct from light.
TEST(ThemeTest, ParseBackgroundReply) {
  struct Case {
    std::string reply;
    std::optional<bool> want;
  } cases[] = {
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", true},
      {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\", false},
      {"\x1b]11;rgb:80/80/80\x07", false},  // about 0.502
      {"\x1b]11;rgb:7f/7f/7f\x07", true},   // about 0.498
      {"noise\x1b]11;rgb:0/0/0\x1b\\", true},
      {"\x1b]11;rgb:fff/000/000\x1b\\", true},  // red alone is dark
      {"\x1b]11;rgb:000/fff/000\x1b\\", false},
      {"\x1b]11;rgba:0/0/0/0\x1b\\", std::nullopt},
      {"", std::nullopt},
      {"\x1b]10;rgb:0/0/0\x1b\\", std::nullopt},
  };
  // Escapes are stripped from the failure message so that a failing case does not send its control
  // sequence to the terminal running the tests.
  for (const auto& c : cases) EXPECT_EQ(parseBackgroundReply(c.reply), c.want) << tui::StripEscapes(c.reply);
}

TEST(ThemeTest, ChromeFromPalette) {
  chrome d = resolveChrome(darkPalette);
  EXPECT_EQ(d.accent, Style().Fg(75));
  EXPECT_EQ(d.bright, Style().Fg(39));
  EXPECT_EQ(d.muted, Style().Faint());
  EXPECT_EQ(d.neutral, Style());
  EXPECT_EQ(d.err, Style().Fg(203));
  EXPECT_EQ(d.rule, Style().Faint());
  EXPECT_EQ(d.cursor, Style().Bg(238));
  EXPECT_EQ(d.overlayBorder, Style().Fg(75));
  EXPECT_EQ(d.overlaySelect, Style().Bg(240).Fg(255));
  EXPECT_EQ(d.overlayMuted, Style().Faint());
  EXPECT_EQ(d.statusBar, Style().Bg(236).Fg(252));
  EXPECT_EQ(d.inputArea, Style().Bg(236).Fg(252));
  chrome l = resolveChrome(lightPalette);
  EXPECT_EQ(l.statusBar, Style().Bg(254).Fg(234));
  EXPECT_EQ(l.overlaySelect, Style().Bg(250).Fg(0));
  EXPECT_EQ(l.cursor, Style().Bg(252));
  EXPECT_EQ(l.err, Style().Fg(160));
}

// Each palette starts from the standard style of its own darkness and overrides part of it.
// Indexes are zero-based: levels 1 to 3 take the bright colour, levels 4 and 5 keep the standard
// one, and level 6 takes the accent. Backgrounds are removed from headings and inline code.
TEST(ThemeTest, MarkdownStyleAdjustments) {
  for (const palette& p : {darkPalette, lightPalette}) {
    tui::MarkdownStyle s = p.markdownStyle();
    tui::MarkdownStyle base = p.dark ? tui::StandardDarkMarkdownStyle() : tui::StandardLightMarkdownStyle();
    EXPECT_EQ(s.document.fg(), p.fg);
    EXPECT_EQ(s.text.fg(), p.fg);
    EXPECT_EQ(s.heading.fg(), p.bright);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.h[i].fg(), p.bright);
    EXPECT_EQ(s.h[3].fg(), base.h[3].fg());
    EXPECT_EQ(s.h[4].fg(), base.h[4].fg());
    EXPECT_EQ(s.h[5].fg(), p.accent);
    for (const auto& h : s.h) EXPECT_FALSE(h.bg().has_value());
    EXPECT_FALSE(s.heading.bg().has_value());
    EXPECT_EQ(s.link.fg(), p.accent);
    EXPECT_EQ(s.link_text.fg(), p.accent);
    EXPECT_EQ(s.code.fg(), p.accent);
    EXPECT_FALSE(s.code.bg().has_value());
    EXPECT_EQ(s.code_block.fg(), p.fg);
    EXPECT_EQ(s.hr.fg(), p.muted);
    EXPECT_EQ(s.block_quote.fg(), p.muted);
  }
}

TEST(ThemeTest, RenderMarkdownReusesOneRendererPerPalette) {
  std::string dark = renderMarkdown("# Head\n\nbody `code`", darkPalette);
  EXPECT_EQ(StripEscapes(dark), "# Head\n\nbody code");
  EXPECT_NE(dark.find("\x1b[1;38;5;39m# "), std::string::npos);  // level 1 in bright, no background
  EXPECT_NE(dark.find("\x1b[38;5;75mcode"), std::string::npos);      // inline code in accent
  std::string light = renderMarkdown("body", lightPalette);
  // The whole string is compared, so this also pins that a plain paragraph gets no margin, padding
  // or trailing newline.
  EXPECT_EQ(light, "\x1b[38;5;234mbody\x1b[0m");
  // The count is read after both palettes have rendered once, so the loop can only raise it if a
  // renderer is built again. The exact count of two further requires that nothing else in the
  // process has rendered with a third palette.
  size_t n = markdownRendererCount();
  for (int i = 0; i < 3; ++i) {
    renderMarkdown("x", darkPalette);
    renderMarkdown("x", lightPalette);
  }
  EXPECT_EQ(markdownRendererCount(), n);
  EXPECT_EQ(n, 2u);
}

TEST(ThemeTest, SetPaletteStylesTheInput) {
  Model m;
  // Blurred first, so that the focus check below shows `setPalette` itself focusing the input.
  m.input.Blur();
  m.setPalette(true);
  EXPECT_EQ(m.pal, darkPalette);
  EXPECT_EQ(m.ch, resolveChrome(darkPalette));
  EXPECT_EQ(m.input.cursor_line_style(), Style().Bg(238));
  EXPECT_TRUE(m.input.focused());
  m.setPalette(false);
  EXPECT_EQ(m.pal, lightPalette);
  EXPECT_EQ(m.input.cursor_line_style(), Style().Bg(252));
}

// Absent values show as "-", and a title takes precedence over the session number. Of the phases
// tried, "idle" is left out. Elapsed time appears for "working" and its minutes do not roll over
// into hours, so 61 minutes reads 61:00.
TEST(StatusTest, SessionLine) {
  auto clock = std::make_shared<FakeClock>(1'000'000);
  struct Case {
    std::string name;
    std::function<void(Model&)> set;
    int width;
    std::string want;
  } cases[] = {
      {"nothing", [](Model&) {}, 80, "Session: - │ Project: -"},
      {"untitled", [](Model& m) { m.sessionID = 42; m.sessionProject = "kiv"; }, 80, "Session: 42 │ Project: kiv"},
      {"titled", [](Model& m) { m.sessionID = 42; m.sessionTitle = "fix it"; }, 80, "Session: fix it │ Project: -"},
      {"ended and segments",
       [](Model& m) {
         m.sessionEnded = true;
         m.phase = "asking";
         m.status = "ok";
         m.retryNote = "retry 2";
         m.hostWarn = "host down";
       },
       120, "Session: - │ Project: - │ ended │ ● asking │ ok │ retry 2 │ host down"},
      {"error phase", [](Model& m) { m.phase = "error"; }, 80, "Session: - │ Project: - │ ● error"},
      {"stopped phase", [](Model& m) { m.phase = "stopped"; }, 80, "Session: - │ Project: - │ ● stopped"},
      {"other phase", [](Model& m) { m.phase = "idle"; }, 80, "Session: - │ Project: -"},
      {"working 75 s", [&](Model& m) { m.phase = "working"; m.phaseStart = clock->NowMs() - 75'000; }, 80,
       "Session: - │ Project: - │ ● working 1:15"},
      {"working 61 min", [&](Model& m) { m.phase = "working"; m.phaseStart = clock->NowMs() - 61 * 60'000; }, 80,
       "Session: - │ Project: - │ ● working 61:00"},
      {"status with a line break", [](Model& m) { m.status = "first\nsecond"; }, 80,
       "Session: - │ Project: - │ first …"},
      {"cut at 20 cells", [](Model& m) { m.sessionTitle = "a long session title"; }, 20, "Session: a long ses…"},
  };
  for (const auto& c : cases) {
    Model m = MakeModel(c.width);
    // The model shares the clock the cases subtract from, which makes the elapsed time exact: a
    // start 75,000 ms back is 1:15 on every run.
    m.clock = clock;
    c.set(m);
    std::string line = statusLine1(m);
    std::string plain = StripEscapes(line);
    // The bar fills the row; its text is the case's.
    EXPECT_EQ(Width(plain), c.width) << c.name;
    // Offsets here are bytes, not cells, since "│" and "●" take several bytes each. The text must
    // match as a prefix, and the next check allows nothing but blanks after it.
    EXPECT_EQ(plain.substr(0, c.want.size()), c.want) << c.name;
    EXPECT_EQ(plain.find_first_not_of(' ', c.want.size()), std::string::npos) << c.name;
    EXPECT_TRUE(line.starts_with(m.ch.statusBar.Prefix())) << c.name;
    EXPECT_TRUE(line.ends_with("\x1b[0m")) << c.name;
  }
}

// With no usage the bar is still drawn as a full row of blanks. Otherwise the cut counts cells and
// includes the mark: 29 cells of text plus "…" make 30.
TEST(StatusTest, UsageLine) {
  Model m = MakeModel(30);
  EXPECT_EQ(statusLine2(m), m.ch.statusBar.Render(std::string(30, ' ')));
  m.usage = "mock/echo │ ctx: 12 · $0.00 and more text";
  EXPECT_EQ(StripEscapes(statusLine2(m)), "mock/echo │ ctx: 12 · $0.00 a…");
}

// The line has a base part (queued messages, subagents, jobs) and a wide part (live counts, spend)
// that shows only if it fits. "live: 1 session · 0 subagents" needs 29 cells, so at 20 the line is
// empty rather than cut.
TEST(StatusTest, ActivityLine) {
  struct Case {
    std::string name;
    std::function<void(Model&)> set;
    int width;
    std::string want;
  } cases[] = {
      {"empty", [](Model&) {}, 80, ""},
      {"wide only", [](Model& m) { m.haveLive = true; m.liveSessions = 1; m.liveSubagents = 0; }, 80,
       "live: 1 session · 0 subagents"},
      {"wide does not fit", [](Model& m) { m.haveLive = true; m.liveSessions = 1; }, 20, ""},
      {"counts", [](Model& m) { m.subagents = 1; m.jobs = 2; }, 80, "1 subagent · 2 jobs"},
      {"queued one", [](Model& m) { m.queued = {"first"}; }, 80, "queued (esc cancels): first"},
      {"queued two", [](Model& m) { m.queued = {"first", "second"}; m.jobs = 1; }, 80,
       "2 queued (esc cancels): first · 1 job"},
      {"spend", [](Model& m) { m.spendToday = "$1.25"; m.haveLive = true; m.liveSessions = 3; m.liveSubagents = 1; },
       80, "live: 3 sessions · 1 subagent · spend today: $1.25"},
      {"base with wide", [](Model& m) { m.jobs = 3; m.spendToday = "$0.00"; }, 80, "3 jobs · spend today: $0.00"},
  };
  for (const auto& c : cases) {
    Model m = MakeModel(c.width);
    c.set(m);
    EXPECT_EQ(statusExtra(m), c.want) << c.name;
  }
  // The wide segment one cell too wide is dropped whole; at the exact width it shows.
  Model m = MakeModel(80);
  m.jobs = 2;
  m.spendToday = "$0.00";
  std::string full = "2 jobs · spend today: $0.00";
  // Measured in cells because "·" is longer in bytes than on screen. The full text is 27 cells: at
  // 27 both parts show, at 26 only the base remains.
  m.width = Width(full);
  EXPECT_EQ(statusExtra(m), full);
  m.width = Width(full) - 1;
  EXPECT_EQ(statusExtra(m), "2 jobs");
}

TEST(StatusTest, SmallFunctions) {
  EXPECT_EQ(orDash(""), "-");
  EXPECT_EQ(orDash("x"), "x");
  EXPECT_EQ(pluralS(0), "s");
  EXPECT_EQ(pluralS(1), "");
  EXPECT_EQ(pluralS(2), "s");
  // Fractions of a second are dropped, not rounded: 125.9 s is 2:05. A negative time, as from a
  // start later than now, is held at 0:00.
  EXPECT_EQ(fmtElapsed(std::chrono::milliseconds(125'900)), "2:05");
  EXPECT_EQ(fmtElapsed(std::chrono::milliseconds(-5)), "0:00");
  // Width 0 means no limit on length, yet text after a line break is still replaced by " …".
  EXPECT_EQ(truncateLine("abc", 0), "abc");
  EXPECT_EQ(truncateLine("a\nb", 0), "a …");
  // Escape sequences take no cells: "hello" and "…" fill the 6, and the closing reset is kept
  // after the cut so the bold does not leak.
  EXPECT_EQ(truncateLine("\x1b[1mhello world\x1b[0m", 6), "\x1b[1mhello…\x1b[0m");
}

TEST(OverlayTest, CompositeCentresTheBox) {
  std::string base = "aaaaaaaaaa\nbbbbbbbbbb\ncccccccccc\ndddddddddd";
  // The box is 2 by 2 in a 10 by 4 view, so it starts at column (10-2)/2 = 4 and row (4-2)/2 = 1.
  std::string out = compositeOverlay(base, 10, 4, "XX\nYY");
  EXPECT_EQ(out, "aaaaaaaaaa\nbbbbXXbbbb\nccccYYcccc\ndddddddddd");
  // A view without width or height returns the base unchanged.
  EXPECT_EQ(compositeOverlay(base, 0, 4, "XX"), base);
  EXPECT_EQ(compositeOverlay(base, 10, 0, "XX"), base);
  // A box taller than the view starts at the top and is cut at the bottom.
  EXPECT_EQ(compositeOverlay("ab\ncd", 2, 2, "1\n2\n3"), "1b\n2d");
  // Over a wide character the cut half becomes a blank; styles outside the box survive.
  std::string styled = "\x1b[38;5;75m日本語日本\x1b[0m";
  // The box lands on column (10-1)/2 = 4, the left half of "語" in cells 4 and 5. X takes cell 4
  // and a blank takes cell 5, so the text after it stays in its column and the row stays 10 wide.
  std::string got = compositeOverlay(styled, 10, 1, "X");
  EXPECT_EQ(StripEscapes(got), "日本X 日本");
  EXPECT_EQ(Width(StripEscapes(got)), 10);
  EXPECT_TRUE(got.starts_with("\x1b[38;5;75m"));
}

TEST(OverlayTest, ReemitBackgroundAndBand) {
  Style band = Style().Bg(236);
  EXPECT_EQ(reemitBackground("", band), "");
  EXPECT_EQ(reemitBackground("\x1b[0m", band), "\x1b[0m");
  // A reset inside the text also clears the band's background, so the background is set again
  // after it. A reset with nothing following, as in the case above, gets no such repeat.
  EXPECT_EQ(reemitBackground("a\x1b[1mb\x1b[0mc", band),
            "\x1b[48;5;236ma\x1b[1mb\x1b[0m\x1b[48;5;236mc\x1b[0m");
  // The trailing newline makes a second, empty row, which is painted as 6 blanks; the first row
  // has 4 cells of text and 2 of padding.
  std::string painted = paintBand("> hi\n", 6, band);
  EXPECT_EQ(painted,
            "\x1b[48;5;236m\x1b[48;5;236m> hi\x1b[0m\x1b[0m\x1b[48;5;236m  \x1b[0m\n\x1b[48;5;236m      \x1b[0m");
  // Every visible cell of the band has the background: no cell is left at the default.
  tui::Grid grid(6, 2);
  grid.Fill(painted);
  const tui::Grid& g = grid;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 6; ++x) EXPECT_EQ(g.At(x, y).attrs.bg.value, 236u) << x << "," << y;
  }
  // Width 0 adds no padding and does not cut the text.
  EXPECT_EQ(paintBand("ab", 0, band), "\x1b[48;5;236m\x1b[48;5;236mab\x1b[0m\x1b[0m");
}

TEST(OverlayTest, WrapLinesAndFieldTail) {
  EXPECT_EQ(wrapLines("pick one of these", 8), (std::vector<std::string>{"pick one", "of these"}));
  // Width 0 behaves as width 1, so wrapping still moves forward one character per line.
  EXPECT_EQ(wrapLines("abcdef", 0), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(wrapLines("x\n\ny", 5), (std::vector<std::string>{"x", "", "y"}));
  // A hyphen is a break point and stays on its line; "contained" is still wider than 6 and is
  // split at the width.
  EXPECT_EQ(wrapLines("self-contained", 6), (std::vector<std::string>{"self-", "contai", "ned"}));
  EXPECT_EQ(fieldTail("✎ hello world█", 8), "o world█");
  EXPECT_EQ(fieldTail("abc", 5), "abc");
  // A wide character is never halved: adding "本" would need 4 cells, so the result is 2 cells,
  // narrower than asked.
  EXPECT_EQ(fieldTail("日本語", 3), "語");
  EXPECT_EQ(fieldTail("abc", 0), "");
}

}  // namespace
}  // namespace kiv::ui
