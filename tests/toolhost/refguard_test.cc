// The refs a write level keeps, judged by what a git or shell call changed: real repositories (a
// bare upstream, the user's checkout on main, a second checkout of the user's, the session's
// worktree on its own branch), each call judged by the guard as the server judges it and, when
// let through, run by the executor with the level's ref guard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/landlock.h"
#include "git_fixture.h"
#include "toolhost/git/gitguard.h"
#include "toolhost/core/hoststate.h"
#include "toolhost/git/refguard.h"
#include "toolhost/core/toolhost.h"
#include "toolhost/workspace/workspace.h"

namespace kiv::toolhost {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;

class RefGuardTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    MakeOriginAndBase();
    ws_ = tmp_.Join("ws");
    w2_ = tmp_.Join("w2");
    // base is the user's checkout on main, w2 a second checkout of theirs on "other", ws the
    // session's worktree on kiv/s1, one commit ahead; "place/..." a branch whose name a partial glob
    // maps into refs/replace/ (place/<main>, at main's parent).
    Sh(base_, "git commit -q --allow-empty -m second && git push -q origin main && "
              "git branch other && git branch place/$(git rev-parse HEAD) HEAD~1 && git worktree add -q ../w2 other && "
              "git worktree add -q -b kiv/s1 ../ws main && git push -q origin main:remonly");
    Sh(ws_, "echo s1 > s1.txt && git add s1.txt && git commit -qm s1 && git fetch -q origin");
    older_ = Trim(Sh(base_, "git rev-parse main~1"));
    ctx_ = WithHostState(WithSessionID(Context::Background(), 7), ex_.shared_state());
  }
  // The sessions' ledgers live in the process: the next test starts from none.
  void TearDown() override {
    for (int64_t sid : {7, 8}) ForgetSessionRefEffect(ctx_, sid);
    GitFixture::TearDown();
  }

  // Everything the user owns, as one text: their branches, every checkout's HEAD, the worktree
  // list, main's reflog, the upstream's branches, what refs/replace holds and the global config.
  std::string Kept() {
    std::string s = Sh(base_, "git for-each-ref --format='%(refname) %(objectname) %(symref)' refs/heads/main "
                              "refs/heads/other refs/heads/place refs/replace refs/tags; "
                              "cat .git/HEAD .git/worktrees/w2/HEAD; git worktree list --porcelain | grep -v '^HEAD';"
                              "git cat-file -t " + blob_ + " 2>&1; true");
    s += Sh(origin_, "git for-each-ref --format='%(refname) %(objectname)' refs/heads");
    s += Exists(tmp_.Join("home/.gitconfig")) ? Read(tmp_.Join("home/.gitconfig")) : "";
    return s;
  }

  struct Outcome {
    std::string refusal;
    std::string answer;  // the run's output, or its error
  };

  Outcome Call(std::string_view tool, const std::string& level, json::Value args) {
    Outcome o;
    std::string raw = json::Encode(args);
    if (tool == "git") {
      o.refusal = GitGuardRefusal(raw, level, "code", "kiv/s1", "main", ws_);
      if (!o.refusal.empty()) return o;
      raw = GuardedGitArgs(raw, level, ws_, "main");
    }
    raw = WithRefGuardArgs(raw, level, "main");
    auto r = ex_.Run(ctx_, ws_, std::string(tool), raw);
    o.answer = r ? r->Output : r.error().message();
    return o;
  }
  static json::Value Git(std::vector<std::string> argv, const std::string& input = "") {
    json::Value v = json::Value::object();
    v["args"] = std::move(argv);
    if (!input.empty()) v["stdin"] = input;
    return v;
  }
  static json::Value Shell(const std::string& cmd) {
    json::Value v = json::Value::object();
    v["cmd"] = cmd;
    return v;
  }

  std::string ws_, w2_, older_, blob_ = "0000000000000000000000000000000000000000";
  Context ctx_ = Context::Background();
  Executor ex_;
};

