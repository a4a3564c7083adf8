// The input line: quitting, sending, the refusals during a turn, history, slash completion, the
// word-left guard and the input's height.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "base/format.h"
#include "fake_conn.h"
#include "tui/text.h"
#include "ui/overlay.h"
#include "ui/transcript.h"

namespace kiv::ui {
namespace {

using ::testing::ElementsAre;
using testing::FakeConn;
using testing::IsQuit;

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = New(std::make_shared<FakeConn>(), nullptr, 5, false);
    m_.Update(tui::WindowSizeMsg{40, 24});
  }
  tui::Cmd Key(const std::string& name) { return m_.Update(tui::KeyMsg{tui::NamedKey(name)}); }
  void Type(const std::string& text) { m_.Update(tui::KeyMsg{tui::RunesKey(text)}); }
  // A draft of 4,000 characters in the input of a 120 x 40 screen, the cursor at its end.
  void LongDraft() {
    m_.Update(tui::WindowSizeMsg{120, 40});
    std::string draft;
    while (draft.size() < 4000) draft += "some words of a long draft ";
    draft.resize(4000);
    m_.input.SetValue(draft);
    m_.reflow();
    m_.settleInput();
  }
  Model m_;
};

TEST_F(InputTest, Quitting) {
  EXPECT_TRUE(IsQuit(Key("ctrl+c")));
  m_.busy = true;
  EXPECT_TRUE(IsQuit(Key("ctrl+d")));  // an empty input quits even while a turn runs
  Type(" ");
  EXPECT_FALSE(IsQuit(Key("ctrl+d")));  // a blank is not empty
  EXPECT_EQ(m_.input.Value(), " ");
  Type("abc");
  EXPECT_TRUE(IsQuit(Key("ctrl+c")));
  m_.busy = false;
  m_.input.SetValue("/quit");
  EXPECT_TRUE(IsQuit(Key("enter")));
  m_.input.SetValue("/exit");
  EXPECT_TRUE(IsQuit(Key("enter")));
}

TEST_F(InputTest, EnterSendsRefusesAndRemembers) {
  m_.input.SetValue("   ");
  EXPECT_FALSE(Key("enter"));
  EXPECT_TRUE(m_.history.empty());
  m_.busy = true;
  m_.input.SetValue("/help");
  EXPECT_FALSE(Key("enter"));
  EXPECT_EQ(m_.status, "a turn is running — /commands wait for the boundary");
  EXPECT_EQ(m_.input.Value(), "/help");
  EXPECT_THAT(m_.history, ElementsAre("/help"));
  m_.input.SetValue("steer this");
  EXPECT_TRUE(Key("enter"));  // queued for the running turn
  EXPECT_THAT(m_.queued, ElementsAre("steer this"));
  EXPECT_EQ(m_.input.Value(), "");
  m_.queued.clear();
  m_.busy = false;
  m_.input.SetValue("/session list");
  EXPECT_TRUE(Key("enter"));  // the command runs on a command thread
  EXPECT_EQ(m_.input.Value(), "");
  m_.input.SetValue("  hello  ");
  EXPECT_TRUE(Key("enter"));
  EXPECT_TRUE(m_.busy);
  EXPECT_EQ(m_.items.back().Content, "  hello  ");  // sent as the input showed it
  EXPECT_EQ(m_.status, "");
  EXPECT_THAT(m_.history, ElementsAre("/help", "steer this", "/session list", "  hello  "));
  EXPECT_FALSE(Key("esc"));
}

TEST_F(InputTest, History) {
  EXPECT_FALSE(Key("up"));
  EXPECT_EQ(m_.input.Value(), "");
  m_.remember("first");
  m_.remember("second");
  Type("draft");
  Key("up");
  EXPECT_EQ(m_.input.Value(), "second");
  Key("up");
  Key("up");  // at the oldest: stays
  EXPECT_EQ(m_.input.Value(), "first");
  Key("down");
  Key("down");
  EXPECT_EQ(m_.input.Value(), "draft");
  EXPECT_TRUE(m_.cursorAtEnd());
  Key("down");  // not browsing: nothing changes
  EXPECT_EQ(m_.input.Value(), "draft");
  // In a two-line value the first up moves the cursor, the second browses.
  m_.input.SetValue("line one\nline two");
  Key("up");
  EXPECT_EQ(m_.input.Line(), 0);
  EXPECT_EQ(m_.input.Value(), "line one\nline two");
  Key("up");
  EXPECT_EQ(m_.input.Value(), "second");
}

