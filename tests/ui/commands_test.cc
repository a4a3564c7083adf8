// Slash commands, session switching and live watches of the full-screen client's model, driven
// message by message with a scripted connection, a fake clock and a fixed-offset time zone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_conn.h"
#include "slashcmd/slashcmd.h"
#include "tui/text.h"
#include "ui/watches.h"
#include "verbs/verbs.h"

namespace kiv::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FakeConn;
using testing::FakeWatch;
using testing::IsQuit;
using testing::J;
using testing::Posted;
using testing::RunCmd;

// Days from 1970-01-01 to a proleptic Gregorian date; the day may run past the month's end.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
CivilDay civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDay{yoe + era * 400 + (m <= 2), m, d};
}

// A zone of two offsets: `before` until the instant `change`, `after` from then on.
class TwoOffsetZone : public Zone {
 public:
  TwoOffsetZone(int64_t before, int64_t change, int64_t after) : before_(before), change_(change), after_(after) {}
  int64_t offsetAt(int64_t t) const { return t < change_ ? before_ : after_; }
  CivilDay DayOf(int64_t t) const override {
    int64_t local = t + offsetAt(t);
    return civilFromDays(local >= 0 ? local / 86400 : (local - 86399) / 86400);
  }
  int64_t Midnight(CivilDay d) const override {
    int64_t local = daysFromCivil(d.year, d.month, d.day) * 86400;
    for (int64_t off : {before_, after_}) {
      if (offsetAt(local - off) == off) return local - off;
    }
    return local - after_;  // midnight skipped by the change: the first instant after it
  }

 private:
  int64_t before_, change_, after_;
};

// 2026-03-29 01:00 UTC: clocks go from +1h to +2h, so that local day has 23 hours.
constexpr int64_t kChange = 1774746000;
constexpr int64_t kMar29 = 1774738800;  // 2026-03-29 00:00 at +1h
constexpr int64_t kMar30 = 1774821600;  // 2026-03-30 00:00 at +2h

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = std::make_shared<FakeConn>();
    m_ = New(conn_, nullptr, 5, true);
    m_.clock = clock_;
    m_.zone = zone_;
    auto posted = posted_;
    m_.SetSend([posted](tui::Msg msg) {
      std::lock_guard lk(posted->mu);
      posted->msgs.push_back(std::move(msg));
    });
    m_.Update(tui::WindowSizeMsg{100, 24});
  }

  // Applies the messages a command produces, and those posted meanwhile, until none is left.
  void Drain(tui::Cmd cmd) { testing::DrainInto(m_, *posted_, std::move(cmd)); }
  // Types a line and presses enter; returns the command the model gave back.
  tui::Cmd Enter(const std::string& line) {
    m_.input.SetValue(line);
    return m_.Update(tui::KeyMsg{tui::NamedKey("enter")});
  }
  std::vector<std::string> Notices() {
    std::vector<std::string> out;
    for (const auto& b : m_.blocks) out.push_back(b.item.Content);
    return out;
  }
  std::string Screen() { return tui::StripEscapes(m_.View()); }
  std::shared_ptr<FakeWatch> LastWatch(const std::string& topic) {
    std::shared_ptr<FakeWatch> last;
    for (auto& w : conn_->Watches()) {
      if (w->topic == topic) last = w;
    }
    return last;
  }
  int WatchCount(const std::string& topic) {
    int n = 0;
    for (auto& w : conn_->Watches()) n += w->topic == topic;
    return n;
  }
  // Feeds a chat notification through the registered handlers and applies what they post.
  void Notify(const std::string& method, J params) {
    conn_->Notify(method, params);
    for (auto& p : posted_->Take()) Drain(m_.Update(p));
  }

  std::shared_ptr<FakeConn> conn_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>((kMar29 + 3600) * 1000);
  std::shared_ptr<TwoOffsetZone> zone_ = std::make_shared<TwoOffsetZone>(3600, kChange, 7200);
  std::shared_ptr<Posted> posted_ = std::make_shared<Posted>();
  Model m_;
};

// ---- slash lines ----

