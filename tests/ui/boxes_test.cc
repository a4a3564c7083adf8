// The question and stop boxes driven through the model: layouts at wide, narrow and tiny
// terminals, a short transcript pane, scrolling through tall options, digit keys, the custom
// answer row, dismissal, a question over the stop box, the stop itself, and the question hook
// the client process gives the tool executor.
#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_conn.h"
#include "tui/text.h"
#include "ui/boxes.h"
#include "ui/overlay.h"

namespace kiv::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeConn;
using testing::IsQuit;
using testing::J;
using testing::RunCmd;

class BoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = std::make_shared<FakeConn>();
    m_ = New(conn_, nullptr, 5, false);
    Size(100, 30);
  }
  void Size(int w, int h) { m_.Update(tui::WindowSizeMsg{w, h}); }
  std::shared_ptr<QuestionSlot> Ask(std::string prompt, std::vector<std::string> options, bool custom) {
    auto slot = std::make_shared<QuestionSlot>();
    m_.Update(Question(std::move(prompt), std::move(options), custom, slot));
    return slot;
  }
  tui::Cmd Key(const std::string& name) { return m_.Update(tui::KeyMsg{tui::NamedKey(name)}); }
  tui::Cmd Type(const std::string& text) { return m_.Update(tui::KeyMsg{tui::RunesKey(text)}); }
  std::string Pane() { return tui::StripEscapes(m_.outputView()); }
  std::string Screen() { return tui::StripEscapes(m_.View()); }
  // The reply a slot holds, without waiting.
  static std::optional<QuestionReply> Reply(QuestionSlot& slot) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    auto r = slot.Wait(ctx);
    if (!r) return std::nullopt;
    return *r;
  }
  std::vector<std::string> Notices() {
    std::vector<std::string> out;
    for (const auto& b : m_.blocks) out.push_back((b.item.Question ? "? " : "") + b.item.Content);
    return out;
  }

  std::shared_ptr<FakeConn> conn_;
  Model m_;
};

TEST(BoxLayout, FieldTail) {
  struct Case {
    const char* text;
    int width;
    const char* want;
  } cases[] = {
      {"hello", 3, "llo"}, {"hello", 10, "hello"}, {"hello", 0, ""}, {"日本語", 4, "本語"}, {"日本語", 3, "語"},
      {"", 2, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fieldTail(c.text, c.width), c.want) << c.text << " " << c.width;
}

TEST_F(BoxTest, LayoutAtWideNarrowAndTinyTerminals) {
  struct Case {
    int width;
    int boxW, innerW, textW;
  } cases[] = {
      {100, 72, 70, 66},
      {12, 10, 8, 4},
      {5, 4, 2, 1},
  };
  for (const auto& c : cases) {
    Size(c.width, 30);
    Ask("Pick one", {"red", "blue"}, false);
    EXPECT_EQ(boxWidth(c.width), c.boxW) << c.width;
    qLayout l = m_.qLayout();
    EXPECT_EQ(l.innerW, c.innerW) << c.width;
    EXPECT_EQ(l.textW, c.textW) << c.width;
    if (c.width >= 12) {
      EXPECT_EQ(tui::MaxLineWidth(m_.overlayBox()), c.boxW) << c.width;
    }
    // The composited pane never runs wider or longer than the pane.
    std::vector<std::string> rows = tui::SplitLines(Pane());
    EXPECT_EQ(static_cast<int>(rows.size()), m_.viewport.height()) << c.width;
    for (const auto& r : rows) EXPECT_LE(tui::Width(r), c.width) << c.width << ": " << r;
    Key("esc");
  }
  // At 12 cells the prompt wraps at 4 and the hint is cut with a tail.
  Size(12, 30);
  Ask("Pick one", {"red"}, false);
  qLayout l = m_.qLayout();
  EXPECT_EQ(l.title, (std::vector<std::string>{"Pick", "one"}));
  EXPECT_THAT(tui::StripEscapes(m_.overlayBox()), HasSubstr("└─ ↑↓ … ─┘"));
}

TEST_F(BoxTest, DrawnAtAHundredCells) {
  Ask("Pick one", {"red", "blue"}, false);
  std::vector<std::string> rows = tui::SplitLines(tui::StripEscapes(m_.overlayBox()));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], "┌─ Pick one ─" + [] {
    std::string s;
    for (int i = 0; i < 58; ++i) s += "─";
    return s;
  }() + "┐");
  EXPECT_EQ(rows[1], "│" + std::string(70, ' ') + "│");  // the spacer
  EXPECT_EQ(rows[2], "│  red" + std::string(65, ' ') + "│");
  EXPECT_EQ(rows[3], "│  blue" + std::string(64, ' ') + "│");
  EXPECT_EQ(rows[4], "│" + std::string(70, ' ') + "│");
  EXPECT_THAT(rows[5], HasSubstr("└─ ↑↓ select · enter accept · esc dismiss ─"));
  // The selected row is highlighted across the inner width; the others carry no colour.
  std::vector<std::string> styled = tui::SplitLines(m_.overlayBox());
  EXPECT_THAT(styled[2], HasSubstr(m_.ch.overlaySelect.Render(tui::Style().Width(70).Render("  red"))));
  EXPECT_THAT(styled[3], HasSubstr(tui::Style().Width(70).Render("  blue")));
  // The box lies centred over the transcript pane; the input asks for the answer.
  std::string pane = Pane();
  EXPECT_THAT(pane, HasSubstr(std::string(14, ' ') + "┌─ Pick one ─"));
  EXPECT_THAT(Screen(), HasSubstr("? answering…"));
}

