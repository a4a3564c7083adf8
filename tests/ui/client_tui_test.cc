// The full-screen client as a person meets it: the real binary on a pseudo-terminal, against a
// real server on loopback with the offline mock model and a real store file.
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/server_setup.h"
#include "agent/service.h"
#include "base/log.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"
#include "llm/mock.h"
#include "netcfg/cert.h"
#include "rpc/server.h"
#include "testing/child_process.h"
#include "testing/mock_server.h"
#include "testing/pty_screen.h"
#include "testing/temp_dir.h"

namespace kiv::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Outcome = kiv::testing::Finished;

class ClientTUI : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {home(), work()}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
    auto cert = netcfg::GenerateCert("127.0.0.1");
    ASSERT_TRUE(cert.has_value());
    cert_ = cert->CertPEM;
    key_ = cert->KeyPEM;
    auto fp = netcfg::Fingerprint(cert->CertPEM);
    ASSERT_TRUE(fp.has_value());
    fp_ = *fp;
    auto db = db::DB::Open(dir_.Join("server.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto bound_main = kiv::testing::BindMockMain(*db_, ctx_);
    ASSERT_TRUE(bound_main) << bound_main.error().message();
    model_id_ = *bound_main;
    StartServer();
    Login();
  }
  void TearDown() override {
    screen_.reset();  // kills the client by pid if it is still running
    StopServer();
  }

  void StartServer() {
    auto bound = kiv::testing::StartMockServer(*db_, kToken, cert_, key_, svc_, server_);
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    port_ = *bound;
  }
  void StopServer() {
    if (server_) server_->Shutdown();
    server_.reset();
    svc_.reset();
  }
  // A new server on the same store, a new login to it, and the client's word that it is back.
  bool RestartServerAndWaitForTheClient() {
    StopServer();
    StartServer();
    Login();
    return screen_->WaitFor([&] { return screen_->Output().find("reconnected to") != std::string::npos; },
                            std::chrono::seconds(30));
  }
  void Login() {
    Outcome login = run({"login"}, "kiv-agent login\nalias: local\nhost: 127.0.0.1:" + std::to_string(port_) +
                                       "\ntoken: " + kToken + "\nfingerprint: " + fp_ + "\n");
    ASSERT_EQ(login.status, 0) << login.err;
  }
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    Outcome r = kiv::testing::RunInDirToEnd(work(), KIV_AGENT_PATH, args, home(), dir_.path(), input);
    EXPECT_NE(r.status, -1) << "killed or still running";
    return r;
  }
  // The client on a terminal of the given size.
  // The terminal answers a background query with `background` when it is given.
  void Start(std::vector<std::string> flags, int cols = 100, int rows = 30, const std::string& background = "",
             kiv::testing::PtyScreen::BackgroundAnswer when = kiv::testing::PtyScreen::BackgroundAnswer::kNow,
             const std::string& wrapper = "") {
    kiv::testing::PtyScreen::Options o;
    if (!background.empty()) {
      o.background_reply = background;
      o.answer = when;
    }
    // env(1) sets HOME over the test's own.
    o.argv = {"/usr/bin/env", "HOME=" + home(), KIV_AGENT_PATH, "client"};
    if (!wrapper.empty()) o.argv.insert(o.argv.begin(), wrapper);
    o.argv.insert(o.argv.end(), flags.begin(), flags.end());
    o.cwd = work();
    o.cols = cols;
    o.rows = rows;
    auto s = kiv::testing::PtyScreen::Start(o);
    ASSERT_TRUE(s) << s.error().message();
    screen_ = std::move(*s);
  }
  bool Shows(std::string_view text) { return screen_->WaitForText(text); }
  std::string home() const { return dir_.Join("home"); }
  std::string work() const { return dir_.Join("work"); }

  const std::string kToken = std::string(64, 'c');
  const Context ctx_ = Context::Background();
  kiv::testing::TempDir dir_;
  std::string cert_, key_, fp_;
  uint16_t port_ = 0;
  int64_t model_id_ = 0;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<agent::Service> svc_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<kiv::testing::PtyScreen> screen_;
};