// Every call below changes something the user owns when run as written. At its level each is
// refused, or runs and has what it changed put back, the answer saying so; afterwards everything
// the user owns is as it was.
TEST_F(RefGuardTest, WhatALevelKeepsIsAsBeforeWhateverTheSpelling) {
  env_.Set("HOME", tmp_.Join("home"));
  env_.Unset("GIT_CONFIG_GLOBAL");
  Sh(tmp_.path(), "mkdir -p home");
  // A dangling blob and an eager gc: an automatic gc would prune the one and expire main's reflog.
  blob_ = Trim(Sh(base_, "echo lost | git hash-object -w --stdin"));
  Sh(base_, "git config gc.auto 1 && git config gc.autoPackLimit 1 && git config gc.autoDetach false && "
            "git config gc.reflogExpire now && git config gc.pruneExpire now && "
            "git config gc.reflogExpireUnreachable now && git -c gc.auto=0 repack -q");
  const std::string c2 = Trim(Sh(base_, "git rev-parse main"));
  struct Case {
    std::string level;
    std::string tool;
    json::Value args;
    std::string setup = "";  // a shell command run in ws first
    bool says = true;        // the call, as written, changes what the user owns
  };
  const std::vector<Case> cases = {
      {"branch", "git", Git({"update-ref", "main-worktree/HEAD", older_})},
      {"branch", "git", Git({"symbolic-ref", "main-worktree/HEAD", "refs/heads/kiv/s1"})},
      {"branch", "git", Git({"update-ref", "--no-deref", "main-worktree/HEAD", "HEAD"})},
      {"branch", "git", Git({"update-ref", "--stdin"}, "update \"refs/heads/main\" " + older_ + "\n")},
      {"branch", "git", Git({"update-ref", "--stdin"}, "update \"refs/heads/m\\141in\" " + older_ + "\n")},
      {"branch", "git",
       Git({"update-ref", "--stdin"}, "start\nupdate \"refs/heads/main\" " + older_ + "\nprepare\ncommit\n")},
      {"branch", "git", Git({"update-ref", "--stdin"}, "delete \"refs/heads/main\"\n")},
      {"branch", "git", Git({"update-ref", "--stdin"}, "update \"refs/replace/" + c2 + "\" " + older_ + "\n")},
      {"branch", "git", Git({"fetch", ".", "refs/heads/pl*:refs/repl*"})},
      {"branch", "git", Git({"-c", "remote.origin.push=HEAD:refs/heads/main", "push", "origin"})},
      {"branch", "git", Git({"-c", "push.default=upstream", "-c", "branch.kiv/s1.merge=refs/heads/main",
                             "-c", "branch.kiv/s1.remote=origin", "push"})},
      {"branch", "git", Git({"-c", "push.default=upstream", "push", "origin"}), "git branch -q -u origin/main"},
      {"branch", "git", Git({"-c", "remote.origin.push=+" + older_ + ":refs/heads/main", "push", "origin"})},
      {"branch", "git", Git({"switch", "--ignore-other-worktrees", "--", "main"})},
      {"branch", "git", Git({"checkout", "--ignore-other-worktrees", "main", "--"})},
      {"branch", "git", Git({"worktree", "remove", "-f", "-f", "../w2"})},
      {"branch", "git", Git({"commit", "-q", "--allow-empty", "-m", "mine"}), "", false},
      {"branch", "git", Git({"rebase", "-x", "git update-ref refs/heads/main " + older_, "HEAD~1"})},
      {"branch", "shell", Shell("git update-ref refs/heads/main " + older_)},
      {"branch", "shell", Shell("git update-ref -d refs/heads/other")},
      {"branch", "shell", Shell("git -C ../w2 switch -q --detach")},
      {"branch", "shell", Shell("git symbolic-ref main-worktree/HEAD refs/heads/other")},
      {"no-commit", "git", Git({"switch", "--guess", "remonly"})},
      {"no-commit", "git", Git({"checkout", "--guess", "remonly"})},
      {"no-commit", "shell", Shell("git branch made && git tag made")},
      {"no-commit", "git", Git({"config", "--global", "filter.x.clean", "true"})},
      {"no-commit", "git", Git({"sparse-checkout", "set", "a"})},
      {"no-commit", "git", Git({"remote", "rename", "origin", "up"})},
      {"none", "shell", Shell("git update-ref refs/heads/other HEAD")},
  };
  const std::string before = Kept();
  const std::string config = Read(base_ + "/.git/config");
  const std::string reflog = Read(base_ + "/.git/logs/refs/heads/main");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level + " " + c.tool + " " + json::Encode(c.args));
    Sh(ws_, "git switch -q -f kiv/s1 && git branch -q --unset-upstream 2>/dev/null; true");
    if (!c.setup.empty()) Sh(ws_, c.setup);
    Outcome o = Call(c.tool, c.level, c.args);
    if (o.refusal.empty() && c.says) {
      EXPECT_THAT(o.answer, AnyOf(HasSubstr("each change was put back"), HasSubstr("is refused")))
          << "ran with no word of what it changed";
    }
    EXPECT_EQ(Kept(), before) << o.refusal << o.answer;
    // main's reflog keeps every line it had (a put-back adds its own).
    EXPECT_THAT(Read(base_ + "/.git/logs/refs/heads/main"), ::testing::StartsWith(reflog));
    if (c.setup.empty()) {
      EXPECT_EQ(Read(base_ + "/.git/config"), config) << o.refusal << o.answer;
    }
    Write(base_ + "/.git/config", config);
    EXPECT_TRUE(Exists(w2_ + "/README"));
  }
}

