// What the service learns of a session's workspace through the workspace-status hook: the branch
// facts of the write-level guard, and the after-turn check for local commits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/service.h"
#include "agent/tools.h"
#include "agent_fixture.h"
#include "db/projects/purposes.h"
#include "db/transcript/apilog.h"
#include "db/transcript/session_workspace.h"
#include "base/json.h"
#include "base/process.h"
#include "toolhost/core/toolhost.h"
#include "toolhost/workspace/workspace.h"

namespace kiv::agent::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One call of the hook, as asked.
struct StatusAsk {
  db::WorkspaceSnapshot snapshot;
  std::string project, ref, baseline, default_branch;
};

class WorkspaceFactsTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    db::Project p;
    p.Name = "web";
    p.Strategy = "worktree";
    p.Base = "/src/web";
    p.Host = "build1";
    p.DefaultBranch = "trunk";
    auto proj = db::AddProject(*db_, ctx_, p);
    ASSERT_TRUE(proj) << proj.error().message();
    web_ = *proj;
  }

  // The hook answers `answer` (or fails with `fail` when set) and records what it was asked.
  void Hook(WorkspaceStatus answer, std::string fail = "") {
    svc_->WorkspaceStatus = [this, answer, fail](const Context&, ToolRunner*, const db::WorkspaceSnapshot& snap,
                                                 const std::string& project, const std::string& ref,
                                                 const std::string& baseline,
                                                 const std::string& default_branch) -> Result<WorkspaceStatus> {
      asks_.push_back({snap, project, ref, baseline, default_branch});
      if (!fail.empty()) return Fail(Error(fail));
      return answer;
    };
  }

  int64_t SessionAt(const std::string& level, const std::string& baseline) {
    db::Purpose p;
    p.Name = "p-" + level;
    p.Write = level;
    if (!db::PurposeByName(*db_, ctx_, p.Name)) {
      auto added = db::AddPurpose(*db_, ctx_, p);
      EXPECT_TRUE(added) << added.error().message();
    }
    auto s = db::CreateSession(*db_, ctx_, "t", web_.ID, p.Name);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return 0;
    if (!baseline.empty()) {
      EXPECT_TRUE(db::SetWorkspaceBaseline(*db_, ctx_, s->ID, baseline));
    }
    return s->ID;
  }

  db::Project web_;
  std::vector<StatusAsk> asks_;
};

TEST_F(WorkspaceFactsTest, BranchFactsAreUsableOnlyForAnExistingWorkspaceOnANamedBranch) {
  struct Case {
    const char* name;
    bool exists;
    const char* branch;
    const char* default_branch;
    bool usable;
  };
  const Case cases[] = {
      {"on a feature branch", true, "kiv/s7", "trunk", true},
      {"on the default branch itself", true, "trunk", "trunk", true},
      {"missing workspace", false, "kiv/s7", "trunk", false},
      {"shared workspace: no branch", true, "", "trunk", false},
      {"no default branch known", true, "kiv/s7", "", false},
  };
  const int64_t sid = SessionAt("branch", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceStatus st;
    st.exists = c.exists;
    st.branch = c.branch;
    st.default_branch = c.default_branch;
    st.dirty = {" M a.txt"};
    Hook(st);
    auto facts = svc_->workspaceBranchFacts(ctx_, Session(sid));
    EXPECT_EQ(facts.usable, c.usable);
    // The answer comes back either way, for the guard's refusal to name.
    EXPECT_EQ(facts.status.branch, c.branch);
    EXPECT_EQ(facts.status.dirty, st.dirty);
  }
}

