// The steering queue driven through the model with a scripted connection: queueing during a
// turn, failed steers, lines the turn takes, taking lines back with esc, failed retractions and
// the quiet re-synchronisation, and the stop that drops what was queued.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_conn.h"
#include "tui/text.h"
#include "ui/status.h"
#include "ui/steer.h"

namespace kiv::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeConn;
using testing::J;
using testing::RunCmd;

class SteerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = std::make_shared<FakeConn>();
    m_ = New(conn_, nullptr, 5, false);
    m_.Update(tui::WindowSizeMsg{100, 24});
    m_.busy = true;
  }
  // Types a line and presses enter; returns the command the enter made.
  tui::Cmd Enter(const std::string& text) {
    m_.Update(tui::KeyMsg{tui::RunesKey(text)});
    return m_.Update(tui::KeyMsg{tui::NamedKey("enter")});
  }
  // Runs a command and applies its one message; returns the command that answer made.
  tui::Cmd Apply(const tui::Cmd& cmd) {
    auto msgs = RunCmd(cmd);
    EXPECT_EQ(msgs.size(), 1u);
    if (msgs.size() != 1) return {};
    return m_.Update(msgs[0]);
  }
  std::string ActivityLine() { return tui::StripEscapes(statusExtra(m_)); }

  std::shared_ptr<FakeConn> conn_;
  Model m_;
};

