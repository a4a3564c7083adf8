// Sessions whose tools run on the calling client, from the shell: a real server on loopback over
// a store file, the offline mock model, git worktree projects pinned to host "caller", and the
// built binary as the one-shot client that sends each turn and runs its tools. The workspace's
// branch and commits are asked of that same client, and stopping the session stops what it runs.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"

#include "agent/service.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"
#include "db/transcript/toolcalls.h"
#include "jobs/proc_linux.h"
#include "netcfg/cert.h"
#include "rpc/server.h"
#include "rpc/turns/toolrun.h"
#include "testing/child_process.h"
#include "testing/mock_server.h"
#include "testing/temp_dir.h"

namespace kiv::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Outcome = kiv::testing::Finished;

class CallerWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(home().c_str(), 0700), 0);
    // origin (default branch main) with one commit, and the projects' base cloned from it.
    Git(dir_.path(), "git init -q --bare -b main origin.git && git init -q -b main seed && cd seed && "
                     "echo hello > README && git add . && git commit -qm first && "
                     "git remote add origin ../origin.git && git push -q origin main && cd .. && "
                     "git clone -q origin.git base");
    auto cert = netcfg::GenerateCert("127.0.0.1");
    ASSERT_TRUE(cert.has_value());
    auto fp = netcfg::Fingerprint(cert->CertPEM);
    ASSERT_TRUE(fp.has_value());
    auto db = db::DB::Open(dir_.Join("server.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto bound_main = kiv::testing::BindMockMain(*db_, ctx_);
    ASSERT_TRUE(bound_main) << bound_main.error().message();
    for (const auto& [name, purpose] : std::vector<std::pair<std::string, std::string>>{{"app", "code"},
                                                                                       {"rev", "review"}}) {
      db::Project p;
      p.Name = name;
      p.Base = base();
      p.Strategy = "worktree";
      p.Host = "caller";
      p.Purpose = purpose;
      auto added = db::AddProject(*db_, ctx_, p);
      ASSERT_TRUE(added) << added.error().message();
    }
    auto port = kiv::testing::StartMockServer(*db_, kToken, cert->CertPEM, cert->KeyPEM, svc_, server_);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    Outcome login = Run({"login"}, "kiv-agent login\nalias: local\nhost: 127.0.0.1:" + std::to_string(*port) +
                                       "\ntoken: " + kToken + "\nfingerprint: " + *fp + "\n");
    ASSERT_EQ(login.status, 0) << login.err;
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  std::string home() const { return dir_.Join("home"); }
  std::string base() const { return dir_.Join("base"); }
  // Git's identity and nothing of this machine's configuration, for the binary and for git.
  std::map<std::string, std::string> GitEnv() const {
    return {{"GIT_AUTHOR_NAME", "Test"},         {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
            {"GIT_COMMITTER_NAME", "Test"},      {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
            {"GIT_CONFIG_NOSYSTEM", "1"},        {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  }
  Outcome Run(const std::vector<std::string>& args, const std::string& input = "") {
    Outcome r = kiv::testing::RunToEnd(KIV_AGENT_PATH, args, home(), dir_.path(), input, GitEnv());
    EXPECT_NE(r.status, -1) << "killed or still running: " << ::testing::PrintToString(args);
    r.err = kiv::testing::WithoutLogLines(r.err);
    return r;
  }
  // Runs a shell command in dir; the test fails when it does not exit 0. Its standard output.
  std::string Git(const std::string& dir, const std::string& cmd) {
    Outcome r = kiv::testing::RunToEnd("/bin/sh", {"-c", "cd \"$1\" && eval \"$2\"", "sh", dir, cmd}, home(),
                                       dir_.path(), "", GitEnv());
    EXPECT_EQ(r.status, 0) << cmd << " in " << dir << ": " << r.out << r.err;
    return r.out;
  }
  // A new session of the project through the binary; its id.
  int64_t NewSession(const std::string& project) {
    Outcome made = Run({"session", "new", "w", project});
    EXPECT_EQ(made.status, 0) << made.err << made.out;
    auto list = db::ListSessions(*db_, ctx_);
    EXPECT_TRUE(list && !list->empty());
    int64_t id = 0;
    if (list) {
      for (const auto& s : *list) id = std::max(id, s.ID);
    }
    return id;
  }
  std::string Workspace(int64_t sid) {
    auto s = db::GetSession(*db_, ctx_, sid);
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->WorkspacePath : std::string();
  }
  // The answer the session's last tool call got, as the model read it.
  std::string LastToolAnswer(int64_t sid) {
    auto msgs = db::ListMessages(*db_, ctx_, sid);
    EXPECT_TRUE(msgs) << msgs.error().message();
    std::string last;
    if (msgs) {
      for (const auto& m : *msgs) {
        if (m.Role == "tool") last = m.Content;
      }
    }
    return last;
  }
  db::ToolCall LastCall(int64_t sid) {
    auto calls = db::ListToolCalls(*db_, ctx_, sid);
    EXPECT_TRUE(calls && !calls->empty());
    return calls && !calls->empty() ? calls->back() : db::ToolCall{};
  }
  Outcome Chat(int64_t sid, const std::string& line) { return Run({"chat", std::to_string(sid), line}); }

  const std::string kToken = std::string(64, 'a');
  const Context ctx_ = Context::Background();
  kiv::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<agent::Service> svc_;
  std::unique_ptr<rpc::Server> server_;
};

TEST_F(CallerWorkspace, BranchWritesAreJudgedOnTheCallersWorkspace) {
  const int64_t sid = NewSession("app");
  const std::string ws = Workspace(sid);
  ASSERT_EQ(ws, base() + "/.kiv/wt/s" + std::to_string(sid));

  // On the session's own branch the write and the commit run.
  Outcome wrote = Chat(sid, R"(TOOL:write_file:{"path":"a.txt","content":"x"})");
  ASSERT_EQ(wrote.status, 0) << wrote.err;
  EXPECT_THAT(wrote.out, StartsWith("[mock] tool result (ok)")) << LastToolAnswer(sid);
  EXPECT_EQ(LastCall(sid).Status, "done");
  Outcome added = Chat(sid, R"(TOOL:git:{"args":["add","a.txt"]})");
  ASSERT_EQ(added.status, 0) << added.err;
  Outcome committed = Chat(sid, R"(TOOL:git:{"args":["commit","-qm","one"]})");
  ASSERT_EQ(committed.status, 0) << committed.err;
  EXPECT_THAT(committed.out, StartsWith("[mock] tool result (ok)")) << LastToolAnswer(sid);
  EXPECT_EQ(Git(ws, "git log -1 --format=%s"), "one\n");

  // On the default branch both are refused, and nothing is written.
  Git(ws, "git switch -q --ignore-other-worktrees main");
  Outcome refused = Chat(sid, R"(TOOL:write_file:{"path":"b.txt","content":"y"})");
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(LastToolAnswer(sid),
            "ERROR: `write_file` is refused: this is a `code` session (write level `branch`) — its HEAD is the default "
            "branch `main`. Create a branch first: `git switch -c <name>`");
  EXPECT_EQ(Git(ws, "ls b.txt 2>/dev/null || echo absent"), "absent\n");
  Git(ws, "echo z > c.txt && git add c.txt");
  Outcome no_commit = Chat(sid, R"(TOOL:git:{"args":["commit","-qm","two"]})");
  ASSERT_EQ(no_commit.status, 0) << no_commit.err;
  EXPECT_EQ(LastToolAnswer(sid),
            "ERROR: `git commit` is refused: this is a `code` session at write level `branch` — it may commit only "
            "on a branch, and HEAD is the default branch `main`");
  EXPECT_EQ(Git(ws, "git log -1 --format=%s"), "first\n");
}

TEST_F(CallerWorkspace, ACommitInANoCommitSessionFailsTheTurn) {
  const int64_t sid = NewSession("rev");
  // Where the kernel keeps the repository's refs the commit itself fails in git's own words.
  if (process::MountNamespaces()) {
    Outcome k = Chat(sid, R"(TOOL:shell:{"cmd":"echo one > one.txt && git add one.txt && git commit -qm one"})");
    EXPECT_THAT(k.out, HasSubstr("cannot lock ref"));
  }
  // Where it does not (KIV_MOUNTNS=off), the check after the turn fails it.
  auto env = GitEnv();
  env["KIV_MOUNTNS"] = "off";
  Outcome r = kiv::testing::RunToEnd(KIV_AGENT_PATH,
                                     {"chat", std::to_string(sid),
                                      R"(TOOL:shell:{"cmd":"echo two > two.txt && git add two.txt && git commit -qm two"})"},
                                     home(), dir_.path(), "", env);
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string head = Git(Workspace(sid), "git rev-parse HEAD");
  EXPECT_THAT(r.err, HasSubstr("local commits after a turn at write level no-commit: the workspace has 1 commit(s) "
                               "reachable from no remote ref and not from the baseline recorded when this session was "
                               "created: " +
                               head.substr(0, head.size() - 1) + ". Committing is refused at this level"));
  EXPECT_THAT(r.err, HasSubstr("This turn failed"));
  auto msgs = db::ListMessages(*db_, ctx_, sid);
  ASSERT_TRUE(msgs && !msgs->empty());
  EXPECT_EQ(msgs->back().Role, "error");
}

// The processes of a group that still run (a zombie waits only for its reaper).
std::vector<jobs::Proc> LiveInGroup(int pgid) {
  std::vector<jobs::Proc> live;
  auto procs = jobs::GroupProcs(pgid);
  if (!procs) return live;
  for (const auto& p : *procs) {
    if (p.state != "Z" && p.state != "X") live.push_back(p);
  }
  return live;
}

TEST_F(CallerWorkspace, CancellingTheSessionStopsTheCommandItsClientRuns) {
  const int64_t sid = NewSession("app");
  const std::string in = dir_.Join("chat.in"), out = dir_.Join("chat.out");
  { std::ofstream(in) << ""; }
  const auto sent = std::chrono::steady_clock::now();
  kiv::testing::Child chat(KIV_AGENT_PATH,
                           {"chat", std::to_string(sid), R"(TOOL:shell:{"cmd":"echo pgid=$$; sleep 600"})"}, home(),
                           in, out, GitEnv());
  ASSERT_TRUE(chat.started());

  // The command has started once its first line is in the call's row.
  int pgid = 0;
  for (int i = 0; i < 2000 && pgid == 0; ++i) {
    if (auto calls = db::ListToolCalls(*db_, ctx_, sid); calls && !calls->empty()) {
      const std::string& o = calls->back().Output;
      if (auto at = o.find("pgid="); at != std::string::npos && o.find('\n', at) != std::string::npos) {
        pgid = std::stoi(o.substr(at + 5));
      }
    }
    if (pgid == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pgid, 0) << chat.Err();
  ASSERT_FALSE(LiveInGroup(pgid).empty());

  Outcome cancelled = Run({"session", "cancel", std::to_string(sid)});
  ASSERT_EQ(cancelled.status, 0) << cancelled.err;
  const auto stopped = std::chrono::steady_clock::now();
  // The client kills the command's whole group at once; the grace only bounds how long that takes.
  bool gone = false;
  while (!(gone = LiveInGroup(pgid).empty()) && std::chrono::steady_clock::now() - stopped < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << LiveInGroup(pgid).size() << " process(es) of group " << pgid << " still run";
  // The client answers the call as cancelled and its turn ends in an error, long before the sleep
  // would have (the margin is wide: a sanitized build under load starts slowly).
  auto status = chat.Wait(120s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 300s);

  // The call's row has ended, with what the command printed before it was stopped.
  const db::ToolCall row = LastCall(sid);
  EXPECT_EQ(row.Status, "failed");
  EXPECT_THAT(row.Output, HasSubstr("pgid=" + std::to_string(pgid)));
  // A stop is no failure of the call: it says the turn was stopped.
  EXPECT_EQ(row.Error, "cancelled: the turn was stopped while this call ran");
  EXPECT_THAT(LastToolAnswer(sid), HasSubstr("partial output:\npgid=" + std::to_string(pgid)));
}

// While its own turn runs a tool, the chat client still refuses a call the server pushes for
// another session, wherever that call would run: only its own session's calls run.
TEST_F(CallerWorkspace, AChatRunsNoCallOfAnotherSession) {
  const int64_t sid = NewSession("app");
  const std::string in = dir_.Join("chat.in"), out = dir_.Join("chat.out");
  { std::ofstream(in) << ""; }
  kiv::testing::Child chat(KIV_AGENT_PATH,
                           {"chat", std::to_string(sid), R"(TOOL:shell:{"cmd":"echo started; sleep 60"})"}, home(),
                           in, out, GitEnv());
  ASSERT_TRUE(chat.started());
  bool started = false;
  for (int i = 0; i < 2000 && !started; ++i) {
    if (auto calls = db::ListToolCalls(*db_, ctx_, sid); calls && !calls->empty()) {
      started = calls->back().Output.find("started\n") != std::string::npos;
    }
    if (!started) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(started) << chat.Err();

  const std::string marker = dir_.Join("marker");
  int answered = 0;
  for (const auto& conn : server_->conns().Connections()) {
    rpc::ToolRunParams p;
    p.call_id = 777000 + answered;
    p.session_id = 99;
    p.tool = "shell";
    p.args = json::Value::object();
    p.args["cmd"] = "touch " + marker;
    p.cwd = dir_.path();  // outside every workspace
    p.timeout_ms = 10000;
    auto [cctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
    auto r = server_->conns().CallPeerWithID(cctx, conn, p.call_id, "tool.run", p.ToJSON());
    cancel();
    if (!r) continue;  // a connection that has gone meanwhile
    ++answered;
    ASSERT_TRUE(r->error) << "the call of session 99 ran";
    EXPECT_THAT(r->error->message, HasSubstr("none of its turns for session 99 is running"));
  }
  EXPECT_GE(answered, 1);
  EXPECT_FALSE(std::filesystem::exists(marker));

  Outcome cancelled = Run({"session", "cancel", std::to_string(sid)});
  ASSERT_EQ(cancelled.status, 0) << cancelled.err;
  ASSERT_TRUE(chat.Wait(120s).has_value());
}

// A project edit that changes what running turns stand on stops them: the call running when it
// came ends with what it printed, no row stays running, and the next turn's history says what
// became of the call.
TEST_F(CallerWorkspace, AProjectEditDuringACommandLeavesNoRunningCall) {
  const int64_t sid = NewSession("app");
  const std::string in = dir_.Join("chat.in"), out = dir_.Join("chat.out");
  { std::ofstream(in) << ""; }
  kiv::testing::Child chat(KIV_AGENT_PATH,
                           {"chat", std::to_string(sid), R"(TOOL:shell:{"cmd":"echo started; sleep 20"})"}, home(),
                           in, out, GitEnv());
  ASSERT_TRUE(chat.started());
  bool started = false;
  for (int i = 0; i < 2000 && !started; ++i) {
    if (auto calls = db::ListToolCalls(*db_, ctx_, sid); calls && !calls->empty()) {
      started = calls->back().Output.find("started\n") != std::string::npos;
    }
    if (!started) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(started) << chat.Err();

  Outcome edited = Run({"project", "set", "app", "test", "make check"});
  ASSERT_EQ(edited.status, 0) << edited.err;
  auto status = chat.Wait(15s);
  ASSERT_TRUE(status.has_value()) << "the turn went on after the edit";
  EXPECT_EQ(*status, 1);

  auto calls = db::ListToolCalls(*db_, ctx_, sid);
  ASSERT_TRUE(calls);
  for (const auto& c : *calls) EXPECT_NE(c.Status, "running") << c.Tool << " " << c.ID;
  const db::ToolCall row = LastCall(sid);
  EXPECT_EQ(row.Status, "failed");
  EXPECT_THAT(row.Output, HasSubstr("started\n"));

  Outcome next = Chat(sid, "what happened?");
  ASSERT_EQ(next.status, 0) << next.err;
  auto msgs = db::ListMessages(*db_, ctx_, sid);
  ASSERT_TRUE(msgs);
  std::string answer;
  for (const auto& m : *msgs) {
    if (m.Role == "tool" && m.ToolCallID == row.CallID) answer = m.Content;
  }
  EXPECT_THAT(answer, HasSubstr("partial output:\nstarted\n"));
  EXPECT_THAT(answer, Not(HasSubstr("never executed")));
}

}  // namespace
}  // namespace kiv::cmd
