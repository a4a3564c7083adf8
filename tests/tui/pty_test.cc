// The demo program under the pty harness: full screen, keys, paste, resize, every way out, and
// the background query.
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing/pty_screen.h"

namespace kiv {
namespace {

using testing::PtyScreen;
using namespace std::chrono_literals;

// A failed start is recorded as a non-fatal failure and gives null, so a caller must assert the
// pointer before its first use. The default size is what the tests' cell positions rest on: with
// 60x12 the last column is 59 and the last row 11.
std::unique_ptr<PtyScreen> StartDemo(std::vector<std::string> args = {}, int cols = 60, int rows = 12) {
  PtyScreen::Options o;
  o.argv = {KIV_TUI_DEMO};
  for (auto& a : args) o.argv.push_back(a);
  o.cols = cols;
  o.rows = rows;
  auto s = PtyScreen::Start(o);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// The pty's mode as a fresh terminal has it: line editing and echo on.
void ExpectCooked(PtyScreen& s) {
  // The flags are read from the pty itself, so this works both after the child has exited and
  // while it still runs, as the background test needs.
  struct termios t = s.Termios();
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_TRUE(t.c_lflag & ECHO);
  EXPECT_TRUE(t.c_lflag & ISIG);
  EXPECT_TRUE(t.c_iflag & ICRNL);
  EXPECT_TRUE(t.c_oflag & OPOST);
}

TEST(PtyScreenTest, CommandGetsTheSizeDirectoryAndControllingTerminal) {
  PtyScreen::Options o;
  // The final read keeps the shell alive until a line is typed, so the screen can be examined at
  // leisure and input tested in the same run.
  o.argv = {"/bin/sh", "-c", "pwd; stty size; tty -s && echo has-tty; echo \"$KIV_X $TERM\"; read x; echo got $x"};
  o.cwd = "/tmp";
  o.env = {"KIV_X=marker"};
  o.cols = 50;
  o.rows = 9;
  auto started = PtyScreen::Start(o);
  ASSERT_TRUE(started.has_value());
  auto& s = *started;
  // This is the last line printed before the shell blocks, so once it shows, the three rows above
  // it are complete.
  ASSERT_TRUE(s->WaitForText("marker xterm-256color")) << s->Text();
  EXPECT_EQ(s->Row(0), "/tmp");
  // stty prints rows before columns: 50 columns by 9 rows reads "9 50".
  EXPECT_EQ(s->Row(1), "9 50");
  EXPECT_EQ(s->Row(2), "has-tty");
  ASSERT_TRUE(s->Type("hello").has_value());
  ASSERT_TRUE(s->Key("enter").has_value());
  EXPECT_TRUE(s->WaitForText("got hello"));
  EXPECT_EQ(s->WaitExit(), 0);
}

TEST(PtyScreenTest, DestructorStopsAChildThatWouldRunOn) {
  // Declared outside the block to outlive the PtyScreen, whose destructor runs at the closing
  // brace. A failed assertion inside returns from the test, so pid is never read unset.
  pid_t pid;
  {
    PtyScreen::Options o;
    // exec puts sleep in the shell's own process, so the pid checked below is that of the
    // long-running program and not of a parent shell.
    o.argv = {"/bin/sh", "-c", "echo started; exec sleep 600"};
    auto started = PtyScreen::Start(o);
    ASSERT_TRUE(started.has_value());
    pid = (*started)->pid();
    ASSERT_TRUE((*started)->WaitForText("started"));
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so
  // killing the child without waiting for it would fail here.
  EXPECT_NE(kill(pid, 0), 0);  // killed and reaped: the pid is gone
}

TEST(DemoTest, RunsFullScreenAndQuitRestoresTheTerminal) {
  auto s = StartDemo();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitForText("tui demo 60x12"));
  EXPECT_TRUE(s->AltScreen());
  EXPECT_FALSE(s->CursorVisible());
  EXPECT_FALSE(s->Termios().c_lflag & ICANON);
  ASSERT_TRUE(s->WaitForText("ticked"));  // a command ran and its message came back
  // The bar on the last row has its colours from the 256-colour table, across the full width.
  EXPECT_EQ(s->Row(11), "ctrl+c quits");
  EXPECT_EQ(s->BgIndex(0, 11), 236);
  // The text is 12 characters long and ends at column 11; a colour at column 59 shows that the
  // blanks after it are painted too.
  EXPECT_EQ(s->BgIndex(59, 11), 236);
  EXPECT_EQ(s->FgIndex(0, 11), 252);
  EXPECT_EQ(s->FgIndex(0, 0), 75);
  ASSERT_TRUE(s->Key("ctrl+c").has_value());
  // Status 0 tells a quit handled by the program from a death by SIGINT.
  EXPECT_EQ(s->WaitExit(), 0);
  // Output may still be on its way when the exit is known, so the screen modes are looked at only
  // once this last word has arrived.
  ASSERT_TRUE(s->WaitForText("bye"));
  EXPECT_FALSE(s->AltScreen());
  EXPECT_TRUE(s->CursorVisible());
  ExpectCooked(*s);
}

TEST(DemoTest, KeysArriveByName) {
  auto s = StartDemo();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitForText("ticked"));
  struct Case {
    std::string key;
    std::string shown;
  } cases[] = {
      {"up", "key up"},         {"pgdown", "key pgdown"}, {"ctrl+u", "key ctrl+u"}, {"ctrl+o", "key ctrl+o"},
      {"alt+left", "key alt+left"}, {"alt+b", "key alt+b"}, {"tab", "key tab"},     {"enter", "key enter"},
      {"Y", "key Y"},           {"backspace", "key backspace"},
  };
  // One demo serves all the cases, and no case's text occurs within an earlier one's, so a line
  // left on the screen cannot satisfy a later wait. Keep that when adding keys: "key b" placed
  // after "key backspace" would match the old line.
  for (const auto& c : cases) {
    ASSERT_TRUE(s->Key(c.key).has_value());
    EXPECT_TRUE(s->WaitForText(c.shown)) << c.key << "\n" << s->Text();
  }
  // A lone esc, after the decoder's short wait.
  ASSERT_TRUE(s->Key("esc").has_value());
  EXPECT_TRUE(s->WaitForText("key esc"));
  // Sent only after esc has shown, because a byte close behind ESC can be read as an alt chord.
  ASSERT_TRUE(s->Key("ctrl+c").has_value());
  EXPECT_EQ(s->WaitExit(), 0);
}

TEST(DemoTest, ThreeLinePasteIsOneValue) {
  auto s = StartDemo();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitForText("ticked"));
  // The paste mixes a line feed and a carriage return; both must come out as line feeds in the
  // value, which makes three lines.
  ASSERT_TRUE(s->Paste("one\ntwo\rthree").has_value());
  EXPECT_TRUE(s->WaitForText("paste lines=3 value=\"one\\ntwo\\nthree\"")) << s->Text();
  // Checked after the paste has shown, since the absence of an enter key would prove nothing
  // earlier.
  EXPECT_EQ(s->Text().find("key enter"), std::string::npos);
  ASSERT_TRUE(s->Key("ctrl+c").has_value());
  EXPECT_EQ(s->WaitExit(), 0);
}

TEST(DemoTest, ResizeArrives) {
  auto s = StartDemo();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitForText("tui demo 60x12"));
  ASSERT_TRUE(s->Resize(72, 16).has_value());
  EXPECT_TRUE(s->WaitForText("tui demo 72x16")) << s->Text();
  EXPECT_TRUE(s->WaitForText("size 72x16"));
  // The bar can be drawn after the size text appears, so this polls instead of looking once. The
  // new last row is 15 and the last column 71.
  EXPECT_TRUE(s->WaitFor([&] { return s->Row(15) == "ctrl+c quits" && s->BgIndex(71, 15) == 236; }));
  ASSERT_TRUE(s->Key("ctrl+c").has_value());
  EXPECT_EQ(s->WaitExit(), 0);
}

