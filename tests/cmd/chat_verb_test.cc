// A one-shot `chat` command against a real server on loopback: the turn's `caller` tools run in
// the command's own process, in the session's workspace, and only the final reply is printed.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/service.h"
#include "base/log.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "db/transcript/toolcalls.h"
#include "llm/errors.h"
#include "llm/mock.h"
#include "netcfg/cert.h"
#include "rpc/server.h"
#include "testing/child_process.h"
#include "testing/mock_server.h"
#include "testing/temp_dir.h"

namespace kiv::cmd {
namespace {

using ::testing::HasSubstr;

using Outcome = kiv::testing::Finished;

class ChatVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(home().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(workspace().c_str(), 0700), 0);
    auto cert = netcfg::GenerateCert("127.0.0.1");
    ASSERT_TRUE(cert.has_value());
    auto fp = netcfg::Fingerprint(cert->CertPEM);
    ASSERT_TRUE(fp.has_value());
    auto db = db::DB::Open(dir_.Join("server.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto bound_main = kiv::testing::BindMockMain(*db_, ctx_);
    ASSERT_TRUE(bound_main) << bound_main.error().message();
    auto port = kiv::testing::StartMockServer(*db_, kToken, cert->CertPEM, cert->KeyPEM, svc_, server_);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    Outcome login = run({"login"}, "kiv-agent login\nalias: local\nhost: 127.0.0.1:" + std::to_string(*port) +
                                       "\ntoken: " + kToken + "\nfingerprint: " + *fp + "\n");
    ASSERT_EQ(login.status, 0) << login.err;

    db::Project p;
    p.Name = "app";
    p.Host = "caller";
    auto proj = db::AddProject(*db_, ctx_, p);
    ASSERT_TRUE(proj) << proj.error().message();
    auto s = db::CreateSession(*db_, ctx_, "t", proj->ID, "");
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, s->ID, workspace()));
    sid_ = s->ID;
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }
  std::string home() const { return dir_.Join("home"); }
  std::string workspace() const { return dir_.Join("work"); }

  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    Outcome r = testing::RunToEnd(KIV_AGENT_PATH, args, home(), dir_.path(), input);
    EXPECT_NE(r.status, -1) << "killed or still running: " << ::testing::PrintToString(args);
    return r;
  }

  const std::string kToken = std::string(64, 'e');
  const Context ctx_ = Context::Background();
  kiv::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<agent::Service> svc_;
  std::unique_ptr<rpc::Server> server_;
  int64_t sid_ = 0;
};

TEST_F(ChatVerb, CallerToolsRunInTheCommandAndOnlyTheReplyIsPrinted) {
  Outcome r = run({"chat", std::to_string(sid_), R"(TOOL:shell:{"cmd":"echo made-by-$$ > marker; pwd"})"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The shell ran in the session's workspace, in the one-shot process (not the test's).
  std::ifstream marker(workspace() + "/marker");
  std::string made;
  ASSERT_TRUE(std::getline(marker, made)) << "the tool did not run in the workspace";
  EXPECT_THAT(made, ::testing::StartsWith("made-by-"));
  EXPECT_NE(made, "made-by-" + std::to_string(::getpid()));
  // One line: the final reply, which reports the tool's output; the stream is not shown.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_THAT(r.out, ::testing::StartsWith("[mock] tool result (ok): "));
  EXPECT_THAT(r.out, HasSubstr(workspace()));
  // The output streamed back to the server and stands in the call's row.
  auto calls = db::ListToolCalls(*db_, ctx_, sid_);
  ASSERT_TRUE(calls) << calls.error().message();
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_THAT((*calls)[0].Output, HasSubstr(workspace()));
}

TEST_F(ChatVerb, RefusalsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      // A failed arity check says what is wrong, then the command's help line as the shell writes it.
      {{"chat", std::to_string(sid_)}, 2,
       "kiv-agent: chat: missing arguments (want at least 2, got 1)\nchat  talk to a session from the shell"},
      {{"chat", "zero", "hi"}, 2, "invalid session id: zero"},
      {{"chat", "resend", "1", "2"}, 2,
       "kiv-agent: chat resend: too many arguments (want at most 1, got 2)\nchat resend <session_id>  "},
      {{"chat", "999", "hi"}, 1, "999"},
      // Nothing failed before, so nothing is due: the server's refusal, unchanged.
      {{"chat", "resend", std::to_string(sid_)}, 1, "kiv-agent: "},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
  }
}