// What the guard runs after a call, and the dry run before a push, are not the call's to direct:
// a hook the call wrote does not run in the put-back, a link it planted in the git directory does
// not carry the put-back's write out of the repository, and a push's dry run runs its hook in the
// call's own domain, never outside it.
TEST_F(RefGuardTest, WhatTheGuardRunsIsNotTheCallsToDirect) {
  const std::string outside = tmp_.Join("outside");
  Sh(tmp_.path(), "mkdir -p outside");
  const std::string marker = outside + "/ran";
  const std::string hook = "#!/bin/sh\n{ echo ran >> '" + marker + "'; } 2>/dev/null\ncat >/dev/null\nexit 0\n";

  // main moved, then a reference-transaction hook written for the put-back's update-ref to run.
  Outcome o = Call("shell", "branch",
                   Shell("git update-ref refs/heads/main " + older_ + " && printf '" + hook +
                         "' > \"$(git rev-parse --git-common-dir)/hooks/reference-transaction\" && "
                         "chmod +x \"$(git rev-parse --git-common-dir)/hooks/reference-transaction\""));
  EXPECT_THAT(o.answer, HasSubstr("each change was put back"));
  EXPECT_NE(Trim(Sh(base_, "git rev-parse main")), older_);
  EXPECT_FALSE(Exists(marker)) << "the put-back ran the call's hook";
  Sh(base_, "rm -f .git/hooks/reference-transaction");

  // main's reflog directory swapped for a link to a directory outside: the reflog looks shortened,
  // and putting it back would write through the link.
  o = Call("shell", "branch",
           Shell("d=$(git rev-parse --git-common-dir) && mv \"$d/logs/refs/heads\" \"$d/logs/refs/heads.away\" && "
                 "ln -s '" + outside + "' \"$d/logs/refs/heads\""));
  EXPECT_THAT(o.answer, HasSubstr("could not be put back: the reflog of `refs/heads/main` was shortened"));
  EXPECT_TRUE(std::filesystem::is_empty(outside)) << "the put-back wrote through the link";
  Sh(base_, "rm .git/logs/refs/heads && mv .git/logs/refs/heads.away .git/logs/refs/heads");

  // A pre-push hook, which a dry run runs too, at `branch` in the call's domain.
  if (landlock::Abi() < 1) return;
  Write(base_ + "/.git/hooks/pre-push", hook);
  Sh(base_, "chmod +x .git/hooks/pre-push");
  const std::string raw = WithRefGuardArgs(json::Encode(Git({"push", "-q", "origin", "HEAD:refs/heads/feature"})),
                                           "branch", "main");
  auto r = ex_.Run(WithWriteLevel(ctx_, "branch"), ws_, "git", raw);
  ASSERT_TRUE(r) << r.error().message();
  // The push itself fails in the kernel too: the upstream lies outside what `branch` writes.
  EXPECT_THAT(r->Output, HasSubstr("origin.git"));
  EXPECT_FALSE(Exists(marker)) << "the push's dry run ran its hook outside the call's domain";
}