TEST_F(BoxTest, AFourRowPaneShowsTheWholeBoxWithItsOptions) {
  Size(40, 8);
  ASSERT_EQ(m_.viewport.height(), 4);
  Ask("Pick one", {"red", "blue", "green"}, false);
  qLayout l = m_.qLayout();
  EXPECT_TRUE(l.compact);
  EXPECT_EQ(l.title.size(), 1u);
  EXPECT_EQ(l.listRows, 2);
  std::vector<std::string> pane = tui::SplitLines(Pane());
  ASSERT_EQ(pane.size(), 4u);
  EXPECT_THAT(pane[0], HasSubstr("┌─ Pick one ─"));
  EXPECT_THAT(pane[1], HasSubstr("│  red "));
  EXPECT_THAT(pane[2], HasSubstr("│  blue "));
  EXPECT_THAT(pane[3], HasSubstr("└─ ↑↓ select"));
  // With the custom row the box still fits: an option, the custom row, the bottom border.
  Ask("Pick one", {"red"}, true);
  EXPECT_EQ(tui::SplitLines(m_.overlayBox()).size(), 4u);
  pane = tui::SplitLines(Pane());
  ASSERT_EQ(pane.size(), 4u);
  EXPECT_THAT(pane[0], HasSubstr("┌─ Pick one ─"));
  EXPECT_THAT(pane[1], HasSubstr("│  red "));
  EXPECT_THAT(pane[2], HasSubstr("✎ type an answer…"));
  EXPECT_THAT(pane[3], HasSubstr("└─"));
}