TEST(DemoTest, SendFromTenThreadsKeepsOrderAndReturnsAfterTheEnd) {
  auto s = StartDemo({"send"});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitForText("sends received: 1000 in order")) << s->Text();
  ASSERT_TRUE(s->Key("ctrl+c").has_value());
  EXPECT_EQ(s->WaitExit(), 0);
  EXPECT_TRUE(s->WaitForText("late sends returned"));
}

TEST(DemoTest, StopSignalAndRunErrorRestoreTheTerminal) {
  struct Case {
    std::string name;
    // ASSERT_TRUE inside one of these functions returns from that function only; the loop body
    // then carries on to its own checks.
    std::function<void(PtyScreen&)> end;
    std::string message;
  } cases[] = {
      {"sigterm", [](PtyScreen& s) { ASSERT_TRUE(s.Signal(SIGTERM).has_value()); }, "demo: stopped by SIGTERM"},
      {"sighup", [](PtyScreen& s) { ASSERT_TRUE(s.Signal(SIGHUP).has_value()); }, "demo: stopped by SIGHUP"},
      {"sigquit", [](PtyScreen& s) { ASSERT_TRUE(s.Signal(SIGQUIT).has_value()); }, "demo: stopped by SIGQUIT"},
      {"sigusr1", [](PtyScreen& s) { ASSERT_TRUE(s.Signal(SIGUSR1).has_value()); }, "demo: stopped by SIGUSR1"},
      {"sigalrm", [](PtyScreen& s) { ASSERT_TRUE(s.Signal(SIGALRM).has_value()); }, "demo: stopped by SIGALRM"},
      {"sigvtalrm", [](PtyScreen& s) { ASSERT_TRUE(s.Signal(SIGVTALRM).has_value()); }, "demo: stopped by SIGVTALRM"},
      {"sigprof", [](PtyScreen& s) { ASSERT_TRUE(s.Signal(SIGPROF).has_value()); }, "demo: stopped by SIGPROF"},
      {"sigrtmin", [](PtyScreen& s) { ASSERT_TRUE(s.Signal(SIGRTMIN + 3).has_value()); }, "demo: stopped by SIGRTMIN+3"},
      {"run error", [](PtyScreen& s) { ASSERT_TRUE(s.Key("ctrl+e").has_value()); }, "demo: demo run error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its process, so each needs a fresh demo.
    auto s = StartDemo();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->WaitForText("ticked"));
    // Without this, the later check that the alternate screen is off could pass for a program that
    // never entered it.
    ASSERT_TRUE(s->AltScreen());
    c.end(*s);
    // Status 1 means the program ended by itself through its error path. A death by the signal
    // would give 128 plus its number, 143 for SIGTERM.
    EXPECT_EQ(s->WaitExit(), 1);
    EXPECT_TRUE(s->WaitForText(c.message)) << s->Text();
    EXPECT_FALSE(s->AltScreen());
    EXPECT_TRUE(s->CursorVisible());
    ExpectCooked(*s);
  }
}