TEST_F(CommandsTest, LinesToStatusNoticeOrCommand) {
  struct Case {
    std::string line;
    std::string status;  // prefix of the status; empty: unchanged (empty)
    std::string notice;  // the notice block added; empty: none
    std::vector<std::string> verbRuns;
  };
  const std::vector<Case> cases = {
      {"/theme blue", "usage: /theme light|dark|auto", "", {}},
      {"/attach", "usage: /attach <id>", "", {}},
      {"/attach x", "invalid session id: x", "", {}},
      {"/frobnicate now", "", "error: unknown command: frobnicate now", {}},
      {"/end 4 5 6", "cannot end the attached session 5 — /attach another session first", "", {}},
      {"/session rm 2-7", "cannot delete the attached session 5 — /attach another session first", "", {}},
      {"/session end x", "usage: session", "", {}},
      {"/theme dark", "/theme is unavailable in this build", "", {}},
      {"/detach", "/detach is unavailable in this build", "", {}},
      // Wrong words, shown where the other wrong words are.
      {"/new --seed", "--seed needs a session id", "", {}},
      {"/session", "", "error: usage of the group", {"/session"}},
  };
  conn_->VerbAnswer("/session", Fail(verbs::UsageError("usage of the group")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    m_.status.clear();
    m_.blocks.clear();
    auto before = conn_->VerbRuns().size();
    Drain(Enter(c.line));
    EXPECT_EQ(m_.input.Value(), "");
    if (c.status.empty()) {
      EXPECT_EQ(m_.status, "");
    } else {
      EXPECT_THAT(m_.status, StartsWith(c.status));
    }
    if (c.notice.empty()) {
      EXPECT_TRUE(m_.blocks.empty());
    } else {
      ASSERT_EQ(m_.blocks.size(), 1u);
      EXPECT_THAT(m_.blocks[0].item.Content, StartsWith(c.notice));
      EXPECT_TRUE(m_.blocks[0].item.IsErr);
    }
    auto runs = conn_->VerbRuns();
    std::vector<std::string> keys;
    for (size_t i = before; i < runs.size(); ++i) keys.push_back(runs[i].first);
    EXPECT_EQ(keys, c.verbRuns);
  }
  EXPECT_EQ(m_.sessionID, 5);
  EXPECT_TRUE(conn_->Calls().empty());  // none of these reached the server
}

// /help in the full-screen client lists every command it takes itself, the short forms of the
// command tree among them.
TEST(FullScreenHelp, ListsEveryCommandTheClientTakes) {
  const std::string help = verbs::SlashHelp();
  for (const char* word : {"/sessions", "/new", "/end", "/cancel", "/messages", "/tools", "/models", "/jobs"}) {
    SCOPED_TRACE(word);
    EXPECT_NE(help.find(std::string("\n  ") + word + " "), std::string::npos) << help;
  }
  EXPECT_NE(help.find("\n  /sessions"), std::string::npos);
  EXPECT_NE(help.find("/session list: "), std::string::npos) << help;
  for (const char* word :
       {"/new", "/rotate", "/attach", "/detach", "/retry", "/messages", "/tools", "/theme", "/help", "/exit", "/quit"}) {
    SCOPED_TRACE(word);
    EXPECT_NE(slashcmd::Parse(word).kind, slashcmd::Kind::Unknown);
    const std::string w = word;
    EXPECT_TRUE(help.find("\n  " + w + " ") != std::string::npos || help.find("\n  " + w + ",") != std::string::npos ||
                help.find(", " + w + " ") != std::string::npos)
        << help;
  }
}

TEST_F(CommandsTest, ClientCommands) {
  EXPECT_TRUE(IsQuit(Enter("/quit")));
  EXPECT_TRUE(IsQuit(Enter("/exit")));

  Drain(Enter("/help"));
  Drain(Enter("/help session"));
  ASSERT_EQ(m_.blocks.size(), 2u);
  EXPECT_EQ(m_.blocks[0].item.Content, verbs::SlashHelp());
  EXPECT_EQ(m_.blocks[1].item.Content, verbs::HelpTextFor({"session"}));
  EXPECT_FALSE(m_.blocks[1].item.IsErr);
  EXPECT_TRUE(conn_->Calls().empty());

  // Attach asks the server for the session first; switching is the session message's work.
  conn_->Answer("session.get", J{{"id", 9}});
  auto msgs = RunCmd(Enter("/attach 9"));
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(std::any_cast<sessionMsg>(&msgs[0]));
  EXPECT_EQ(std::any_cast<sessionMsg>(msgs[0]).id, 9);
  EXPECT_EQ(m_.sessionID, 5);
  EXPECT_EQ(conn_->Calls().back().params, (J{{"session_id", 9}}));
  // A session the server does not have is refused in its words, and nothing switches.
  conn_->Refuse("session.get", Error(std::string("rpc -32000: not found")));
  Drain(Enter("/attach 999999"));
  EXPECT_EQ(m_.sessionID, 5);
  EXPECT_EQ(Notices().back(), "error: attach 999999: rpc -32000: not found");

  // Theme: auto keeps the palette in use; a failed store is an error notice.
  std::vector<std::string> stored;
  m_.SetThemeStore([&stored](const std::string& name) -> Status {
    stored.push_back(name);
    if (name == "light") return Fail(Error(std::string("store is read-only")));
    return Ok();
  });
  Drain(Enter("/theme auto"));
  EXPECT_TRUE(m_.pal.dark);
  Drain(Enter("/theme light"));
  EXPECT_TRUE(m_.pal.dark);
  EXPECT_EQ(Notices().back(), "error: store is read-only");
  EXPECT_THAT(stored, ElementsAre("auto", "light"));

  // Detach: the hook gets the attached session; success quits, leaving the report with the
  // host's name, its pid and the command that sends the session's tools there.
  m_.SetDetach([](int64_t sid) -> Result<DetachedHost> {
    if (sid == 5) return DetachedHost{4242, "detach-5-1f"};
    return Fail(Error(std::string("no")));
  });
  m_.sessionProject = "web";
  conn_->Answer("project.get", J{{"name", "web"}, {"builtin", false}});
  auto detached = RunCmd(Enter("/detach"));
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_TRUE(IsQuit(m_.Update(detached[0])));
  EXPECT_EQ(m_.status,
            "tool host detach-5-1f started for session 5 (pid 4242); this client leaves, the session stays on the "
            "server");
  EXPECT_EQ(m_.leaveNote,
            "tool host detach-5-1f started for session 5 (pid 4242); this client leaves, the session stays on the "
            "server\nits tools still run where project web sends them (its host setting), not on the new host; to "
            "run them there: kiv-agent project set web host detach-5-1f");
  EXPECT_THAT(m_.status, Not(HasSubstr("continues on the host")));
  // A built-in project takes no host: the report sends the person to a project of their own.
  m_.sessionProject = "local";
  conn_->Answer("project.get", J{{"name", "local"}, {"builtin", true}});
  detached = RunCmd(Enter("/detach"));
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_TRUE(IsQuit(m_.Update(detached[0])));
  EXPECT_EQ(m_.leaveNote,
            "tool host detach-5-1f started for session 5 (pid 4242); this client leaves, the session stays on the "
            "server\nits tools still run where project local sends them (its host setting), not on the new host; to "
            "run them there: kiv-agent project add <project> <dir>, then kiv-agent project set <project> host "
            "detach-5-1f, and start the session in <project> (project local is built-in and takes no edit but its "
            "limits)");
  // A project that cannot be read may be built-in: the report sends the person to a project of
  // their own, which takes a host either way.
  m_.sessionProject = "web";
  conn_->Refuse("project.get", Error(std::string("connection lost")));
  detached = RunCmd(Enter("/detach"));
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_TRUE(IsQuit(m_.Update(detached[0])));
  EXPECT_EQ(m_.leaveNote,
            "tool host detach-5-1f started for session 5 (pid 4242); this client leaves, the session stays on the "
            "server\nits tools still run where project web sends them (its host setting), not on the new host; to "
            "run them there: kiv-agent project add <project> <dir>, then kiv-agent project set <project> host "
            "detach-5-1f, and start the session in <project> (whether project web takes a host could not be read, "
            "and a built-in one takes none)");
  EXPECT_FALSE(m_.Update(detachDoneMsg{0, Error(std::string("spawn failed"))}));
  EXPECT_EQ(Notices().back(), "error: /detach: spawn failed");
  m_.sessionID = 0;
  Drain(Enter("/detach"));
  EXPECT_EQ(m_.status, "no session attached");
}

TEST_F(CommandsTest, TreeCommands) {
  conn_->Answer("prompt.set", J{{"version", 3}});
  Drain(Enter("/prompt set  be    brief"));
  ASSERT_EQ(conn_->Calls().size(), 1u);
  EXPECT_EQ(conn_->Calls()[0].params, (J{{"content", "be brief"}}));
  EXPECT_EQ(Notices().back(), "system prompt v3 is now active");

  // tool list without words lists the attached session's tools as of now.
  conn_->Answer("tool.list", J{{"session_id", 5}, {"tools", J::array()}});
  Drain(Enter("/tool list"));
  ASSERT_EQ(conn_->Calls().size(), 2u);
  EXPECT_EQ(conn_->Calls()[1].method, "tool.list");
  EXPECT_EQ(conn_->Calls()[1].params["session_id"], 5);

  // Everything else goes through the tree with the line's words.
  conn_->VerbAnswer("/end 4 6", std::string("ended 4, 6"));
  Drain(Enter("/end 4 6"));
  EXPECT_EQ(Notices().back(), "ended 4, 6");
  EXPECT_FALSE(m_.blocks.back().item.IsErr);
  conn_->VerbAnswer("/tool list 7", Fail(Error(std::string("rpc -32000: no such session"))));
  Drain(Enter("/tool list 7"));
  EXPECT_EQ(Notices().back(), "error: rpc -32000: no such session");

  m_.sessionID = 0;
  m_.status.clear();
  auto calls = conn_->Calls().size();
  Drain(Enter("/tool list"));
  EXPECT_EQ(m_.status, "no session attached");
  EXPECT_EQ(conn_->Calls().size(), calls);

  // While this client's turn runs, commands wait.
  m_.busy = true;
  Drain(Enter("/help"));
  EXPECT_EQ(m_.status, "a turn is running — /commands wait for the boundary");
}

TEST_F(CommandsTest, NewSessionInTheAttachedProject) {
  conn_->Answer("session.get", J{{"id", 5}, {"project_name", "P"}});
  conn_->VerbAnswer("session new", std::string("session 12 created (project P, workspace /w)\nuploaded 0 files"));
  auto msgs = RunCmd(Enter("/new fixit  --seed 3"));
  ASSERT_EQ(msgs.size(), 1u);
  auto* n = std::any_cast<newSessionMsg>(&msgs[0]);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->id, 12);
  EXPECT_EQ(n->endPrev, 0);
  ASSERT_EQ(conn_->VerbRuns().size(), 1u);
  EXPECT_THAT(conn_->VerbRuns()[0].second, ElementsAre("fixit", "P", "--seed", "3"));

  // A named project wins; a failed look-up leaves the project to the server.
  conn_->Refuse("session.get", Error(std::string("down")));
  RunCmd(Enter("/new t"));
  EXPECT_THAT(conn_->VerbRuns()[1].second, ElementsAre("t", ""));
  RunCmd(Enter("/new t Q hello there"));
  EXPECT_THAT(conn_->VerbRuns()[2].second, ElementsAre("t", "Q"));

  // A report that names no session, and a failed verb, are error notices; nothing switches.
  conn_->VerbAnswer("session new", std::string("made something"));
  Drain(Enter("/new"));
  EXPECT_EQ(Notices().back(), "error: session new: the report names no new session: \"made something\"");
  conn_->VerbAnswer("session new", Fail(Error(std::string("rpc -32000: no such project"))));
  Drain(Enter("/new a b"));
  EXPECT_EQ(Notices().back(), "error: rpc -32000: no such project");
  EXPECT_EQ(m_.sessionID, 5);
}

