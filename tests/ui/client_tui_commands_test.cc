// Slash commands, switching sessions and the live watches of the full-screen client as a person
// meets them: the real binary on a pseudo-terminal against a real server on loopback answering
// through the offline mock model.
#include <signal.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/config/settings.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"
#include "tui_server_fixture.h"
#include "verbs/verbs.h"

namespace kiv::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ClientTUICommands : public testing::TUIServerTest {
 protected:
  // A client setting as the client stored it in the test's home.
  std::string ClientSettingOf(const std::string& key) {
    // Read-only, so that polling never holds a lock the client waits on to write.
    auto db = db::DB::OpenReadOnly(home() + "/.kiv-agent/agent.db");
    if (!db) return "<" + db.error().message() + ">";
    auto v = db::ClientSetting(**db, ctx_, key);
    (void)(*db)->Close();
    return v ? *v : "<" + v.error().message() + ">";
  }
  // Making a session from the client waits on the server's work at creation, which under load can
  // take longer than the harness's usual wait.
  bool ShowsSlow(std::string_view text) { return screen_->WaitForText(text, std::chrono::seconds(30)); }
  // Sends a slash command typed just as a turn ends and waits for what it shows. The phase mark
  // goes before the turn's answer reaches the client, and a client still waiting for that answer
  // refuses a command and keeps it in the input ("a turn is running — …"): enter again while the
  // line is still there (enter on an emptied input does nothing).
  bool SendAfterTurn(const std::string& line, std::string_view expect) {
    Send(line);
    const std::string typed = "> " + line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (screen_->WaitForText(expect, std::chrono::milliseconds(500))) return true;
      if (screen_->Text().find(typed) != std::string::npos && !screen_->Key("enter")) return false;
    }
    return false;
  }
  bool Ended(int64_t id) {
    auto s = db::GetSession(*db_, ctx_, id);
    return s && !s->live();
  }
  // The session line's row on the 30-row terminal with a one-row input.
  static constexpr int kSessionRow = 26;
};

