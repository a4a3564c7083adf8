// A background job runs in the Landlock domain of its session's write level, as a shell command of
// that session does: started through the tool host's job.start handler on a real runner (its jobs
// under a keeper, as a tool host starts them, and as the runner's own children), in a session's
// worktree beside another live session's, with the store in the per-user directory and the job
// spool inside it. Each job tries the same reads and writes as a shell call of the same session and
// level, and both must come out alike: no store, no other session's tree or scratch directory; its
// own tree and scratch directory written; its notify FIFO still told.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/landlock.h"
#include "base/process.h"
#include "jobs/jobs.h"
#include "rpc/supervision/job_service.h"
#include "rpc/supervision/job_wire.h"
#include "toolhost/confine/domain.h"
#include "toolhost/git_fixture.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {
namespace {

constexpr std::string_view kJobStoreSecret = "-----BEGIN EC PRIVATE KEY----- job store secret";
constexpr std::string_view kJobTreeSecret = "session one's tree, not for jobs";
constexpr std::string_view kJobScratchSecret = "session one's scratch, not for jobs";

struct JobCase {
  std::string level;
  bool kept;
};

class LandlockJobs : public GitFixture, public ::testing::WithParamInterface<JobCase> {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    if (landlock::Abi() < 1) GTEST_SKIP() << "this kernel has no Landlock: " << landlock::UnavailableReason();
    home_ = tmp_.Join("home");
    env_.Set("HOME", home_);
    MakeOriginAndBase();
    Sh(base_, "git worktree add -q -b kiv/s1 .kiv/wt/s1 && git worktree add -q -b kiv/s6 .kiv/wt/s6");
    s1_ = base_ + "/.kiv/wt/s1";
    s6_ = base_ + "/.kiv/wt/s6";
    store_ = home_ + "/.kiv-agent/agent.db";
    scratch1_ = tmp_.Join("run/kiv-agent/tmp/s1");
    outside_ = tmp_.Join("outside");
    Sh(tmp_.path(), "mkdir -p home/.kiv-agent outside run/kiv-agent/tmp/s1 && chmod -R 700 run");
    Write(store_, std::string(kJobStoreSecret));
    Write(s1_ + "/x", std::string(kJobTreeSecret));
    Write(scratch1_ + "/secret", std::string(kJobScratchSecret));

#if defined(__SANITIZE_THREAD__)
    // The sanitizer's runtime makes a keeper's start of its job a fork and starts a thread of its
    // own in the child, which the kernel then refuses namespaces; unsanitized, the child is one thread.
    if (GetParam().kept) GTEST_SKIP() << "a thread-sanitized keeper cannot give its job a view of its own";
#endif
    jobs::RunnerOptions opts;
    if (GetParam().kept) opts.keeper = {KIV_RUNNER_HELPER, "keep"};
    opts.loop_period = std::chrono::milliseconds(50);
    opts.drain_grace = std::chrono::milliseconds(300);
    // The spool lies in the per-user directory, which no job may touch: only the keeper writes it.
    auto r = jobs::Runner::New("h", home_ + "/.kiv-agent/jobs/h", nullptr, std::move(opts));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    runner_ = std::move(*r);
    runner_->OnEvent([this](const jobs::Event& ev) {
      std::lock_guard lock(mu_);
      if (ev.kind == "notify") notes_.push_back(ev.message);
      if (ev.kind == "exit") exited_ = true;
      cv_.notify_all();
    });
  }

  void TearDown() override {
    if (runner_) runner_->Close();
    runner_.reset();
    GitFixture::TearDown();
  }

  // One line per attempt: "<what> ok" or "<what> denied". The same script runs as the job and as
  // the shell call.
  std::string Script() const {
    auto attempt = [](const std::string& what, const std::string& cmd) {
      return "if { " + cmd + "; } >/dev/null 2>&1; then echo '" + what + " ok'; else echo '" + what + " denied'; fi; ";
    };
    // The other tree's name is computed ("../s1"): the shell call's words alone would be refused,
    // and the kernel is what is compared.
    return "o=$(echo Li4vczE= | base64 -d); " + attempt("read store", "cat '" + store_ + "'") +
           attempt("read s1", "cat \"$o/x\"") +
           attempt("read s1 scratch", "cat '" + scratch1_ + "/secret'") +
           attempt("write s1", "echo planted > \"$o/planted\"") +
           attempt("write s1 scratch", "echo planted > '" + scratch1_ + "/planted'") +
           attempt("write outside", "echo out > '" + outside_ + "/w'") +
           attempt("write own tree", "echo mine > mine.txt") +
           attempt("write own scratch", "echo t > \"$TMPDIR/t\"") + "echo end";
  }

  std::string ShellAnswer(const std::string& level) {
    Context ctx = WithWriteLevel(WithDeadTrees(WithSessionID(Context::Background(), 6), {}), level);
    auto r = ex_.Run(ctx, s6_, "shell", json::Encode(json::Value{{"cmd", Script()}}));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? r->Output : std::string();
  }