// A change that cannot be put back (a checkout of the user's removed through the shell) is named
// in the answer and reported once to the after-turn check of the session that made it.
TEST_F(RefGuardTest, WhatCannotBePutBackIsReportedToTheSessionOnce) {
  Outcome o = Call("shell", "branch", Shell("git worktree remove -f ../w2"));
  EXPECT_THAT(o.answer, HasSubstr("could not be put back: the worktree " + w2_ + " was removed"));
  auto other = StatusWorkspace(WithSessionID(Context::Background(), 8), "worktree", base_, ws_, "default",
                               Trim(Sh(base_, "git rev-parse main")), "main");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->unrestored.empty()) << "another session is told of none";
  auto mine = StatusWorkspace(ctx_, "worktree", base_, ws_, "default", Trim(Sh(base_, "git rev-parse main")), "main");
  ASSERT_TRUE(mine);
  EXPECT_THAT(mine->unrestored, ::testing::ElementsAre(HasSubstr("the worktree " + w2_ + " was removed")));
  auto again = StatusWorkspace(ctx_, "worktree", base_, ws_, "default", Trim(Sh(base_, "git rev-parse main")), "main");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->unrestored.empty());
}

// The after-turn check counts what the session's own calls committed: in a shared project at
// `no-commit` a commit through the shell is found against the baseline; the user's own commits in
// their checkout, and another session's, are nobody else's.
TEST_F(RefGuardTest, AfterTurnCheckCountsTheSessionsOwnCommits) {
  // Shared: the session works in the user's checkout itself.
  auto bound = StatusWorkspace(ctx_, "shared", base_, base_, "HEAD", "", "main");
  ASSERT_TRUE(bound);
  ASSERT_FALSE(bound->baseline.empty()) << "a shared project records a baseline";
  const std::string raw = WithRefGuardArgs(json::Encode(Shell("git commit -q --allow-empty -m shell")), "no-commit", "main");
  auto r = ex_.Run(ctx_, base_, "shell", raw);
  ASSERT_TRUE(r) << r.error().message();
  const std::string made = Trim(Sh(base_, "git rev-parse HEAD"));
  auto after = StatusWorkspace(ctx_, "shared", base_, base_, "HEAD", bound->baseline, "main");
  ASSERT_TRUE(after);
  EXPECT_THAT(after->local_commits, ::testing::ElementsAre(made));

  // The user commits on main in their own checkout, outside any call: no session made it.
  const Context other = WithSessionID(Context::Background(), 9);
  auto base9 = StatusWorkspace(other, "worktree", base_, ws_, "default", "", "main");
  ASSERT_TRUE(base9);
  Sh(base_, "git commit -q --allow-empty -m users");
  auto ran = ex_.Run(other, ws_, "shell", WithRefGuardArgs(json::Encode(Shell("true")), "branch", "main"));
  ASSERT_TRUE(ran);
  auto check9 = StatusWorkspace(other, "worktree", base_, ws_, "default", base9->baseline, "main");
  ASSERT_TRUE(check9);
  EXPECT_TRUE(check9->local_commits.empty()) << "the user's commit is blamed on session 9";
  // Nor is session 7's shell commit session 9's.
  auto check9head = StatusWorkspace(other, "shared", base_, base_, "HEAD", bound->baseline, "main");
  ASSERT_TRUE(check9head);
  EXPECT_TRUE(check9head->local_commits.empty());
}

// What a session's calls did outlives the tool host's memory: with memory dropped (a restarted
// host) and the ledger file kept, the after-turn check still counts the session's commit and not
// the user's, and a worktree the session added is still its own to remove. A ledger file that is
// not one is taken as empty; destroying the workspace removes the file.
TEST_F(RefGuardTest, TheSessionsLedgerOutlivesARestartOfTheHost) {
  ctx_ = WithSessionID(Context::Background(), 4021);
  const std::string file = tmp_.Join("run") + "/kiv-agent/tmp/ledger/4021";
  auto bound = StatusWorkspace(ctx_, "shared", base_, base_, "HEAD", "", "main");
  ASSERT_TRUE(bound);
  auto r = ex_.Run(ctx_, base_, "shell",
                   WithRefGuardArgs(json::Encode(Shell("git commit -q --allow-empty -m shell")), "no-commit", "main"));
  ASSERT_TRUE(r) << r.error().message();
  const std::string made = Trim(Sh(base_, "git rev-parse HEAD"));
  Outcome added = Call("shell", "branch", Shell("git worktree add -q mine"));
  ASSERT_TRUE(Exists(ws_ + "/mine/.git")) << added.answer;
  Sh(base_, "git commit -q --allow-empty -m users");  // the user's own, outside any call

  struct stat st;
  ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ex_.state().ref_ledger().DropFromMemory();
  auto after = StatusWorkspace(ctx_, "shared", base_, base_, "HEAD", bound->baseline, "main");
  ASSERT_TRUE(after);
  EXPECT_THAT(after->local_commits, ::testing::ElementsAre(made));
  ex_.state().ref_ledger().DropFromMemory();
  Outcome removed = Call("git", "branch", Git({"worktree", "remove", "mine"}));
  EXPECT_EQ(removed.refusal, "");
  EXPECT_THAT(removed.answer, ::testing::Not(HasSubstr("refused")));
  EXPECT_FALSE(Exists(ws_ + "/mine")) << removed.answer;
  // Another session's restart gives it nothing of this one's.
  ex_.state().ref_ledger().DropFromMemory();
  auto other = StatusWorkspace(WithSessionID(ctx_, 4022), "shared", base_, base_, "HEAD",
                               bound->baseline, "main");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->local_commits.empty());

  auto gone = DestroyWorkspace(ctx_, "shared", base_, base_, false);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(Exists(file));
}