TEST_F(CommandsTest, RotateRefusalsInOrder) {
  // A bad option while a turn runs reports the turn.
  m_.phase = "working";
  Drain(Enter("/rotate --seed"));
  EXPECT_EQ(m_.status, "a turn is running");
  EXPECT_TRUE(m_.blocks.empty());
  m_.phase = "idle";

  m_.queued = {"one", "two"};
  Drain(Enter("/rotate"));
  EXPECT_EQ(m_.status, "2 queued messages for session 5 can still be taken back — esc, then /rotate");
  m_.queued = {"one"};
  Drain(Enter("/rotate"));
  EXPECT_EQ(m_.status, "1 queued message for session 5 can still be taken back — esc, then /rotate");
  EXPECT_TRUE(conn_->VerbRuns().empty());
  m_.queued.clear();

  Drain(Enter("/rotate --seed"));
  ASSERT_EQ(m_.blocks.size(), 1u);
  EXPECT_TRUE(m_.blocks[0].item.IsErr);

  conn_->Answer("session.get", J{{"id", 5}, {"project_name", "P"}});
  conn_->VerbAnswer("session new", std::string("session 8 created"));
  auto msgs = RunCmd(Enter("/rotate next"));
  ASSERT_EQ(msgs.size(), 1u);
  auto* n = std::any_cast<newSessionMsg>(&msgs[0]);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->id, 8);
  EXPECT_EQ(n->endPrev, 5);

  m_.sessionID = 0;
  Drain(Enter("/rotate"));
  EXPECT_EQ(m_.status, "no session attached");
}