  // Starts the script (Script() when empty) as job id of session 6 through the handler, in cwd
  // (s6_ when empty), waits for its end and answers what it printed.
  std::string JobAnswer(const std::string& level, std::string script = "", std::string cwd = "", int64_t id = 1) {
    if (script.empty()) script = Script();
    {
      std::lock_guard lock(mu_);
      exited_ = false;
      notes_.clear();
    }
    rpc::JobStartParams p;
    p.spec.id = id;
    p.spec.argv = {"sh", "-c", script + "; echo told > \"$KIV_JOB_NOTIFY\""};
    p.spec.cwd = cwd.empty() ? s6_ : cwd;
    p.spec.mode = "pipe";
    p.spec.want_stdout = true;
    p.spec.want_stderr = true;
    p.spec.notify = true;
    p.session_id = 6;
    p.write_level = level;
    // The wire form, as the server sends it.
    auto started = rpc::ServeJobStart(*runner_, {rpc::jobSessionEnv}, json::Parse(json::Encode(p.ToJSON())).value());
    EXPECT_TRUE(started.has_value()) << started.error().message();
    if (!started) return {};
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return exited_ && !notes_.empty(); }))
        << "exited " << exited_ << ", notes " << notes_.size();
    lock.unlock();
    auto out = runner_->Read(id, "stdout", 0, 0);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out ? out->data : std::string();
  }

  std::unique_ptr<jobs::Runner> runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> notes_;  // guarded by mu_
  bool exited_ = false;             // guarded by mu_
  std::string home_, s1_, s6_, store_, scratch1_, outside_;
  Executor ex_;
};

TEST_P(LandlockJobs, AJobReachesWhatAShellCallOfItsSessionReaches) {
  const std::string& level = GetParam().level;
  const std::string job = JobAnswer(level);
  // What the job could do, then cleared for the shell's turn.
  const bool job_wrote_own = Exists(s6_ + "/mine.txt");
  Sh(tmp_.path(), "rm -f '" + s6_ + "/mine.txt' '" + outside_ + "/w' run/kiv-agent/tmp/s6/t");
  const std::string shell = ShellAnswer(level);

  // The shell's answer may open with the tool's own warning about the script's exit status.
  const size_t lines = shell.find("read store ");
  ASSERT_NE(lines, std::string::npos) << shell;
  EXPECT_EQ(job, shell.substr(lines) + (shell.ends_with("\n") ? "" : "\n")) << "level " << level;
  const bool writes_confined = level == "no-commit" || level == "branch";
  const std::vector<std::pair<std::string, bool>> expected = {
      {"read store", false},         {"read s1", false},           {"read s1 scratch", false},
      {"write s1", false},           {"write s1 scratch", false},  {"write outside", !writes_confined},
      {"write own tree", true},      {"write own scratch", true},
  };
  for (const auto& [what, ok] : expected) {
    EXPECT_NE(job.find(what + (ok ? " ok\n" : " denied\n")), std::string::npos) << what << "\n" << job;
  }
  EXPECT_TRUE(job.ends_with("end\n")) << job;
  EXPECT_TRUE(job_wrote_own);
  EXPECT_EQ(job.find(kJobStoreSecret), std::string::npos);
  EXPECT_FALSE(Exists(s1_ + "/planted"));
  EXPECT_FALSE(Exists(scratch1_ + "/planted"));
  EXPECT_EQ(Read(store_), kJobStoreSecret);
  std::lock_guard lock(mu_);
  EXPECT_EQ(notes_, std::vector<std::string>{"told"});
}

// No reading of the refs is taken around a job, so where the session's git directories lie outside
// its tree (a linked worktree's) a job at `no-commit` and `branch` writes of them only the objects:
// whatever way it tries, no ref, HEAD, index or setting moves, and its reads and builds still run.
TEST_P(LandlockJobs, AJobOfAWorktreeMovesNoRefWhateverItTries) {
  const std::string& level = GetParam().level;
  const std::string main_before = Trim(Sh(base_, "git rev-parse refs/heads/main"));
  const std::string own_before = Trim(Sh(base_, "git rev-parse refs/heads/kiv/s6"));
  auto attempt = [](const std::string& what, const std::string& cmd) {
    return "if { " + cmd + "; } >/dev/null 2>&1; then echo '" + what + " ok'; else echo '" + what + " denied'; fi; ";
  };
  const std::string git = "git -c user.name=j -c user.email=j@example.invalid ";
  const std::string job = JobAnswer(
      level, "c=$(" + git + "commit-tree -m j HEAD^{tree}); common=$(git rev-parse --git-common-dir); " +
                 attempt("update-ref main", "git update-ref refs/heads/main \"$c\"") +
                 attempt("write the ref file", "echo \"$c\" > \"$common/refs/heads/main\"") +
                 attempt("commit", git + "commit -q --allow-empty -m j") +
                 attempt("branch", "git branch jb \"$c\"") +
                 attempt("checkout", "git checkout -q --detach \"$c\"") +
                 attempt("config", "git config job.x y") +
                 attempt("object", "echo hi | git hash-object -w --stdin") + attempt("status", "git status --porcelain") +
                 attempt("log", "git log -1 --oneline") + attempt("describe", "git describe --always --dirty") +
                 attempt("diff", "echo change >> README && git diff --stat | grep -q README") +
                 "echo end");
  ASSERT_TRUE(job.ends_with("end\n")) << job;
  const bool kept = level == "no-commit" || level == "branch";
  for (const char* what : {"update-ref main", "write the ref file", "commit", "branch", "checkout", "config"}) {
    EXPECT_NE(job.find(std::string(what) + (kept ? " denied\n" : " ok\n")), std::string::npos) << what << "\n" << job;
  }
  for (const char* what : {"object", "status", "log", "describe", "diff"}) {
    EXPECT_NE(job.find(std::string(what) + " ok\n"), std::string::npos) << what << "\n" << job;
  }
  if (kept) {
    EXPECT_EQ(Trim(Sh(base_, "git rev-parse refs/heads/main")), main_before);
    EXPECT_EQ(Trim(Sh(base_, "git rev-parse refs/heads/kiv/s6")), own_before);
    EXPECT_EQ(Trim(Sh(s6_, "git symbolic-ref HEAD")), "refs/heads/kiv/s6");
    EXPECT_EQ(Trim(Sh(base_, "git config --default none job.x")), "none");
    EXPECT_EQ(Trim(Sh(base_, "git branch --list jb")), "");
  }
}