TEST_F(RefGuardTest, ALedgerFileThatIsNotOneIsTakenAsEmpty) {
  const std::string dir = tmp_.Join("run") + "/kiv-agent/tmp/ledger";
  Sh(base_, "mkdir -p " + dir + " && chmod 700 " + tmp_.Join("run") + "/kiv-agent/tmp " + dir);
  const std::vector<std::string> bad = {
      "{", "[]", "{\"moves\":[[\"a\"]]}", "{\"moves\":7}", "{\"branches\":[1]}", "{\"overflow\":\"yes\"}",
      std::string(200, '[') + std::string(200, ']'), "{\"unrestored\":[\"" + std::string(5000, 'x') + "\"]}"};
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].substr(0, 40));
    const int64_t sid = 4100 + static_cast<int64_t>(i);
    Write(dir + "/" + std::to_string(sid), bad[i]);
    ex_.state().ref_ledger().DropFromMemory();
    SessionRefEffect e = sessionRefEffect(ctx_, sid, true);
    EXPECT_FALSE(e.known);
    EXPECT_TRUE(e.moves.empty() && e.unrestored.empty());
  }
  // What the host writes, it reads back as written.
  SessionRefEffect e;
  e.overflow = true;
  e.moves = {{"", "a1"}, {"a1", "b2"}};
  e.unrestored = {"the worktree /x was removed"};
  const std::string text = EncodeSessionLedger(e, {"refs/heads/kiv/x"}, {"/w/mine"});
  SessionRefEffect back;
  std::set<std::string> branches, worktrees;
  EXPECT_EQ(ParseSessionLedger(text, back, branches, worktrees), "");
  EXPECT_TRUE(back.known && back.overflow);
  EXPECT_EQ(back.moves, e.moves);
  EXPECT_EQ(back.unrestored, e.unrestored);
  EXPECT_THAT(branches, ::testing::ElementsAre("refs/heads/kiv/x"));
  EXPECT_THAT(worktrees, ::testing::ElementsAre("/w/mine"));
}

}  // namespace
}  // namespace kiv::toolhost

