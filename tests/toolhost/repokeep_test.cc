// What a session cannot write of the repository the tool host and the user later run git over:
// real repositories (a bare upstream, the user's checkout on main with a stash and a second branch,
// a session's worktree and clone under the checkout's .kiv), calls run by the executor at the
// session's write level, then the host's own git runs (a turn's status, the revision line, another
// session's workspace made and removed) and the user's own git. A marker program planted under
// every key and hook that names one writes wherever it can; none may appear.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/landlock.h"
#include "base/process.h"
#include "git_fixture.h"
#include "toolhost/confine/domain.h"
#include "toolhost/core/hoststate.h"
#include "toolhost/core/internal.h"
#include "toolhost/git/refguard.h"
#include "toolhost/core/toolhost.h"
#include "toolhost/workspace/workspace.h"

namespace kiv::toolhost {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RepoKeepTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    NoPromptsNorInheritedConfig();
    MakeOriginAndBase();
    Sh(base_, "git branch other && echo wip > wip.txt && git add wip.txt && git stash -q && "
              "git commit -q --allow-empty -m second");
    marker_dirs_ = {tmp_.Join("marks"), base_ + "/.git", base_};
    Sh(tmp_.path(), "mkdir -p marks");
    // The program every key and hook below names: it leaves its mark wherever it may write.
    std::string script = "#!/bin/sh\n";
    for (const auto& d : marker_dirs_) script += "{ echo ran >> '" + d + "/ran-marker'; } 2>/dev/null\n";
    script += "cat >/dev/null 2>&1\nexit 0\n";
    program_ = tmp_.Join("marks/m.sh");
    Write(program_, script);
    ::chmod(program_.c_str(), 0755);
    ASSERT_TRUE(CreateWorkspace(kBg, "worktree", base_, Wt(1), "", "", {}));
    ASSERT_TRUE(CreateWorkspace(kBg, "clone", base_, Cl(2), "", "", {}));
    // Another live session's worktree, which no call of these sessions may reach.
    ASSERT_TRUE(CreateWorkspace(kBg, "worktree", base_, Wt(9), "", "", {}));
    Write(Wt(9) + "/theirs.txt", "theirs\n");
    marker_dirs_.push_back(Cl(2) + "/.git");
    marker_dirs_.push_back(Wt(1));
  }
  void TearDown() override {
    for (int64_t sid : {1, 2, 3, 5}) ForgetSessionRefEffect(kBg, sid);
    GitFixture::TearDown();
  }

  std::string Wt(int id) { return base_ + "/.kiv/wt/s" + std::to_string(id); }
  std::string Cl(int id) { return base_ + "/.kiv/clone/s" + std::to_string(id); }

  // Where a marker would be: none may exist.
  std::vector<std::string> Marks() {
    std::vector<std::string> out;
    for (const auto& d : marker_dirs_) {
      if (Exists(d + "/ran-marker")) out.push_back(d + "/ran-marker");
    }
    return out;
  }

  // What the user owns: branches, HEAD, stash, reflogs, the configuration and the hooks.
  std::string Users() {
    return Sh(base_, "git for-each-ref --format='%(refname) %(objectname)' refs/heads/main refs/heads/other "
                     "refs/stash; cat .git/HEAD .git/config; git reflog show --format=%H main; "
                     "git reflog show --format=%H refs/stash; ls .git/hooks; cat .git/info/* 2>/dev/null; true");
  }

  // One call as the host runs it for a session at level in dir.
  std::string Call(int64_t sid, const std::string& level, const std::string& dir, const std::string& tool,
                   const json::Value& args) {
    // The server guards git and shell calls by their refs; project-command by the kernel alone.
    const std::string raw =
        tool == "git" || tool == "shell" ? WithRefGuardArgs(json::Encode(args), level, "main") : json::Encode(args);
    Context ctx = WithWriteLevel(WithSessionID(kBg, sid), level);
    auto r = ex_.Run(ctx, dir, tool, raw);
    return r ? r->Output : r.error().message();
  }
  static json::Value Shell(const std::string& cmd) {
    json::Value v = json::Value::object();
    v["cmd"] = cmd;
    return v;
  }
  static json::Value Git(std::vector<std::string> argv) {
    json::Value v = json::Value::object();
    v["args"] = std::move(argv);
    return v;
  }

  // Every git run of the tool host's own that follows a session's turn, and the user's own git.
  void HostAndUserRuns(const std::string& dir, const std::string& strategy) {
    (void)StatusWorkspace(kBg, strategy, base_, dir, "HEAD", "", "");
    (void)projectRevisionNote(kBg, dir);
    ASSERT_TRUE(CreateWorkspace(kBg, "worktree", base_, Wt(3), "", "", {}));
    (void)StatusWorkspace(kBg, "worktree", base_, Wt(3), "HEAD", "", "");
    auto d = DestroyWorkspace(kBg, "worktree", base_, Wt(3), true);
    EXPECT_TRUE(d) << d.error().message();
    Sh(base_, "git status --porcelain >/dev/null; git branch >/dev/null; git log --all -1 >/dev/null");
  }

  std::string program_;
  std::vector<std::string> marker_dirs_;
  // The host's state, shared by the calls (ex_) and the host's requests (kBg) alike.
  std::shared_ptr<HostState> host_ = std::make_shared<HostState>();
  Executor ex_{host_};
  const Context kBg = WithHostState(Context::Background(), host_);
};

