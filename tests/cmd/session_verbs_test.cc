// The session verbs run from the shell: the real binary as a one-shot command against a real
// server on loopback with a real store file, from a fresh store to a chat turn whose tools run in
// the command's own process.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/server_setup.h"
#include "agent/service.h"
#include "base/log.h"
#include "db/core/db.h"
#include "db/projects/context_cache.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "netcfg/cert.h"
#include "rpc/transport/client.h"
#include "rpc/server.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "verbs/project_context.h"
#include "verbs/verbs.h"

namespace kiv::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using Outcome = kiv::testing::Finished;

using kiv::testing::WithoutLogLines;

// The stream is a temporary, so it is flushed and closed at the end of the statement, and the file
// is complete before a command is started to read it. Binary mode keeps the text byte for byte.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Each test gets its own store, server and home directory. The server runs inside the test process
// while the command runs as a child, so a test can act through the command line and then look at
// the resulting rows directly through db_.
class SessionVerbs : public ::testing::Test {
 protected:
  // The order matters: the port and the fingerprint are known only once the certificate is made
  // and the server listens, and login needs both. A failed ASSERT leaves SetUp early; the test
  // body is then skipped, but TearDown still runs.
  void SetUp() override {
    // mkdir makes one level at a time, so the checkout has to come before its notes directory.
    for (const auto& d : {home(), checkout(), checkout() + "/notes", dir_.Join("elsewhere")}) {
      ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
    }
    writeFile(checkout() + "/AGENTS.md", "keep answers short\n");
    writeFile(checkout() + "/notes/plan.md", "step one\n");
    // Outside the checkout: neither a ../ name nor a link may bring it into the cache.
    writeFile(dir_.Join("secret.txt"), "do-not-upload\n");
    // The link has a harmless name inside the checkout and only its target lies outside. It
    // therefore tests the resolved path, where "../secret.txt" tests the written one.
    ASSERT_EQ(::symlink(dir_.Join("secret.txt").c_str(), (checkout() + "/link.md").c_str()), 0);

    auto cert = netcfg::GenerateCert("127.0.0.1");
    ASSERT_TRUE(cert.has_value());
    auto fp = netcfg::Fingerprint(cert->CertPEM);
    ASSERT_TRUE(fp.has_value());
    // Kept in a member because the login below and the test that dials the server directly both
    // need it.
    fp_ = *fp;
    auto db = db::DB::Open(dir_.Join("server.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // The table is moved into the service below, so the mock has to be registered before that.
    agent::ProviderTable table;
    agent::RegisterMock(table);
    svc_ = agent::NewService(*db_, std::move(table));
    server_ = std::make_unique<rpc::Server>(db_.get(), svc_.get(), kToken,
                                            std::make_shared<Logger>(std::make_shared<MemorySink>(),
                                                                     Logger::Format::kStructured));
    // Port 0 lets the system pick a free port, and Serve answers the one it got. Test processes
    // running side by side therefore do not compete for a fixed number.
    auto port = server_->Serve("127.0.0.1", 0, cert->CertPEM, cert->KeyPEM);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    port_ = *port;
    // Login takes its answers as labelled lines on standard input. Later commands in a test depend
    // on it, because run hands them no server, token or fingerprint of its own.
    Outcome login = run({"login"}, "kiv-agent login\nalias: local\nhost: 127.0.0.1:" + std::to_string(port_) +
                                       "\ntoken: " + kToken + "\nfingerprint: " + fp_ + "\n");
    ASSERT_EQ(login.status, 0) << login.err;
  }
  void TearDown() override {
    // The server is still null when SetUp stopped before creating it.
    if (server_) server_->Shutdown();
  }
  std::string home() const { return dir_.Join("home"); }
  std::string checkout() const { return dir_.Join("checkout"); }

  // Writes the project straight into the store, so a test can set up cases such as a base that
  // does not exist or an empty one. The ASSERT ends only this helper; the calling test goes on
  // with the failure recorded.
  void AddProject(const std::string& name, const std::string& base, db::StringList files) {
    db::Project p;
    p.Name = name;
    p.Base = base;
    p.Host = "caller";
    p.Strategy = "shared";
    p.ContextFiles = std::move(files);
    auto r = db::AddProject(*db_, ctx_, p);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Answers the project's cached context files by name. A lookup that fails is recorded as a test
  // failure and gives an empty map, so a size check tells something only together with the
  // expectations in here.
  std::map<std::string, std::string> Cache(const std::string& project) {
    std::map<std::string, std::string> out;
    auto p = db::ProjectByName(*db_, ctx_, project);
    // EXPECT with an explicit return, because ASSERT can be used only in functions that return
    // void.
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return out;
    auto c = db::ProjectContext(*db_, ctx_, p->ID);
    EXPECT_TRUE(c) << c.error().message();
    if (c) {
      for (const auto& e : *c) out[e.File] = e.Content;
    }
    return out;
  }

  // The command run in cwd (the directory a session without a base is bound to).
  Outcome runIn(const std::string& cwd, const std::vector<std::string>& args, const std::string& input = "") {
    Outcome r = testing::RunInDirToEnd(cwd, KIV_AGENT_PATH, args, home(), dir_.path(), input);
    // Checked here once for every command, so that a child that never exited by itself is reported
    // with its arguments and not just as a wrong status.
    EXPECT_NE(r.status, -1) << "killed or still running: " << ::testing::PrintToString(args);
    return r;
  }
  // The default directory is an empty one beside the checkout. Context files that turn up after
  // such a run must have been found through the project's base and not through the working
  // directory.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    return runIn(dir_.Join("elsewhere"), args, input);
  }

  // The server, the login and the directly dialled client all have to use this same token.
  const std::string kToken = std::string(64, 'a');
  const Context ctx_ = Context::Background();
  kiv::testing::TempDir dir_;
  std::string fp_;
  uint16_t port_ = 0;
  // Members are destroyed in reverse order: the server, then the service, then the store both were
  // built on, and last the temporary directory that holds the store file. Keep this order when
  // adding members.
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<agent::Service> svc_;
  std::unique_ptr<rpc::Server> server_;
};

// One command and what it must give. The rows are filled by position, so prefix stays last, where
// its default lets most rows leave it out.
struct Step {
  std::vector<std::string> args;
  int status;
  std::string out;  // exact standard output, or its beginning when prefix is set
  std::string err;  // standard error contains this ("" : standard error is empty)
  bool prefix = false;
};

// An empty out means that nothing may be printed, unless prefix is set: every text starts with the
// empty one, so the model add row checks only the status and the silent standard error.
void Expect(const Outcome& r, const Step& s) {
  EXPECT_EQ(r.status, s.status) << r.out << r.err;
  if (s.prefix) {
    EXPECT_THAT(r.out, StartsWith(s.out));
  } else {
    EXPECT_EQ(r.out, s.out);
  }
  if (s.err.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_THAT(r.err, HasSubstr(s.err));
  }
}

// The steps share one store and build on each other. Sessions 1 and 2 are made, 2 is ended and so
// drops out of the live list, and then "rm 2 99" deletes 2 but still exits 1 because 99 is
// refused. The last list therefore shows session 1 alone, which also proves that the refused
// "session new" calls created nothing.
TEST_F(SessionVerbs, FromAFreshStoreToAChatTurn) {
  // Status 2 marks words the command rejects as a misuse; status 1 marks a well-formed request
  // that could not be carried out, such as a session or project that does not exist.
  const std::vector<Step> steps = {
      {{"provider", "add", "mock", "http://127.0.0.1"}, 0, "provider \"mock\" registered (id 1, kind mock)\n", ""},
      {{"model", "add", "mock/echo"}, 0, "", "", true},
      {{"model", "alias", "set", "main", "mock/echo"}, 0, "", "", true},
      // A fresh store has no project of the user's: the session sets one up.
      {{"session", "new", "demo"}, 0, "session 1 created (demo)\n", ""},
      {{"chat", "1", "hello", "world"}, 0, "[mock] hello world\n", ""},
      {{"session", "new"}, 0, "session 2 created\n", ""},
      {{"session", "list"}, 0, "2  (untitled)                __setup__\n1  demo                      __setup__  ctx: ",
       "", true},
      {{"session", "messages", "1"}, 0, "[user] hello world\n[assistant] [mock] hello world\n", ""},
      {{"session", "messages", "0"}, 2, "", "kiv-agent: invalid session id: 0"},
      {{"session", "end", "2"}, 0, "session 2 ended\n", ""},
      {{"session", "list", "--live"}, 0, "1  demo                      __setup__  ctx: ", "", true},
      {{"session", "rm", "2", "99"}, 1, "",
       "kiv-agent: 1 of 2 sessions deleted; 1 refused:\n  rpc -32000: session 99 not found; `session list` shows the "
       "ones that exist\n"},
      {{"session", "rm", "99"}, 1, "",
       "kiv-agent: rpc -32000: session 99 not found; `session list` shows the ones that exist\n"},
      {{"session", "rm", "5-3"}, 2, "", "kiv-agent: session rm"},
      {{"session", "cancel", "-f", "1"}, 2, "",
       "kiv-agent: session cancel takes no --force: it stops a turn, it destroys nothing\n"},
      // Wrong words: a misuse.
      {{"session", "new", "--seed"}, 2, "", "kiv-agent: --seed needs a session id\n"},
      {{"session", "new", "x", "--seed", "0"}, 2, "", "kiv-agent: --seed needs a session id (a positive integer)\n"},
      {{"session", "new", "x", "nosuch"}, 1, "",
       "kiv-agent: rpc -32000: project \"nosuch\" not found; `project list` shows the ones that exist"},
      {{"session", "list"}, 0, "1  demo                      __setup__  ctx: ", "", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::PrintToString(s.args));
    // A mismatch does not stop the loop. When several steps fail, start with the first, since the
    // later ones rely on the ids and rows it should have left.
    Expect(run(s.args), s);
  }
}

TEST_F(SessionVerbs, NewUploadsTheContextFilesItsCheckoutHolds) {
  // Five names for three outcomes: two files that can be read, two that lead out of the checkout
  // and one that does not exist. The report must account for all of them as 2, 2 and 1.
  AddProject("app", checkout(), {"AGENTS.md", "notes/plan.md", "../secret.txt", "link.md", "gone.md"});
  // Needed by the chat at the end, not by the session: another test here creates one before any
  // alias exists.
  for (const auto& args : std::vector<std::vector<std::string>>{{"provider", "add", "mock", "http://127.0.0.1"},
                                                               {"model", "add", "mock/echo"},
                                                               {"model", "alias", "set", "main", "mock/echo"}}) {
    ASSERT_EQ(run(args).status, 0) << ::testing::PrintToString(args);
  }
  Outcome r = run({"session", "new", "work", "app"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The count is of the files read here; the others are named.
  EXPECT_EQ(r.out, "session 1 created (work); bound to app; synced 2 context file(s) from " + checkout() +
                       "; refused 2 leading out of the checkout: \"../secret.txt\", \"link.md\"; 1 not readable here: "
                       "\"gone.md\"\n");
  auto cache = Cache("app");
  // Every listed file gets a row, including the three that were not read; theirs hold the reason
  // in place of the content.
  ASSERT_EQ(cache.size(), 5u);
  EXPECT_EQ(cache["AGENTS.md"], "keep answers short\n");
  EXPECT_EQ(cache["notes/plan.md"], "step one\n");
  // What lies outside the checkout is not read, by its name or by a link.
  EXPECT_EQ(cache["../secret.txt"], "(missing on the tool host at sync time: \"../secret.txt\" leaves the checkout " +
                                        checkout() + ")");
  EXPECT_THAT(cache["link.md"], StartsWith("(missing on the tool host at sync time: \"link.md\" leads out of the "
                                           "checkout " + checkout()));
  EXPECT_EQ(cache["gone.md"], "(missing on the tool host at sync time: open " + checkout() +
                                  "/gone.md: no such file or directory)");
  // Checks all rows once more for the outside file's text, so a leak is caught whichever name it
  // came in under.
  for (const auto& [file, content] : cache) EXPECT_THAT(content, ::testing::Not(HasSubstr("do-not-upload"))) << file;

  // The session's tools run in this command: a read of a file of the checkout.
  Outcome chat = run({"chat", "1", R"(TOOL:read_file:{"path":"notes/plan.md"})"});
  ASSERT_EQ(chat.status, 0) << chat.err;
  // The mock turns a message of the form TOOL:name:arguments into a call of that tool and answers
  // with its result, so the reply carries the file's text only if the tool really read it.
  EXPECT_THAT(chat.out, StartsWith("[mock] tool result (ok): "));
  EXPECT_THAT(chat.out, HasSubstr("step one"));
}

TEST_F(SessionVerbs, NewLeavesTheCacheWhenNothingHereIsReadable) {
  AddProject("app", checkout(), {"AGENTS.md"});
  AddProject("gone", dir_.Join("no-such-dir"), {"AGENTS.md"});
  AddProject("loose", "", {"missing-one.md", "missing-two.md"});
  AddProject("bare", checkout(), {});
  ASSERT_EQ(run({"session", "new", "a", "app"}).status, 0);
  // The cache of app is filled first, so the end of the test can show that the sessions made in
  // between left it alone.
  ASSERT_EQ(Cache("app").size(), 1u);

  struct Case {
    std::vector<std::string> args;
    // Set for each case because a project without a base depends on where the command is started.
    std::string cwd;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"session", "new", "b", "gone"}, dir_.path(),
       "session 2 created (b); bound to gone; context files left as they were: project \"gone\" base " +
           dir_.Join("no-such-dir") + " is not a directory on this host\n"},
      // Without a base the files are read where the command runs.
      {{"session", "new", "c", "loose"}, dir_.Join("elsewhere"),
       "session 3 created (c); bound to loose; context files left as they were: none of the 2 listed "
       "file(s) is readable under " +
           dir_.Join("elsewhere") + ", which is not this project's checkout at this revision\n"},
      // No listed files: no note at all.
      {{"session", "new", "d", "bare"}, dir_.path(), "session 4 created (d); bound to bare\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = runIn(c.cwd, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(Cache("app")["AGENTS.md"], "keep answers short\n");
  // No rows at all, not even ones giving a reason. Such rows are written when at least one listed
  // file could be read, as in the test above; here none could.
  EXPECT_EQ(Cache("loose").size(), 0u);
}

TEST_F(SessionVerbs, AFailedInitialPromptPrintsTheReportAndFails) {
  AddProject("app", checkout(), {"AGENTS.md"});
  // No model alias yet: the session is made, its first turn cannot be.
  Outcome r = run({"session", "new", "early", "app", "hello", "there"});
  EXPECT_EQ(r.status, 1) << r.err;
  // The report on standard output, the failure once, on standard error.
  EXPECT_EQ(r.out, "session 1 created (early); bound to app; synced 1 context file(s) from " + checkout() + "\n");
  EXPECT_THAT(r.err, StartsWith("kiv-agent: session 1: initial prompt failed: rpc -32000: "));
  // Takes 40 bytes from where the cause begins: the 12 of "rpc -32000: " and the first 28 of the
  // message, enough to recognise it.
  const std::string cause = r.err.substr(r.err.find("rpc -32000: "), 40);
  // The second search starts one byte after the first hit, so finding nothing means the cause was
  // printed exactly once.
  EXPECT_EQ(r.err.find(cause, r.err.find(cause) + 1), std::string::npos) << r.err;
  EXPECT_TRUE(db::GetSession(*db_, ctx_, 1)) << "the session stands";

  // With the alias in place the same words succeed. The new session gets id 2, because the one
  // whose prompt failed was kept.
  ASSERT_EQ(run({"provider", "add", "mock", "http://127.0.0.1"}).status, 0);
  ASSERT_EQ(run({"model", "add", "mock/echo"}).status, 0);
  ASSERT_EQ(run({"model", "alias", "set", "main", "mock/echo"}).status, 0);
  r = run({"session", "new", "later", "app", "hello", "there"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "session 2 created (later); bound to app; synced 1 context file(s) from " + checkout() +
                       "\nassistant: [mock] hello there\n");
  EXPECT_EQ(r.err, "");
}

// The upload called directly over a dialled client: a failed request becomes the note, and
// the note of a project without files is empty.
TEST_F(SessionVerbs, TheSyncNoteOfAFailedUpload) {
  AddProject("bare", checkout(), {});
  // The deadline is for dialling; the two requests below are given ctx_, which has none.
  auto [dial_ctx, cancel] = Context::WithTimeout(ctx_, std::chrono::seconds(10));
  auto client = rpc::Client::Dial(dial_ctx, "wss://127.0.0.1:" + std::to_string(port_) + "/rpc", kToken, fp_);
  ASSERT_TRUE(client) << client.error().message();
  verbs::ClientCaller c(**client);
  // The note starts with "; " because it is appended to the line that reports the new session.
  EXPECT_EQ(verbs::sessionContextSyncNote(ctx_, c, "nosuch"),
            "; context sync failed: rpc -32000: project \"nosuch\" not found; `project list` shows the ones that "
            "exist");
  EXPECT_EQ(verbs::sessionContextSyncNote(ctx_, c, "bare"), "");
  (*client)->Close();
  cancel();
}

}  // namespace
}  // namespace kiv::cmd