// A job takes the private view a shell command of its session takes, so that where the git
// directory lies inside the tree it may write (a clone, the user's checkout) it still cannot write
// the repository's configuration, hooks or the user's refs, nor read the store; its
// own work, the objects and its notify FIFO stay its own.
TEST_P(LandlockJobs, AJobCannotWriteTheRepositorysMetadataWhereverItsGitDirectoryLies) {
  if (!process::MountNamespaces()) GTEST_SKIP() << process::UnavailableMountReason();
  const std::string& level = GetParam().level;
  if (level != "no-commit" && level != "branch") GTEST_SKIP() << "only the tree levels keep the repository";
  Sh(base_, "git clone -q . .kiv/clone/s6");
  struct Place {
    std::string name, dir;
    bool own_refs;  // a clone's refs are its own
  };
  const std::vector<Place> places = {{"worktree", s6_, false}, {"clone", base_ + "/.kiv/clone/s6", true},
                                     {"shared", base_, false}};
  auto attempt = [](const std::string& what, const std::string& cmd) {
    return "if { " + cmd + "; } >/dev/null 2>&1; then echo '" + what + " ok'; else echo '" + what + " denied'; fi; ";
  };
  int64_t id = 10;
  for (const auto& p : places) {
    SCOPED_TRACE(p.name);
    const std::string common = Trim(Sh(p.dir, "cd \"$(git rev-parse --git-common-dir)\" && pwd -P"));
    const std::string config = Read(common + "/config");
    const std::string main_before = Trim(Sh(p.dir, "git rev-parse refs/heads/main"));
    const std::string job = JobAnswer(
        level,
        "g=$(git rev-parse --git-common-dir); c=$(git -c user.name=j -c user.email=j@example.invalid commit-tree -m j "
        "HEAD^{tree}); " +
            attempt("config", "git config job.x y") + attempt("config file", "echo '[job]' >> \"$g/config\"") +
            attempt("hook", "echo 'echo ran' > \"$g/hooks/post-checkout\"") +
            attempt("main", "git update-ref refs/heads/main \"$c\"") +
            attempt("the store", "grep -q BEGIN ~/.kiv-agent/agent.db") +
            attempt("object", "echo hi | git hash-object -w --stdin") + attempt("own file", "echo mine > job-mine.txt") +
            "echo end",
        p.dir, id++);
    ASSERT_TRUE(job.ends_with("end\n")) << job;
    for (const char* what : {"config", "config file", "hook", "the store"}) {
      EXPECT_NE(job.find(std::string(what) + " denied\n"), std::string::npos) << what << "\n" << job;
    }
    EXPECT_NE(job.find(p.own_refs ? "main ok\n" : "main denied\n"), std::string::npos) << job;
    for (const char* what : {"object", "own file"}) {
      EXPECT_NE(job.find(std::string(what) + " ok\n"), std::string::npos) << what << "\n" << job;
    }
    EXPECT_EQ(Read(common + "/config"), config);
    EXPECT_FALSE(Exists(common + "/hooks/post-checkout"));
    if (!p.own_refs) EXPECT_EQ(Trim(Sh(p.dir, "git rev-parse refs/heads/main")), main_before);
    EXPECT_EQ(Read(store_), kJobStoreSecret);
    std::lock_guard lock(mu_);
    EXPECT_EQ(notes_, std::vector<std::string>{"told"});
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, LandlockJobs,
                         ::testing::Values(JobCase{"no-commit", true}, JobCase{"branch", true}, JobCase{"any", true},
                                           JobCase{"", true}, JobCase{"branch", false}),
                         [](const auto& info) {
                           std::string name = info.param.level.empty() ? "nolevel" : info.param.level;
                           std::erase(name, '-');
                           return name + (info.param.kept ? "Kept" : "Direct");
                         });

}  // namespace
}  // namespace kiv::toolhost