// On a small screen the box keeps its options in view: the prompt gives up rows (what does not
// fit scrolls above the options), every option can be selected and shows while selected, and
// the box never runs past the pane. A roomy screen keeps the roomy box.
TEST_F(BoxTest, OptionsStayInViewOnSmallScreens) {
  const std::string prompt = "Which of these four branches should the release be cut from today?";
  const std::vector<std::string> options = {"main", "develop", "release/2.x", "hotfix/login"};
  struct Case {
    int width, height;
    bool compact;
    int shownAtOnce;  // options visible when the box opens
  } cases[] = {{100, 30, false, 4}, {40, 12, true, 4}, {40, 10, true, 3}, {30, 8, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Size(c.width, c.height);
    auto slot = Ask(prompt, options, true);
    EXPECT_EQ(m_.qLayout().compact, c.compact);
    std::string pane = Pane();
    std::vector<std::string> rows = tui::SplitLines(pane);
    EXPECT_EQ(static_cast<int>(rows.size()), m_.viewport.height());
    EXPECT_THAT(pane, HasSubstr("└─"));
    EXPECT_THAT(pane, HasSubstr("✎ type an answer…"));
    int shown = 0;
    for (const auto& o : options) shown += pane.find("│  " + o + " ") != std::string::npos;
    EXPECT_EQ(shown, c.shownAtOnce) << pane;
    for (size_t i = 0; i < options.size(); ++i) {
      EXPECT_THAT(Pane(), HasSubstr("│  " + options[i] + " ")) << i;
      Key("down");
    }
    // The prompt's hidden lines are a scroll away above the options.
    for (int i = 0; i < 10; ++i) Key("up");
    EXPECT_EQ(m_.qSel, 0);
    EXPECT_EQ(m_.qWinStart, 0);
    EXPECT_THAT(Pane(), HasSubstr(m_.qLayout().doc[0].text));
    Type("2");
    ASSERT_TRUE(Reply(*slot));
    EXPECT_EQ(Reply(*slot)->Answer, "develop");
  }
}

// A long prompt never pushes the options out: the options and the border take their rows first,
// the prompt scrolls in what is left, and every option is reached with down, on screens down to
// 20 by 5.
TEST_F(BoxTest, ALongPromptLeavesTheOptionsInView) {
  std::string prompt;
  for (int i = 0; prompt.size() < 600; ++i) prompt += "the release branch question needs a careful answer " + std::to_string(i) + " ";
  const std::vector<std::string> options = {"main", "develop", "release", "hotfix"};
  struct Case {
    int width, height;
  } cases[] = {{100, 8}, {20, 5}, {20, 12}, {40, 10}, {60, 6}, {100, 30}};
  for (const auto& c : cases) {
    for (int opened : {0, 1, 2}) {  // opened at this size, on a roomy screen then resized, or scrolled then resized
      const bool custom = opened != 1;
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (custom ? " custom" : "") + " opened " +
                   std::to_string(opened));
      Size(opened == 0 ? c.width : 100, opened == 0 ? c.height : 30);
      auto slot = Ask(prompt, options, custom);
      if (opened == 2) {
        for (int i = 0; i < 30; ++i) Key("up");  // up to the prompt's first lines
      }
      Size(c.width, c.height);
      auto shown = [&] {
        const std::string screen = Screen();
        std::vector<std::string> rows = tui::SplitLines(screen);
        int n = 0, bottom = -1;
        for (size_t i = 0; i < rows.size() && static_cast<int>(i) < c.height; ++i) {
          for (const auto& o : options) n += rows[i].find("│  " + o + " ") != std::string::npos;
          if (rows[i].find("└─") != std::string::npos) bottom = static_cast<int>(i);
        }
        EXPECT_GE(bottom, 0) << screen;
        return n;
      };
      EXPECT_GE(shown(), 1) << Screen();
      for (size_t i = 0; i + 1 < options.size(); ++i) {
        Key("down");
        EXPECT_GE(shown(), 1) << Screen();
      }
      EXPECT_EQ(m_.qSel, 3) << Screen();
      EXPECT_THAT(Screen(), HasSubstr("│  hotfix ")) << Screen();
      Key("enter");
      ASSERT_TRUE(Reply(*slot));
      EXPECT_EQ(Reply(*slot)->Answer, "hotfix");
    }
  }
}