// ---- switching ----

TEST_F(CommandsTest, AttachSwitchesAndRearmsTheSessionWatches) {
  std::vector<int64_t> remembered;
  m_.SetAttachStore([&remembered](int64_t id) -> Status {
    remembered.push_back(id);
    return Ok();
  });
  m_.items.push_back(Item{.Kind = KindUser, .Content = "old"});
  m_.addBlock(Item{.Kind = KindSystem, .Content = "old notice"});
  m_.queued = {"q"};
  m_.usage = "mock/echo │ ctx: 1k";
  m_.usageProvider = "mock";
  m_.subagents = 2;
  m_.jobs = 1;
  m_.busy = true;
  m_.spendToday = "$1.00";
  m_.setPhase("error");
  tui::Cmd cmd = m_.Update(sessionMsg{9});
  EXPECT_EQ(m_.phase, "idle");
  EXPECT_EQ(m_.sessionID, 9);
  EXPECT_TRUE(m_.items.empty());
  EXPECT_TRUE(m_.blocks.empty());
  EXPECT_TRUE(m_.queued.empty());
  EXPECT_EQ(m_.usage, "");
  EXPECT_EQ(m_.usageProvider, "");
  EXPECT_EQ(m_.subagents, 0);
  EXPECT_EQ(m_.jobs, 0);
  EXPECT_TRUE(m_.busy);  // the old turn goes on on the server; this is not a switch's business
  EXPECT_EQ(m_.spendToday, "$1.00");
  EXPECT_EQ(m_.status, "attached to session 9");

  conn_->Answer("session.attach", J{{"turn_in_flight", false}});
  conn_->Answer("session.messages", J{{"messages", J::array({J{{"role", "user"}, {"content", "hi nine"}}})}});
  conn_->Answer("session.get", J{{"id", 9}, {"title", "nine"}});
  conn_->Answer("config.sync.status", J::object());
  conn_->WatchRows("activities", {J{{"id", 1}, {"kind", "subagent"}}, J{{"id", 2}, {"kind", "job"}},
                                  J{{"id", 3}, {"kind", "subagent"}}});
  conn_->WatchRows("sessions", {J{{"id", 9}, {"title", "nine"}, {"project", "P"}, {"cost_amount", 0}}});
  m_.busy = false;
  Drain(cmd);
  EXPECT_THAT(conn_->Methods(), ElementsAre("session.attach", "session.messages", "session.usage", "session.get",
                                            "config.sync.status"));
  EXPECT_EQ(m_.subagents, 2);
  EXPECT_EQ(m_.jobs, 1);
  EXPECT_EQ(m_.sessionTitle, "nine");
  EXPECT_EQ(m_.sessionProject, "P");
  EXPECT_THAT(remembered, ElementsAre(9));
  EXPECT_THAT(Screen(), HasSubstr("│ hi nine"));
  auto acts = LastWatch("activities");
  ASSERT_TRUE(acts);
  EXPECT_EQ(acts->filter, (J{{"session_id", 9}, {"live", true}}));
  EXPECT_EQ(acts->interval, 0);
  EXPECT_EQ(LastWatch("sessions")->filter, (J{{"ids", J::array({9})}}));

  // A store failure is an error notice.
  m_.SetAttachStore([](int64_t) -> Status { return Fail(Error(std::string("disk full"))); });
  Drain(m_.Update(sessionMsg{10}));
  EXPECT_THAT(Notices(), ::testing::Contains("error: disk full"));
}

TEST_F(CommandsTest, NewSessionWithAFirstPromptAndRotationEnd) {
  int stores = 0;
  m_.SetAttachStore([&stores](int64_t) -> Status {
    ++stores;
    return Ok();
  });
  conn_->Answer("session.attach", J{{"turn_in_flight", false}});
  conn_->Answer("session.end", J::object());
  conn_->Answer("session.get", J{{"id", 12}, {"title", "fresh"}, {"project_name", ""}});
  conn_->Answer("config.sync.status", J::object());
  conn_->Turn({{.token = "[mock] hi"}}, J{{"content", "[mock] hi"}});
  tui::Cmd cmd = m_.Update(newSessionMsg{12, "hi", 5});
  EXPECT_EQ(m_.sessionID, 12);
  EXPECT_TRUE(m_.busy);
  EXPECT_EQ(m_.status, "");  // the send clears the switch's status
  ASSERT_EQ(m_.items.size(), 1u);
  EXPECT_EQ(m_.items[0].Content, "hi");
  conn_->Answer("session.messages", J{{"messages", J::array({J{{"role", "user"}, {"content", "hi"}},
                                                             J{{"role", "assistant"}, {"content", "[mock] hi"}}})}});
  Drain(cmd);
  auto methods = conn_->Methods();
  ASSERT_GE(methods.size(), 3u);
  EXPECT_EQ(methods[0], "session.attach");  // before the turn is sent
  EXPECT_THAT(methods, ::testing::Contains("chat.send"));
  EXPECT_THAT(methods, ::testing::Contains("session.end"));
  // The header and the session watches follow the new session; its transcript is loaded only
  // once the turn has ended.
  EXPECT_THAT(methods, ::testing::Contains("session.get"));
  auto first = [&methods](const char* m) { return std::find(methods.begin(), methods.end(), m) - methods.begin(); };
  EXPECT_GT(first("session.messages"), first("chat.send"));
  EXPECT_EQ(m_.sessionTitle, "fresh");
  EXPECT_EQ(stores, 1);
  EXPECT_TRUE(m_.blocks.empty());  // the old session ended without complaint
  m_.Update(rotateEndMsg{5, "session 5 ended", std::nullopt});
  EXPECT_EQ(m_.status, "rotated: session 5 ended");
  EXPECT_EQ(LastWatch("sessions")->filter, (J{{"ids", J::array({12})}}));
  EXPECT_EQ(LastWatch("activities")->filter, (J{{"session_id", 12}, {"live", true}}));

  // Without a prompt: the status names both sessions until the end reports.
  conn_->Refuse("session.end", Error(std::string("rpc -32000: uncommitted work")));
  conn_->Answer("session.get", J{{"id", 13}});
  conn_->Answer("config.sync.status", J::object());
  m_.busy = false;
  cmd = m_.Update(newSessionMsg{13, "", 12});
  EXPECT_EQ(m_.status, "attached to session 13; ending 12");
  Drain(cmd);
  EXPECT_EQ(Notices().back(),
            "rotate: session 12 was not ended: session 12: rpc -32000: uncommitted work\nits workspace is untouched; finish with "
            "/end 12 (add --force to discard the work)");
  EXPECT_EQ(LastWatch("sessions")->filter, (J{{"ids", J::array({13})}}));
}

