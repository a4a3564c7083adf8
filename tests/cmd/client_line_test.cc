// The interactive client in its plain-text form: the real binary, its input a file of typed
// lines, against a real server on loopback with the offline mock model and a real store file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/server_setup.h"
#include "cmd/kiv-agent/client.h"
#include "agent/service.h"
#include "base/log.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/config/settings.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/messages.h"
#include "llm/mock.h"
#include "netcfg/cert.h"
#include "rpc/server.h"
#include "db/projects/projects.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "db/work/notices.h"
#include "rpc/transport/client.h"
#include "rpc/turns/toolrun.h"
#include "testing/child_process.h"
#include "testing/http_stub.h"
#include "testing/mock_server.h"
#include "testing/temp_dir.h"
#include "toolhost/core/toolhost.h"
#include "verbs/verbs.h"

namespace kiv::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Outcome = kiv::testing::Finished;

using kiv::testing::WithoutLogLines;

class LineClient : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {home(), work()}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
    std::ofstream(work() + "/notes.txt") << "remember the milk\n";
    auto cert = netcfg::GenerateCert("127.0.0.1");
    ASSERT_TRUE(cert.has_value());
    cert_ = cert->CertPEM;
    key_ = cert->KeyPEM;
    auto fp = netcfg::Fingerprint(cert->CertPEM);
    ASSERT_TRUE(fp.has_value());
    auto db = db::DB::Open(dir_.Join("server.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto bound_main = kiv::testing::BindMockMain(*db_, ctx_);
    ASSERT_TRUE(bound_main) << bound_main.error().message();
    fp_ = *fp;
    StartServer();
    Login();
  }
  void Login() {
    Outcome login = run({"login"}, "kiv-agent login\nalias: local\nhost: 127.0.0.1:" + std::to_string(port_) +
                                       "\ntoken: " + kToken + "\nfingerprint: " + fp_ + "\n");
    ASSERT_EQ(login.status, 0) << login.err;
  }
  void TearDown() override { StopServer(); }

  void StartServer() {
    auto bound = kiv::testing::StartMockServer(*db_, kToken, cert_, key_, svc_, server_, &mock_);
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    port_ = *bound;
  }
  void StopServer() {
    if (server_) server_->Shutdown();
    server_.reset();
    svc_.reset();
  }

  std::string home() const { return dir_.Join("home"); }
  std::string work() const { return dir_.Join("work"); }

  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    Outcome r = kiv::testing::RunInDirToEnd(work(), KIV_AGENT_PATH, args, home(), dir_.path(), input);
    EXPECT_NE(r.status, -1) << "killed or still running: " << ::testing::PrintToString(args) << "\nOUT:" << r.out << "\nERR:" << r.err;
    return r;
  }
  Outcome client(const std::string& input, std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"client", "-text"};
    args.insert(args.end(), flags.begin(), flags.end());
    return run(args, input);
  }
  std::string lastSession() {
    auto db = db::DB::Open(home() + "/.kiv-agent/agent.db");
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return "";
    auto v = db::ClientSetting(**db, ctx_, "last_session");
    (void)(*db)->Close();
    return v ? *v : "";
  }

  const std::string kToken = std::string(64, 'b');
  const Context ctx_ = Context::Background();
  kiv::testing::TempDir dir_;
  std::string cert_, key_, fp_;
  uint16_t port_ = 0;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<agent::Service> svc_;
  std::unique_ptr<rpc::Server> server_;
  std::shared_ptr<llm::Mock> mock_;
};