TEST_F(BoxTest, TallOptionsScrollOneLineAtATime) {
  Size(30, 12);  // box 26 wide, text 20 wide; pane 8 rows, list window 3 rows
  std::string tall;
  for (int i = 1; i <= 5; ++i) tall += (i > 1 ? " " : "") + ("row" + std::to_string(i) + std::string(15, 'x'));
  Ask("Pick", {"short", tall, "end"}, false);
  qLayout l = m_.qLayout();
  ASSERT_EQ(l.listRows, 3);
  ASSERT_EQ(l.docLen, 8);
  ASSERT_EQ(l.optSpan.size(), 3u);
  EXPECT_EQ(l.optSpan[1], std::make_pair(2, 7));
  struct Step {
    const char* key;
    int sel, win;
  } steps[] = {
      {"down", 1, 2},  // onto the tall option: its top shows
      {"down", 1, 3},  // through it, a line at a time
      {"down", 1, 4},
      {"down", 2, 5},  // its end was in view: the selection moves on
      {"down", 2, 5},  // the last option, the window at its end: nothing
      {"up", 1, 2},
      {"down", 1, 3},
      {"down", 1, 4},
      {"up", 1, 3},    // its top is above the window: scroll back up
      {"up", 1, 2},
      {"up", 0, 1},
      {"up", 0, 0},    // nothing above: the window scrolls to the spacer
      {"up", 0, 0},
  };
  for (const auto& s : steps) {
    Key(s.key);
    EXPECT_EQ(m_.qSel, s.sel) << s.key;
    EXPECT_EQ(m_.qWinStart, s.win) << s.key;
  }
  Key("down");
  Key("down");
  std::string box = tui::StripEscapes(m_.overlayBox());
  EXPECT_THAT(box, HasSubstr("row2xxxxxxxxxxxxxxx"));
  EXPECT_THAT(box, HasSubstr("row4xxxxxxxxxxxxxxx"));
  EXPECT_THAT(box, Not(HasSubstr("row1")));
  EXPECT_THAT(box, Not(HasSubstr("short")));
}

TEST_F(BoxTest, DigitKeysPickOptions) {
  auto slot = Ask("Pick one", {"red", "blue", "green"}, false);
  Type("4");
  Type("0");
  Type("n");
  EXPECT_TRUE(m_.asking);
  EXPECT_FALSE(Reply(*slot));
  Type("2");
  EXPECT_FALSE(m_.asking);
  auto r = Reply(*slot);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Answer, "blue");
  EXPECT_FALSE(r->Canceled);
  EXPECT_EQ(Notices(), (std::vector<std::string>{"? Pick one → blue"}));
  EXPECT_THAT(Screen(), HasSubstr("? Pick one → blue"));
  EXPECT_THAT(Screen(), HasSubstr("> message or /command (ctrl+c to quit)"));
  EXPECT_THAT(Pane(), Not(HasSubstr("┌─")));
  // Past the ninth option the characters after "9" pick on.
  std::vector<std::string> many;
  for (int i = 1; i <= 11; ++i) many.push_back("opt" + std::to_string(i));
  slot = Ask("Many", many, false);
  Type(":");
  ASSERT_TRUE(Reply(*slot));
  EXPECT_EQ(Reply(*slot)->Answer, "opt10");
}

TEST_F(BoxTest, ArrowsAndEnterAnswer) {
  auto slot = Ask("Pick one", {"red", "blue"}, false);
  Key("up");
  EXPECT_EQ(m_.qSel, 0);
  Key("down");
  Key("down");  // the last option: nothing below
  EXPECT_EQ(m_.qSel, 1);
  Key("enter");
  ASSERT_TRUE(Reply(*slot));
  EXPECT_EQ(Reply(*slot)->Answer, "blue");
}