TEST_F(InputTest, SlashCompletion) {
  m_.input.SetValue("/ses");
  m_.input.SetCursor(0, 2);
  Key("tab");
  EXPECT_EQ(m_.input.Value(), "/ses");  // the cursor is not at the end
  m_.input.SetValue("hello");
  Key("tab");
  EXPECT_EQ(m_.input.Value(), "hello");
  m_.input.SetValue("/ses");
  Key("tab");
  EXPECT_EQ(m_.input.Value(), "/session");
  EXPECT_EQ(m_.status, "session  sessions");
  m_.input.SetValue("/sessions");
  Key("tab");
  EXPECT_EQ(m_.input.Value(), "/sessions ");
  m_.input.SetValue("/session ");
  Key("tab");
  EXPECT_THAT(m_.status, ::testing::HasSubstr("  "));  // the candidates, two blanks apart
}

// The candidates Tab lists go from the session line once the input changes.
TEST_F(InputTest, CandidatesLeaveWithTheNextEdit) {
  m_.input.SetValue("/t");
  Key("tab");
  ASSERT_EQ(m_.status, "theme  tool  todo  tool-host  tools");
  Key("right");  // no change to the text: they stay
  EXPECT_EQ(m_.status, "theme  tool  todo  tool-host  tools");
  Type("h");
  EXPECT_EQ(m_.status, "");
  // A status set since is left alone.
  m_.input.SetValue("/t");
  Key("tab");
  m_.status = "stopped session 4";
  Type("h");
  EXPECT_EQ(m_.status, "stopped session 4");
}

// A paste past the message limit is cut, and the session line says so.
TEST_F(InputTest, APasteCutAtTheLimitIsReported) {
  struct Case {
    int typed, pasted;
    std::string status;
  } cases[] = {
      {0, 5000, "paste cut: a message holds at most 4096 characters; 904 left out"},
      {4000, 96, ""},
      {4000, 100, "paste cut: a message holds at most 4096 characters; 4 left out"},
      {4096, 1, "paste cut: a message holds at most 4096 characters; 1 left out"},
  };
  for (const auto& c : cases) {
    m_.input.SetValue(std::string(static_cast<size_t>(c.typed), 'a'));
    m_.status.clear();
    m_.Update(tui::KeyMsg{tui::RunesKey(std::string(static_cast<size_t>(c.pasted), 'b'), true)});
    EXPECT_EQ(m_.status, c.status) << c.typed << "+" << c.pasted;
    EXPECT_EQ(m_.input.Length(), std::min(c.typed + c.pasted, 4096));
  }
}

// A paste larger than the key decoder holds: the count covers what the decoder dropped too, and
// the message ends on a whole letter with its accent.
TEST_F(InputTest, AHugePasteReportsAllItLeftOut) {
  const std::string accented = "e\xcc\x81";  // two runes, one character on screen
  std::string whole;
  while (whole.size() < 2 * tui::KeyDecoder::kMaxPasteBytes) whole += accented;
  const size_t runes = whole.size() / accented.size() * 2;
  tui::KeyDecoder d;
  std::vector<tui::Key> keys;
  d.Feed("\x1b[200~" + whole + "\x1b[201~", &keys);
  ASSERT_EQ(keys.size(), 1u);
  m_.input.SetValue("abc");
  m_.status.clear();
  m_.Update(tui::KeyMsg{keys[0]});
  EXPECT_EQ(m_.input.Length(), 4095);  // 4093 runes of room hold 2046 accented letters
  std::string kept = "abc";
  for (int i = 0; i < 2046; ++i) kept += accented;
  EXPECT_TRUE(m_.input.Value() == kept) << "the value ends " << Quote(m_.input.Value().substr(m_.input.Value().size() - 6));
  EXPECT_EQ(m_.status, fmt::format("paste cut: a message holds at most 4096 characters; {} left out", runes - 4092));
}

TEST_F(InputTest, WordLeftGuard) {
  m_.input.SetValue("  \n   ");
  Key("alt+left");
  EXPECT_EQ(m_.input.Line(), 1);
  EXPECT_EQ(m_.input.Column(), 3);
  EXPECT_TRUE(noNonSpaceBeforeCursor({U"  ", U"   "}, 1, 3));
  EXPECT_FALSE(noNonSpaceBeforeCursor({U" x", U"   "}, 1, 3));
  EXPECT_TRUE(noNonSpaceBeforeCursor({U"  "}, 5, 0));  // a row past the value
  EXPECT_FALSE(noNonSpaceBeforeCursor({U" x"}, 5, 0));
  m_.input.SetValue("  a \n   ");
  Key("alt+left");
  EXPECT_FALSE(m_.input.Line() == 1 && m_.input.Column() == 3);  // it moves as usual
}

TEST_F(InputTest, InputHeightFollowsTheText) {
  m_.Update(tui::WindowSizeMsg{40, 30});
  std::string text;
  for (int i = 0; i < 40; ++i) text += (i ? "\n" : "") + std::string("x");
  m_.input.SetValue("");
  m_.Update(tui::KeyMsg{tui::RunesKey(text, true)});
  EXPECT_EQ(m_.input.Value(), text);  // a paste keeps its line breaks
  EXPECT_EQ(m_.input.height(), 15);
  EXPECT_EQ(m_.viewport.height(), 30 - 15 - 3);
}