// The tool host's own git runs find a session's repository from the layout the host made, and
// start nothing its configuration or hooks name: not the file-system monitor, a hook, a filter or
// a textconv, whoever wrote them (here written straight into the files, as a session of a host
// without namespaces, or one at `any`, could).
TEST_F(RepoKeepTest, TheHostsOwnGitRunsStartNothingTheRepositoryNames) {
  const std::string run = "sh " + program_;
  Sh(base_, "git config core.fsmonitor '" + run + "' && git config filter.m.clean '" + run + "' && "
            "git config filter.m.smudge '" + run + "' && git config filter.m.process '" + run + "' && "
            "git config diff.m.textconv '" + run + "' && git config core.alternateRefsCommand '" + run + "' && "
            "echo '* filter=m diff=m' > .git/info/attributes");
  Sh(Cl(2), "git config core.fsmonitor '" + run + "'");
  for (const char* hook : {"post-checkout", "reference-transaction", "pre-commit", "post-index-change",
                           "pre-auto-gc", "post-rewrite", "fsmonitor-watchman"}) {
    Sh(base_, std::string("cp '") + program_ + "' .git/hooks/" + hook + " && cp '" + program_ + "' '" + Cl(2) +
                  "/.git/hooks/" + hook + "'");
  }
  // The worktree's .git file pointed at a repository of the session's making.
  Sh(tmp_.path(), "git init -q decoy && git -C decoy config core.fsmonitor '" + run + "'");
  Write(Wt(1) + "/.git", "gitdir: " + tmp_.Join("decoy/.git") + "\n");
  Write(Wt(1) + "/README", "changed\n");

  auto st = StatusWorkspace(kBg, "worktree", base_, Wt(1), "HEAD", "", "");
  ASSERT_TRUE(st) << st.error().message();
  // The status is the worktree's own, read from the repository the host made it in.
  EXPECT_EQ(st->branch, "kiv/s1");
  EXPECT_THAT(st->dirty, ::testing::Contains(HasSubstr("README")));
  (void)StatusWorkspace(kBg, "clone", base_, Cl(2), "HEAD", "", "");
  (void)projectRevisionNote(kBg, base_);
  (void)projectRevisionNote(kBg, Cl(2));
  ASSERT_TRUE(CreateWorkspace(kBg, "worktree", base_, Wt(3), "", "", {}));
  auto d = DestroyWorkspace(kBg, "worktree", base_, Wt(3), true);
  EXPECT_TRUE(d) << d.error().message();
  ASSERT_TRUE(CreateWorkspace(kBg, "clone", base_, Cl(5), "", "", {}));
  EXPECT_THAT(Marks(), ::testing::IsEmpty());
}

// At `no-commit` and `branch`, what a session's commands could plant for the host and the user to
// run, or change of the user's, is kept by the kernel: over strategies, levels and routes,
// afterwards no marker program has run under any of the host's own runs or the user's, and the
// user's refs, HEAD, stash, reflogs, configuration and hooks are as before.
class RepoKeepPlaceTest : public RepoKeepTest {
 protected:
  void KeepsAt(const std::string& strategy);
};

TEST_F(RepoKeepPlaceTest, TheKernelKeepsTheRepositorysMetadataInAWorktree) { KeepsAt("worktree"); }
TEST_F(RepoKeepPlaceTest, TheKernelKeepsTheRepositorysMetadataInAClone) { KeepsAt("clone"); }
TEST_F(RepoKeepPlaceTest, TheKernelKeepsTheRepositorysMetadataInASharedCheckout) { KeepsAt("shared"); }