// A signal that dumps core by default still puts the terminal back before the process dies.
TEST(DemoTest, CoreSignalsRestoreTheTerminal) {
  for (int sig : {SIGXCPU, SIGSYS}) {
    SCOPED_TRACE(sig);
    PtyScreen::Options o;
    // The argument after the script becomes $0, which passes the path without quoting it into the
    // script. exec then gives the demo the pid the harness started, so the signal reaches the demo
    // and not a shell.
    o.argv = {"/bin/sh", "-c", "ulimit -c 0; exec \"$0\"", KIV_TUI_DEMO};  // no core file left behind
    o.cols = 60;
    o.rows = 12;
    auto started = PtyScreen::Start(o);
    ASSERT_TRUE(started.has_value());
    auto& s = *started;
    ASSERT_TRUE(s->WaitForText("ticked"));
    ASSERT_TRUE(s->AltScreen());
    ASSERT_TRUE(s->Signal(sig).has_value());
    // Unlike the stop signals above, which end in status 1, these must still be reported as a
    // death by the signal.
    EXPECT_EQ(s->WaitExit(), 128 + sig);
    EXPECT_FALSE(s->AltScreen());
    EXPECT_TRUE(s->CursorVisible());
    ExpectCooked(*s);
  }
}

// A terminal's answer longer than any bound the decoder keeps is still dropped whole: none of
// it reaches the program as keys, however it is cut in time.
TEST(DemoTest, ALongTerminalAnswerIsNeverTyped) {
  auto s = StartDemo();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitForText("ticked"));
  std::string answer = "\x1b]52;c;";
  while (answer.size() < 2098) answer += "QUJDREVGR0hJSktMTU5P";
  // The prefix is 7 bytes and each round adds 20, so the loop stops at 2107; the cut to 2098 plus
  // the BEL makes 2099 bytes, sent as 1500 and 599.
  answer.resize(2098);
  answer += "\x07";
  ASSERT_TRUE(s->Write(answer.substr(0, 1500)).has_value());
  // Without the pause both writes could be read as one, and the cut in the middle of the answer
  // would go untested.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(s->Write(answer.substr(1500)).has_value());
  // The z is a marker: once its key shows, the decoder is past the whole answer, so the count
  // below misses no leaked key. It also shows that typing still works after the answer.
  ASSERT_TRUE(s->Type("z").has_value());
  ASSERT_TRUE(s->WaitForText("key z")) << s->Text();
  const std::string text = s->Text();
  size_t keys = 0;
  for (size_t at = text.find("key "); at != std::string::npos; at = text.find("key ", at + 1)) ++keys;
  EXPECT_EQ(keys, 1u) << text;
  ASSERT_TRUE(s->Key("ctrl+c").has_value());
  EXPECT_EQ(s->WaitExit(), 0);
}