TEST_F(BoxTest, TheCustomRow) {
  Size(30, 30);  // inner width 24
  auto slot = Ask("Pick one", {"red", "blue"}, true);
  EXPECT_THAT(tui::StripEscapes(m_.overlayBox()), HasSubstr("│✎ type an answer…"));
  Key("down");
  Key("down");
  Key("down");
  EXPECT_EQ(m_.qSel, 2);
  Type("2");  // typed, not a pick
  EXPECT_TRUE(m_.asking);
  EXPECT_EQ(m_.qText, "2");
  EXPECT_THAT(tui::StripEscapes(m_.overlayBox()), HasSubstr("│✎ 2█"));
  Key("backspace");
  Key("backspace");
  EXPECT_EQ(m_.qText, "");
  Type("   ");
  Key("enter");  // blank: nothing is sent
  EXPECT_TRUE(m_.asking);
  m_.qText.clear();
  Type(std::string(40, 'a') + "END");
  std::string field = "…" + fieldTail("✎ " + std::string(40, 'a') + "END█", 23);
  EXPECT_THAT(tui::StripEscapes(m_.overlayBox()), HasSubstr("│" + field + "│"));
  EXPECT_THAT(field, HasSubstr("aEND█"));
  // Leaving the row hides the text but keeps it.
  Key("up");
  EXPECT_THAT(tui::StripEscapes(m_.overlayBox()), HasSubstr("│✎ type an answer…"));
  Key("down");
  EXPECT_EQ(m_.qText, std::string(40, 'a') + "END");
  m_.qText = "  mauve ";
  Key("enter");
  ASSERT_TRUE(Reply(*slot));
  EXPECT_EQ(Reply(*slot)->Answer, "mauve");
  EXPECT_EQ(Notices().back(), "? Pick one → mauve");
}

TEST_F(BoxTest, NoOptions) {
  // Without options or custom answers only esc closes the box.
  auto slot = Ask("Anything?", {}, false);
  Key("enter");
  Type("1");
  Key("down");
  EXPECT_TRUE(m_.asking);
  Key("esc");
  EXPECT_FALSE(m_.asking);
  auto r = Reply(*slot);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Canceled);
  EXPECT_EQ(r->Answer, "");
  EXPECT_EQ(Notices().back(), "? Anything? → dismissed");
  // With custom answers the row is selected from the start.
  slot = Ask("Name it", {}, true);
  Type("blue");
  Key("enter");
  ASSERT_TRUE(Reply(*slot));
  EXPECT_EQ(Reply(*slot)->Answer, "blue");
}

TEST_F(BoxTest, AQuestionClearsTheInputAndCtrlCStillQuits) {
  Type("half a thought");
  Ask("Pick one", {"red"}, false);
  EXPECT_EQ(m_.input.Value(), "");
  EXPECT_EQ(m_.input.prompt(), "? ");
  EXPECT_TRUE(IsQuit(Key("ctrl+c")));
}

// On a terminal too short for the box in the transcript pane the box lies over the whole
// screen: both borders and an option show, and nothing runs past the right edge, the
// placeholder of the answer row included.
TEST_F(BoxTest, TheBoxFitsTinyTerminals) {
  struct Case {
    int width, height;
  } cases[] = {{20, 5}, {20, 6}, {20, 7}, {40, 5}, {12, 30}, {14, 12}, {16, 8}, {18, 30}, {20, 30}};
  for (const auto& c : cases) {
    for (bool custom : {false, true}) {
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (custom ? " custom" : ""));
      Size(c.width, c.height);
      auto slot = Ask("Pick one", {"red", "blue"}, custom);
      std::vector<std::string> rows = tui::SplitLines(Screen());
      int top = -1, bottom = -1;
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_LE(tui::Width(rows[i]), c.width) << rows[i];
        if (rows[i].find("┌─") != std::string::npos) top = static_cast<int>(i);
        if (rows[i].find("└─") != std::string::npos) bottom = static_cast<int>(i);
      }
      std::string screen = tui::JoinLines(rows);
      ASSERT_GE(top, 0) << screen;
      ASSERT_GT(bottom, top) << screen;
      // The screen may not be taller than the terminal where the box is.
      EXPECT_LT(bottom, c.height) << screen;
      EXPECT_THAT(screen, HasSubstr("red")) << screen;
      if (custom) {
        EXPECT_THAT(screen, HasSubstr("✎")) << screen;
      }
      for (int i = top + 1; i < bottom; ++i) {
        // Both side bars: a row wider than the box would have lost its right one at the edge.
        std::string_view row = rows[i];
        size_t first = row.find("│");
        ASSERT_NE(first, std::string_view::npos) << row;
        EXPECT_NE(row.find("│", first + 1), std::string_view::npos) << row;
      }
      Type("1");
      ASSERT_TRUE(Reply(*slot));
      EXPECT_EQ(Reply(*slot)->Answer, "red");
    }
  }
}