// A message goes as the input shows it: blanks at either end and blank lines inside it stay, in
// the message sent and in the steering queued during a turn; a slash command is read from its
// words; only a message of nothing but blanks is refused as empty.
TEST_F(InputTest, AMessageIsSentAsTheInputShowsIt) {
  struct Case {
    std::string value;
    bool busy;
    std::string sent;  // "" for nothing sent
  } cases[] = {
      {"    def f():\n        return 1", false, "    def f():\n        return 1"},
      {"first\n\n\nlast  ", false, "first\n\n\nlast  "},
      {"\n  indented after a blank line", false, "\n  indented after a blank line"},
      {"  steer  ", true, "  steer  "},
      {" \n  \n ", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.value));
    m_.busy = c.busy;
    m_.items.clear();
    m_.queued.clear();
    m_.input.SetValue(c.value);
    Key("enter");
    if (c.sent.empty()) {
      EXPECT_TRUE(m_.items.empty());
      EXPECT_EQ(m_.input.Value(), c.value);
    } else if (c.busy) {
      EXPECT_THAT(m_.queued, ElementsAre(c.sent));
    } else {
      ASSERT_FALSE(m_.items.empty());
      EXPECT_EQ(m_.items.back().Content, c.sent);
    }
    m_.busy = false;
  }
  m_.input.SetValue("  /help  ");
  Key("enter");
  ASSERT_FALSE(m_.blocks.empty());  // the command ran
  EXPECT_EQ(m_.history.back(), "/help");
}

// A key in a long draft costs what it changed: the input lays out a row or two, not the
// 4,000-character draft, and a key refused at the limit lays out nothing.
TEST_F(InputTest, AKeyInALongDraftLaysOutOnlyTheRowsItChanged) {
  LongDraft();
  auto cost = [&](const tui::Key& k) {
    const int64_t before = m_.input.RowsLaidOut();
    m_.Update(tui::KeyMsg{k});
    return m_.input.RowsLaidOut() - before;
  };
  EXPECT_LE(cost(tui::RunesKey("x")), 2);
  EXPECT_LE(cost(tui::NamedKey("backspace")), 2);
  EXPECT_EQ(cost(tui::NamedKey("left")), 0);
  m_.input.SetValue(std::string(4096, 'a'));
  m_.reflow();
  EXPECT_EQ(cost(tui::RunesKey("b")), 0);
  EXPECT_EQ(m_.input.Value().size(), 4096u);
}

// The screen after a key in a long draft builds the input rows the key changed, not every input
// row in view.
TEST_F(InputTest, AKeyInALongDraftBuildsOnlyTheInputRowsItChanged) {
  LongDraft();
  ASSERT_EQ(m_.input.height(), 20);
  (void)m_.View();
  auto built = [&](const tui::Key& k) {
    m_.Update(tui::KeyMsg{k});
    const int64_t before = m_.input.RowsRendered();
    (void)m_.View();
    return m_.input.RowsRendered() - before;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_LE(built(tui::RunesKey("x")), 2) << "typed at the end";
    EXPECT_LE(built(tui::NamedKey("backspace")), 2) << "erased at the end";
  }
  EXPECT_LE(built(tui::NamedKey("left")), 2) << "the cursor moved";
}

// The input band painted from the rows of the last screen is the band a whole paint gives,
// whatever came in between: keys, new sizes, the other palette.
TEST_F(InputTest, TheInputBandIsWhatAWholePaintGives) {
  const char* keys[] = {"left", "right", "up", "down", "home", "end", "backspace", "ctrl+w", "ctrl+k", "ctrl+end"};
  const char* texts[] = {"word ", "a", " ", "wide 漢字 ", "longwordwithoutanyspaceatall", "\n"};
  uint32_t seed = 11;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int step = 0; step < 1500; ++step) {
    const uint32_t what = next(20);
    if (what < 10) {
      m_.input.InsertString(texts[next(std::size(texts))]);
      m_.reflow();
      m_.settleInput();
    } else if (what < 17) {
      Key(keys[next(std::size(keys))]);
    } else if (what < 19) {
      m_.Update(tui::WindowSizeMsg{10 + static_cast<int>(next(60)), 6 + static_cast<int>(next(30))});
    } else {
      m_.setPalette(!m_.pal.dark);
    }
    ASSERT_EQ(m_.inputView(), paintBand(m_.input.View(), m_.width, m_.ch.inputArea)) << "step " << step;
  }
}

}  // namespace
}  // namespace kiv::ui