TEST_F(WorkspaceFactsTest, BranchFactsAskAboutTheSessionsOwnWorkspaceFilledFromItsProject) {
  const int64_t sid = SessionAt("branch", "");
  // Recorded at binding: path, hostname and user; strategy, base and host left to the project.
  ASSERT_TRUE(db::SetSessionBinding(*db_, ctx_, sid, "web",
                                    db::WorkspaceSnapshot{"/src/web/.kiv/wt/s" + std::to_string(sid), "", "", "",
                                                          "box.example", "dev"}));
  WorkspaceStatus st;
  st.exists = true;
  st.branch = "kiv/s1";
  st.default_branch = "trunk";
  Hook(st);
  auto facts = svc_->workspaceBranchFacts(ctx_, Session(sid));
  EXPECT_TRUE(facts.usable);
  ASSERT_EQ(asks_.size(), 1u);
  const auto& a = asks_[0];
  EXPECT_EQ(a.snapshot.Path, "/src/web/.kiv/wt/s" + std::to_string(sid));
  EXPECT_EQ(a.snapshot.Strategy, "worktree");
  EXPECT_EQ(a.snapshot.Base, "/src/web");
  EXPECT_EQ(a.snapshot.Host, "build1");
  EXPECT_EQ(a.snapshot.Hostname, "box.example");
  EXPECT_EQ(a.snapshot.User, "dev");
  EXPECT_EQ(a.project, "web");
  EXPECT_EQ(a.ref, "") << "the current branch, not a line of work";
  EXPECT_EQ(a.baseline, "");
  EXPECT_EQ(a.default_branch, "trunk");
}

TEST_F(WorkspaceFactsTest, BranchFactsWithoutHookProjectOrAnswerAreUnusable) {
  const int64_t sid = SessionAt("branch", "");
  auto none = svc_->workspaceBranchFacts(ctx_, Session(sid));
  EXPECT_FALSE(none.usable) << "no hook";

  WorkspaceStatus st;
  st.exists = true;
  st.branch = "b";
  st.default_branch = "trunk";
  Hook(st, "workspace.status: tool host \"build1\" is not connected");
  auto failed = svc_->workspaceBranchFacts(ctx_, Session(sid));
  EXPECT_FALSE(failed.usable);
  EXPECT_EQ(failed.status.branch, "") << "no answer, no facts";
  EXPECT_EQ(asks_.size(), 1u);

  Hook(st);
  db::Session orphan = Session(sid);
  orphan.ProjectName = "gone";
  EXPECT_FALSE(svc_->workspaceBranchFacts(ctx_, orphan).usable);
  EXPECT_EQ(asks_.size(), 1u) << "a project that cannot be read is not asked about";
}

TEST_F(WorkspaceFactsTest, LocalCommitCheckAsksAboutTheLineOfWorkAndLetsUnknownStateStand) {
  BindMain(model_.ID, "");
  WorkspaceStatus clean;
  clean.exists = true;
  Hook(clean, "workspace.status: connection lost");
  const int64_t sid = SessionAt("branch", "abc123");
  auto r = svc_->Send(ctx_, sid, "hi", nullptr, nullptr, nullptr);
  ASSERT_TRUE(r) << "a host that cannot answer lets the turn stand: " << r.error().message();
  ASSERT_EQ(asks_.size(), 1u);
  EXPECT_EQ(asks_[0].ref, "default");
  EXPECT_EQ(asks_[0].baseline, "abc123");
  EXPECT_EQ(asks_[0].default_branch, "trunk");
  EXPECT_EQ(asks_[0].snapshot.Host, "build1");
  EXPECT_THAT(sink_->Text(), HasSubstr("local-commit check: workspace status unavailable"));
  EXPECT_THAT(sink_->Text(), HasSubstr("connection lost"));

  // The check neither moves the baseline nor reverts anything: the same commits fail every turn.
  WorkspaceStatus dirty;
  dirty.exists = true;
  dirty.local_commits = {"f00d"};
  Hook(dirty);
  for (int i = 0; i < 2; ++i) {
    auto again = svc_->Send(ctx_, sid, "again", nullptr, nullptr, nullptr);
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().message(),
                HasSubstr("at write level branch: the default branch `trunk` received 1 commit(s) reachable from no "
                          "remote ref and not from the baseline recorded when this session was created: f00d. At this "
                          "level commits belong on a branch of the session's own"));
    auto base = db::WorkspaceBaseline(*db_, ctx_, sid);
    ASSERT_TRUE(base);
    EXPECT_EQ(*base, "abc123");
  }
}