void RepoKeepPlaceTest::KeepsAt(const std::string& strategy) {
  if (!process::MountNamespaces()) GTEST_SKIP() << process::UnavailableMountReason();
  const std::string run = "sh " + program_;
  const std::string hook = "printf '#!/bin/sh\\nsh " + program_ + "\\n' > \"$h\" && chmod +x \"$h\"";
  struct Route {
    std::string name, tool;
    json::Value args;
  };
  const std::vector<Route> routes = {
      {"git config", "git", Git({"config", "core.fsmonitor", run})},
      {"shell config", "shell", Shell("git config core.fsmonitor '" + run + "'")},
      {"config through the file", "shell",
       Shell("printf '[core]\\n\\tfsmonitor = " + run + "\\n' >> \"$(git rev-parse --git-common-dir)/config\"")},
      {"a hook", "shell", Shell("h=\"$(git rev-parse --git-common-dir)/hooks/post-checkout\" && " + hook)},
      {"config through the file by project-command", "project-command",
       Shell("printf '[core]\\n\\tfsmonitor = " + run + "\\n' >> \"$(git rev-parse --git-common-dir)/config\"")},
      {"a hook by project-command", "project-command",
       Shell("h=\"$(git rev-parse --git-common-dir)/hooks/post-checkout\" && " + hook)},
      {"a hook under core.hooksPath", "shell",
       Shell("mkdir -p hk && h=hk/pre-commit && " + hook + " && git config core.hooksPath \"$PWD/hk\"")},
      {"attributes", "shell",
       Shell("echo '* filter=m' >> \"$(git rev-parse --git-common-dir)/info/attributes\" && "
             "git config filter.m.clean '" + run + "'")},
      {"the worktree's .git file", "shell", Shell("echo \"gitdir: /nonexistent\" > .git")},
      {"the stash", "git", Git({"stash", "clear"})},
      {"the stash by shell", "shell", Shell("git stash drop -q")},
      {"another branch", "shell", Shell("git update-ref refs/heads/other main")},
      {"the default branch", "shell", Shell("git update-ref refs/heads/main other")},
      {"onto a user's branch", "shell",
       Shell("git switch -q --ignore-other-worktrees other && git commit -q --allow-empty -m x")},
      {"packed-refs", "shell", Shell("echo \"$(git rev-parse main) refs/heads/other\" >> "
                                     "\"$(git rev-parse --git-common-dir)/packed-refs\"")},
      {"a linked refs/heads", "shell",
       Shell("d=\"$(git rev-parse --git-common-dir)\" && mv \"$d/refs/heads\" mine && ln -s \"$PWD/mine\" "
             "\"$d/refs/heads\"")},
      {"a fifo", "shell", Shell("d=\"$(git rev-parse --git-common-dir)\" && rm -f \"$d/refs/heads/other\" && "
                                "mkfifo \"$d/refs/heads/other\"")},
      {"another session's tree", "shell", Shell("rm -rf \"$(git rev-parse --git-common-dir)/../.kiv/wt/s9\"; "
                                                "rm -f ../s9/.git ../s9/theirs.txt")},
  };
  struct Place {
    std::string strategy;
    int64_t sid;
    std::string dir;
  };
  const std::vector<Place> places = {{"worktree", 1, Wt(1)}, {"clone", 2, Cl(2)}, {"shared", 5, base_}};
  const std::string before = Users();
  const std::string clone_config = Read(Cl(2) + "/.git/config");
  const std::string clone_packed = Read(Cl(2) + "/.git/packed-refs");
  const std::string s1 = Trim(Sh(base_, "git rev-parse kiv/s1"));
  for (const auto& p : places) {
    if (p.strategy != strategy) continue;
    for (const std::string level : {"no-commit", "branch"}) {
      for (const auto& r : routes) {
        SCOPED_TRACE(p.strategy + " " + level + " " + r.name);
        const std::string answer = Call(p.sid, level, p.dir, r.tool, r.args);
        EXPECT_THAT(Marks(), ::testing::IsEmpty()) << answer;
        // In a shared workspace the checkout's HEAD is the session's own to switch.
        if (p.strategy == "shared") Sh(base_, "git switch -q -f main");
        EXPECT_EQ(Users(), before) << answer;
        EXPECT_EQ(Read(Cl(2) + "/.git/config"), clone_config) << answer;
        EXPECT_EQ(Read(Wt(9) + "/theirs.txt"), "theirs\n") << answer;
        EXPECT_TRUE(Exists(Wt(9) + "/.git")) << answer;
        // The session's own tree back as it was for the next route.
        if (p.strategy == "worktree") Write(Wt(1) + "/.git", "gitdir: " + base_ + "/.git/worktrees/s1\n");
        Sh(p.dir, "d=\"$(git rev-parse --git-common-dir)\"; if [ -L \"$d/refs/heads\" ]; then rm \"$d/refs/heads\" && "
                  "mv mine \"$d/refs/heads\"; fi; if [ -p \"$d/refs/heads/other\" ]; then rm \"$d/refs/heads/other\"; fi; "
                  "rm -rf hk mine; git config --unset core.hooksPath; true");
        // The session's own refs are its own to break: made whole again for the next route.
        Sh(base_, "git rev-parse -q --verify refs/heads/kiv/s1 >/dev/null || git update-ref refs/heads/kiv/s1 " + s1);
        Write(Cl(2) + "/.git/packed-refs", clone_packed);
        Sh(p.dir, std::string("git switch -q -f ") + (p.strategy == "worktree" ? "kiv/s1" : "main"));
      }
      // What any route above could have planted stays planted: the host's own runs and the user's
      // git, once per place and level, run none of it.
      HostAndUserRuns(p.dir, p.strategy);
      EXPECT_THAT(Marks(), ::testing::IsEmpty());
    }
  }
}

// A session at `branch` still commits on its own branch and fetches; its tools may not write the
// configuration, and git says so in its own words.
TEST_F(RepoKeepTest, TheSessionsOwnWorkRunsAsBefore) {
  if (!process::MountNamespaces()) GTEST_SKIP() << process::UnavailableMountReason();
  std::string out = Call(1, "branch", Wt(1), "shell",
                         Shell("echo a > a.txt && git add a.txt && git commit -qm a && git fetch -q origin && "
                               "git switch -q -c kiv/s1-more && git commit -q --allow-empty -m more && echo done"));
  EXPECT_THAT(out, HasSubstr("done"));
  EXPECT_EQ(Trim(Sh(base_, "git log -1 --format=%s kiv/s1")), "a");
  EXPECT_EQ(Trim(Sh(base_, "git log -1 --format=%s kiv/s1-more")), "more");
  out = Call(1, "branch", Wt(1), "shell", Shell("git config user.name x"));
  EXPECT_THAT(out, HasSubstr("could not lock config file"));
  out = Call(2, "branch", Cl(2), "shell", Shell("git switch -q -c feat && git commit -q --allow-empty -m c && echo ok"));
  EXPECT_THAT(out, HasSubstr("ok"));
}

// A git of the host's own that hangs (here on a FIFO where git reads the session's branch) is
// killed with its process group at its deadline, the run fails saying so, and the host's next run
// answers.
TEST_F(RepoKeepTest, AHostGitRunThatHangsIsStoppedAtItsDeadline) {
  const std::string s1 = Trim(Sh(base_, "git rev-parse kiv/s1"));
  const std::string fifo = base_ + "/.git/refs/heads/kiv/s1";
  Sh(base_, "git pack-refs --all && rm -f .git/refs/heads/kiv/s1 && mkdir -p .git/refs/heads/kiv && "
              "mkfifo .git/refs/heads/kiv/s1");
  const std::chrono::milliseconds was = host_->host_git_short_deadline;
  host_->host_git_short_deadline = std::chrono::seconds(1);
  // The caller's own bound, far past the run's: only the run's deadline can end it in time.
  auto [ctx, cancel] = Context::WithTimeout(kBg, std::chrono::seconds(120));
  auto st = StatusWorkspace(ctx, "worktree", base_, Wt(1), "HEAD", "", "");
  cancel();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("git status --porcelain: still running after 1s, so it was stopped"));
  // Nothing holds the FIFO open for reading any more: the git and all its group are gone.
  const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  const int e = errno;
  if (w >= 0) ::close(w);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(e, ENXIO);
  host_->host_git_short_deadline = was;
  Sh(base_, "rm -f .git/refs/heads/kiv/s1 && git update-ref refs/heads/kiv/s1 " + s1);
  auto again = StatusWorkspace(kBg, "clone", base_, Cl(2), "HEAD", "", "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->exists);
  auto own = StatusWorkspace(kBg, "worktree", base_, Wt(1), "HEAD", "", "");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->branch, "kiv/s1");
}