TEST(SteerHelpers, DropQueuedText) {
  struct Case {
    std::vector<std::string> list;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {{"a", "b"}, "a", {"b"}},
      {{"same", "x", "same"}, "same", {"x", "same"}},  // only the oldest of equal texts
      {{"a"}, "zzz", {"a"}},                          // none equal: unchanged
      {{}, "a", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dropQueuedText(c.list, c.text), c.want) << c.text;
}

TEST(SteerHelpers, HeldWithArrivals) {
  struct Case {
    std::vector<std::string> held, local, want;
  } cases[] = {
      {{"a", "b"}, {"c"}, {"a", "b", "c"}},
      {{"a"}, {"a", "c"}, {"a", "c"}},       // an entry already held is not repeated
      {{}, {"x", "y"}, {"x", "y"}},
      {{"a", "a"}, {}, {"a", "a"}},          // the server's own list is kept as it is
      {{"b"}, {"a", "b", "c"}, {"b", "a", "c"}},
      {{}, {"x", "x"}, {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(heldWithArrivals(c.held, c.local), c.want);
}

TEST(SteerHelpers, RetractStatusTexts) {
  struct Case {
    int64_t asked, retracted;
    const char* want;
  } cases[] = {
      {1, 1, "dropped 1 queued message"},
      {2, 2, "dropped 2 queued messages"},
      {3, 2, "dropped 2 queued messages; 1 already taken into the turn"},
      {3, 1, "dropped 1 queued message; 2 already taken into the turn"},
      {1, 0, "1 queued message already taken into the turn"},
      {2, 0, "2 queued messages already taken into the turn"},
      {0, 0, "nothing was queued"},
  };
  for (const auto& c : cases) EXPECT_EQ(retractStatus(c.asked, c.retracted), c.want) << c.asked << "/" << c.retracted;
}

TEST_F(SteerTest, QueuedLinesAreSteeredShownAndTakenOneByOne) {
  m_.status = "old news";
  tui::Cmd first = Enter("first");
  EXPECT_EQ(m_.input.Value(), "");
  EXPECT_EQ(m_.status, "");
  EXPECT_EQ(ActivityLine(), "queued (esc cancels): first");
  tui::Cmd second = Enter("second");
  EXPECT_EQ(ActivityLine(), "2 queued (esc cancels): first");
  // Both calls are in flight; their answers change nothing on success.
  conn_->Answer("chat.steer", J::object());
  EXPECT_FALSE(Apply(second));
  EXPECT_FALSE(Apply(first));
  auto calls = conn_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "chat.steer");
  EXPECT_EQ(calls[0].params, (J{{"session_id", 5}, {"content", "second"}}));
  EXPECT_EQ(calls[1].params, (J{{"session_id", 5}, {"content", "first"}}));
  EXPECT_THAT(m_.queued, ElementsAre("first", "second"));

  m_.Update(inputTakenMsg{"first"});
  EXPECT_EQ(m_.status, "message taken into the turn");
  EXPECT_EQ(ActivityLine(), "queued (esc cancels): second");
  ASSERT_FALSE(m_.items.empty());
  EXPECT_EQ(m_.items.back().Kind, KindUser);
  EXPECT_EQ(m_.items.back().Role, "user");
  EXPECT_EQ(m_.items.back().Content, "first");
  EXPECT_THAT(tui::StripEscapes(m_.View()), HasSubstr("│ first"));

  // The turn ending leaves the rest listed until a turn reads it.
  m_.Update(chatDoneMsg{std::nullopt, "", true});
  EXPECT_THAT(m_.queued, ElementsAre("second"));
  // A text this client never queued still shows where the turn read it.
  m_.Update(inputTakenMsg{"from elsewhere"});
  EXPECT_THAT(m_.queued, ElementsAre("second"));
  EXPECT_EQ(m_.items.back().Content, "from elsewhere");
  EXPECT_EQ(m_.status, "message taken into the turn");
}

TEST_F(SteerTest, EqualTextsLeaveOneAtATime) {
  Enter("same");
  Enter("same");
  m_.Update(inputTakenMsg{"same"});
  EXPECT_THAT(m_.queued, ElementsAre("same"));
  m_.Update(inputTakenMsg{"same"});
  EXPECT_THAT(m_.queued, IsEmpty());
  EXPECT_EQ(ActivityLine(), "");
}

TEST_F(SteerTest, AFailedSteerTakesItsLineOut) {
  conn_->Refuse("chat.steer", Error("rpc -32000: session 5 is a subagent; steer its parent"));
  tui::Cmd a = Enter("one");
  Enter("two");
  EXPECT_FALSE(Apply(a));
  EXPECT_THAT(m_.queued, ElementsAre("two"));
  EXPECT_EQ(m_.status, "steer failed: rpc -32000: session 5 is a subagent; steer its parent");
}

TEST_F(SteerTest, EscTakesEverythingBackAndReportsWhatTheTurnHadRead) {
  Enter("a");
  Enter("b");
  Enter("c");
  conn_->Answer("chat.retract", J{{"retracted", 2}, {"pending", J::array()}});
  tui::Cmd retract = m_.Update(tui::KeyMsg{tui::NamedKey("esc")});
  ASSERT_TRUE(retract);
  EXPECT_THAT(m_.queued, IsEmpty());
  EXPECT_FALSE(m_.confirming);  // queued lines go first; no stop box
  EXPECT_FALSE(Apply(retract));
  EXPECT_EQ(m_.status, "dropped 2 queued messages; 1 already taken into the turn");
  EXPECT_EQ(conn_->Calls().back().params, (J{{"session_id", 5}, {"count", 3}}));
}

TEST_F(SteerTest, EscWithOneLineHeldOrAlreadyRead) {
  Enter("only");
  conn_->Answer("chat.retract", J{{"retracted", 1}, {"pending", J::array()}});
  Apply(m_.Update(tui::KeyMsg{tui::NamedKey("esc")}));
  EXPECT_EQ(m_.status, "dropped 1 queued message");
  Enter("late");
  conn_->Answer("chat.retract", J{{"retracted", 0}, {"pending", J::array()}});
  Apply(m_.Update(tui::KeyMsg{tui::NamedKey("esc")}));
  EXPECT_EQ(m_.status, "1 queued message already taken into the turn");
}

TEST_F(SteerTest, ALineTypedWhileTheRetractionRunsStays) {
  Enter("one");
  tui::Cmd retract = m_.Update(tui::KeyMsg{tui::NamedKey("esc")});
  Enter("two");
  conn_->Answer("chat.retract", J{{"retracted", 1}, {"pending", J::array({"two"})}});
  Apply(retract);
  EXPECT_THAT(m_.queued, ElementsAre("two"));
  EXPECT_EQ(m_.status, "dropped 1 queued message");
}

TEST_F(SteerTest, AFailedRetractionRestoresTheLinesAndResynchronisesQuietly) {
  Enter("a");
  Enter("b");
  tui::Cmd retract = m_.Update(tui::KeyMsg{tui::NamedKey("esc")});
  Enter("c");  // queued after the retraction left
  conn_->Refuse("chat.retract", Error("rpc -32000: database is locked"));
  tui::Cmd resync = Apply(retract);
  ASSERT_TRUE(resync);
  EXPECT_THAT(m_.queued, ElementsAre("a", "b", "c"));
  EXPECT_EQ(m_.status, "retract failed: rpc -32000: database is locked");
  // The quiet call takes nothing back and only learns what the server holds: here a line of
  // another client ahead of ours; "c" (whose steer has not landed yet) stays after them.
  conn_->Answer("chat.retract", J{{"retracted", 0}, {"pending", J::array({"other", "a", "b"})}});
  EXPECT_FALSE(Apply(resync));
  EXPECT_EQ(conn_->Calls().back().params, (J{{"session_id", 5}, {"count", 0}}));
  EXPECT_THAT(m_.queued, ElementsAre("other", "a", "b", "c"));
  EXPECT_EQ(m_.status, "retract failed: rpc -32000: database is locked");
  // A quiet call that fails too only says so.
  conn_->Refuse("chat.retract", Error("rpc -32000: still locked"));
  EXPECT_FALSE(Apply(m_.retractCmd(0, {}, true)));
  EXPECT_THAT(m_.queued, ElementsAre("other", "a", "b", "c"));
  EXPECT_EQ(m_.status, "retract failed: rpc -32000: still locked");
}

TEST_F(SteerTest, AnUnreadableRetractAnswerCountsAsAFailure) {
  Enter("a");
  conn_->Answer("chat.retract", J{{"retracted", "two"}});
  tui::Cmd resync = Apply(m_.Update(tui::KeyMsg{tui::NamedKey("esc")}));
  EXPECT_TRUE(resync);
  EXPECT_THAT(m_.queued, ElementsAre("a"));
  EXPECT_EQ(m_.status, "retract failed: chat.retract: retracted is not an integer");
}

TEST(SteerOffline, WithoutAConnectionNothingIsLost) {
  Model m = New(nullptr, nullptr, 5, false);
  m.Update(tui::WindowSizeMsg{80, 24});
  m.busy = true;
  m.Update(tui::KeyMsg{tui::RunesKey("kept")});
  tui::Cmd steer = m.Update(tui::KeyMsg{tui::NamedKey("enter")});
  auto msgs = RunCmd(steer);
  ASSERT_EQ(msgs.size(), 1u);
  m.Update(msgs[0]);
  EXPECT_THAT(m.queued, IsEmpty());
  EXPECT_EQ(m.status, "steer failed: not connected");

  m.queued = {"x"};
  msgs = RunCmd(m.Update(tui::KeyMsg{tui::NamedKey("esc")}));
  ASSERT_EQ(msgs.size(), 1u);
  tui::Cmd resync = m.Update(msgs[0]);
  EXPECT_THAT(m.queued, ElementsAre("x"));
  msgs = RunCmd(resync);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_FALSE(m.Update(msgs[0]));
  EXPECT_THAT(m.queued, ElementsAre("x"));
  EXPECT_EQ(m.status, "retract failed: not connected");
}

TEST_F(SteerTest, AStopDropsWhatWasQueuedQuietly) {
  Enter("a");
  Enter("b");
  tui::Cmd quiet = m_.Update(stopDoneMsg{5});
  EXPECT_THAT(m_.queued, IsEmpty());
  EXPECT_EQ(m_.status, "stopped session 5");
  conn_->Answer("chat.retract", J{{"retracted", 2}, {"pending", J::array()}});
  EXPECT_FALSE(Apply(quiet));
  EXPECT_EQ(conn_->Calls().back().params, (J{{"session_id", 5}, {"count", 2}}));
  EXPECT_EQ(m_.status, "stopped session 5");
  EXPECT_THAT(m_.queued, IsEmpty());
}

TEST_F(SteerTest, ServerTextsAreShownSafely) {
  conn_->Answer("chat.retract", J{{"retracted", 0}, {"pending", J::array({"\x1b[2Jwipe"})}});
  Apply(m_.retractCmd(0, {}, true));
  EXPECT_THAT(m_.queued, ElementsAre("\x1b[2Jwipe"));
  EXPECT_EQ(ActivityLine(), "queued (esc cancels): \\x1b[2Jwipe");
}

}  // namespace
}  // namespace kiv::ui