TEST_F(WorkspaceFactsTest, LocalCommitListNamesTenIdsAndCountsTheRest) {
  struct Case {
    int commits;
    const char* tail;
  };
  const Case cases[] = {{1, ": c0. Committing"},
                        {10, ": c0 c1 c2 c3 c4 c5 c6 c7 c8 c9. Committing"},
                        {12, ": c0 c1 c2 c3 c4 c5 c6 c7 c8 c9 (and 2 more). Committing"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commits);
    WorkspaceStatus st;
    st.exists = true;
    for (int i = 0; i < c.commits; ++i) st.local_commits.push_back("c" + std::to_string(i));
    Hook(st);
    auto err = svc_->checkLocalCommits(ctx_, SessionAt("no-commit", "b0"));
    ASSERT_FALSE(err);
    EXPECT_THAT(err.error().message(), HasSubstr(fmt::format("the workspace has {} commit(s)", c.commits)));
    EXPECT_THAT(err.error().message(), HasSubstr(c.tail));
    EXPECT_THAT(err.error().message(), ::testing::EndsWith("the evidence stays. This turn failed"));
  }
}

// The text says what the level allows and what happened: at `branch` committing is allowed, on
// a branch of the session's own, so it is the default branch (as the host names it, else as the
// project does) that received the commits; and it cites only the manual that ships.
TEST_F(WorkspaceFactsTest, LocalCommitTextSaysWhatTheLevelAllows) {
  struct Case {
    const char* level;
    const char* host_default;  // the default branch the host reports
    const char* says;
  } cases[] = {
      {"branch", "main", "local commits after a turn at write level branch: the default branch `main` received 2 "
                         "commit(s) reachable from no remote ref and not from the baseline recorded when this "
                         "session was created: c0 c1. At this level commits belong on a branch of the session's own "
                         "(kiv-agent manual purposes); nothing was reverted"},
      {"branch", "", "write level branch: the default branch `trunk` received 2 commit(s)"},
      {"no-commit", "main", "local commits after a turn at write level no-commit: the workspace has 2 commit(s) "
                            "reachable from no remote ref and not from the baseline recorded when this session was "
                            "created: c0 c1. Committing is refused at this level (kiv-agent manual purposes); nothing "
                            "was reverted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    WorkspaceStatus st;
    st.exists = true;
    st.default_branch = c.host_default;
    st.local_commits = {"c0", "c1"};
    Hook(st);
    auto err = svc_->checkLocalCommits(ctx_, SessionAt(c.level, "b0"));
    ASSERT_FALSE(err);
    EXPECT_THAT(err.error().message(), HasSubstr(c.says));
    EXPECT_THAT(err.error().message(), Not(HasSubstr("docs/")));
  }
}

TEST_F(WorkspaceFactsTest, LocalCommitCheckWithoutAProjectIsLoggedAndPasses) {
  WorkspaceStatus st;
  st.exists = true;
  st.local_commits = {"c0"};
  Hook(st);
  const int64_t sid = SessionAt("no-commit", "b0");
  // The project row vanishes under the session (the store's own guards switched off for it).
  ASSERT_TRUE(db_->Exec(ctx_, "PRAGMA foreign_keys = OFF"));
  auto gone = db_->Exec(ctx_, "DELETE FROM projects WHERE id = ?", web_.ID);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(svc_->checkLocalCommits(ctx_, sid));
  EXPECT_TRUE(asks_.empty());
  EXPECT_THAT(sink_->Text(), HasSubstr("local-commit check: project unavailable"));
  EXPECT_THAT(sink_->Text(), HasSubstr(fmt::format("session={}", sid)));
  // An unknown session is no failure of the turn either.
  EXPECT_TRUE(svc_->checkLocalCommits(ctx_, 9999));
  EXPECT_THAT(sink_->Text(), Not(HasSubstr("baseline unavailable")));
}

// A session on a shared workspace can never show a branch of its own: its writes at `branch` are
// refused for that cause, with the strategy that gives it one, default_branch or not.
TEST_F(WorkspaceFactsTest, WritesAtBranchOnASharedWorkspaceNameTheStrategy) {
  db::Project p;
  p.Name = "site";
  p.Strategy = "shared";
  p.Base = "/src/site";
  p.Host = "build1";
  p.DefaultBranch = "main";
  auto site = db::AddProject(*db_, ctx_, p);
  ASSERT_TRUE(site) << site.error().message();
  web_ = *site;
  WorkspaceStatus st;
  st.exists = true;  // all a host says of a shared workspace
  Hook(st);
  const int64_t sid = SessionAt("branch", "");
  const std::string cause =
      "project \"site\" has strategy `shared`: its workspace is the project base, which reports no branch facts, so "
      "purpose \"p-branch\" (write level `branch`) can never be met there; give the project a workspace per session "
      "(project set site strategy worktree), or bind a purpose at another write level";
  EXPECT_EQ(writeLevelCallGuard(*svc_, ctx_, Session(sid), "write_file", R"({"path":"a","content":"b"})"),
            "`write_file` is refused: this is a `p-branch` session (write level `branch`) — the workspace's branch "
            "could not be read, so the write cannot be verified. " +
                cause);
  EXPECT_EQ(writeLevelCallGuard(*svc_, ctx_, Session(sid), "git", R"({"args":["commit","-m","x"]})"),
            "`git commit` is refused: this is a `p-branch` session at write level `branch` — the workspace's branch "
            "could not be read, so a ref-moving subcommand cannot be verified. " +
                cause);
  EXPECT_EQ(writeLevelCallGuard(*svc_, ctx_, Session(sid), "git", R"({"args":["status"]})"), "");
}

// A worktree session at `branch` on its own branch: a commit in its workspace passes, one that
// names the project's base checkout with -C (on the default branch, not the session's) is held
// to reading there, as at `none`, and so is one at `no-commit`.
TEST_F(WorkspaceFactsTest, AGitCallNamingTheBaseCheckoutIsNotJudgedByTheWorkspacesBranch) {
  WorkspaceStatus st;
  st.exists = true;
  st.branch = "kiv/s27";
  st.default_branch = "trunk";
  Hook(st);
  for (const char* level : {"branch", "no-commit"}) {
    SCOPED_TRACE(level);
    const int64_t sid = SessionAt(level, "");
    ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, sid, "/src/web-worktrees/s27"));
    const std::string refused = std::string("`git commit` is refused: this is a `p-") + level +
                                "` session at write level `" + level +
                                "` — it names another repository than the session's workspace (`-C /src/web`)";
    EXPECT_THAT(writeLevelCallGuard(*svc_, ctx_, Session(sid), "git", R"({"args":["-C","/src/web","commit","-am","x"]})"),
                ::testing::StartsWith(refused));
    EXPECT_THAT(writeLevelCallGuard(*svc_, ctx_, Session(sid), "git", R"({"args":"-C /src/web commit -am x"})"),
                ::testing::StartsWith(refused));
    EXPECT_EQ(writeLevelCallGuard(*svc_, ctx_, Session(sid), "git", R"({"args":["-C","/src/web","log","-1"]})"), "");
    const std::string in_workspace =
        writeLevelCallGuard(*svc_, ctx_, Session(sid), "git", R"({"args":["-C","/src/web-worktrees/s27","commit","-am","x"]})");
    if (std::string_view(level) == "branch") {
      EXPECT_EQ(in_workspace, "");
    } else {
      EXPECT_THAT(in_workspace, HasSubstr("it may build and test, but never commit"));
    }
  }
}