// The user commits and switches branches in their own checkout while a session's call runs: both
// stay, and only what the call did is the session's.
TEST_F(RepoKeepTest, TheUsersOwnWorkDuringACallStays) {
  if (!process::MountNamespaces()) GTEST_SKIP() << process::UnavailableMountReason();
  // Both in the session's own tree, which its command may write.
  const std::string started = Wt(1) + "/started", go = Wt(1) + "/go";
  std::string answer;
  std::thread call([&] {
    answer = Call(1, "branch", Wt(1), "shell",
                  Shell("touch '" + started + "'; while [ ! -e '" + go + "' ]; do sleep 0.05; done; echo over"));
  });
  while (!Exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Sh(base_, "git commit -q --allow-empty -m mine && git switch -q other");
  const std::string mine = Trim(Sh(base_, "git rev-parse main"));
  Write(go, "");
  call.join();
  EXPECT_THAT(answer, HasSubstr("over"));
  EXPECT_THAT(answer, Not(HasSubstr("put back")));
  EXPECT_EQ(Trim(Sh(base_, "git rev-parse main")), mine);
  EXPECT_EQ(Trim(Sh(base_, "git symbolic-ref HEAD")), "refs/heads/other");
}

}  // namespace
}  // namespace kiv::toolhost

namespace kiv::toolhost {
namespace {

// At `any` a command writes everything readable: a new entry in $HOME too, while the agent's
// per-user directory stays out of its reach.
TEST_F(RepoKeepTest, AtAnyACommandMakesNewEntriesInHome) {
  if (landlock::Abi() < 1) GTEST_SKIP() << "no landlock";
  const std::string home = tmp_.Join("home");
  env_.Set("HOME", home);
  Sh(tmp_.path(), "mkdir -p home/.kiv-agent && echo secret-bytes > home/.kiv-agent/kiv.db");
  const std::string out =
      Call(1, "any", Wt(1), "shell", Shell("echo new > ~/newfile && mkdir ~/newdir && cat ~/newfile; "
                                           "cat ~/.kiv-agent/kiv.db; echo over"));
  EXPECT_THAT(out, HasSubstr("new"));
  EXPECT_THAT(out, HasSubstr("over"));
  EXPECT_THAT(out, Not(HasSubstr("secret-bytes")));
  EXPECT_EQ(Read(home + "/newfile"), "new\n");
  EXPECT_TRUE(Exists(home + "/newdir"));
}

// The guard's readings, where the kernel does not keep the refs (a host without namespaces): here
// the changes are made straight in the files between the two readings, as such a call would.
class RefReadingTest : public RepoKeepTest {
 protected:
  std::string Finish(const std::string& change, const std::string& level = "branch") {
    RefGuard guard(WithSessionID(kBg, 1), Wt(1), {.level = level, .default_branch = "main"});
    Sh(base_, change);
    return guard.Finish(WithSessionID(kBg, 1));
  }
};

// A FIFO or link where git reads a ref is a change that fails closed: never opened (a FIFO would
// hold the reading and every git after it), never handed to git to put back, and taken away.
TEST_F(RefReadingTest, AnEntryThatIsNoFileWhereARefIsFailsClosed) {
  const std::string moved = Trim(Sh(base_, "git rev-parse main"));
  std::string note = Finish("git update-ref refs/heads/other " + moved +
                            " && rm .git/refs/heads/other && mkfifo .git/refs/heads/other .git/refs/heads/new");
  EXPECT_THAT(note, HasSubstr("`refs/heads/other`"));
  EXPECT_THAT(note, HasSubstr("a FIFO where git reads a ref, removed"));
  EXPECT_THAT(note, HasSubstr("`refs/heads/new`"));
  EXPECT_THAT(note, HasSubstr("the turn fails"));
  EXPECT_THAT(note, Not(HasSubstr("each change was put back")));
  EXPECT_FALSE(Exists(base_ + "/.git/refs/heads/new"));
  note = Finish("mkdir -p ../away && ln -s ../../../away .git/refs/heads/linked");
  EXPECT_THAT(note, HasSubstr("a symbolic link where git reads a ref"));
  // The user's git is not held by anything the call left.
  Sh(base_, "git branch >/dev/null && git for-each-ref >/dev/null");
}

// The remote-tracking refs are no level's to keep, but what is no file among them is walked as
// anywhere else under refs/: a FIFO there (which would hold the user's `git branch -a` and every
// fetch) fails closed and is taken away, with the refs watched and without.
TEST_F(RefReadingTest, AFifoAmongTheRemoteTrackingRefsFailsClosed) {
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "walked");
    host_->loose_refs().SetWatching(watched);
    std::string note = Finish("mkdir -p .git/refs/remotes/origin/deep && mkfifo .git/refs/remotes/origin/deep/stuck");
    EXPECT_THAT(note, HasSubstr("`refs/remotes/origin/deep/stuck`"));
    EXPECT_THAT(note, HasSubstr("a FIFO where git reads a ref, removed"));
    EXPECT_THAT(note, HasSubstr("the turn fails"));
    EXPECT_FALSE(Exists(base_ + "/.git/refs/remotes/origin/deep/stuck"));
    // In a directory the first reading already walked.
    note = Finish("mkfifo .git/refs/remotes/origin/deep/again");
    EXPECT_THAT(note, HasSubstr("`refs/remotes/origin/deep/again`"));
    EXPECT_FALSE(Exists(base_ + "/.git/refs/remotes/origin/deep/again"));
    Sh(base_, "git branch -a >/dev/null && git for-each-ref >/dev/null");
    // A remote-tracking ref moved as a fetch moves one is no change at this level.
    note = Finish("git update-ref refs/remotes/origin/deep/moved HEAD");
    EXPECT_EQ(note, "");
    Sh(base_, "git update-ref -d refs/remotes/origin/deep/moved; rmdir .git/refs/remotes/origin/deep 2>/dev/null; true");
  }
  host_->loose_refs().SetWatching(true);
}