// What was being typed when a question came is put aside, not lost: it is what a reconnection
// keeps while the box is open, and it is back in the input once the box closes.
TEST_F(BoxTest, TheDraftSurvivesAQuestion) {
  Type("half a thought");
  EXPECT_EQ(m_.Unsent(), "half a thought");
  auto slot = Ask("Pick one", {"red"}, true);
  EXPECT_EQ(m_.Unsent(), "half a thought");
  Key("down");
  Type("typed answer");
  EXPECT_EQ(m_.Unsent(), "half a thought");
  // A newer question keeps the same draft.
  auto second = Ask("Pick again", {"blue"}, false);
  EXPECT_EQ(m_.Unsent(), "half a thought");
  Key("enter");
  ASSERT_TRUE(Reply(*second));
  EXPECT_FALSE(m_.asking);
  EXPECT_EQ(m_.input.Value(), "half a thought");
  EXPECT_EQ(m_.input.prompt(), "> ");
  EXPECT_EQ(m_.Unsent(), "half a thought");
}

TEST_F(BoxTest, ANewerQuestionReplacesTheOpenOne) {
  auto first = Ask("First?", {"a"}, false);
  auto second = Ask("Second?", {"b"}, false);
  Type("1");
  EXPECT_FALSE(Reply(*first));
  ASSERT_TRUE(Reply(*second));
  EXPECT_EQ(Reply(*second)->Answer, "b");
}

TEST_F(BoxTest, OutsideTextIsShownSafely) {
  auto slot = Ask("Pick\x1b[2J one", {"re\x1b]0;x\x07d"}, false);
  std::string box = m_.overlayBox();
  EXPECT_THAT(box, Not(HasSubstr("\x1b[2J")));
  EXPECT_THAT(tui::StripEscapes(box), HasSubstr("Pick\\x1b[2J"));
  Type("1");
  ASSERT_TRUE(Reply(*slot));
  EXPECT_EQ(Reply(*slot)->Answer, "re\x1b]0;x\x07d");  // the tool gets its own option back
}

TEST_F(BoxTest, StopBox) {
  EXPECT_FALSE(Key("esc"));  // nothing runs: nothing opens
  EXPECT_FALSE(m_.confirming);
  m_.busy = true;
  Key("esc");
  ASSERT_TRUE(m_.confirming);
  std::vector<std::string> rows = tui::SplitLines(tui::StripEscapes(m_.confirmBox()));
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_THAT(rows[0], HasSubstr("┌─ Stop the session? ─"));
  EXPECT_EQ(tui::Width(rows[0]), 72);
  EXPECT_EQ(rows[2], "│  The session is running. Stop its turn?" + std::string(70 - 40, ' ') + "│");
  EXPECT_THAT(rows[4], HasSubstr("│  y yes · n no · esc cancel"));
  // The keys are shown once: the bottom border is a plain line of the box's width.
  EXPECT_EQ(rows[6], "└" + [] {
    std::string line;
    for (int i = 0; i < 70; ++i) line += "─";
    return line;
  }() + "┘");
  size_t shown = 0;
  for (const std::string& r : rows) shown += r.find("y yes") != std::string::npos ? 1 : 0;
  EXPECT_EQ(shown, 1u);
  EXPECT_THAT(Pane(), HasSubstr("Stop the session?"));
  // Any other key only closes it.
  for (const char* k : {"n", "esc", "x"}) {
    m_.confirming = true;
    EXPECT_FALSE(k[0] == 'x' ? Type(k) : Key(k)) << k;
    EXPECT_FALSE(m_.confirming) << k;
  }
  EXPECT_TRUE(conn_->Calls().empty());
  // Y confirms like y; the stop answers with the stopped session.
  conn_->Answer("session.cancel", J{{"canceled", true}});
  Key("esc");
  auto msgs = RunCmd(Type("Y"));
  EXPECT_FALSE(m_.confirming);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(conn_->Calls().back().method, "session.cancel");
  EXPECT_EQ(conn_->Calls().back().params, (J{{"session_id", 5}}));
  m_.Update(msgs[0]);
  EXPECT_EQ(m_.status, "stopped session 5");
  // enter confirms too; a failed stop is an error notice.
  conn_->Refuse("session.cancel", Error("rpc -32000: session 5: not found"));
  Key("esc");
  msgs = RunCmd(Key("enter"));
  ASSERT_EQ(msgs.size(), 1u);
  m_.Update(msgs[0]);
  ASSERT_FALSE(m_.blocks.empty());
  EXPECT_EQ(m_.blocks.back().item.Content, "error: rpc -32000: session 5: not found");
}