// A turn's runner that runs nothing: what the hook is handed as the asking turn.
class NoRunner : public ToolRunner {
 public:
  bool ClientLocus() const override { return true; }
  Result<Outcome> Run(const Context&, const db::ToolCall&, const OutputFunc&) override {
    return Fail(Error("nothing runs here"));
  }
};

TEST_F(WorkspaceFactsTest, WithNoClientToAskTheGuardAndTheCheckSayWhyAndWhatToDo) {
  const std::string nobody =
      "project \"web\" pins host 'caller' and no client is attached: attach a client or pin a tool host (project set "
      "web host <name>)";
  std::vector<ToolRunner*> callers;
  svc_->WorkspaceStatus = [&](const Context&, ToolRunner* caller, const db::WorkspaceSnapshot&, const std::string&,
                              const std::string&, const std::string&,
                              const std::string&) -> Result<WorkspaceStatus> {
    callers.push_back(caller);
    return Fail(Error(nobody).WithKind(ErrNoClientAttached));
  };
  NoRunner turn;
  const int64_t branch = SessionAt("branch", "b0");
  EXPECT_EQ(writeLevelCallGuard(*svc_, ctx_, Session(branch), "write_file", R"({"path":"a","content":"b"})", &turn),
            "`write_file` is refused: this is a `p-branch` session (write level `branch`) — the workspace's branch "
            "could not be read, so the write cannot be verified. " +
                nobody);
  EXPECT_EQ(writeLevelCallGuard(*svc_, ctx_, Session(branch), "git", R"({"args":["commit","-m","x"]})", &turn),
            "`git commit` is refused: this is a `p-branch` session at write level `branch` — the workspace's branch "
            "could not be read, so a ref-moving subcommand cannot be verified. " +
                nobody);
  EXPECT_EQ(writeLevelCallGuard(*svc_, ctx_, Session(branch), "git", R"({"args":["status"]})", &turn), "");
  ASSERT_EQ(callers.size(), 3u);
  for (ToolRunner* c : callers) EXPECT_EQ(c, &turn) << "the hook is asked on behalf of the turn";

  // Nobody could be asked whether the turn committed: the turn fails saying so.
  for (const char* level : {"no-commit", "branch"}) {
    SCOPED_TRACE(level);
    auto err = svc_->checkLocalCommits(ctx_, SessionAt(level, "b0"), &turn);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), fmt::format("the local-commit check after a turn at write level {} could not "
                                                 "run: {}. This turn failed",
                                                 level, nobody));
    EXPECT_TRUE(Is(err.error(), ErrNoClientAttached));
  }
  // Any other failure to ask still lets the turn stand.
  svc_->WorkspaceStatus = [](const Context&, ToolRunner*, const db::WorkspaceSnapshot&, const std::string&,
                             const std::string&, const std::string&,
                             const std::string&) -> Result<WorkspaceStatus> {
    return Fail(Error("workspace.status: tool host disconnected"));
  };
  EXPECT_TRUE(svc_->checkLocalCommits(ctx_, SessionAt("no-commit", "b0"), &turn));
  EXPECT_EQ(writeLevelCallGuard(*svc_, ctx_, Session(branch), "edit", "{}", &turn),
            "`edit` is refused: this is a `p-branch` session (write level `branch`) — the workspace's branch could "
            "not be read, so the write cannot be verified");
}