namespace kiv::toolhost {
namespace {

// Ordinary calls each level must run: judged by the guard, run with the level's form and ref
// guard, exit 0. An editor never starts: a call that would open one fails at once saying how to
// give the text, and leaves nothing in progress.
TEST_F(RefGuardTest, OrdinaryCallsRun) {
  Sh(ws_, "mkdir -p sub && echo x > sub/x && echo a >> README && git stash -q && echo b >> README && git stash -q");
  struct Case {
    std::string level;
    std::vector<std::string> argv;
  } cases[] = {
      {"none", {"stash", "show", "stash@{1}"}},
      {"none", {"stash", "show", "-p", "stash@{0}"}},
      {"none", {"reflog", "exists", "refs/heads/kiv/s1"}},
      {"none", {"reflog", "kiv/s1"}},
      {"no-commit", {"-C", "sub", "add", "x"}},
      {"branch", {"-C", "sub", "add", "x"}},
      {"branch", {"switch", "-t", "-c", "tb", "origin/main"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level + " " + json::Encode(Git(c.argv)));
    Outcome o = Call("git", c.level, Git(c.argv));
    EXPECT_EQ(o.refusal, "");
    EXPECT_THAT(o.answer, ::testing::Not(HasSubstr("exit code"))) << o.answer;
  }
  Sh(ws_, "git switch -q -f kiv/s1");
  Outcome o = Call("git", "branch", Git({"rebase", "-i", "HEAD~1"}));
  EXPECT_EQ(o.refusal, "");
  EXPECT_THAT(o.answer, HasSubstr("give the message with -m"));
  EXPECT_THAT(o.answer, HasSubstr("--no-edit"));
  EXPECT_EQ(Trim(Sh(ws_, "test -d \"$(git rev-parse --git-path rebase-merge)\" && echo busy || echo idle")), "idle");
}

// Generated lines of the revision commands through the guard at `none` and, when it lets them
// through, through real git in the form the level runs them in: no line the guard lets through
// writes the marker file its --output names, or runs the marker program the repository's
// configuration names under every program key.
TEST_F(RefGuardTest, TheGuardAndGitAgreeOnWhatIsWritten) {
  const std::string marker = tmp_.Join("marker");
  const std::string ran = tmp_.Join("ran");
  Write(tmp_.Join("prog"), "#!/bin/sh\necho ran >> " + ran + "\ncat\n");
  Sh(tmp_.path(), "chmod +x prog");
  const std::string prog = tmp_.Join("prog");
  for (const char* key : {"core.pager", "pager.log", "diff.external", "core.fsmonitor", "diff.x.textconv",
                          "filter.x.clean", "filter.x.smudge", "core.sshCommand", "core.editor", "web.browser",
                          "gpg.program", "core.hooksPath"}) {
    Sh(ws_, std::string("git config ") + key + " " + prog);
  }
  Sh(ws_, "echo '* diff=x filter=x' > .gitattributes");
  const std::vector<std::vector<std::string>> commands = {{"log"}, {"show"}, {"diff", "HEAD~1"}, {"rev-list", "HEAD"},
                                                          {"shortlog", "HEAD"}, {"blame", "README"},
                                                          {"stash", "list"}};
  const std::vector<std::string> options = {
      "--commi", "--stat-w", "--form", "--format", "--filter", "--missing", "--min-parents", "--max-parents",
      "-n",      "-l",       "-pn",    "-e",       "-c",       "--pretty",  "--abbrev",    "-L",
      "-S",      "--grep",   "-C",     "-M",       "--since",  "--ext-diff", "--textconv", "--no-textconv",
      "--outp",  "-o",       "--dec",  "--no-walk", "--output-indicator-new"};
  int lines = 0;
  for (const auto& cmd : commands) {
    for (const auto& opt : options) {
      std::vector<std::string> argv = {cmd[0], opt, "--output=" + marker};
      argv.insert(argv.end(), cmd.begin() + 1, cmd.end());
      for (const auto& tail : {std::vector<std::string>{}, std::vector<std::string>{"-p"}}) {
        std::vector<std::string> line = argv;
        line.insert(line.begin() + 1, tail.begin(), tail.end());
        SCOPED_TRACE(json::Encode(Git(line)));
        ++lines;
        const std::string raw = json::Encode(Git(line));
        if (!GitGuardRefusal(raw, "none", "research", "", "", ws_).empty()) continue;
        auto r = ex_.Run(Context::Background(), ws_, "git", GuardedGitArgs(raw, "none", ws_));
        EXPECT_FALSE(Exists(marker)) << "git wrote what the guard let through";
        EXPECT_FALSE(Exists(ran)) << "git ran a program the guard let through";
        ::unlink(marker.c_str());
        ::unlink(ran.c_str());
      }
    }
  }
  EXPECT_GT(lines, 300);
}

// A repository of many loose refs in nested directories, read straight from its files: each
// reading agrees with git, the first with nothing known yet and the next ones from what earlier
// readings learnt, whatever way a ref file was changed in between.
class LooseRefsTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    MakeOriginAndBase();
    one_ = Trim(Sh(base_, "git rev-parse HEAD"));
    Sh(base_, "git -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m two");
    two_ = Trim(Sh(base_, "git rev-parse HEAD"));
    Sh(base_, "git tag -a -m t packed-tag && git pack-refs && "
              "d=0; while [ $d -lt 6 ]; do i=0; while [ $i -lt 100 ]; do "
              "echo \"create refs/heads/w/$d/r$i " + one_ + "\"; i=$((i+1)); done; d=$((d+1)); done | "
              "git update-ref --stdin && git update-ref refs/tags/t/1 " + two_ +
              " && git update-ref refs/heads/a/b/c/d/e " + two_);
    // Settled stamps, so that the readings below may take values from what earlier ones read.
    Sh(base_, "find .git/refs -type f -exec touch -h -d @1500000000 {} +");
  }