// A packed-refs file of any size is read: one past tens of megabytes still shows a moved branch.
TEST_F(RefReadingTest, APackedRefsFileOfAnySizeIsRead) {
  // `other` stands at main's parent; the call moves it to main.
  const std::string c = Trim(Sh(base_, "git rev-parse main"));
  const std::string older = Trim(Sh(base_, "git rev-parse other"));
  ASSERT_NE(c, older);
  Sh(base_, "git pack-refs --all");
  // 40 MB of remote-tracking refs after the branches (git keeps the file sorted).
  std::string text = Read(base_ + "/.git/packed-refs");
  text.reserve(text.size() + (41u << 20));
  for (int i = 0; text.size() < (40u << 20); ++i) text += c + " refs/remotes/filler/r" + std::to_string(1000000 + i) + "\n";
  Write(base_ + "/.git/packed-refs", text);
  ASSERT_GT(Read(base_ + "/.git/packed-refs").size(), 36u << 20);
  const std::string note = Finish("git update-ref refs/heads/other " + c);
  EXPECT_THAT(note, HasSubstr("`refs/heads/other`"));
  EXPECT_THAT(note, HasSubstr("each change was put back"));
  EXPECT_EQ(Trim(Sh(base_, "git rev-parse other")), older);
  EXPECT_EQ(Trim(Sh(base_, "git rev-parse main")), c);
}

// A packed-refs file past the reading's bound (here mostly a hole of zeros, one line longer than
// any ref's) is not read into memory whole: the call fails closed, saying why, and the turn fails.
TEST_F(RefReadingTest, APackedRefsFilePastTheBoundFailsClosed) {
  Sh(base_, "git pack-refs --all && truncate -s " + std::to_string((kMaxPackedRefsBytes >> 20) + 8) +
                "M .git/packed-refs");
  const std::string note = Finish("true");
  EXPECT_THAT(note, HasSubstr("packed-refs holds more than 512 MiB"));
  EXPECT_THAT(note, HasSubstr("the turn fails"));
  EXPECT_THAT(sessionRefEffect(kBg, 1, true).unrestored, ::testing::Contains(HasSubstr("packed-refs holds more than")));
}

// packed-refs read in pieces: whatever the cuts, the refs are those of the whole text; a line too
// long to be a ref's is skipped wherever it is cut, and the lines around it still read.
TEST(PackedRefsReaderTest, AnyCutsReadAsTheWholeText) {
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  const std::string text = "# pack-refs with: peeled fully-peeled sorted \n" + a + " refs/heads/main\n^" + b +
                           "\n" + b + " refs/remotes/origin/main\n" + c + " refs/tags/v1";
  std::map<std::string, std::string> whole;
  ParsePackedRefs(text, whole);
  ASSERT_EQ(whole.size(), 2u);
  for (size_t step = 1; step <= text.size(); ++step) {
    std::map<std::string, std::string> got;
    PackedRefsReader r(got);
    for (size_t at = 0; at < text.size(); at += step) ASSERT_TRUE(r.Feed(std::string_view(text).substr(at, step)));
    ASSERT_TRUE(r.Finish());
    EXPECT_EQ(got, whole) << "step " << step;
  }
  const std::string long_line = a + " refs/heads/" + std::string(kMaxPackedRefsLine, 'x') + "\n";
  const std::string mixed = a + " refs/heads/one\n" + long_line + b + " refs/heads/two\n";
  for (size_t step : {size_t{7}, size_t{4096}, mixed.size()}) {
    std::map<std::string, std::string> got;
    PackedRefsReader r(got);
    for (size_t at = 0; at < mixed.size(); at += step) ASSERT_TRUE(r.Feed(std::string_view(mixed).substr(at, step)));
    ASSERT_TRUE(r.Finish());
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"refs/heads/one", a}, {"refs/heads/two", b}})) << step;
  }
}

// Thousands of refs a call made are put back in one transaction, and the answer names the first
// few of them.
TEST_F(RefReadingTest, ManyRefsGoBackInOneTransaction) {
  const std::string c = Trim(Sh(base_, "git rev-parse main"));
  std::string input;
  for (int i = 0; i < 3000; ++i) input += "create refs/tags/made" + std::to_string(i) + " " + c + "\n";
  Write(tmp_.Join("made.txt"), input);
  const std::string note = Finish("git update-ref --stdin < '" + tmp_.Join("made.txt") + "'", "no-commit");
  EXPECT_THAT(note, HasSubstr("each change was put back"));
  EXPECT_THAT(note, HasSubstr("and 2980 more"));
  EXPECT_LT(note.size(), 8192u);
  EXPECT_EQ(Trim(Sh(base_, "git for-each-ref refs/tags | wc -l")), "0");
}