// ---- live watches ----

TEST_F(CommandsTest, SpendTexts) {
  struct Case {
    std::vector<J> rows;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "$0.00"},
      {{J{{"currency", "$"}, {"amount", 12.5}}}, "$12.50"},
      {{J{{"currency", "$"}, {"amount", 0.5}}}, "$0.5"},
      {{J{{"currency", "$"}, {"amount", 0.012}}}, "$0.012"},
      {{J{{"currency", "$"}, {"amount", 0.00004}}}, "$<0.0001"},
      {{J{{"currency", "$"}, {"amount", 0}}}, "$0"},
      {{J{{"currency", "$"}, {"amount", 1}}, J{{"currency", "€"}, {"amount", 0.25}}}, "$1.00 + €0.25"},
  };
  for (const auto& c : cases) {
    auto t = spendText(c.rows);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, c.text);
  }
  EXPECT_FALSE(spendText({J{{"currency", 3}}}).has_value());
  EXPECT_FALSE(spendText({J("row")}).has_value());
}

TEST_F(CommandsTest, DaysAndMidnight) {
  // The day with the change has 23 hours; the next one 24.
  EXPECT_EQ(startOfLocalDay(*zone_, kMar29 + 5), kMar29);
  EXPECT_EQ(startOfLocalDay(*zone_, kMar30 - 1), kMar29);
  EXPECT_EQ(startOfLocalDay(*zone_, kMar30), kMar30);
  EXPECT_EQ(untilNextLocalDay(*zone_, kMar29 * 1000), 23 * 3600 * 1000);
  EXPECT_EQ(untilNextLocalDay(*zone_, kMar30 * 1000), 24 * 3600 * 1000);
  EXPECT_EQ(untilNextLocalDay(*zone_, kMar30 * 1000 - 1), 1);
  // Across a month's end.
  const int64_t apr1 = startOfLocalDay(*zone_, kMar30 + 2 * 86400 + 5);
  EXPECT_EQ(untilNextLocalDay(*zone_, (apr1 - 10) * 1000), 10 * 1000);
  EXPECT_EQ(zone_->DayOf(apr1).month, 4);

  // Start-up opens the spend watch for today; midnight reopens it for the new day, and a late
  // total of the old day is not shown.
  conn_->WatchRows("spend", {J{{"currency", "$"}, {"amount", 2}}});
  Drain(m_.Init());
  auto first = LastWatch("spend");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filter, (J{{"since", kMar29}}));
  EXPECT_EQ(first->interval, wideIntervalMS);
  EXPECT_EQ(m_.spendToday, "$2.00");
  EXPECT_EQ(m_.spendDay, kMar29);
  EXPECT_THAT(Screen(), HasSubstr("live: 0 sessions · 0 subagents · spend today: $2.00"));

  clock_->Set(kMar30 * 1000);
  conn_->WatchRows("spend", {});
  tui::Cmd cmd = m_.Update(midnightMsg{});
  EXPECT_EQ(m_.spendDay, kMar30);
  first->Change({J{{"currency", "$"}, {"amount", 3}}});  // the old day's watch, late
  for (auto& p : posted_->Take()) m_.Update(p);
  EXPECT_EQ(m_.spendToday, "$2.00");
  Drain(cmd);
  EXPECT_TRUE(first->Closed());
  EXPECT_EQ(LastWatch("spend")->filter, (J{{"since", kMar30}}));
  EXPECT_EQ(m_.spendToday, "$0.00");
}