// On a screen too short for its seven rows the stop box drops its blank rows (then its question),
// so both borders and its keys stay on screen.
TEST_F(BoxTest, TheStopBoxKeepsItsBordersOnShortScreens) {
  struct Case {
    int width, height;
    bool question;
  } cases[] = {{20, 5, true}, {20, 6, true}, {40, 5, true}, {20, 8, true}, {80, 24, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Size(c.width, c.height);
    m_.busy = true;
    ASSERT_FALSE(Key("esc"));
    ASSERT_TRUE(m_.confirming);
    std::vector<std::string> rows = tui::SplitLines(Screen());
    int top = -1, bottom = -1, keys = -1;
    for (size_t i = 0; i < rows.size() && static_cast<int>(i) < c.height; ++i) {
      EXPECT_LE(tui::Width(rows[i]), c.width) << rows[i];
      if (rows[i].find("┌─") != std::string::npos) top = static_cast<int>(i);
      if (rows[i].find("└") != std::string::npos) bottom = static_cast<int>(i);
      if (rows[i].find("y yes") != std::string::npos || rows[i].find("y ye…") != std::string::npos ||
          rows[i].find("y y") != std::string::npos) {
        keys = static_cast<int>(i);
      }
    }
    const std::string screen = tui::JoinLines(rows);
    EXPECT_GE(top, 0) << screen;
    EXPECT_GT(keys, top) << screen;
    EXPECT_GT(bottom, keys) << screen;
    Key("n");
    EXPECT_FALSE(m_.confirming);
    m_.busy = false;
  }
}

TEST_F(BoxTest, TheStopBoxAsksAboutSubagentsWhenAnyJobOrSubagentLives) {
  m_.jobs = 1;  // a live job, no turn running
  Key("esc");
  ASSERT_TRUE(m_.confirming);
  EXPECT_THAT(tui::StripEscapes(m_.confirmBox()), HasSubstr("Stop its turn and subagents?"));
  Key("n");
  m_.jobs = 0;
  m_.phase = "working";
  Key("esc");
  EXPECT_TRUE(m_.confirming);
  EXPECT_THAT(tui::StripEscapes(m_.confirmBox()), Not(HasSubstr("subagents")));
  // At 12 cells the texts are cut with a tail.
  Size(12, 30);
  std::vector<std::string> rows = tui::SplitLines(tui::StripEscapes(m_.confirmBox()));
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], "┌─ Sto… ─┐");
  EXPECT_EQ(rows[2], "│  The…  │");
  EXPECT_EQ(rows[4], "│  y y…  │");
  EXPECT_EQ(rows[6], "└────────┘");
}

TEST(StopBoxOffline, ConfirmingWithoutAConnectionOrSessionOnlyCloses) {
  for (auto [conn, sid] : {std::pair<std::shared_ptr<Conn>, int64_t>{nullptr, 5},
                           std::pair<std::shared_ptr<Conn>, int64_t>{std::make_shared<FakeConn>(), 0}}) {
    Model m = New(conn, nullptr, sid, false);
    m.Update(tui::WindowSizeMsg{80, 24});
    m.busy = true;
    m.Update(tui::KeyMsg{tui::NamedKey("esc")});
    ASSERT_TRUE(m.confirming);
    EXPECT_FALSE(m.Update(tui::KeyMsg{tui::RunesKey("y")}));
    EXPECT_FALSE(m.confirming);
  }
}