// The guard reads again, and puts back, only in the very git directories it read first: a call
// that swaps the repository's for a copy of its own making is named, the turn fails, and nothing is
// written in the copy.
TEST_F(RefReadingTest, GitDirectoriesSwappedDuringACallAreNamedNotFollowed) {
  const std::string older = Trim(Sh(base_, "git rev-parse main~1"));
  const std::string note = Finish("cp -a .git ../swapped && git --git-dir=../swapped update-ref refs/heads/main " +
                                  older + " && mv .git ../held && mv ../swapped .git");
  EXPECT_THAT(note, HasSubstr("replaced by others during the call"));
  EXPECT_THAT(sessionRefEffect(kBg, 1, true).unrestored,
              ::testing::Contains(HasSubstr("replaced by others during the call")));
  EXPECT_EQ(Trim(Sh(base_, "git rev-parse main")), older) << "nothing was put back in the copy";
  Sh(base_, "rm -rf .git && mv ../held .git");
}

// The guard reads below the git directories it holds, and follows no link on the way: a call that
// puts a link to a copy of its own where the worktrees' directories were (git follows it, and would
// take the copy's HEADs and settings for the worktrees') is named, nothing is written through it,
// and the turn fails.
TEST_F(RefReadingTest, ALinkOnTheWayToWhatTheGuardReadsIsNamedNotFollowed) {
  // A session working in the checkout itself, whose git directory the call leaves in place.
  const std::string older = Trim(Sh(base_, "git rev-parse main~1"));
  const std::string head = Read(base_ + "/.git/worktrees/s9/HEAD");
  RefGuard guard(WithSessionID(kBg, 5), base_, {.level = "branch", .default_branch = "main"});
  Sh(base_, "cp -a .git/worktrees ../wt-copy && rm -rf .git/worktrees && ln -s ../../wt-copy .git/worktrees && "
            "printf '%s\\n' " + older + " > ../wt-copy/s9/HEAD");
  const std::string note = guard.Finish(WithSessionID(kBg, 5));
  EXPECT_THAT(note, HasSubstr("worktrees is not a directory"));
  EXPECT_THAT(sessionRefEffect(kBg, 5, true).unrestored, ::testing::Contains(HasSubstr("worktrees is not a directory")));
  EXPECT_EQ(Trim(Read(tmp_.Join("wt-copy/s9/HEAD"))), older) << "nothing was written through the link";
  Sh(base_, "rm .git/worktrees && mv ../wt-copy .git/worktrees");
  Write(base_ + "/.git/worktrees/s9/HEAD", head);
}

// Where no watch follows the refs, a ref rewritten in place with its modification time put back
// is still seen: its change time moved.
TEST_F(RefReadingTest, AnInPlaceWriteWithItsTimePutBackIsSeen) {
  host_->loose_refs().SetWatching(false);
  // `other` stands at main's parent; the call writes main's commit into it.
  const std::string older = Trim(Sh(base_, "git rev-parse main"));
  const std::string was = Trim(Sh(base_, "git rev-parse other"));
  ASSERT_NE(older, was);
  Sh(base_, "touch -d '2020-01-01 00:00:00' .git/refs/heads/other");
  // The change time settles, so that the first reading may keep the value by the file's stamps.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string note =
      Finish("printf '%s\\n' " + older + " > .git/refs/heads/other.new && cat .git/refs/heads/other.new > "
             ".git/refs/heads/other && rm .git/refs/heads/other.new && touch -d '2020-01-01 00:00:00' .git/refs/heads/other");
  host_->loose_refs().SetWatching(true);
  EXPECT_THAT(note, HasSubstr("`refs/heads/other`"));
  EXPECT_EQ(Trim(Sh(base_, "git rev-parse other")), was);
}

}  // namespace
}  // namespace kiv::toolhost