TEST_F(CommandsTest, WatchReuseOrReplace) {
  conn_->WatchRows("sessions", {J{{"id", 5}, {"title", "five"}, {"tokens_in", 1500}, {"cost_currency", "$"},
                                  {"cost_amount", 0.25}}});
  Drain(m_.watchSessionCmd(5));
  ASSERT_EQ(WatchCount("sessions"), 1);
  EXPECT_EQ(m_.sessionTitle, "five");
  EXPECT_EQ(m_.treeCurrency, "$");
  EXPECT_DOUBLE_EQ(m_.treeAmount, 0.25);

  // A healthy watch of the same session is read again, not reopened.
  m_.sessionTitle.clear();
  Drain(m_.watchSessionCmd(5));
  EXPECT_EQ(WatchCount("sessions"), 1);
  EXPECT_EQ(m_.sessionTitle, "five");

  // A change posts the row; with a usage line shown it is rebuilt on the row's context figure.
  m_.usageProvider = "mock";
  m_.usageModel = "echo";
  m_.usageIn = 400;
  LastWatch("sessions")->Change({J{{"id", 5}, {"title", "renamed"}, {"ended", true}, {"tokens_in", 2000},
                                   {"cost_currency", "$"}, {"cost_amount", 1.5}}});
  for (auto& p : posted_->Take()) m_.Update(p);
  EXPECT_EQ(m_.sessionTitle, "renamed");
  EXPECT_TRUE(m_.sessionEnded);
  EXPECT_EQ(m_.usageBaseIn, 400);
  EXPECT_EQ(m_.usage, "mock/echo │ ctx: 2k │ cost: $1.50");

  // A broken watch is replaced, and so is one of another session.
  auto old = LastWatch("sessions");
  old->Break();
  Drain(m_.watchSessionCmd(5));
  EXPECT_EQ(WatchCount("sessions"), 2);
  EXPECT_TRUE(old->Closed());
  EXPECT_EQ(m_.sessionTitle, "five");  // the new watch's rows
  Drain(m_.watchSessionCmd(6));
  EXPECT_EQ(WatchCount("sessions"), 3);
  EXPECT_EQ(LastWatch("sessions")->filter, (J{{"ids", J::array({6})}}));

  // A row left from another session changes nothing; rows that do not decode post nothing.
  m_.Update(sessionRowMsg{.session = 6, .title = "six"});
  EXPECT_EQ(m_.sessionTitle, "five");
  LastWatch("sessions")->Change({J{{"id", 6}, {"title", 6}}});
  EXPECT_TRUE(posted_->Take().empty());

  // Opening fails: an error notice, and the next start tries again.
  conn_->RefuseWatch("activities", Error(std::string("rpc -32000: too many subscriptions")));
  Drain(m_.watchActivitiesCmd(5));
  EXPECT_EQ(Notices().back(), "error: rpc -32000: too many subscriptions");
  Drain(m_.watchActivitiesCmd(5));
  EXPECT_EQ(WatchCount("activities"), 1);

  // The live count: rows with a parent are subagents.
  conn_->WatchRows("sessions", {J{{"id", 1}}, J{{"id", 2}, {"parent_id", 1}}, J{{"id", 3}, {"parent_id", nullptr}}});
  Drain(m_.watchLiveCmd());
  EXPECT_EQ(LastWatch("sessions")->filter, (J{{"live", true}}));
  EXPECT_EQ(m_.liveSessions, 3);
  EXPECT_EQ(m_.liveSubagents, 1);
  EXPECT_TRUE(m_.haveLive);
}

// A message sent while another client's answer streams waits on the server for that turn to end:
// it is drawn after all that answer still streams (and the calls it makes), and this client's own
// answer after it; no read in between drops it.
TEST_F(CommandsTest, AMessageSentDuringAnotherClientsStreamComesAfterThatAnswer) {
  auto watched = [&](const std::string& method, J params) {
    params["session_id"] = 5;
    Drain(m_.Update(chatWatchMsg{method, params.dump()}));
  };
  auto contents = [&] {
    std::vector<std::string> out;
    for (const auto& it : m_.items) out.push_back(it.Kind == KindToolLive || it.Kind == KindTool ? "tool " + it.Tool : it.Content);
    return out;
  };
  watched("chat.token", J{{"delta", "Once upon "}});
  // Typed here meanwhile: the server holds the send until the other turn ends.
  tui::Cmd send = Enter("my question");
  ASSERT_TRUE(m_.busy);
  watched("chat.token", J{{"delta", "a time"}});
  toolEventRecord started;
  started.session_id = 5;
  started.call_id = 3;
  started.phase = "started";
  started.tool = "shell";
  Drain(m_.Update(toolEventMsg{started}));
  watched("chat.narration", J{{"content", "ran it"}});
  watched("chat.token", J{{"delta", "The end."}});
  EXPECT_THAT(contents(), ElementsAre("Once upon a time", "tool shell", "ran it", "The end.", "my question"));
  // The other turn ends: nothing is read while this client's own turn is under way.
  const size_t calls = conn_->Calls().size();
  watched("chat.done", J{{"message_id", 4}});
  EXPECT_EQ(conn_->Calls().size(), calls);
  EXPECT_THAT(contents(), ElementsAre("Once upon a time", "tool shell", "ran it", "The end.", "my question"));
  // This client's own turn runs: its answer goes after its message.
  conn_->Turn({{"Answer", std::nullopt}, {" here.", std::nullopt}}, J{{"content", "Answer here."}});
  std::vector<tui::Msg> done;
  for (auto& msg : testing::RunCmd(send)) {
    if (std::any_cast<chatDoneMsg>(&msg)) {
      done.push_back(std::move(msg));
    } else {
      m_.Update(msg);
    }
  }
  for (auto& p : posted_->Take()) m_.Update(p);
  EXPECT_THAT(contents(),
              ElementsAre("Once upon a time", "tool shell", "ran it", "The end.", "my question", "Answer here."));
  ASSERT_EQ(done.size(), 1u);
}