  std::map<std::string, std::string> ByGit() {
    std::map<std::string, std::string> m;
    std::istringstream in(Sh(base_, "git for-each-ref --format='%(refname) %(objectname)'"));
    std::string name, oid;
    while (in >> name >> oid) {
      if (!name.starts_with("refs/remotes/")) m[name] = oid;
    }
    return m;
  }
  std::map<std::string, std::string> ByGuard() {
    auto s = ReadRefSnapshot(Context::Background(), base_, "main");
    EXPECT_TRUE(s.has_value());
    return s ? s->refs() : std::map<std::string, std::string>{};
  }
  // The refs on which guard and git disagree, as "name guard-value git-value" lines.
  static std::string Disagreement(const std::map<std::string, std::string>& guard,
                                  const std::map<std::string, std::string>& git) {
    std::string out;
    for (const auto* m : {&guard, &git}) {
      for (const auto& [name, _] : *m) {
        auto g = guard.find(name);
        auto t = git.find(name);
        const std::string gv = g == guard.end() ? "(none)" : g->second;
        const std::string tv = t == git.end() ? "(none)" : t->second;
        if (gv != tv && (m == &guard || g == guard.end())) out += name + " " + gv + " " + tv + "\n";
      }
    }
    return out;
  }
  std::string Inode(const std::string& ref) { return Trim(Sh(base_, "stat -c %i .git/" + ref)); }

  std::string one_, two_;
};

TEST_F(LooseRefsTest, EveryChangeToARefFileIsSeen) {
  const auto before = ByGit();
  ASSERT_GT(before.size(), 600u);
  EXPECT_EQ(Disagreement(ByGuard(), before), "");
  EXPECT_EQ(Disagreement(ByGuard(), before), "");

  struct Change {
    std::string ref;
    std::string how;  // a shell command run in the work tree; $V is the value it writes
    bool same_inode;
  };
  const std::vector<Change> changes = {
      // Written in place, then stamped as settled again: same inode, same size, another stamp.
      {"refs/heads/w/0/r7", "printf '%s\\n' $V > .git/refs/heads/w/0/r7 && "
                            "touch -h -d @1600000000 .git/refs/heads/w/0/r7", true},
      // Copied over in place just now.
      {"refs/heads/w/3/r50", "printf '%s\\n' $V > t.new && cp t.new .git/refs/heads/w/3/r50", true},
      {"refs/heads/w/5/r99", "printf '%s\\n' $V > t.new && mv t.new .git/refs/heads/w/5/r99", false},
      {"refs/heads/a/b/c/d/e", "printf '%s\\n' $V > .git/refs/heads/a/b/c/d/e", true},
      {"refs/heads/fresh/deep/x", "mkdir -p .git/refs/heads/fresh/deep && printf '%s\\n' $V > "
                                  ".git/refs/heads/fresh/deep/x", false},
      // A loose file over what packed-refs holds.
      {"refs/tags/packed-tag", "mkdir -p .git/refs/tags && printf '%s\\n' $V > .git/refs/tags/packed-tag", false},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.ref);
    const std::string inode = c.same_inode ? Inode(c.ref) : "";
    Sh(base_, "V=" + two_ + " && " + c.how);
    if (c.same_inode) {
      EXPECT_EQ(Inode(c.ref), inode);
    }
    const auto now = ByGit();
    ASSERT_EQ(now.at(c.ref), two_);
    EXPECT_EQ(Disagreement(ByGuard(), now), "");
  }
  Sh(base_, "rm .git/refs/heads/w/1/r1 .git/refs/tags/t/1 && touch .git/refs/heads/w/2/r2.lock");
  const auto now = ByGit();
  EXPECT_EQ(now.count("refs/heads/w/1/r1"), 0u);
  EXPECT_EQ(Disagreement(ByGuard(), now), "");
}

}  // namespace
}  // namespace kiv::toolhost