// A resize signal of the size last drawn, and ctrl+l, repaint the whole screen: the terminal may
// have lost cells (a shrink and a restore between two looks at the size).
TEST(DemoTest, SameSizeResizeAndCtrlLRepaintEverything) {
  auto s = StartDemo();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitForText("ticked"));
  // Counts the clear-screen sequences in all output so far. The raw bytes are needed because a
  // repaint of the same content leaves the screen looking unchanged.
  auto clears = [&] {
    std::string out = s->Output();
    size_t n = 0;
    for (size_t at = out.find("\x1b[2J"); at != std::string::npos; at = out.find("\x1b[2J", at + 1)) ++n;
    return n;
  };
  size_t before = clears();
  // The size stays 60x12, so the signal is sent by hand instead of through Resize.
  ASSERT_TRUE(s->Signal(SIGWINCH).has_value());
  EXPECT_TRUE(s->WaitFor([&] { return clears() > before; })) << "no repaint after a same-size SIGWINCH";
  before = clears();
  ASSERT_TRUE(s->Key("ctrl+l").has_value());
  EXPECT_TRUE(s->WaitFor([&] { return clears() > before; })) << "no repaint after ctrl+l";
  EXPECT_TRUE(s->WaitForText("ctrl+c quits"));
  ASSERT_TRUE(s->Key("ctrl+c").has_value());
  EXPECT_EQ(s->WaitExit(), 0);
}