// As the real connection delivers them: while this client's message waits behind another
// client's turn, each piece of that turn reaches it twice, through the session's notifications
// and through its own waiting call. The answer is drawn whole, in order, each piece once, and the
// waiting message after it; this client's own answer follows its message.
TEST_F(CommandsTest, AnotherClientsStreamIsDrawnOnceAndWholeAboveAMessageThatWaits) {
  auto both = [&](const std::string& method, J params, tui::Msg own) {
    params["session_id"] = 5;
    Drain(m_.Update(chatWatchMsg{method, params.dump()}));
    Drain(m_.Update(own));
  };
  auto token = [&](const std::string& delta) { both("chat.token", J{{"delta", delta}}, chatTokenMsg{delta}); };
  std::string whole;
  for (int i = 0; i < 78; ++i) {
    const std::string piece = "gamma" + std::to_string(i) + " ";
    whole += piece;
    // Before the message is sent only the notifications bring the pieces.
    J params = J{{"delta", piece}, {"session_id", 5}};
    Drain(m_.Update(chatWatchMsg{"chat.token", params.dump()}));
  }
  tui::Cmd send = Enter("message from B");
  ASSERT_TRUE(m_.busy);
  for (int i = 78; i < 300; ++i) {
    const std::string piece = "gamma" + std::to_string(i) + " ";
    whole += piece;
    token(piece);
    if (i == 150) both("chat.narration", J{{"content", "checking"}}, narrationMsg{"checking"});
    if (i == 151) {
      both("chat.usage", J{{"provider", "p"}, {"model", "m"}, {"tokens_in", 100}, {"tokens_out", 7}},
           usageMsg{"p", "m", 100, 0, 0, 7, 0, std::nullopt});
    }
  }
  std::vector<std::string> contents;
  for (const auto& it : m_.items) contents.push_back(it.Content);
  ASSERT_EQ(contents.size(), 4u) << ::testing::PrintToString(contents);
  EXPECT_EQ(contents[0] + contents[2], whole);  // the answer, split only by its own narration
  EXPECT_EQ(contents[1], "checking");
  EXPECT_EQ(contents[3], "message from B");
  EXPECT_EQ(m_.usageIn, 100) << "the other turn's usage is counted once";
  // The other turn ends; what the waiting call hears now is this client's own answer.
  J done = J{{"message_id", 4}, {"session_id", 5}};
  Drain(m_.Update(chatWatchMsg{"chat.done", done.dump()}));
  for (const char* piece : {"Answer", " for B."}) {
    J params = J{{"delta", piece}, {"session_id", 5}};
    Drain(m_.Update(chatWatchMsg{"chat.token", params.dump()}));
    Drain(m_.Update(chatTokenMsg{piece}));
  }
  contents.clear();
  for (const auto& it : m_.items) contents.push_back(it.Content);
  ASSERT_EQ(contents.size(), 5u) << ::testing::PrintToString(contents);
  EXPECT_EQ(contents[3], "message from B");
  EXPECT_EQ(contents[4], "Answer for B.");
  (void)send;
}

// A turn that ended elsewhere costs a watching client a read of what was added since the last
// message it holds, not of the whole session; turns that end while it reads make one more read.
TEST_F(CommandsTest, ATurnEndedElsewhereReadsOnlyWhatFollowsOneReadAtATime) {
  auto msg = [](int64_t id, const char* role, const char* content) {
    return J{{"id", id}, {"role", role}, {"content", content}};
  };
  conn_->Answer("session.messages", J{{"messages", J::array({msg(1, "user", "one"), msg(2, "assistant", "two")})}});
  Drain(m_.reloadMessages());
  ASSERT_EQ(m_.heldMsgs.size(), 2u);
  m_.watchReadSpacing = std::chrono::milliseconds(0);  // the spacing has a test of its own

  conn_->Answer("session.messages", J{{"messages", J::array({msg(7, "user", "three"), msg(9, "assistant", "four")})}});
  tui::Cmd first = m_.Update(drivenDoneMsg{});
  ASSERT_TRUE(static_cast<bool>(first));
  EXPECT_FALSE(static_cast<bool>(m_.Update(drivenDoneMsg{}))) << "a read is under way";
  EXPECT_FALSE(static_cast<bool>(m_.Update(drivenDoneMsg{})));
  Drain(std::move(first));

  std::vector<J> reads;
  int usage_reads = 0;
  for (const auto& c : conn_->Calls()) {
    if (c.method == "session.messages") reads.push_back(c.params);
    usage_reads += c.method == "session.usage";
  }
  EXPECT_EQ(usage_reads, 1) << "the tree's spend is read with the whole transcript only";
  ASSERT_EQ(reads.size(), 3u) << "the whole session once, then two reads of what followed";
  EXPECT_FALSE(reads[0].contains("after_id"));
  EXPECT_EQ(reads[1].value("after_id", 0), 2);
  EXPECT_EQ(reads[2].value("after_id", 0), 9);
  std::vector<std::string> contents;
  for (const auto& it : m_.items) contents.push_back(it.Content);
  EXPECT_THAT(contents, ElementsAre("one", "two", "three", "four"));
  EXPECT_FALSE(m_.watchReading);
}