TEST_F(BoxTest, AQuestionOverTheStopBoxTakesTheKeysThenTheStopBoxReturns) {
  m_.busy = true;
  Key("esc");
  ASSERT_TRUE(m_.confirming);
  auto slot = Ask("Pick one", {"red", "blue"}, false);
  EXPECT_THAT(Pane(), HasSubstr("┌─ Pick one"));
  EXPECT_THAT(Pane(), Not(HasSubstr("Stop the session?")));
  Type("y");  // the question's key now: no option, nothing happens
  EXPECT_TRUE(m_.asking);
  EXPECT_TRUE(conn_->Calls().empty());
  Key("esc");
  ASSERT_TRUE(Reply(*slot));
  EXPECT_TRUE(Reply(*slot)->Canceled);
  EXPECT_TRUE(m_.confirming);
  EXPECT_THAT(Pane(), HasSubstr("Stop the session?"));
  Key("n");
  EXPECT_FALSE(m_.confirming);
}

// The hook the client process gives the executor, against a model fed from another thread.
class AskHookTest : public ::testing::Test {
 protected:
  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<QuestionMsg> got;  // guarded by mu
  };
  void SetUp() override {
    m_ = New(std::make_shared<FakeConn>(), nullptr, 5, false);
    m_.Update(tui::WindowSizeMsg{100, 30});
    auto inbox = inbox_;
    hook_ = AskHook([inbox](tui::Msg msg) {
      std::lock_guard lk(inbox->mu);
      inbox->got.push_back(std::any_cast<QuestionMsg>(msg));
      inbox->cv.notify_all();
    });
  }
  // Runs the hook on its own thread; the result lands in *out.
  std::thread Start(const Context& ctx, std::shared_ptr<Result<std::string>> out, std::string prompt) {
    return std::thread([this, ctx, out, prompt] {
      *out = hook_(ctx, prompt, {"red", "blue"}, false);
    });
  }
  // Waits until n questions were posted and hands the last to the model.
  void Deliver(size_t n) {
    std::unique_lock lk(inbox_->mu);
    ASSERT_TRUE(inbox_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return inbox_->got.size() >= n; }));
    QuestionMsg q = inbox_->got[n - 1];
    lk.unlock();
    m_.Update(q);
  }

  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::function<Result<std::string>(const Context&, const std::string&, const std::vector<std::string>&, bool)> hook_;
  Model m_;
};

TEST_F(AskHookTest, AnswerDismissalAndTheEndOfTheCall) {
  auto out = std::make_shared<Result<std::string>>(std::string());
  std::thread t = Start(Context::Background(), out, "Pick one");
  Deliver(1);
  m_.Update(tui::KeyMsg{tui::RunesKey("2")});
  t.join();
  ASSERT_TRUE(*out) << out->error().message();
  EXPECT_EQ(**out, "blue");

  t = Start(Context::Background(), out, "Pick one");
  Deliver(2);
  m_.Update(tui::KeyMsg{tui::NamedKey("esc")});
  t.join();
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().message(), "question dismissed by the user");

  // The call's context ends first: the hook gives up, and the reply put afterwards neither
  // waits nor reaches anyone.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  t = Start(ctx, out, "Pick one");
  Deliver(3);
  cancel();
  t.join();
  ASSERT_FALSE(*out);
  EXPECT_TRUE(Is(out->error(), Canceled)) << out->error().message();
  m_.Update(tui::KeyMsg{tui::RunesKey("1")});
  EXPECT_FALSE(m_.asking);
  EXPECT_EQ(m_.blocks.back().item.Content, "Pick one → red");
}

}  // namespace
}  // namespace kiv::ui