TEST_F(ChatVerb, APlainTurnPrintsItsReply) {
  Outcome r = run({"chat", std::to_string(sid_), "hello", "there"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[mock] hello there\n");
}

// A turn stopped under the chat verb says how to resume it from the shell, and that command, run as
// printed, resumes it.
TEST_F(ChatVerb, AStoppedTurnNamesTheVerbThatResumesIt) {
  const std::string out = dir_.Join("chat.out");
  kiv::testing::Child chat(KIV_AGENT_PATH,
                           {"chat", std::to_string(sid_), R"(TOOL:shell:{"cmd":"touch started; sleep 30"})"}, home(),
                           "/dev/null", out);
  ASSERT_TRUE(chat.started());
  // The shell has begun in the command's own process once the marker is there.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::ifstream(workspace() + "/started").good() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::ifstream(workspace() + "/started").good()) << chat.Err();
  Outcome cancel = run({"session", "cancel", std::to_string(sid_)});
  ASSERT_EQ(cancel.status, 0) << cancel.err;
  EXPECT_EQ(chat.Wait(), 1) << chat.Err();
  const std::string resume = "kiv-agent chat resend " + std::to_string(sid_);
  EXPECT_THAT(testing::WithoutLogLines(chat.Err()),
              HasSubstr("kiv-agent: rpc -32000: stopped: the turn was stopped before it ended; `" + resume +
                        "` resumes it\n"));
  EXPECT_THAT(chat.Err(), ::testing::Not(HasSubstr("/retry")));
  Outcome resumed = run({"chat", "resend", std::to_string(sid_)});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_THAT(resumed.out, ::testing::StartsWith("[mock] tool result ("));
}

// A model call that fails and is tried again is told on standard error while the turn waits, as
// the line client tells it; the reply alone is the output.
TEST_F(ChatVerb, ACallTriedAgainIsToldWhileTheTurnWaits) {
  class FailsOnce : public agent::Provider {
   public:
    agent::ChatOutcome Chat(const Context& ctx, const llm::ChatRequest& req, const agent::TextCallback& on_text,
                            const agent::WireCallback& on_wire) override {
      if (!failed_.exchange(true)) {
        return agent::ChatOutcome{std::nullopt, llm::WrapSentinel(llm::ErrStream, Error("the connection was reset"))};
      }
      return mock_.Chat(ctx, req, on_text, on_wire);
    }

    FailsOnce() { mock_.prefix = "[mock] "; }

   private:
    std::atomic<bool> failed_{false};
    llm::Mock mock_;
  };
  const auto saved = agent::providerRetryDelay;
  agent::providerRetryDelay = [](int) { return std::chrono::nanoseconds(std::chrono::milliseconds(1)); };
  svc_->SetProvider("mock", std::make_shared<FailsOnce>());
  Outcome r = run({"chat", std::to_string(sid_), "hello"});
  agent::providerRetryDelay = saved;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[mock] hello\n");
  EXPECT_THAT(r.err, HasSubstr("(the model call failed: llm stream: the connection was reset; trying again in"));
  EXPECT_THAT(r.err, HasSubstr(", attempt 2)\n"));
}

// A turn a limit stops (here the context budget) is no answer: the chat fails (1), and its note
// names the commands the shell runs, not the slash commands of a client.
TEST_F(ChatVerb, ATurnALimitStopsFailsWithTheNoteInShellForms) {
  ASSERT_TRUE(db::UpdateProjectField(*db_, ctx_, "app", "context_budget", "1"));
  Outcome r = run({"chat", std::to_string(sid_), "hello", "there"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  const std::string err = testing::WithoutLogLines(r.err);
  EXPECT_THAT(err, HasSubstr("Context budget exhausted"));
  EXPECT_THAT(err, HasSubstr("`kiv-agent project set app context_budget "));
  EXPECT_THAT(err, ::testing::AnyOf(HasSubstr("`kiv-agent chat resend " + std::to_string(sid_) + "`"),
                                    HasSubstr("`kiv-agent session new --seed " + std::to_string(sid_) + "`")));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("/project set")));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("/retry")));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("/new")));
}

// A chat whose model call fails and is made again says so while it waits, as the line client
// does: the wait for a provider that does not answer is never silent.
TEST_F(ChatVerb, AModelCallMadeAgainIsSaidWhileTheChatWaits) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"provider", "add", "down", "http://127.0.0.1:9/v1", "--kind", "openai"},
        std::vector<std::string>{"model", "add", "down/m"}, std::vector<std::string>{"model", "alias", "rm", "main"},
        std::vector<std::string>{"model", "alias", "set", "main", "down/m"}}) {
    Outcome made = run(args);
    ASSERT_EQ(made.status, 0) << ::testing::PrintToString(args) << made.err;
  }
  kiv::testing::Child chat(KIV_AGENT_PATH, {"chat", std::to_string(sid_), "hello"}, home(), "/dev/null",
                           dir_.Join("chat.out"));
  ASSERT_TRUE(chat.started());
  EXPECT_TRUE(chat.WaitFor("(the model call failed: ", std::chrono::seconds(120))) << chat.Err();
  EXPECT_THAT(chat.Err(), HasSubstr("; trying again in "));
  Outcome cancel = run({"session", "cancel", std::to_string(sid_)});
  ASSERT_EQ(cancel.status, 0) << cancel.err;
  EXPECT_EQ(chat.Wait(), 1) << chat.Err();
}

}  // namespace
}  // namespace kiv::cmd