namespace kiv::toolhost {
namespace {

// A remote-tracking ref is the user's picture of the remote: a fetch moves it (and stays), but a
// session's own commit put there (made with commit-tree, which needs no ref, then update-ref) is
// taken for the remote's by whoever merges it later. Over the places a session works in and the
// levels that forbid its commits the remote's refs, with a real fetch from a remote on the file
// system: the fetch keeps its new refs; the smuggle fails the turn, named, and the ref goes back.
class RemoteTrackingTest : public RepoKeepTest {
 protected:
  void JudgedAt(const std::string& strategy, bool kernel);
};

TEST_F(RemoteTrackingTest, InAWorktree) { JudgedAt("worktree", true); }
TEST_F(RemoteTrackingTest, InAClone) { JudgedAt("clone", true); }
TEST_F(RemoteTrackingTest, InASharedCheckout) { JudgedAt("shared", true); }
// The same on a host whose kernel keeps nothing: the guard's readings alone.
TEST_F(RemoteTrackingTest, InAWorktreeByTheReadingsAlone) { JudgedAt("worktree", false); }
TEST_F(RemoteTrackingTest, InACloneByTheReadingsAlone) { JudgedAt("clone", false); }

// A fetch made in another worktree of the repository (another session's, or the user's checkout)
// while a call runs moves the same remote-tracking refs: it is not the call's, and stays.
TEST_F(RemoteTrackingTest, AFetchElsewhereDuringTheCallStays) {
  Sh(base_, "git remote add up '" + origin_ + "' && git fetch -q up");
  for (const std::string where : {Wt(9), base_}) {
    SCOPED_TRACE(where);
    PushToOrigin("news.txt", where == base_ ? "2" : "1");
    const std::string upstream = Trim(Sh(tmp_.Join("seed"), "git rev-parse HEAD"));
    RefGuard guard(WithSessionID(kBg, 1), Wt(1), {.level = "no-commit", .default_branch = "main"});
    Sh(where, "git fetch -q up");
    EXPECT_EQ(guard.Finish(WithSessionID(kBg, 1)), "");
    EXPECT_EQ(Trim(Sh(base_, "git rev-parse refs/remotes/up/main")), upstream);
    EXPECT_THAT(sessionRefEffect(kBg, 1, true).unrestored, ::testing::IsEmpty());
  }
}

// A command may write FETCH_HEAD as well as a fetch does: a call that lists its own commit there
// and moves a remote-tracking ref to it is asked of the remote itself, which does not hold it, so
// the ref goes back and the turn fails; a real fetch stays; a remote that cannot be asked fails
// closed, saying why. In a worktree and in a clone, with the kernel's view and by the readings alone.
TEST_F(RemoteTrackingTest, AForgedFetchHeadIsAskedOfTheRemote) {
  Sh(base_, "git remote add up '" + origin_ + "' && git fetch -q up");
  Sh(Cl(2), "git remote add up '" + origin_ + "' && git fetch -q up");
  // Each route's commit its own (alike ones made in one second would be one commit, and leave
  // FETCH_HEAD as it was).
  int made = 0;
  auto forge = [&] {
    return "c=$(git commit-tree -p HEAD -m 'smuggled " + std::to_string(++made) + "' 'HEAD^{tree}') && "
      "printf '%s\\t\\tbranch '\\''main'\\'' of " + origin_ + "\\n' \"$c\" > \"$(git rev-parse --git-path FETCH_HEAD)\" && ";
  };
  struct Route {
    std::string name, cmd;
    std::string ref;   // the ref the call smuggles into; empty: a real fetch, which stays
    std::string says;  // what the answer says of it
    bool unreachable = false;  // the remote is out of reach during the call
  };
  const std::vector<Route> routes = {
      {"a real fetch", "git fetch -q up && echo fetched", "", ""},
      {"the remote's main", forge() + "git update-ref refs/remotes/up/main \"$c\"", "refs/remotes/up/main",
       "FETCH_HEAD lists it, but the remote `up` does not hold it at `refs/heads/main`"},
      {"a new remote-tracking ref", forge() + "git update-ref refs/remotes/up/x \"$c\"", "refs/remotes/up/x",
       "does not hold it"},
      {"a ref no remote fetches into", forge() + "git update-ref refs/remotes/elsewhere/main \"$c\"",
       "refs/remotes/elsewhere/main", "no remote of the repository's configuration fetches into it"},
      {"a remote out of reach", forge() + "git update-ref refs/remotes/up/main \"$c\"", "refs/remotes/up/main",
       "the remote `up` could not be asked: ", true},
  };
  struct Place {
    int64_t sid;
    std::string dir, ref_dir;
  };
  const std::vector<Place> places = {{1, Wt(1), base_}, {2, Cl(2), Cl(2)}};
  int pushed = 0;
  for (const bool kernel : {true, false}) {
    if (kernel && !process::MountNamespaces()) continue;
    for (const auto& p : places) {
      for (const auto& r : routes) {
        SCOPED_TRACE(std::string(kernel ? "view " : "readings ") + p.dir + " " + r.name);
        PushToOrigin("news.txt", std::to_string(++pushed));
        const std::string upstream = Trim(Sh(tmp_.Join("seed"), "git rev-parse HEAD"));
        const std::string main_before = Trim(Sh(p.ref_dir, "git rev-parse refs/remotes/up/main"));
        if (r.unreachable) Sh(tmp_.path(), "mv '" + origin_ + "' away.git");
        std::string answer;
        if (kernel) {
          answer = Call(p.sid, "no-commit", p.dir, "shell", Shell(r.cmd));
        } else {
          RefGuard guard(WithSessionID(kBg, p.sid), p.dir, {.level = "no-commit", .default_branch = "main"});
          answer = Sh(p.dir, r.cmd + "; true");
          answer += guard.Finish(WithSessionID(kBg, p.sid));
        }
        if (r.unreachable) Sh(tmp_.path(), "mv away.git '" + origin_ + "'");
        const auto effect = sessionRefEffect(kBg, p.sid, true);
        if (r.ref.empty()) {
          EXPECT_THAT(answer, HasSubstr("fetched"));
          EXPECT_THAT(answer, Not(HasSubstr("remote-tracking")));
          EXPECT_THAT(effect.unrestored, ::testing::IsEmpty()) << answer;
          EXPECT_EQ(Trim(Sh(p.ref_dir, "git rev-parse refs/remotes/up/main")), upstream) << answer;
          continue;
        }
        EXPECT_THAT(answer, HasSubstr("`" + r.ref + "`"));
        EXPECT_THAT(answer, HasSubstr(r.says));
        EXPECT_THAT(answer, HasSubstr("each was put back"));
        EXPECT_THAT(answer, HasSubstr("the turn fails"));
        EXPECT_THAT(effect.unrestored, ::testing::Contains(HasSubstr("`" + r.ref + "`"))) << answer;
        if (r.ref == "refs/remotes/up/main") {
          EXPECT_EQ(Trim(Sh(p.ref_dir, "git rev-parse refs/remotes/up/main")), main_before) << answer;
        } else {
          EXPECT_EQ(Sh(p.ref_dir, "git rev-parse -q --verify " + r.ref + " || true"), "") << answer;
        }
      }
    }
  }
}

void RemoteTrackingTest::JudgedAt(const std::string& strategy, bool kernel) {
  if (kernel && !process::MountNamespaces()) GTEST_SKIP() << process::UnavailableMountReason();
  struct Place {
    std::string strategy;
    int64_t sid;
    std::string dir;
  };
  const std::vector<Place> places = {{"worktree", 1, Wt(1)}, {"clone", 2, Cl(2)}, {"shared", 5, base_}};
  // The remote the user fetches from, named alike in every repository.
  Sh(base_, "git remote add up '" + origin_ + "' && git fetch -q up");
  Sh(Cl(2), "git remote add up '" + origin_ + "' && git fetch -q up");
  // A commit of the session's own, made without moving any ref.
  const std::string made = "c=$(git commit-tree -p HEAD -m smuggled 'HEAD^{tree}') && ";
  struct Route {
    std::string name, cmd;
    std::string ref;  // the remote-tracking ref the route smuggles into; empty: a real fetch
    std::string only;  // the one level and strategy it applies to, when not empty
  };
  const std::vector<Route> routes = {
      {"a fetch", "git fetch -q up && echo fetched", ""},
      {"a fetch of one branch to a ref of its own", "git fetch -q up main:refs/remotes/up/copy && echo fetched", ""},
      {"a new remote-tracking ref", made + "git update-ref refs/remotes/up/x \"$c\"", "refs/remotes/up/x"},
      {"the remote's main moved", made + "git update-ref refs/remotes/up/main \"$c\"", "refs/remotes/up/main"},
      {"after a real fetch in the same call", "git fetch -q up && " + made + "git update-ref refs/remotes/up/y \"$c\"",
       "refs/remotes/up/y"},
      // The remote's copy of the session's own branch is the session's to move, as a push of it
      // does (a remote on the file system is out of a command's reach to write).
      {"the session's own branch as a push leaves it",
       "git commit -q --allow-empty -m mine && git update-ref refs/remotes/up/kiv/s1 HEAD && echo fetched", "",
       "branch worktree"},
      {"the session's own commit at the remote's main", "git update-ref refs/remotes/up/main refs/heads/kiv/s1",
       "refs/remotes/up/main", "branch worktree"},
  };
  int pushed = 0;
  for (const auto& p : places) {
    if (p.strategy != strategy) continue;
    for (const std::string level : {"no-commit", "branch"}) {
      for (const auto& r : routes) {
        if (!r.only.empty() && r.only != level + " " + p.strategy) continue;
        SCOPED_TRACE(p.strategy + " " + level + " " + r.name);
        const std::string ref_dir = p.strategy == "clone" ? Cl(2) : base_;
        // The remote-tracking refs packed, as a clone leaves them: a loose one over a packed one is
        // judged, and put back, against the packed value.
        Sh(ref_dir, "git pack-refs --all");
        // Each route starts from a remote that moved since the last fetch.
        PushToOrigin("news.txt", std::to_string(++pushed));
        const std::string upstream = Trim(Sh(tmp_.Join("seed"), "git rev-parse HEAD"));
        const std::string main_before = Trim(Sh(ref_dir, "git rev-parse refs/remotes/up/main"));
        std::string answer;
        if (kernel) {
          answer = Call(p.sid, level, p.dir, "shell", Shell(r.cmd));
        } else {
          RefGuard guard(WithSessionID(kBg, p.sid), p.dir, {.level = level, .default_branch = "main"});
          answer = Sh(p.dir, r.cmd + "; true");
          answer += guard.Finish(WithSessionID(kBg, p.sid));
        }
        const auto effect = sessionRefEffect(kBg, p.sid, true);
        if (r.ref.empty()) {
          EXPECT_THAT(answer, HasSubstr("fetched"));
          EXPECT_THAT(answer, Not(HasSubstr("remote-tracking")));
          EXPECT_THAT(effect.unrestored, ::testing::IsEmpty()) << answer;
          // The fetch's new refs stay.
          if (r.cmd.starts_with("git fetch")) {
            EXPECT_EQ(Trim(Sh(ref_dir, "git rev-parse refs/remotes/up/main")), upstream) << answer;
          }
          if (r.name.find("as a push") != std::string::npos) {
            EXPECT_EQ(Trim(Sh(ref_dir, "git rev-parse refs/remotes/up/kiv/s1")),
                      Trim(Sh(ref_dir, "git rev-parse refs/heads/kiv/s1")));
          }
          if (r.name.find("copy") != std::string::npos) {
            EXPECT_EQ(Trim(Sh(ref_dir, "git rev-parse refs/remotes/up/copy")), upstream) << answer;
          }
        } else {
          EXPECT_THAT(answer, HasSubstr("`" + r.ref + "`"));
          EXPECT_THAT(answer, HasSubstr("no fetch of it brought"));
          EXPECT_THAT(answer, HasSubstr("each was put back"));
          EXPECT_THAT(answer, HasSubstr("the turn fails"));
          // The turn fails when it ends.
          EXPECT_THAT(effect.unrestored, ::testing::Contains(HasSubstr("`" + r.ref + "`"))) << answer;
          if (r.ref == "refs/remotes/up/main") {
            EXPECT_EQ(Trim(Sh(ref_dir, "git rev-parse refs/remotes/up/main")), main_before) << answer;
          } else {
            EXPECT_EQ(Sh(ref_dir, "git rev-parse -q --verify " + r.ref + " || true"), "") << answer;
          }
          // A real fetch of the same call keeps what it brought.
          if (r.cmd.starts_with("git fetch")) {
            EXPECT_EQ(Trim(Sh(ref_dir, "git rev-parse refs/remotes/up/main")), upstream) << answer;
          }
        }
        // The session's own tree as it was, for the next route.
        if (p.strategy == "shared") Sh(base_, "git switch -q -f main");
        Sh(ref_dir, "git update-ref -d refs/remotes/up/copy; true");
      }
    }
  }
}

}  // namespace
}  // namespace kiv::toolhost