TEST(DetectDarkBackgroundTest, Replies) {
  struct Case {
    std::string reply;
    PtyScreen::BackgroundAnswer answer;
    std::string want;
  } cases[] = {
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", PtyScreen::BackgroundAnswer::kNow, "background: dark"},
      {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\", PtyScreen::BackgroundAnswer::kNow, "background: light"},
      {"\x1b]11;rgb:80/80/80\x1b\\", PtyScreen::BackgroundAnswer::kNow, "background: light"},
      {"\x1b]11;rgb:7f/7f/7f\x1b\\", PtyScreen::BackgroundAnswer::kNow, "background: dark"},
      {"\x1b]11;rgb:0000/0000/0000\x07", PtyScreen::BackgroundAnswer::kNow, "background: dark"},
      {"\x1b]11;rgb:7f/7f/7f\x07", PtyScreen::BackgroundAnswer::kNow, "background: dark"},
      {"\x1b]11;rgb:80/80/80\x07", PtyScreen::BackgroundAnswer::kNow, "background: light"},
      {"\x1b]11;rgbz\x1b\\", PtyScreen::BackgroundAnswer::kNow, "background: light"},
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", PtyScreen::BackgroundAnswer::kLate, "background: light"},
      {"", PtyScreen::BackgroundAnswer::kNever, "background: light"},
  };
  // The cases pin the threshold, where 7f is dark and 80 is light, under both terminators, ESC
  // backslash and BEL. A malformed, late or missing reply gives light; the late one says black, so
  // a light result shows it was not used.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PtyScreen::BackgroundAnswer::kNever == c.answer ? "silence" : c.reply);
    PtyScreen::Options o;
    o.argv = {KIV_TUI_DEMO, "detect"};
    o.background_reply = c.reply;
    o.answer = c.answer;
    auto started = PtyScreen::Start(o);
    ASSERT_TRUE(started.has_value());
    auto& s = *started;
    // The clock starts after the child does, so the measured time can fall a little short of the
    // real wait; the 450ms bound below leaves room for that.
    auto t0 = std::chrono::steady_clock::now();
    // Waits for the prefix alone, so that the time is taken at whatever answer comes; the word
    // itself is checked afterwards.
    ASSERT_TRUE(s->WaitForText("background: ")) << s->Text();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(s->WaitForText(c.want)) << s->Text();
    EXPECT_EQ(s->BackgroundQueries(), 1);
    EXPECT_EQ(s->Output().find("\x1b]11;?\x1b\\"), 0u);  // the 8-byte query, first thing written
    if (c.answer != PtyScreen::BackgroundAnswer::kNow) {
      EXPECT_GE(took, 450ms);  // it waited about half a second for a reply
    }
    ExpectCooked(*s);  // the mode is back while the program still runs
    ASSERT_TRUE(s->Key("enter").has_value());
    EXPECT_EQ(s->WaitExit(), 0);
  }
}

TEST(ThemeDarkTest, SettingDecidesWhetherTheTerminalIsAsked) {
  struct Case {
    std::string setting;
    int queries;
    std::string want;
  } cases[] = {
      {"dark", 0, "background: dark"},
      {"light", 0, "background: light"},
      {"auto", 1, "background: dark"},
      {"", 1, "background: dark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    PtyScreen::Options o;
    o.argv = {KIV_TUI_DEMO, "theme", c.setting};
    // The terminal would always answer dark, so the "light" case passes only if the setting wins
    // over the terminal.
    o.background_reply = "\x1b]11;rgb:1000/1000/1000\x1b\\";
    o.answer = PtyScreen::BackgroundAnswer::kNow;
    auto started = PtyScreen::Start(o);
    ASSERT_TRUE(started.has_value());
    auto& s = *started;
    ASSERT_TRUE(s->WaitForText(c.want)) << s->Text();
    // Read after the result has shown, when any query behind that result has already been sent.
    // Both "auto" and an empty setting ask exactly once.
    EXPECT_EQ(s->BackgroundQueries(), c.queries);
    ASSERT_TRUE(s->Key("enter").has_value());
    EXPECT_EQ(s->WaitExit(), 0);
  }
}

}  // namespace
}  // namespace kiv