TEST_F(ClientTUICommands, RefusalsHelpWatchesAndQuit) {
  StartOnNewSession();
  // The activity line: this session live, no subagents, nothing spent today.
  ASSERT_TRUE(Shows("live: 1 session · 0 subagents · spend today: $0.00")) << screen_->Text();

  Send("/theme blue");
  ASSERT_TRUE(Shows("│ usage: /theme light|dark|auto")) << screen_->Text();
  Send("/attach");
  ASSERT_TRUE(Shows("│ usage: /attach <id>")) << screen_->Text();
  Send("/attach x");
  ASSERT_TRUE(Shows("│ invalid session id: x")) << screen_->Text();
  Send("/frobnicate");
  ASSERT_TRUE(Shows("error: unknown command: frobnicate")) << screen_->Text();

  // A group alone is a usage error carrying the group's help: an error notice, whose head is a
  // page up.
  Send("/session");
  ASSERT_TRUE(Shows("/session orientation")) << screen_->Text();
  ASSERT_TRUE(screen_->Key("pgup"));
  ASSERT_TRUE(Shows("error: ")) << screen_->Text();
  ASSERT_TRUE(screen_->Key("end"));
  Send("/help");
  ASSERT_TRUE(Shows("pasting shell commands keeps their whitespace")) << screen_->Text();
  // The group's help is longer than the pane: the whole help's tail goes off the top.
  Send("/help session");
  ASSERT_TRUE(Gone("pasting shell commands keeps their whitespace")) << screen_->Text();
  ASSERT_TRUE(Shows("/session orientation")) << screen_->Text();

  // A second session appears in the live count.
  Outcome made = Run({"session", "new", "other", "demo"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_TRUE(Shows("live: 2 sessions · 0 subagents · spend today: $0.00")) << screen_->Text();

  Send("/quit");
  auto code = screen_->WaitExit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

TEST_F(ClientTUICommands, NewAttachEndRetryAndRotate) {
  StartOnNewSession();
  Send("hello one");
  ASSERT_TRUE(Shows("│ [mock] hello one")) << screen_->Text();
  // Slash commands wait for the turn's end.
  ASSERT_TRUE(Gone("● working")) << screen_->Text();

  // A new session in the attached session's project, remembered for the next start.
  ASSERT_TRUE(SendAfterTurn("/new second", "Session: second │ Project: demo")) << screen_->Text();
  ASSERT_TRUE(Gone("[mock] hello one")) << screen_->Text();

  // Ending the attached session among others ends none of them.
  Send("/end 1 2");
  ASSERT_TRUE(Shows("cannot end the attached session 2 — /attach another session first")) << screen_->Text();
  EXPECT_TRUE(screen_->WaitFor([&] { return ClientSettingOf("last_session") == "2"; })) << ClientSettingOf("last_session");
  EXPECT_FALSE(Ended(1));
  EXPECT_FALSE(Ended(2));

  // Attaching shows the other session's transcript.
  Send("/attach 1");
  ASSERT_TRUE(Shows("│ [mock] hello one")) << screen_->Text();
  ASSERT_TRUE(Shows("Session: companions")) << screen_->Text();

  // Its last turn finished: there is nothing to resume.
  Send("/retry");
  ASSERT_TRUE(Shows("error: rpc -32000: nothing to resume: the last turn finished")) << screen_->Text();
  EXPECT_TRUE(screen_->WaitFor([&] { return ClientSettingOf("last_session") == "1"; })) << ClientSettingOf("last_session");

  // Rotating makes a third session, attaches it and ends the first.
  Send("/rotate third");
  ASSERT_TRUE(ShowsSlow("rotated: ")) << screen_->Text();
  ASSERT_TRUE(ShowsSlow("Session: third │ Project: demo")) << screen_->Text();
  EXPECT_TRUE(screen_->WaitFor([&] { return Ended(1); }));
  EXPECT_FALSE(Ended(2));
  EXPECT_FALSE(Ended(3));
}

TEST_F(ClientTUICommands, ThemeAndATurnDrivenElsewhere) {
  StartOnNewSession();
  const int before = screen_->BgIndex(0, kSessionRow);
  Send("/theme dark");
  ASSERT_TRUE(screen_->WaitFor([&] { return screen_->BgIndex(0, kSessionRow) != before; })) << screen_->Text();
  EXPECT_TRUE(screen_->WaitFor([&] { return ClientSettingOf("theme") == "dark"; })) << ClientSettingOf("theme");

  // A one-shot chat on the attached session streams into the client.
  Outcome chat = Run({"chat", "1", "from", "elsewhere"});
  ASSERT_EQ(chat.status, 0) << chat.err;
  ASSERT_TRUE(Shows("│ [mock] from elsewhere")) << screen_->Text();
  ASSERT_TRUE(Shows("│ from elsewhere")) << screen_->Text();
}

// A message taller than one input row grows the input while it is typed and shrinks it when it
// is sent: the pane, which was following the transcript, still follows it and shows the reply.
TEST_F(ClientTUICommands, TheReplyToALongMessageIsShownWithoutEnd) {
  StartOnNewSession();
  // Longer than the pane.
  Send("/help");
  ASSERT_TRUE(Shows("pasting shell commands keeps their whitespace")) << screen_->Text();
  std::string line;
  for (int i = 0; i < 14; ++i) line += "long words ";
  line += "tail";
  Send(line);
  ASSERT_TRUE(Shows("│ [mock] long words long words")) << screen_->Text();
  EXPECT_TRUE(Shows("│ long words long words")) << screen_->Text();
}

// A first message given to /new: the header shows the new session's title and project, and the
// session's own row keeps it current as the turn runs.
TEST_F(ClientTUICommands, NewWithAFirstMessageShowsTheNewSessionInTheHeader) {
  StartOnNewSession();
  Send("/new second demo hello there");
  ASSERT_TRUE(ShowsSlow("│ [mock] hello there")) << screen_->Text();
  ASSERT_TRUE(ShowsSlow("Session: second │ Project: demo")) << screen_->Text();
  EXPECT_TRUE(screen_->WaitFor([&] { return ClientSettingOf("last_session") == "2"; })) << ClientSettingOf("last_session");
  // The new session's row is watched: its end, made elsewhere, reaches the header.
  ASSERT_TRUE(Gone("● working")) << screen_->Text();
  Outcome ended = Run({"session", "end", "2"});
  ASSERT_EQ(ended.status, 0) << ended.err << ended.out;
  EXPECT_TRUE(ShowsSlow("Session: second │ Project: demo │ ended")) << screen_->Text();
}

// Attaching to a session the server does not have is refused with its answer; the client stays
// where it was and remembers the same session.
TEST_F(ClientTUICommands, AttachingToAMissingSessionChangesNothing) {
  StartOnNewSession();
  Send("hello one");
  ASSERT_TRUE(Shows("│ [mock] hello one")) << screen_->Text();
  ASSERT_TRUE(SendAfterTurn("/attach 999999", "error: attach 999999: ")) << screen_->Text();
  EXPECT_TRUE(Shows("not found")) << screen_->Text();
  EXPECT_THAT(screen_->Text(), Not(HasSubstr("attached to session 999999")));
  EXPECT_THAT(screen_->Row(kSessionRow), HasSubstr("Session: companions │ Project: demo"));
  EXPECT_THAT(screen_->Text(), HasSubstr("│ [mock] hello one"));
  EXPECT_EQ(ClientSettingOf("last_session"), "1");
  // The session is still the attached one: a line goes to it.
  Send("hello two");
  ASSERT_TRUE(Shows("│ [mock] hello two")) << screen_->Text();
  // The reply is drawn as it streams, a moment before the turn stores it.
  size_t stored = 0;
  EXPECT_TRUE(screen_->WaitFor([&] {
    auto msgs = db::ListMessages(*db_, ctx_, 1);
    stored = msgs ? msgs->size() : 0;
    return stored == 4u;
  })) << stored << " messages stored";
}

// /detach leaves the screen with the started host's name and pid on the terminal, and the
// command that sends the session's tools there: nothing does so by itself.
TEST_F(ClientTUICommands, DetachLeavesTheHostsNameAndPidAndHowToUseIt) {
  StartOnNewSession({"KIV_AGENT_DETACH_WAIT=5m"});
  Send("/detach");
  auto code = screen_->WaitExit(std::chrono::seconds(60));
  // The started host outlives the client: stopped here by the pid it registered with.
  pid_t pid = 0;
  std::string name;
  auto hosts = Run({"tool-host", "list"});
  std::smatch m;
  // As written: the screen wraps the long line.
  const std::string text = screen_->Output();
  if (std::regex_search(text, m, std::regex("tool host (detach-1-[0-9a-f]+) started for session 1 \\(pid ([0-9]+)\\)"))) {
    name = m[1].str();
    pid = static_cast<pid_t>(std::stol(m[2].str()));
  }
  struct Kill {
    pid_t pid;
    ~Kill() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } kill{pid};
  ASSERT_TRUE(code.has_value()) << text;
  EXPECT_EQ(*code, 0);
  ASSERT_GT(pid, 0) << text;
  EXPECT_FALSE(screen_->AltScreen());
  EXPECT_THAT(hosts.out, HasSubstr(name)) << hosts.out << hosts.err;
  EXPECT_THAT(text, HasSubstr("this client leaves, the session stays on the server"));
  EXPECT_THAT(text, HasSubstr("its tools still run where project demo sends them (its host setting), not on the new"));
  EXPECT_THAT(text, HasSubstr("kiv-agent project set demo host " + name));
  EXPECT_THAT(text, Not(HasSubstr("continues on the host")));
}

}  // namespace
}  // namespace kiv::ui