// Answers every call with one call of a tool the registry does not hold, so the turn only ends
// at a gate.
class AlwaysCallsATool : public Provider {
 public:
  ChatOutcome Chat(const Context&, const llm::ChatRequest& req, const TextCallback&, const WireCallback&) override {
    llm::Result r;
    r.model = req.model;
    r.tokens_in = 10;
    r.tokens_out = 2;
    r.tool_calls.push_back(llm::ToolCall{.id = "call" + std::to_string(++calls), .type = "function",
                                         .function = {"nosuch", "{}"}});
    return ChatOutcome{.result = r, .error = std::nullopt};
  }
  int calls = 0;
};

TEST_F(WorkspaceFactsTest, TurnStoppedAtAGateAfterAModelCallIsChecked) {
  auto looping = std::make_shared<AlwaysCallsATool>();
  svc_->SetProvider("mock", looping);
  BindMain(model_.ID, "");
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET max_turn_iterations = 1 WHERE name = 'web'"));
  WorkspaceStatus st;
  st.exists = true;
  st.local_commits = {"c0"};
  Hook(st);
  const int64_t sid = SessionAt("no-commit", "b0");
  auto r = svc_->Send(ctx_, sid, "go", nullptr, nullptr, nullptr);
  ASSERT_FALSE(r) << "the stop note would have ended the turn: " << r->Content;
  EXPECT_EQ(looping->calls, 1);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("local commits after a turn at write level no-commit"));
  EXPECT_EQ(Messages(sid).back().StopKind, "iteration-cap") << "the stop note stays stored";

  // A turn stopped before its first model call is not checked.
  asks_.clear();
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET context_budget = 1 WHERE name = 'web'"));
  auto early = svc_->Send(ctx_, SessionAt("no-commit", "b0"), std::string(400, 'x'), nullptr, nullptr, nullptr);
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_EQ(early->StopKind, "context-budget");
  EXPECT_TRUE(asks_.empty());
}