TEST_F(ClientTUI, ShowsTheStoredTranscriptChatsAndLeavesWithTheTerminalRestored) {
  Outcome made = run({"session", "new", "tidy up"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto s = db::GetSession(*db_, ctx_, 1);
  ASSERT_TRUE(s) << s.error().message();
  db::NewMessage user{.SessionID = s->ID, .Role = "user", .Content = "earlier question"};
  ASSERT_TRUE(db::AddMessage(*db_, ctx_, user));
  db::NewMessage reply{.SessionID = s->ID, .Role = "assistant", .Content = "earlier *answer*"};
  reply.ModelID = model_id_;
  reply.TokensIn = 1234;
  reply.ReasoningContent = "pondering";
  ASSERT_TRUE(db::AddMessage(*db_, ctx_, reply));
  Start({"-session", std::to_string(s->ID)});
  ASSERT_TRUE(Shows("│ earlier question")) << screen_->Text();
  EXPECT_TRUE(Shows("┆ thought"));
  EXPECT_TRUE(Shows("│ earlier answer"));
  EXPECT_TRUE(Shows("Session: tidy up │ Project: ")) << screen_->Text();
  EXPECT_TRUE(Shows("mock/echo │ ctx: 1.2k"));
  EXPECT_TRUE(screen_->AltScreen());
  // A rule stands above every user item.
  std::string text = screen_->Text();
  EXPECT_THAT(text, HasSubstr("────────\n│ earlier question"));

  ASSERT_TRUE(screen_->Type("hello there"));
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(Shows("│ [mock] hello there")) << screen_->Text();
  // History: up recalls the sent line.
  ASSERT_TRUE(screen_->Key("up"));
  ASSERT_TRUE(Shows("> hello there"));
  ASSERT_TRUE(screen_->Key("ctrl+u"));  // with a transcript on screen this pages, the text stays
  ASSERT_TRUE(Shows("> hello there"));
  // Tab completion and its candidates.
  ASSERT_TRUE(screen_->Write(std::string(20, '\x7f')));
  ASSERT_TRUE(Shows("> message or /command"));
  ASSERT_TRUE(screen_->Type("/ses"));
  ASSERT_TRUE(screen_->Key("tab"));
  ASSERT_TRUE(Shows("> /session")) << screen_->Text();
  ASSERT_TRUE(screen_->Write(std::string(20, '\x7f')));
  // A paste keeps its lines: the input grows.
  ASSERT_TRUE(screen_->Paste("one\ntwo\nthree"));
  ASSERT_TRUE(Shows("> three"));
  EXPECT_THAT(screen_->Text(), HasSubstr("> one\n> two\n> three"));
  // A resize lays the screen out again.
  ASSERT_TRUE(screen_->Resize(70, 20));
  // Three input rows: the transcript keeps 20 - 3 - 3 rows and the session line comes next.
  ASSERT_TRUE(screen_->WaitFor([&] { return screen_->Row(14).starts_with("Session: tidy up"); }))
      << screen_->Text();
  // ctrl+c leaves with status 0 and the terminal as it was.
  ASSERT_TRUE(screen_->Key("ctrl+c"));
  auto code = screen_->WaitExit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // The last bytes the client wrote may still be on their way through the terminal.
  EXPECT_TRUE(screen_->WaitFor([&] { return !screen_->AltScreen(); }));
  // The line discipline a new terminal starts with is back.
  struct termios after = screen_->Termios();
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
}

TEST_F(ClientTUI, RunsToolsForItsTurns) {
  // A project of the checkout, whose sessions may run the shell.
  db::Project project;
  project.Name = "demo";
  project.Base = work();
  project.Purpose = "freehand";
  auto added = db::AddProject(*db_, ctx_, project);
  ASSERT_TRUE(added) << added.error().message();
  Outcome made = run({"session", "new", "tools", "demo"});
  ASSERT_EQ(made.status, 0) << made.err << made.out;
  Start({"-session", "1"}, 200, 120);
  ASSERT_TRUE(Shows("> message or /command")) << screen_->Text();
  ASSERT_TRUE(screen_->Type(
      R"(TOOL:shell:{"cmd":"sleep 2.5; for i in $(seq 1 60); do printf 'row%02d-%0250d\\n' $i 0; done"})"));
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(Shows("· shell (sleep 2.5;")) << screen_->Text();
  ASSERT_TRUE(Shows(" 0:02")) << screen_->Text();  // the live call's running time
  ASSERT_TRUE(Shows("· shell (sleep 2.5; for i in $(seq 1 60); do printf 'row%02d-%0250d\\n' $i 0; done) : ok, 15.1 KiB"))
      << screen_->Text();
  ASSERT_TRUE(Shows("[mock] tool result (ok)")) << screen_->Text();
  // ctrl+d on an empty input leaves, right after a turn whose commands may still be writing.
  ASSERT_TRUE(screen_->Key("ctrl+d"));
  auto code = screen_->WaitExit(std::chrono::seconds(10));
  ASSERT_TRUE(code.has_value()) << "still running after ctrl+d\n" << screen_->Text();
  EXPECT_EQ(*code, 0);
}

// A tool call the server sends outside any turn of this client is refused and shown as such:
// nothing runs.
TEST_F(ClientTUI, RunsNoToolCallOfATurnItDidNotSend) {
  Outcome made = run({"session", "new", "idle"});
  ASSERT_EQ(made.status, 0) << made.err << made.out;
  Start({"-session", "1"}, 200, 40);
  ASSERT_TRUE(Shows("> message or /command")) << screen_->Text();
  const std::string marker = work() + "/pwned";
  auto r = kiv::testing::PushUnaskedToolRun(*server_, 1, "echo pwned > " + marker, work());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->error.has_value());
  EXPECT_THAT(r->error->message, HasSubstr("shell: refused: this client runs only the tools of a turn it sent"));
  EXPECT_TRUE(Shows("refused: this client runs only the tools of a turn it sent")) << screen_->Text();
  struct stat st;
  EXPECT_NE(::stat(marker.c_str(), &st), 0);
  ASSERT_TRUE(screen_->Key("ctrl+d"));
  auto code = screen_->WaitExit(std::chrono::seconds(10));
  ASSERT_TRUE(code.has_value()) << screen_->Text();
}

TEST_F(ClientTUI, ComesBackOnItsSessionAfterAServerRestart) {
  Start({});
  ASSERT_TRUE(Shows("> message or /command")) << screen_->Text();
  ASSERT_TRUE(screen_->Type("before"));
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(Shows("│ [mock] before"));
  // The reply is on screen as it streams; the server stops once it is stored.
  ASSERT_TRUE(screen_->WaitFor([&] {
    auto msgs = db::ListMessages(*db_, ctx_, 1);
    if (!msgs) return false;
    for (const auto& m : *msgs) {
      if (m.Role == "assistant" && m.Content.find("[mock] before") != std::string::npos) return true;
    }
    return false;
  }));
  // The new program attaches to the same session and loads its stored transcript.
  ASSERT_TRUE(RestartServerAndWaitForTheClient()) << screen_->Output();
  ASSERT_TRUE(Shows("│ [mock] before")) << screen_->Text();
  ASSERT_TRUE(screen_->Type("after"));
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(Shows("│ [mock] after")) << screen_->Text();
  // A quit while the turn winds down ends the client: it is not taken for a lost connection
  // and dialled again, although ending the program cuts the connection's last writes short.
  ASSERT_TRUE(screen_->Key("ctrl+c"));
  auto code = screen_->WaitExit(std::chrono::seconds(10));
  ASSERT_TRUE(code.has_value()) << "still running after ctrl+c\n" << screen_->Output();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(screen_->Output().find("reconnected to", screen_->Output().rfind("[mock] after")), std::string::npos);
}

// What was typed and not sent when the server went, and what is typed while the client dials
// again, is in the input once the client is back.
TEST_F(ClientTUI, TextTypedAcrossAReconnectionStaysInTheInput) {
  Start({});
  ASSERT_TRUE(Shows("> message or /command")) << screen_->Text();
  ASSERT_TRUE(screen_->Type("draft"));
  ASSERT_TRUE(Shows("> draft")) << screen_->Text();
  StopServer();
  ASSERT_TRUE(screen_->WaitFor([&] { return screen_->Output().find("reconnect") != std::string::npos; },
                               std::chrono::seconds(20)))
      << screen_->Output();
  ASSERT_TRUE(screen_->Type(" more"));
  StartServer();
  Login();
  ASSERT_TRUE(screen_->WaitFor([&] { return screen_->Output().find("reconnected to") != std::string::npos; },
                               std::chrono::seconds(30)));
  ASSERT_TRUE(Shows("> draft more")) << screen_->Text();
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(Shows("│ [mock] draft more")) << screen_->Text();
  ASSERT_TRUE(screen_->Key("ctrl+c"));
  EXPECT_TRUE(screen_->WaitExit(std::chrono::seconds(10)).has_value());
}

// A turn the server's shutdown cuts reads as stopped by it, not as an error, once the client is
// back; /retry resumes it.
TEST_F(ClientTUI, ATurnCutByAServerRestartReadsAsStoppedAndRetryResumesIt) {
  db::Project project;
  project.Name = "demo";
  project.Base = work();
  project.Purpose = "freehand";
  auto added = db::AddProject(*db_, ctx_, project);
  ASSERT_TRUE(added) << added.error().message();
  Outcome made = run({"session", "new", "tools", "demo"});
  ASSERT_EQ(made.status, 0) << made.err << made.out;
  Start({"-session", "1"});
  ASSERT_TRUE(Shows("> message or /command")) << screen_->Text();
  ASSERT_TRUE(screen_->Type(R"(TOOL:shell:{"cmd":"sleep 30"})"));
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(Shows("· shell (sleep 30)")) << screen_->Text();
  ASSERT_TRUE(RestartServerAndWaitForTheClient()) << screen_->Output();
  ASSERT_TRUE(Shows("│ stopped: the server shut down (drain) before the turn ended; /retry resumes it once")) << screen_->Text();
  EXPECT_THAT(screen_->Text(), ::testing::Not(HasSubstr("context canceled")));
  EXPECT_THAT(screen_->Text(), ::testing::Not(HasSubstr("error:")));
  EXPECT_THAT(screen_->Text(), ::testing::Not(HasSubstr("● error")));
  ASSERT_TRUE(screen_->Type("/retry"));
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(Shows("[mock] tool result (")) << screen_->Text();
  ASSERT_TRUE(screen_->Key("ctrl+c"));
  auto code = screen_->WaitExit(std::chrono::seconds(10));
  ASSERT_TRUE(code.has_value()) << "still running after ctrl+c\n" << screen_->Output();
  EXPECT_EQ(*code, 0);
}

// A lost connection brings the client back on the session it shows, not the one it started on:
// what is typed after the reconnection goes to the session on screen.
TEST_F(ClientTUI, ComesBackOnTheSessionAttachedLastAfterAServerRestart) {
  for (const char* title : {"first", "second"}) {
    Outcome made = run({"session", "new", title});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  Start({"-session", "1"});
  ASSERT_TRUE(Shows("Session: first")) << screen_->Text();
  ASSERT_TRUE(screen_->Type("/attach 2"));
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(Shows("Session: second")) << screen_->Text();
  ASSERT_TRUE(RestartServerAndWaitForTheClient()) << screen_->Output();
  EXPECT_THAT(screen_->Output(), HasSubstr("(session 2)"));
  ASSERT_TRUE(Shows("Session: second")) << screen_->Text();
  ASSERT_TRUE(screen_->Type("after"));
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(Shows("│ [mock] after")) << screen_->Text();
  auto wrote = [&](int64_t id) {
    auto msgs = db::ListMessages(*db_, ctx_, id);
    if (!msgs) return false;
    for (const auto& m : *msgs) {
      if (m.Role == "user" && m.Content == "after") return true;
    }
    return false;
  };
  EXPECT_TRUE(screen_->WaitFor([&] { return wrote(2); }));
  EXPECT_FALSE(wrote(1));
  ASSERT_TRUE(screen_->Key("ctrl+c"));
  auto code = screen_->WaitExit(std::chrono::seconds(10));
  ASSERT_TRUE(code.has_value()) << "still running after ctrl+c\n" << screen_->Output();
  EXPECT_EQ(*code, 0);
}

// The theme of every start comes from the setting as the process read it: unset, the terminal
// is asked again after a reconnection, and a /theme choice of the running client waits for the
// next process.
TEST_F(ClientTUI, EveryStartTakesTheThemeFromTheSettingReadAtStart) {
  const std::string darkTerminal = "\x1b]11;rgb:1000/1000/1000\x1b\\";
  const int sessionRow = 26;  // on the 30-row terminal with a one-row input
  const int darkBar = 236, lightBar = 254;
  Start({}, 100, 30, darkTerminal);
  ASSERT_TRUE(Shows("> message or /command")) << screen_->Text();
  ASSERT_TRUE(screen_->WaitFor([&] { return screen_->BgIndex(0, sessionRow) == darkBar; })) << screen_->Text();
  EXPECT_EQ(screen_->BackgroundQueries(), 1);
  ASSERT_TRUE(screen_->Type("/theme light"));
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(screen_->WaitFor([&] { return screen_->BgIndex(0, sessionRow) == lightBar; })) << screen_->Text();

  ASSERT_TRUE(RestartServerAndWaitForTheClient()) << screen_->Output();
  ASSERT_TRUE(Shows("> message or /command")) << screen_->Text();
  EXPECT_TRUE(screen_->WaitFor([&] { return screen_->BgIndex(0, sessionRow) == darkBar; })) << screen_->Text();
  EXPECT_EQ(screen_->BackgroundQueries(), 2);
  ASSERT_TRUE(screen_->Key("ctrl+c"));
  ASSERT_TRUE(screen_->WaitExit().has_value());

  // The next process reads the stored choice and asks nothing.
  Start({}, 100, 30, darkTerminal);
  ASSERT_TRUE(Shows("> message or /command")) << screen_->Text();
  EXPECT_TRUE(screen_->WaitFor([&] { return screen_->BgIndex(0, sessionRow) == lightBar; })) << screen_->Text();
  EXPECT_EQ(screen_->BackgroundQueries(), 0);
}

// The user messages of session 1, oldest first.
std::vector<std::string> UserLines(db::DB& db, const Context& ctx) {
  std::vector<std::string> out;
  auto msgs = db::ListMessages(db, ctx, 1);
  EXPECT_TRUE(msgs) << msgs.error().message();
  if (!msgs) return out;
  for (const auto& m : *msgs)
    if (m.Role == "user") out.push_back(m.Content);
  return out;
}

// A terminal that answers the background query after the client has stopped waiting: the
// answer is swallowed, never typed into the input, and the line sent is the one typed.
TEST_F(ClientTUI, ALateBackgroundAnswerIsNeverInput) {
  Outcome made = run({"session", "new", "late"});
  ASSERT_EQ(made.status, 0) << made.err;
  Start({"-session", "1"}, 100, 30, "\x1b]11;rgb:0000/0000/0000\x1b\\",
        kiv::testing::PtyScreen::BackgroundAnswer::kLate);
  ASSERT_TRUE(Shows("> message or /command")) << screen_->Text();
  ASSERT_EQ(screen_->BackgroundQueries(), 1);
  // The answer comes 800 ms after the query; the client waits 500 ms for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_THAT(screen_->Text(), Not(HasSubstr("rgb:")));
  ASSERT_TRUE(screen_->Type("hello"));
  ASSERT_TRUE(Shows("> hello")) << screen_->Text();
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(Shows("│ [mock] hello")) << screen_->Text();
  EXPECT_THAT(UserLines(*db_, ctx_), ElementsAre("hello"));
  ASSERT_TRUE(screen_->Key("ctrl+c"));
  EXPECT_EQ(screen_->WaitExit(), 0);
}

// What the input shows is what the store keeps: leading and trailing blanks and an empty line
// inside the message included. The line client sends its line as typed too.
TEST_F(ClientTUI, AMessageReachesTheStoreAsTheInputShowedIt) {
  Outcome made = run({"session", "new", "code"});
  ASSERT_EQ(made.status, 0) << made.err;
  Start({"-session", "1"});
  ASSERT_TRUE(Shows("> message or /command")) << screen_->Text();
  const std::string code = "    def f():\n\n        return 1  ";
  ASSERT_TRUE(screen_->Paste(code));
  ASSERT_TRUE(Shows(">         return 1")) << screen_->Text();
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(Shows("[mock]")) << screen_->Text();
  EXPECT_THAT(UserLines(*db_, ctx_), ElementsAre(code));
  ASSERT_TRUE(screen_->Key("ctrl+c"));
  EXPECT_EQ(screen_->WaitExit(), 0);

  Start({"-text", "-session", "1"});
  ASSERT_TRUE(Shows("[1 code")) << screen_->Text();
  ASSERT_TRUE(screen_->Type("   indented line   "));
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(Shows("assistant: [mock]")) << screen_->Text();
  EXPECT_THAT(UserLines(*db_, ctx_), ElementsAre(code, "   indented line   "));
  ASSERT_TRUE(screen_->Type("/exit"));
  ASSERT_TRUE(screen_->Key("enter"));
  EXPECT_EQ(screen_->WaitExit(), 0);
}

// A terminal named dumb, or none named, gets the screen without the alternate screen, modes,
// colours or the background question; NO_COLOR gets it without colours.
TEST_F(ClientTUI, ADumbTerminalGetsPlainOutputAndNoColourNone) {
  Outcome made = run({"session", "new", "plain"});
  ASSERT_EQ(made.status, 0) << made.err;
  struct Case {
    std::vector<std::string> env;
    bool dumb;
  } cases[] = {{{"TERM=dumb"}, true}, {{"-u", "TERM"}, true}, {{"NO_COLOR=1"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    kiv::testing::PtyScreen::Options o;
    o.background_reply = "\x1b]11;rgb:0000/0000/0000\x1b\\";
    o.answer = kiv::testing::PtyScreen::BackgroundAnswer::kNow;
    o.argv = {"/usr/bin/env"};
    o.argv.insert(o.argv.end(), c.env.begin(), c.env.end());
    for (const std::string& a : {"HOME=" + home(), std::string(KIV_AGENT_PATH), std::string("client"),
                                 std::string("-session"), std::string("1")}) {
      o.argv.push_back(a);
    }
    o.cwd = work();
    o.cols = 100;
    o.rows = 30;
    auto s = kiv::testing::PtyScreen::Start(o);
    ASSERT_TRUE(s) << s.error().message();
    screen_ = std::move(*s);
    ASSERT_TRUE(Shows("> message or /command")) << screen_->Text();
    ASSERT_TRUE(screen_->Type("hello"));
    ASSERT_TRUE(screen_->Key("enter"));
    ASSERT_TRUE(Shows("│ [mock] hello")) << screen_->Text();
    const std::string out = screen_->Output();
    EXPECT_EQ(out.find("\x1b[38;5;"), std::string::npos);
    EXPECT_EQ(out.find("\x1b[48;5;"), std::string::npos);
    EXPECT_EQ(out.find(";38;5;"), std::string::npos);
    EXPECT_EQ(out.find(";48;5;"), std::string::npos);
    if (c.dumb) {
      EXPECT_FALSE(screen_->AltScreen());
      EXPECT_EQ(screen_->BackgroundQueries(), 0);
      EXPECT_EQ(out.find("\x1b[?2004h"), std::string::npos);
    } else {
      EXPECT_TRUE(screen_->AltScreen());
    }
    ASSERT_TRUE(screen_->Key("ctrl+c"));
    EXPECT_EQ(screen_->WaitExit(), 0);
  }
}

// A file's bytes never drive the terminal that shows them: a clipboard write (OSC 52), a screen
// wipe and a bell read by read_file reach the terminal escaped through the line client, a chat
// from the shell and a printed transcript alike.
TEST_F(ClientTUI, AFilesEscapeSequencesReachTheTerminalEscaped) {
  const std::string hostile = "top\x1b]52;c;aGVsbG8=\x07\x1b[2Jwiped\x1b[31mred\x07\n";
  std::ofstream(work() + "/evil.txt", std::ios::binary) << hostile;
  const std::string call = R"(TOOL:read_file:{"path":"evil.txt"})";
  auto driven = [](const std::string& out) {
    return out.find("\x1b]52") != std::string::npos || out.find("\x1b[2J") != std::string::npos ||
           out.find("\x1b[31m") != std::string::npos || out.find('\x07') != std::string::npos;
  };
  Outcome made = run({"session", "new", "plain"});
  ASSERT_EQ(made.status, 0) << made.err;

  Start({"-text", "-session", "1"});
  ASSERT_TRUE(Shows("[1 plain")) << screen_->Text();
  ASSERT_TRUE(screen_->Type(call));
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(Shows("tool result (ok)")) << screen_->Text();
  ASSERT_TRUE(screen_->Type("/exit"));
  ASSERT_TRUE(screen_->Key("enter"));
  EXPECT_EQ(screen_->WaitExit(), 0);
  EXPECT_FALSE(driven(screen_->Output())) << screen_->Output();
  EXPECT_THAT(screen_->Text(), HasSubstr("top")) << screen_->Text();
  screen_.reset();

  // The one-shot verbs on a terminal.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"chat", "1", call}, std::vector<std::string>{"session", "messages", "1"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    kiv::testing::PtyScreen::Options o;
    o.argv = {"/usr/bin/env", "HOME=" + home(), KIV_AGENT_PATH};
    o.argv.insert(o.argv.end(), words.begin(), words.end());
    o.cwd = work();
    auto s = kiv::testing::PtyScreen::Start(o);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->WaitExit(std::chrono::seconds(60)), 0) << (*s)->Text();
    EXPECT_FALSE(driven((*s)->Output())) << (*s)->Output();
    EXPECT_THAT((*s)->Text(), HasSubstr("top")) << (*s)->Text();
  }
}

// The line client at a terminal: the arrow keys typed into a line are not sent as text; the
// person is told once that this client does not edit lines.
TEST_F(ClientTUI, TheLineClientSendsNoEscapeSequences) {
  Outcome made = run({"session", "new", "plain"});
  ASSERT_EQ(made.status, 0) << made.err;
  Start({"-text", "-session", "1"});
  ASSERT_TRUE(Shows("[1 plain")) << screen_->Text();
  ASSERT_TRUE(screen_->Type("abcdef"));
  ASSERT_TRUE(screen_->Key("left"));
  ASSERT_TRUE(screen_->Key("left"));
  ASSERT_TRUE(screen_->Type("X"));
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(Shows("assistant: [mock] abcdefX")) << screen_->Text();
  EXPECT_TRUE(Shows("the line client does not edit lines")) << screen_->Text();
  // A line of nothing but a key's sequence sends nothing; the note is not repeated.
  ASSERT_TRUE(screen_->Key("up"));
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(screen_->Type("last"));
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(Shows("assistant: [mock] last")) << screen_->Text();
  // Keys sent as ESC "O" and a letter (F1 to F4, application-mode cursor keys) go whole.
  ASSERT_TRUE(screen_->Write("a\x1bOPb\x1bOQc\x1bORd\x1bOSe\x1bOAf\x1bOBg\x1bOCh\x1bODi\x1bOHj\x1bOFk"));
  ASSERT_TRUE(screen_->Key("enter"));
  ASSERT_TRUE(Shows("assistant: [mock] abcdefghijk")) << screen_->Text();
  EXPECT_THAT(UserLines(*db_, ctx_), ElementsAre("abcdefX", "last", "abcdefghijk"));
  std::string out = screen_->Output();
  size_t first = out.find("does not edit lines");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.find("does not edit lines", first + 1), std::string::npos);
  ASSERT_TRUE(screen_->Type("/exit"));
  ASSERT_TRUE(screen_->Key("enter"));
  EXPECT_EQ(screen_->WaitExit(), 0);
}

// Stopped and continued as a shell does it: ctrl+z and SIGTSTP give the terminal back as it was
// and stop the client; SIGCONT brings raw mode and a repainted screen back, after a SIGSTOP too,
// when the shell has put its own mode on the terminal meanwhile.
bool ProcessStopped(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'T';
}

TEST_F(ClientTUI, StoppedAndContinuedTheTerminalIsRawAgain) {
  Start({}, 100, 30, "", kiv::testing::PtyScreen::BackgroundAnswer::kNow, KIV_JOB_SHELL);
  ASSERT_TRUE(Shows("> message or /command")) << screen_->Text();
  const pid_t client = screen_->Grandchild();
  ASSERT_GT(client, 0);
  auto raw = [&] {
    struct termios t = screen_->Termios();
    return !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
  };
  for (std::string how : {"ctrl+z", "SIGTSTP", "SIGSTOP"}) {
    SCOPED_TRACE(how);
    if (how == "ctrl+z") {
      ASSERT_TRUE(screen_->Key("ctrl+z"));
    } else {
      ASSERT_EQ(kill(client, how == "SIGTSTP" ? SIGTSTP : SIGSTOP), 0);
    }
    ASSERT_TRUE(screen_->WaitFor([&] { return ProcessStopped(client); })) << "not stopped";
    if (how == "SIGSTOP") {
      struct termios t = screen_->Termios();
      t.c_lflag |= ICANON | ECHO | ISIG;
      ASSERT_TRUE(screen_->SetTermios(t));
    } else {
      EXPECT_FALSE(raw());
      EXPECT_TRUE(screen_->WaitFor([&] { return !screen_->AltScreen() && screen_->CursorVisible(); }))
          << "the screen is not given back";
    }
    const size_t mark = screen_->Output().size();
    ASSERT_EQ(kill(client, SIGCONT), 0);
    ASSERT_TRUE(screen_->WaitFor([&] {
      return raw() && screen_->AltScreen() &&
             screen_->Output().find("message or /command", mark) != std::string::npos;
    })) << screen_->Output().substr(mark);
  }
  ASSERT_TRUE(screen_->Type("after"));
  ASSERT_TRUE(Shows("> after")) << screen_->Text();
  ASSERT_TRUE(screen_->Key("ctrl+c"));
  EXPECT_EQ(screen_->WaitExit(), 0);
}

// Closing the terminal ends an idle client at once, whether the hang-up or its signal comes
// first.
TEST_F(ClientTUI, ClosingTheTerminalEndsTheClient) {
  for (bool hangup : {true, false}) {
    SCOPED_TRACE(hangup ? "hang-up" : "SIGHUP");
    Start({});
    ASSERT_TRUE(Shows("> message or /command")) << screen_->Text();
    auto t0 = std::chrono::steady_clock::now();
    if (hangup) {
      screen_->Hangup();
    } else {
      ASSERT_TRUE(screen_->Signal(SIGHUP));
    }
    auto code = screen_->WaitExit(std::chrono::seconds(5));
    ASSERT_TRUE(code.has_value()) << "still running after the terminal closed";
    EXPECT_NE(*code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  }
}

// Without a terminal to read keys from, the refusal names the client that needs none.
TEST_F(ClientTUI, RefusesAPipe) {
  Outcome r = run({"client"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kiv-agent: client: standard input is not a terminal — run 'kiv-agent client -text' for the line "
                   "client\n");
}

}  // namespace
}  // namespace kiv::ui