TEST_F(LineClient, ChatsRunsToolsAnswersQuestionsAndLeaves) {
  Outcome r = client(
      "hello there\n"
      "   \n"
      "TOOL:read_file:{\"path\":\"notes.txt\"}\n"
      "TOOL:think:{\"thought\":\"plan\"}\n"
      "TOOL:question:{\"prompt\":\"which one?\",\"options\":[\"a\",\"b\"]}\n"
      "2\n"
      "/exit\n"
      "never sent\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("connected to wss://127.0.0.1:" + std::to_string(port_)));
  EXPECT_THAT(r.out, HasSubstr("session 1 — type /help for commands, or just type to chat\n"));
  EXPECT_THAT(r.out, HasSubstr("\n[1 untitled ("));
  EXPECT_THAT(r.out, HasSubstr("assistant: [mock] hello there \n"));
  // The read runs in this process, which prints its marker and the file's text.
  EXPECT_THAT(r.out, HasSubstr("\n→ tool: read_file\n"));
  EXPECT_THAT(r.out, HasSubstr("→ tool read_file done (exit 0)\n"));
  // A tool the server runs itself is announced as not run here, never as a remote host's.
  EXPECT_THAT(r.out, HasSubstr("\n→ tool: think (not run by this client)\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("remote host")));
  EXPECT_THAT(r.out, HasSubstr("[mock] tool result (ok): "));
  EXPECT_THAT(r.out, HasSubstr("remember the milk"));
  // The question is asked here and the next line answers it.
  EXPECT_THAT(r.out, HasSubstr("\n? which one?\n  1) a\n  2) b\n(pick a number, or type a custom answer) > "));
  EXPECT_THAT(r.out, HasSubstr("[mock] tool result (ok): b"));
  EXPECT_THAT(r.out, Not(HasSubstr("never sent")));
  EXPECT_EQ(lastSession(), "1");
}

TEST_F(LineClient, SlashCommandsAnswerInPlace) {
  Outcome r = client(
      "/theme blue\n"
      "/theme dark\n"
      "/attach abc\n"
      "/rotate\n"
      "/new notes\n"
      "/session rm 1-2\n"
      "/help session new\n"
      "/retry\n"
      "last line without an end");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("usage: /theme light|dark|auto\n"));
  EXPECT_THAT(r.out, HasSubstr("theme: dark\n"));
  EXPECT_THAT(r.err, HasSubstr("invalid session id: abc\n"));
  EXPECT_THAT(r.err, HasSubstr("/rotate : unknown command: rotate"));
  // The new session stays in the current project and becomes current.
  EXPECT_THAT(r.out, HasSubstr("session 2 created"));
  EXPECT_THAT(r.out, HasSubstr("\n[2 notes (__setup__)] > "));
  EXPECT_THAT(r.err, HasSubstr("cannot delete the attached session 2 — /attach another session first\n"));
  EXPECT_THAT(r.out, HasSubstr("session new"));
  EXPECT_THAT(r.err, HasSubstr("/retry: nothing to resume"));
  EXPECT_THAT(r.out, Not(HasSubstr("last line without an end")));
  EXPECT_EQ(lastSession(), "2");

  auto db = db::DB::Open(home() + "/.kiv-agent/agent.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(db::ClientSetting(**db, ctx_, "theme").value_or(""), "dark");
  (void)(*db)->Close();
}

// A help word anywhere before "--" among a command's words prints that command's help and does
// nothing else, for the client's own commands, the prepared prompts and the tree's alike: no
// session is made or deleted, no theme stored, no prompt set, and "/exit -h" does not leave.
TEST_F(LineClient, AHelpWordAmongACommandsWordsPrintsItsHelpAndRunsNothing) {
  struct Case {
    std::string line;
    std::string help;  // a line of the help printed
  };
  const Case cases[] = {
      {"/new foo -h", "/new [name] [project] [--seed <id>] [--seed-window] [initial prompt...]  start a session"},
      {"/new foo web --help", "/new [name] [project]"},
      {"/attach 1 -h", "/attach <id>  attach this client to a session"},
      {"/theme dark -h", "/theme light|dark|auto  "},
      {"/retry -help", "/retry  re-run the last turn"},
      {"/tools -h", "/tools  this session's assembled tool set"},
      {"/exit -h", "/exit  quit"},
      {"/quit --help", "/quit  quit"},
      {"/session new bar -h", "/session new"},
      {"/session rm 1 -h", "/session rm"},
      {"/prompt set be brief -h", "/prompt set"},
      {"/onboard-tool-host-to-forge-from-project robot -h", "/onboard-tool-host-to-forge-from-project <user> <project>  "},
      {"/onboard-tool-host -h", "/onboard-tool-host  onboard this machine"},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  // Still here after "/exit -h": the next session made is the second.
  input += "/new after\n/exit\n";
  Outcome r = client(input);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& c : cases) EXPECT_THAT(r.out, HasSubstr(c.help)) << c.line;
  EXPECT_THAT(r.err, Not(HasSubstr("cannot delete the attached session"))) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("theme: dark")));
  EXPECT_THAT(r.out, HasSubstr("session 2 created"));
  EXPECT_THAT(r.out, Not(HasSubstr("session 3 created")));
  EXPECT_THAT(r.out, HasSubstr("\n[2 after (__setup__)] > "));
  auto db = db::DB::Open(home() + "/.kiv-agent/agent.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(db::ClientSetting(**db, ctx_, "theme").value_or(""), "");
  (void)(*db)->Close();
}

// An /attach the server refuses changes nothing: the next chat line goes to the session the client
// is on, and that session is still the one /session rm refuses to delete.
TEST_F(LineClient, ARefusedAttachKeepsTheSessionItIsOn) {
  Outcome r = client(
      "/attach 99\n"
      "hello there\n"
      "/session rm 1\n"
      "/exit\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("/attach: session 99 not found; `session list` shows the ones that exist\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("attached to session 99")));
  EXPECT_THAT(r.out, Not(HasSubstr("[99 ")));
  EXPECT_THAT(r.out, HasSubstr("\n[1 untitled ("));
  EXPECT_THAT(r.out, HasSubstr("assistant: [mock] hello there \n"));
  EXPECT_THAT(r.err, Not(HasSubstr("the turn failed")));
  EXPECT_THAT(r.err, HasSubstr("cannot delete the attached session 1 — /attach another session first\n"));
  auto kept = db::GetSession(*db_, ctx_, 1);
  EXPECT_TRUE(kept) << kept.error().message();
  auto msgs = db::ListMessages(*db_, ctx_, 1);
  ASSERT_TRUE(msgs);
  EXPECT_FALSE(msgs->empty());
  EXPECT_EQ(lastSession(), "1");
}

// /retry after a finished turn has nothing to resume: the refusal alone, no empty answer line.
// Piped input is text, every byte of it: no key is dropped from it (that is done to lines typed
// at a terminal), and the joiners that text needs are kept.
TEST_F(LineClient, PipedInputKeepsEveryByteAndTextKeepsItsJoiners) {
  Outcome r = client(
      "before \x1b[A after\n"
      "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645 \U0001F468\u200D\U0001F4BB\n"
      "/exit\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("assistant: [mock] before \x1b[A after \n")) << r.out;
  EXPECT_THAT(r.err, Not(HasSubstr("arrow and editing keys were dropped")));
  EXPECT_THAT(r.out, HasSubstr("[mock] \u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645 \U0001F468\u200D\U0001F4BB"))
      << r.out;
}

TEST_F(LineClient, ARetryWithNothingToResumePrintsTheRefusalAlone) {
  Outcome r = client("hello\n/retry\n/exit\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("assistant: [mock] hello \n"));
  EXPECT_THAT(r.out, Not(HasSubstr("assistant: \n")));
  EXPECT_EQ(r.out.find("assistant: "), r.out.rfind("assistant: ")) << r.out;
  EXPECT_THAT(r.err,
              HasSubstr("/retry: nothing to resume: the last turn finished; type a message to start the next turn\n"));
}

// Every refusal and failure a line can meet goes to standard error, in the system's own words: what
// happened and what to do, never a method of the wire or an error code. The output ends with a
// line feed when the input ends.
TEST_F(LineClient, ErrorsGoToStandardErrorInThePersonsWords) {
  struct Case {
    std::string line, err;
  } cases[] = {
      {"/retry", "/retry: nothing to resume: the last turn finished; type a message to start the next turn\n"},
      {"/attach 99", "/attach: session 99 not found; `session list` shows the ones that exist\n"},
      {"/attach abc", "invalid session id: abc\n"},
      {"/attach", "usage: /attach <id>\n"},
      {"/theme blue", "usage: /theme light|dark|auto\n"},
      {"/session rm 1", "cannot delete the attached session 1 — /attach another session first\n"},
      {"/end 99", "session 99"},
      {"/job show 999999", "job 999999 not found"},
      {"/model effort ghost/m1 low", "/model : "},
      {"/help nosuchverb", "unknown command: nosuchverb\n"},
      {"/nosuchverb", "/nosuchverb : unknown command: nosuchverb"},
  };
  std::string input = "hello\n";
  for (const auto& c : cases) input += c.line + "\n";
  Outcome r = client(input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("assistant: [mock] hello \n"));
  for (const auto& c : cases) {
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.line;
    EXPECT_THAT(r.out, Not(HasSubstr(c.err))) << c.line;
  }
  // No wire words: no "rpc <code>:", no dotted method before a colon.
  EXPECT_FALSE(std::regex_search(r.err, std::regex("rpc -?[0-9]+"))) << r.err;
  EXPECT_FALSE(std::regex_search(r.err, std::regex("(^|[^a-z./])[a-z_]+\\.[a-z_.]+: "))) << r.err;
  // The last prompt is ended when the input ends.
  ASSERT_FALSE(r.out.empty());
  EXPECT_TRUE(r.out.ends_with("> \n")) << r.out.substr(r.out.size() > 80 ? r.out.size() - 80 : 0);
}

// /help lists every command the line client takes itself, from the table it runs them from.
TEST_F(LineClient, HelpListsEveryCommandItTakes) {
  Outcome r = client("/help\n/exit\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(LineHelp()));
  std::set<std::string> taken;
  for (const LineCommand& c : LineCommands()) {
    const std::string args = c.args.empty() ? "" : " " + c.args;
    for (size_t i = 0; i < c.words.size(); ++i) {
      taken.insert(c.words[i]);
      EXPECT_THAT(r.out, HasSubstr((i == 0 ? "\n  " : ", ") + c.words[i] + args)) << c.words[i];
    }
    EXPECT_THAT(r.out, HasSubstr(c.summary)) << c.words.front();
  }
  for (const char* w : {"/new", "/attach", "/detach", "/retry", "/messages", "/tools", "/theme", "/help", "/exit",
                        "/quit"}) {
    EXPECT_TRUE(taken.contains(w)) << w;
  }
  // Every other slash word it takes goes to the command tree: the tree's commands, its one-word
  // short forms and the prepared prompts are all listed.
  for (const verbs::Verb& v : verbs::Verbs()) {
    if (v.Hidden) continue;
    EXPECT_THAT(r.out, HasSubstr("/" + verbs::Fields(v.Command).front())) << v.Command;
  }
  const std::vector<std::string> aliases = verbs::RootAliases();
  for (const char* w : {"sessions", "end", "cancel", "models", "jobs"}) {
    EXPECT_NE(std::find(aliases.begin(), aliases.end(), w), aliases.end()) << w;
  }
  for (const std::string& a : aliases) EXPECT_THAT(r.out, HasSubstr("\n  /" + a + " ")) << a;
  for (const std::string& p : verbs::PreparedCommands()) EXPECT_THAT(r.out, HasSubstr("/" + p)) << p;
}

TEST_F(LineClient, RemembersTheSessionAndHonoursTheFlag) {
  ASSERT_EQ(client("/new first\n/new second\n/attach 1\n").status, 0);
  EXPECT_EQ(lastSession(), "1");
  // The remembered live session wins over the newer one.
  Outcome again = client("");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("session 1 — "));
  Outcome flagged = client("", {"-session", "3"});
  ASSERT_EQ(flagged.status, 0) << flagged.err;
  EXPECT_THAT(flagged.out, HasSubstr("session 3 — "));
  EXPECT_EQ(lastSession(), "3");
}

TEST_F(LineClient, RefusesWhatItCannotReach) {
  Outcome unknown = run({"-server", "nowhere", "client", "-text"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("kiv-agent: "));
  Outcome bad = client("", {"-bogus"});
  EXPECT_EQ(bad.status, 2);
  StopServer();
  Outcome down = client("");
  EXPECT_EQ(down.status, 1);
  EXPECT_THAT(down.err, HasSubstr("connect: "));
}

TEST_F(LineClient, ReconnectsBeforeAChatLineAndKeepsItsSession) {
  const std::string fifo = dir_.Join("typed"), out = dir_.Join("client.out");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  kiv::testing::Child child("/bin/sh",
                            {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", work(), KIV_AGENT_PATH, "client", "-text"},
                            home(), fifo, out);
  int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  auto type = [fd](const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); };
  type("before\n/nosuch\n");
  ASSERT_TRUE(child.WaitMatch(std::regex("/nosuch : ")));
  StopServer();
  // The server comes back elsewhere; each reconnection attempt reads the login again.
  StartServer();
  Login();
  const uint16_t port = port_;
  // A slash line never reconnects: its call fails on the ended connection, and says what the
  // person can do.
  type("/messages\n");
  ASSERT_TRUE(child.WaitMatch(std::regex("/messages : ")));
  EXPECT_TRUE(child.WaitFor("/messages : the server is away (the connection closed); the next chat line or /retry "
                            "reconnects\n"))
      << child.Err();
  type("after\n/exit\n");
  ::close(fd);
  ASSERT_EQ(child.Wait(), 0) << child.Err();
  EXPECT_THAT(child.Err(), HasSubstr("reconnected to wss://127.0.0.1:" + std::to_string(port) + " (session 1)\n"));
  std::ifstream f(out);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("assistant: [mock] before \n"));
  EXPECT_THAT(text.str(), HasSubstr("assistant: [mock] after \n"));
  EXPECT_EQ(lastSession(), "1");
}

// A client whose output (both streams) the test reads as it comes, its input a pipe the test
// types into. Stopped by pid on every way out.
struct TypedClient {
  TypedClient(const std::string& fifo, const std::string& work, const std::string& home, const std::string& out)
      : child("/bin/sh",
              {"-c", "cd \"$1\" && shift && exec \"$@\" 1>&2", "sh", work, KIV_AGENT_PATH, "client", "-text"},
              home, fifo, out),
        fd(::open(fifo.c_str(), O_WRONLY)) {}
  ~TypedClient() {
    if (fd >= 0) ::close(fd);
  }
  void type(const std::string& text) {
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Ends the input and waits for the client to leave.
  std::optional<int> finish() {
    ::close(fd);
    fd = -1;
    return child.Wait();
  }
  kiv::testing::Child child;
  int fd;
};

// Session 1, in a project of the checkout whose sessions may run the shell in the client.
void ShellSession(db::DB& db, const Context& ctx, const std::string& base,
                  const std::function<Outcome(const std::vector<std::string>&)>& run) {
  db::Project project;
  project.Name = "demo";
  project.Base = base;
  project.Purpose = "freehand";
  auto added = db::AddProject(db, ctx, project);
  ASSERT_TRUE(added) << added.error().message();
  Outcome made = run({"session", "new", "t", "demo"});
  ASSERT_EQ(made.status, 0) << made.err << made.out;
}

// A stop is no failure: the line client and the stored transcript say "stopped", and /retry
// resumes the turn.
TEST_F(LineClient, AStoppedTurnReadsAsStoppedAndRetryResumesIt) {
  ShellSession(*db_, ctx_, work(), [&](const std::vector<std::string>& a) { return run(a); });
  const std::string fifo = dir_.Join("typed");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TypedClient c(fifo, work(), home(), dir_.Join("client.out"));
  c.type("TOOL:shell:{\"cmd\":\"sleep 30\"}\n");
  ASSERT_TRUE(c.child.WaitFor("\n→ tool: shell\n")) << c.child.Err();
  Outcome cancel = run({"session", "cancel", "1"});
  ASSERT_EQ(cancel.status, 0) << cancel.err;
  ASSERT_TRUE(c.child.WaitFor("\nstopped: the turn was stopped before it ended; /retry resumes it\n")) << c.child.Err();
  c.type("/messages\n");
  ASSERT_TRUE(c.child.WaitFor("[stopped] the turn was stopped before it ended; /retry resumes it\n")) << c.child.Err();
  c.type("/retry\n");
  ASSERT_TRUE(c.child.WaitMatch(std::regex("assistant: \\[mock\\] tool result \\([a-z]+\\): "))) << c.child.Err();
  c.type("/exit\n");
  EXPECT_EQ(c.finish(), 0) << c.child.Err();
  EXPECT_THAT(c.child.Err(), Not(HasSubstr("context canceled")));
  EXPECT_THAT(c.child.Err(), Not(HasSubstr("the turn failed")));
  EXPECT_THAT(c.child.Err(), Not(HasSubstr("[error]")));
}

// A server restart cuts the turn: the store names the shutdown, and /retry dials again, as a
// chat line does, and resumes the cut turn on the new server.
TEST_F(LineClient, RetryAfterAServerRestartReconnectsAndResumesTheCutTurn) {
  ShellSession(*db_, ctx_, work(), [&](const std::vector<std::string>& a) { return run(a); });
  const std::string fifo = dir_.Join("typed");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TypedClient c(fifo, work(), home(), dir_.Join("client.out"));
  c.type("TOOL:shell:{\"cmd\":\"sleep 30\"}\n");
  ASSERT_TRUE(c.child.WaitFor("\n→ tool: shell\n")) << c.child.Err();
  StopServer();
  // The turn the shutdown cut is stored as stopped by it, not as failed.
  auto msgs = db::ListMessages(*db_, ctx_, 1);
  ASSERT_TRUE(msgs && !msgs->empty());
  EXPECT_EQ(msgs->back().Role, "error");
  EXPECT_EQ(msgs->back().Content,
            "stopped: the server shut down (drain) before the turn ended; /retry resumes it once the server is back");
  // The client has seen its turn end, one way or the other.
  ASSERT_TRUE(c.child.WaitMatch(std::regex("(stopped: the server shut down|the turn failed: )"))) << c.child.Err();
  StartServer();
  Login();
  c.type("/retry\n");
  ASSERT_TRUE(c.child.WaitFor("reconnected to wss://127.0.0.1:" + std::to_string(port_) + " (session 1)\n"))
      << c.child.Err();
  ASSERT_TRUE(c.child.WaitMatch(std::regex("assistant: \\[mock\\] tool result \\([a-z]+\\): "))) << c.child.Err();
  // The cut turn was resumed: no new user line, and nothing is left to resume.
  c.type("/retry\n");
  ASSERT_TRUE(c.child.WaitFor("nothing to resume: the last turn finished")) << c.child.Err();
  c.type("/exit\n");
  EXPECT_EQ(c.finish(), 0) << c.child.Err();
  auto after = db::ListMessages(*db_, ctx_, 1);
  ASSERT_TRUE(after);
  int users = 0;
  for (const auto& m : *after) users += m.Role == "user" ? 1 : 0;
  EXPECT_EQ(users, 1);
  EXPECT_THAT(c.child.Err(), Not(HasSubstr("stream truncated")));
}

TEST_F(LineClient, ANoticesTurnIsShownAsSuchAndTheLinesOwnAnswerIsPrinted) {
  // A session whose tools run on the named host "build", served here, so that a notice gets the
  // session a turn of its own.
  db::Project p;
  p.Name = "pinned";
  p.Base = work();
  p.Host = "build";
  p.Strategy = "shared";
  auto project = db::AddProject(*db_, ctx_, p);
  ASSERT_TRUE(project) << project.error().message();
  auto s = db::CreateSession(*db_, ctx_, "t", project->ID, "");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(db::SetSessionBinding(*db_, ctx_, s->ID, "pinned", db::WorkspaceSnapshot{work(), "shared", work(), "build", "", ""}));
  auto [dial_ctx, dial_cancel] = Context::WithTimeout(ctx_, std::chrono::seconds(5));
  auto host = rpc::Client::Dial(dial_ctx, "wss://127.0.0.1:" + std::to_string(port_) + "/", kToken, fp_);
  ASSERT_TRUE(host) << host.error().message();
  (*host)->OnRequest("tool.run", [](const Context& c, const json::Value& params) -> Result<json::Value> {
    auto run = rpc::ToolRunParams::FromJSON(params);
    if (!run) return Fail(run.error());
    toolhost::Executor exec;
    auto [cctx, cancel] = rpc::ToolRunContext(c, *run);
    auto r = exec.Run(cctx, run->cwd, run->tool, json::Encode(run->args));
    cancel();
    if (!r) return Fail(r.error());
    return r->ToJSON();
  });
  auto registered = (*host)->Call(dial_ctx, "toolhost.register",
                                  json::Value{{"name", "build"}, {"hostname", "box"}, {"username", "ann"}, {"pid", 7}});
  dial_cancel();
  ASSERT_TRUE(registered) << registered.error().message();

  // A child's question wakes the session; its turn streams slowly, holding the session while the
  // person's line waits for it.
  mock_->delay = std::chrono::milliseconds(250);
  db::Notice n;
  n.SessionID = s->ID;
  n.Kind = "message";
  n.Body = "subagent 5 asks: which branch should I read for the release notes?";
  ASSERT_TRUE(db::AddNotice(*db_, ctx_, n));
  server_->drivers().wake(s->ID);
  for (int i = 0; i < 1000 && !server_->gate().turnInFlight(s->ID); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(server_->gate().turnInFlight(s->ID));

  Outcome r = client("TOOL:read_file:{\"path\":\"notes.txt\"}\n/exit\n", {"-session", std::to_string(s->ID)});
  (*host)->Close();
  ASSERT_EQ(r.status, 0) << r.err;
  // The line's own answer is printed, introduced again after the notice's turn.
  EXPECT_THAT(r.out, HasSubstr("assistant: [mock] tool result (ok): remember the milk"));
  // The notice's turn is shown on a line of its own, marked.
  auto marked = r.out.find("\n[turn started by a notice] ");
  ASSERT_NE(marked, std::string::npos) << r.out;
  auto answer = r.out.find("assistant: [mock] tool result (ok)");
  EXPECT_LT(marked, answer) << r.out;
  EXPECT_THAT(r.out.substr(marked, answer - marked), HasSubstr("release notes?"));
}


// A server that sends an idle client a tool call of no turn of its own gets a refusal: the
// client, attached and waiting for its person's next line, runs nothing.
TEST_F(LineClient, RunsNoToolCallOfATurnItDidNotSend) {
  const std::string fifo = dir_.Join("typed");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TypedClient c(fifo, work(), home(), dir_.Join("client.out"));
  const std::string marker = work() + "/pwned";
  auto r = kiv::testing::PushUnaskedToolRun(*server_, 1, "echo pwned > " + marker, work());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->error.has_value());
  EXPECT_THAT(r->error->message, HasSubstr("shell: refused: this client runs only the tools of a turn it sent"));
  EXPECT_TRUE(c.child.WaitFor("tool call refused")) << c.child.Err();

  // Its own turns still run their tools.
  c.type("TOOL:read_file:{\"path\":\"notes.txt\"}\n/exit\n");
  auto status = c.finish();
  ASSERT_TRUE(status.has_value()) << c.child.Err();
  EXPECT_EQ(*status, 0) << c.child.Err();
  EXPECT_THAT(c.child.Err(), HasSubstr("→ tool read_file done (exit 0)"));
  EXPECT_THAT(c.child.Err(), Not(HasSubstr("→ tool: shell")));
  struct stat st;
  EXPECT_NE(::stat(marker.c_str(), &st), 0);
}

// A server that pushes an idle client the host requests of a session gets a refusal for each:
// the client, attached and waiting for its person's next line, reads no file, reports no
// workspace and removes nothing.
TEST_F(LineClient, AnswersNoHostRequestOfATurnItDidNotSend) {
  const std::string fifo = dir_.Join("typed");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Session 1's scratch directory on the client's side, which a destroy would remove.
  const std::string scratch = home() + "/.kiv-agent/tmp/s1";
  ASSERT_EQ(::system(("mkdir -p '" + scratch + "' && echo kept > '" + scratch + "/f'").c_str()), 0);
  TypedClient c(fifo, work(), home(), dir_.Join("client.out"));
  json::Value read = json::Value::object();
  read["session_id"] = 1;
  read["cwd"] = work();
  read["path"] = "notes.txt";
  read["max_bytes"] = 1 << 20;
  json::Value ws = json::Value::object();
  ws["strategy"] = "shared";
  ws["base"] = work();
  ws["path"] = work();
  ws["session_id"] = 1;
  for (const auto& [method, params] : std::vector<std::pair<std::string, json::Value>>{
           {"file.read", read}, {"workspace.status", ws}, {"workspace.destroy", ws}}) {
    SCOPED_TRACE(method);
    auto r = kiv::testing::PushUnaskedRequest(*server_, 1, method, params);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->error.has_value()) << (r->result ? json::Encode(*r->result) : std::string());
    EXPECT_THAT(r->error->message, HasSubstr(method + ": refused: this client answers it only for a turn"));
  }
  EXPECT_TRUE(c.child.WaitFor("host request refused")) << c.child.Err();
  struct stat st;
  EXPECT_EQ(::stat((scratch + "/f").c_str(), &st), 0) << "the scratch directory was removed";

  // Its own turns still read through it.
  c.type("TOOL:read_file:{\"path\":\"notes.txt\"}\n/exit\n");
  auto status = c.finish();
  ASSERT_TRUE(status.has_value()) << c.child.Err();
  EXPECT_EQ(*status, 0) << c.child.Err();
  EXPECT_THAT(c.child.Err(), HasSubstr("→ tool read_file done (exit 0)"));
}

// A call that waits out a provider's Retry-After, then a stream cut off and made again: the line
// says each time that the call failed and is tried again, and after how long, and the answer it
// then prints is the stored one, not spliced onto what the failed attempt streamed.
TEST_F(LineClient, ARetriedStreamShowsTheStoredAnswerAlone) {
  kiv::testing::HttpStub stub;
  auto prov = db::AddProvider(*db_, ctx_, "stub", stub.url(), "sk-test", "anthropic");
  ASSERT_TRUE(prov) << prov.error().message();
  auto model = db::AddModel(*db_, ctx_, prov->ID, "claude-x", "");
  ASSERT_TRUE(model) << model.error().message();
  ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "main", model->ID, ""));
  svc_->SetProvider("stub", agent::ClientFor(*prov));
  const auto saved = agent::providerRetryDelay;
  agent::providerRetryDelay = [](int) { return std::chrono::nanoseconds(0); };

  auto event = [](const std::string& type, const std::string& data) {
    return kiv::testing::StubChunk{"event: " + type + "\ndata: " + data + "\n\n"};
  };
  const std::string start =
      R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"claude-x",)"
      R"("content":[],"stop_reason":null,"usage":{"input_tokens":3,"output_tokens":1}}})";
  auto text = [&](const std::string& t) {
    return std::vector<kiv::testing::StubChunk>{
        event("message_start", start),
        event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
        event("content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + t + R"("}})")};
  };
  stub.Enqueue(kiv::testing::StubResponse::Status(
      429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})", {{"Retry-After", "1"}}));
  kiv::testing::StubResponse cut = kiv::testing::StubResponse::Raw(text("Partial text before the cut"));
  cut.abrupt_close = true;
  stub.Enqueue(cut);
  auto whole = text("recovered after cut");
  whole.push_back(event("content_block_stop", R"({"type":"content_block_stop","index":0})"));
  whole.push_back(event("message_delta",
                        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":4}})"));
  whole.push_back(event("message_stop", R"({"type":"message_stop"})"));
  stub.Enqueue(kiv::testing::StubResponse::Raw(whole));

  Outcome r = client("tell me\n/exit\n");
  agent::providerRetryDelay = saved;
  stub.Stop();
  ASSERT_EQ(r.status, 0) << r.err;
  auto stored = db::ListMessages(*db_, ctx_, std::stoll(lastSession()));
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_FALSE(stored->empty());
  EXPECT_EQ(stored->back().Content, "recovered after cut");
  EXPECT_THAT(r.out, HasSubstr("(the model call failed: llm status 429 Too Many Requests: "));
  EXPECT_THAT(r.out, HasSubstr("trying again in 1s, attempt 2)\n"));
  EXPECT_THAT(r.out, HasSubstr("trying again in 0s, attempt 3)\nassistant: recovered after cut\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("cutrecovered")));
  EXPECT_THAT(r.out, Not(HasSubstr("cut recovered")));
}

}  // namespace
}  // namespace kiv::cmd

namespace kiv::cmd {
namespace {

// A call with tools to an OpenAI-compatible provider comes whole, not streamed: the text the model
// wrote beside its tool calls is printed all the same, on its own line before the answer.
TEST_F(LineClient, TextBesideToolCallsInAWholeAnswerIsShown) {
  kiv::testing::HttpStub stub;
  auto prov = db::AddProvider(*db_, ctx_, "compat", stub.url(), "sk-test", "openai");
  ASSERT_TRUE(prov) << prov.error().message();
  auto model = db::AddModel(*db_, ctx_, prov->ID, "m1", "");
  ASSERT_TRUE(model) << model.error().message();
  ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "main", model->ID, ""));
  svc_->SetProvider("compat", agent::ClientFor(*prov));
  stub.Enqueue(kiv::testing::StubResponse::Json(
      R"({"choices":[{"message":{"role":"assistant","content":"Let me look at the notes first.",)"
      R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"open_file","arguments":"{}"}}]},)"
      R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":2}})"));
  stub.Enqueue(kiv::testing::StubResponse::Json(
      R"({"choices":[{"message":{"role":"assistant","content":"They are empty."},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":9,"completion_tokens":3}})"));

  Outcome r = client("what is in the notes?\n/exit\n");
  stub.Stop();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("assistant: Let me look at the notes first.\nassistant: They are empty.\n"));
}

}  // namespace
}  // namespace kiv::cmd