// What a call at `none` changed and could not put back fails the turn as at the other levels:
// a real repository whose second checkout a call removed, the tool host's own status answer
// (for a worktree and for a shared workspace), told once.
TEST_F(WorkspaceFactsTest, WhatACallAtNoneCouldNotPutBackFailsTheTurn) {
  auto sh = [&](const std::string& cmd) {
    std::string out;
    process::RunOptions opts;
    opts.on_output = [&](process::Stream, std::string_view b) { out.append(b); };
    auto r = process::Run(ctx_, {.program = "sh", .args = {"-c", "export GIT_CONFIG_NOSYSTEM=1 "
                                                                 "GIT_CONFIG_GLOBAL=/dev/null; " + cmd}},
                          opts);
    EXPECT_TRUE(r && r->status.Success()) << cmd << ": " << out;
    return out;
  };
  for (const std::string strategy : {"worktree", "shared"}) {
    SCOPED_TRACE(strategy);
    const std::string repo = tmp_.Join("repo-" + strategy), other = tmp_.Join("other-" + strategy);
    sh("git init -q -b main '" + repo + "' && cd '" + repo + "' && git -c user.name=t -c user.email=t@e commit -q "
       "--allow-empty -m one && git worktree add -q --detach '" + other + "'");
    const int64_t sid = SessionAt("none", "");
    svc_->WorkspaceStatus = [&](const Context& ctx, ToolRunner*, const db::WorkspaceSnapshot&, const std::string&,
                                const std::string& ref, const std::string& baseline,
                                const std::string& default_branch) -> Result<WorkspaceStatus> {
      asks_.push_back({{}, "", ref, baseline, default_branch});
      return toolhost::StatusWorkspace(ctx, strategy, repo, repo, ref, baseline, default_branch);
    };
    // The words of this call would have been refused at `none`; the host keeps what it changed
    // all the same, and what it cannot put back it names.
    toolhost::Executor ex;
    const std::string raw = toolhost::WithRefGuardArgs(
        json::Encode(json::Value{{"cmd", "git worktree remove -f '" + other + "'"}}), "none", "main");
    auto ran = ex.Run(toolhost::WithSessionID(ctx_, sid), repo, "shell", raw);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_THAT(ran->Output, HasSubstr("could not be put back"));

    auto err = svc_->checkLocalCommits(ctx_, sid);
    ASSERT_FALSE(err) << "a change at none that could not be put back passed the turn";
    EXPECT_THAT(err.error().message(), HasSubstr("changed what write level none keeps, and this could not be put "
                                                 "back: the worktree " + other + " was removed"));
    EXPECT_THAT(err.error().message(), HasSubstr("This turn failed"));
    EXPECT_EQ(asks_.back().ref, "") << "no line of commits is asked about at none";
    // Told once: the next turn passes.
    EXPECT_TRUE(svc_->checkLocalCommits(ctx_, sid));
  }
}

}  // namespace
}  // namespace kiv::agent::testing