// A call seen running may have ended since: the read after a turn elsewhere starts at the
// message that asked for the oldest such call, so its row comes again, and not at the start of
// the session; a call whose message is not known sends the read to the start.
TEST_F(CommandsTest, AReadAfterATurnElsewhereStartsAtTheOpenCallsMessage) {
  auto msg = [](int64_t id, const char* role, const char* content) {
    return J{{"id", id}, {"role", role}, {"content", content}};
  };
  auto call = [](int64_t id, int64_t message, const char* status) {
    J c{{"id", id}, {"call_id", "c" + std::to_string(id)}, {"tool", "shell"}, {"status", status}};
    if (message > 0) c["message_id"] = message;
    return c;
  };
  struct Case {
    const char* name;
    J calls;
    int64_t want_after;  // 0: the whole session
  };
  const std::vector<Case> cases = {
      {"every call finished", J::array({call(1, 2, "done"), call(2, 4, "done")}), 6},
      {"one running", J::array({call(1, 2, "done"), call(2, 4, "running")}), 3},
      {"two open, the oldest first", J::array({call(1, 2, "pending"), call(2, 4, "running")}), 1},
      {"an open call of no known message", J::array({call(1, 0, "running")}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn_->Answer("session.messages",
                  J{{"messages", J::array({msg(1, "user", "one"), msg(2, "assistant", "two"), msg(3, "tool", "t"),
                                           msg(4, "assistant", "four"), msg(5, "tool", "t2"), msg(6, "user", "six")})},
                    {"tool_calls", c.calls}});
    Drain(m_.reloadMessages());
    ASSERT_EQ(m_.heldMsgs.size(), 6u);
    m_.watchReadSpacing = std::chrono::milliseconds(0);
    const size_t before = conn_->Calls().size();
    // What the read brings: the open call finished, and one message more.
    std::vector<J> again;
    for (const auto& m : {msg(1, "user", "one"), msg(2, "assistant", "two"), msg(3, "tool", "t"), msg(4, "assistant", "four"),
                          msg(5, "tool", "t2"), msg(6, "user", "six"), msg(7, "assistant", "seven")}) {
      if (m["id"].get<int64_t>() > c.want_after) again.push_back(m);
    }
    J done_calls = J::array();
    for (J k : c.calls) {
      k["status"] = "done";
      if (k.value("message_id", 0) > c.want_after || c.want_after == 0) done_calls.push_back(k);
    }
    conn_->Answer("session.messages", J{{"messages", again}, {"tool_calls", done_calls}});
    Drain(m_.Update(drivenDoneMsg{}));
    std::vector<J> reads;
    const auto calls = conn_->Calls();
    for (size_t i = before; i < calls.size(); ++i) {
      if (calls[i].method == "session.messages") reads.push_back(calls[i].params);
    }
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].value("after_id", 0), c.want_after);
    std::vector<int64_t> held;
    for (const auto& h : m_.heldMsgs) held.push_back(h.id);
    EXPECT_THAT(held, ElementsAre(1, 2, 3, 4, 5, 6, 7));
    for (const auto& h : m_.heldCalls) EXPECT_EQ(h.status, "done") << h.callID;
  }
}

// Reads after turns that ended elsewhere start a quarter of a second apart: a busy session's
// turns cost a watching client about four reads a second, whatever their rate.
TEST_F(CommandsTest, ReadsAfterTurnsElsewhereStartAQuarterSecondApart) {
  conn_->Answer("session.messages", J{{"messages", J::array({J{{"id", 1}, {"role", "user"}, {"content", "one"}}})}});
  struct Case {
    int64_t advance_ms;
    std::chrono::milliseconds min_wait;
  };
  // The first read starts at once; one 100 ms after it waits the other 150; one a second later
  // starts at once again.
  Drain(m_.Update(drivenDoneMsg{}));
  for (const Case& c : std::vector<Case>{{100, std::chrono::milliseconds(140)}, {1000, std::chrono::milliseconds(0)}}) {
    SCOPED_TRACE(c.advance_ms);
    clock_->Advance(c.advance_ms);
    tui::Cmd next = m_.Update(drivenDoneMsg{});
    ASSERT_TRUE(static_cast<bool>(next));
    const auto t0 = std::chrono::steady_clock::now();
    tui::Msg read = next(Context::Background());
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, c.min_wait);
    if (c.min_wait.count() == 0) {
      EXPECT_LT(waited, std::chrono::milliseconds(100));
    }
    Drain(m_.Update(read));
    EXPECT_FALSE(m_.watchReading);
  }
}

// A read after a turn elsewhere that fails says so and leaves the way open for the next one.
TEST_F(CommandsTest, AFailedReadAfterATurnElsewhereFreesTheNext) {
  conn_->Answer("session.messages", J{{"messages", J::array({J{{"id", 1}, {"role", "user"}, {"content", "one"}}})}});
  Drain(m_.Update(drivenDoneMsg{}));
  conn_->Refuse("session.messages", Error(std::string("rpc -32000: the store is busy")));
  clock_->Advance(1000);
  Drain(m_.Update(drivenDoneMsg{}));
  EXPECT_EQ(Notices().back(), "error: rpc -32000: the store is busy");
  EXPECT_FALSE(m_.watchReading);
  clock_->Advance(1000);
  EXPECT_TRUE(static_cast<bool>(m_.Update(drivenDoneMsg{}))) << "the next read starts";
}

TEST_F(CommandsTest, ChatEventsOfTheAttachedSessionDrivenElsewhere) {
  Drain(m_.watchChat());
  EXPECT_THAT(conn_->Subscribed(), ElementsAre("chat.token", "chat.phase", "chat.narration", "chat.usage",
                                               "chat.retry", "chat.input", "chat.done"));
  conn_->Answer("session.messages", J{{"messages", J::array({J{{"role", "assistant"}, {"content", "stored"}}})}});

  Notify("chat.phase", J{{"session_id", 5}, {"phase", "working"}});
  EXPECT_EQ(m_.phase, "working");
  Notify("chat.token", J{{"session_id", 5}, {"delta", "hel"}});
  Notify("chat.token", J{{"session_id", 4}, {"delta", "other"}});
  Notify("chat.token", J{{"session_id", 5}, {"delta", "lo"}});
  ASSERT_FALSE(m_.items.empty());
  EXPECT_EQ(m_.items.back().Content, "hello");
  Notify("chat.usage", J{{"session_id", 5}, {"provider", "mock"}, {"model", "echo"}, {"tokens_in", 1200}});
  EXPECT_EQ(m_.usage, "mock/echo │ ctx: 1.2k");
  Notify("chat.token", J{{"session_id", "5"}, {"delta", "bad"}});
  Notify("chat.done", J{{"session_id", 5}});
  EXPECT_EQ(m_.items.back().Content, "stored");  // reloaded from the store

  // While this client runs its own turn, the broadcast copies change nothing.
  m_.busy = true;
  auto before = m_.items.size();
  Notify("chat.token", J{{"session_id", 5}, {"delta", "dup"}});
  Notify("chat.phase", J{{"session_id", 5}, {"phase", "idle"}});
  EXPECT_EQ(m_.items.size(), before);
  EXPECT_EQ(m_.phase, "working");
}

}  // namespace
}  // namespace kiv::ui
