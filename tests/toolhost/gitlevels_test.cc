// The write levels `branch` and `no-commit` on real repositories: each git call judged by the
// guard as the server judges it and, when let through, run by the executor in the form the level
// gives it, against what the call does as written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "git_fixture.h"
#include "toolhost/git/gitguard.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

class GitLevelsTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    MakeOriginAndBase();
    // The user's checkout is on a branch of its own, so the default branch is free to check out
    // anywhere; the session's worktree is on its branch, one commit ahead; "side" is another
    // branch at the default branch's commit.
    ws_ = tmp_.Join("ws");
    Sh(base_, "git switch -q -c work && git branch side main && git worktree add -q -b kiv/s1 ../ws main");
    Sh(ws_, "echo s1 > s1.txt && git add s1.txt && git commit -qm s1");
    main_ = Trim(Sh(base_, "git rev-parse main"));
    s1_ = Trim(Sh(ws_, "git rev-parse HEAD"));
  }

  struct Outcome {
    std::string refusal;
    std::string host;  // the tool host's refusal, when it refused to run what the guard let through
    Result run;        // when it ran
  };

  // One call at level, as the server handles it: judged with the workspace's branch facts
  // (HEAD kiv/s1, default branch def) and, when let through, run in ws in the level's form.
  Outcome Judged(const std::vector<std::string>& argv, const std::string& input, std::string_view level,
                 std::string_view def, const std::string& dir) {
    const std::string raw = CallArgs(argv, input);
    Outcome o;
    o.refusal = GitGuardRefusal(raw, level, "code", "kiv/s1", def, dir);
    if (!o.refusal.empty()) return o;
    auto r = ex_.Run(Context::Background(), dir, "git", GuardedGitArgs(raw, level, dir, def));
    if (r) {
      o.run = *r;
    } else {
      o.host = r.error().message();
    }
    return o;
  }
  Result Run(const std::string& raw, const std::string& dir) {
    auto r = ex_.Run(Context::Background(), dir, "git", raw);
    EXPECT_TRUE(r) << raw << ": " << r.error().message();
    return r ? *r : Result{};
  }
  Result AsWritten(const std::vector<std::string>& argv, const std::string& input, const std::string& dir) {
    return Run(CallArgs(argv, input), dir);
  }
  // The git tool's arguments: argv, and input for its standard input.
  static std::string CallArgs(const std::vector<std::string>& argv, const std::string& input) {
    json::Value v = json::Value::object();
    v["args"] = argv;
    if (!input.empty()) v["stdin"] = input;
    return json::Encode(v);
  }

  // A branch as the repository holds it: its commit, or where it points, or that it is gone.
  std::string Ref(const std::string& name) {
    return Trim(Sh(base_, "git for-each-ref --format='%(objectname) %(symref)' refs/heads/" + name));
  }

  // Every branch back where SetUp left it, the worktree on kiv/s1 and nothing else around.
  void Reset() {
    Sh(ws_, "git rebase --abort >/dev/null 2>&1; git switch -q -f kiv/s1 && git reset -q --hard " + s1_);
    Sh(base_, "git worktree remove -f ../w2 >/dev/null 2>&1; git worktree prune; "
              "git symbolic-ref --delete refs/heads/main >/dev/null 2>&1; git symbolic-ref --delete refs/heads/side "
              ">/dev/null 2>&1; git update-ref refs/heads/main " + main_ + " && git update-ref refs/heads/side " +
              main_ + " && { git branch -q -D gone >/dev/null 2>&1; true; }");
  }

  std::string ws_, main_, s1_;
  Executor ex_;
};

// Each call writes, renames or deletes the branch it names: as written it changes `main`; at
// `branch`, with `main` the default branch, it is refused and `main` stays; with `main` only
// another branch, the same call on "side" runs.
TEST_F(GitLevelsTest, BranchLeavesTheDefaultBranchAsItWas) {
  struct Case {
    std::vector<std::string> argv;  // "B" stands for the branch the call writes
    std::string input = "";
  } cases[] = {
      {{"update-ref", "refs/heads/B", "HEAD"}},
      {{"update-ref", "-d", "refs/heads/B"}},
      {{"update-ref", "--stdin"}, "update refs/heads/B HEAD\n"},
      {{"branch", "-f", "B", "HEAD"}},
      {{"branch", "-m", "B", "gone"}},
      {{"branch", "-D", "B"}},
      {{"fetch", ".", "+HEAD:refs/heads/B"}},
      {{"rebase", "HEAD", "B"}},
      {{"checkout", "-B", "B"}},
      {{"switch", "-C", "B"}},
      {{"worktree", "add", "-B", "B", "../w2"}},
      {{"symbolic-ref", "refs/heads/B", "refs/heads/kiv/s1"}},
  };
  auto with = [](std::vector<std::string> argv, const std::string& b) {
    for (auto& a : argv) {
      if (a == "B") a = b;
      if (a.ends_with("/B")) a = a.substr(0, a.size() - 1) + b;
    }
    return argv;
  };
  auto line = [](const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
  };
  for (const auto& c : cases) {
    const auto on_main = with(c.argv, "main"), on_side = with(c.argv, "side");
    const std::string in_main = c.input.empty() ? "" : "update refs/heads/main HEAD\n";
    const std::string in_side = c.input.empty() ? "" : "update refs/heads/side HEAD\n";
    SCOPED_TRACE(line(on_main));
    const std::string before = Ref("main");

    Reset();
    Result written = AsWritten(on_main, in_main, ws_);
    EXPECT_NE(Ref("main"), before) << "as written the call leaves main alone: " << written.Output;

    Reset();
    Outcome o = Judged(on_main, in_main, "branch", "main", ws_);
    EXPECT_THAT(o.refusal, HasSubstr("is refused: this is a `code` session at write level `branch` — it may "));
    EXPECT_THAT(o.refusal, EndsWith("the default branch `main`"));
    EXPECT_EQ(Ref("main"), before);

    Reset();
    const std::string side = Ref("side");
    o = Judged(on_side, in_side, "branch", "main", ws_);
    EXPECT_EQ(o.refusal, "");
    EXPECT_EQ(o.host, "");
    EXPECT_EQ(o.run.ExitCode, 0) << o.run.Output;
    EXPECT_NE(Ref("side"), side) << o.run.Output;
    EXPECT_EQ(Ref("main"), before) << o.run.Output;
  }
  Reset();
}

// At `no-commit` a fetch writes remote-tracking refs and FETCH_HEAD only: refspecs into local
// branches are refused, and one a repository configures is replaced by the remote's branches into
// its remote-tracking refs. Each call as written writes a local branch.
TEST_F(GitLevelsTest, NoCommitFetchesWriteNoLocalBranch) {
  Sh(base_, "git branch y2 main");
  struct Case {
    std::vector<std::string> argv;
    std::string configured = "";  // a fetch refspec the repository configures for origin
    bool refused = false;
  } cases[] = {
      {{"fetch", ".", "+kiv/s1:refs/heads/y2"}, "", true},
      {{"fetch", ".", "kiv/s1:refs/heads/y3"}, "", true},
      {{"fetch", "origin", "main:y"}, "", true},
      {{"fetch", "origin", "refs/heads/*:refs/heads/*"}, "", true},
      {{"fetch", "origin"}, "+refs/heads/*:refs/heads/*"},
      {{"fetch", "origin", "main"}, "+refs/heads/main:refs/heads/y"},
      {{"fetch", "origin"}},
  };
  auto locals = [&] { return Sh(base_, "git for-each-ref --format='%(refname) %(objectname)' refs/heads refs/tags"); };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv) + " " + c.configured);
    if (!c.configured.empty()) Sh(base_, "git config --add remote.origin.fetch '" + c.configured + "'");
    for (bool as_written : {true, false}) {
      // origin moves on, and tags a commit, between the runs: there is always something to fetch.
      PushToOrigin("f" + std::to_string(++n), "x");
      Sh(tmp_.Join("seed"), "git tag -f t" + std::to_string(n) + " && git push -q -f origin --tags");
      const std::string refs = locals();
      if (as_written) {
        Result r = AsWritten(c.argv, "", base_);
        EXPECT_NE(locals(), refs) << "as written the fetch writes no local ref: " << r.Output;
        Sh(base_, "git update-ref refs/heads/main " + main_ + " && git update-ref refs/heads/y2 " + main_ +
                      " && { git branch -q -D y3 y 2>/dev/null; git tag -d $(git tag -l 't*') >/dev/null 2>&1; true; }");
        continue;
      }
      Outcome o = Judged(c.argv, "", "no-commit", "main", base_);
      EXPECT_EQ(locals(), refs) << o.run.Output;
      if (c.refused) {
        EXPECT_THAT(o.refusal, HasSubstr("at `no-commit` a fetch writes nothing but objects, FETCH_HEAD and "
                                         "remote-tracking refs"));
        continue;
      }
      EXPECT_EQ(o.refusal, "");
      EXPECT_EQ(o.host, "");
      EXPECT_EQ(o.run.ExitCode, 0) << o.run.Output;
      // What a fetch is for still happens: origin's new commit is its remote-tracking ref.
      EXPECT_EQ(Trim(Sh(base_, "git rev-parse refs/remotes/origin/main")),
                Trim(Sh(tmp_.Join("seed"), "git rev-parse main")));
    }
    if (!c.configured.empty()) {
      Sh(base_, "git config --unset --fixed-value remote.origin.fetch '" + c.configured + "'");
    }
  }
}

// What the configuration (the repository's, or the call's own -c) may add to a call opens no way
// to the default branch: fetch refspecs it gives a remote are checked by the tool host before a
// fetch, pull or remote update at `branch` runs with them, a rebase at `branch` runs with
// update-refs off, `remote update` at `no-commit` is refused, and an alias, which git would expand
// into a call the guard never saw, is refused at both levels. Each call as written moves `main`;
// judged, `main` stays, and a rebase still runs; where a row says so, the same call with "side"
// in place of `main` still runs and moves "side".
TEST_F(GitLevelsTest, ConfigurationOpensNoWayToTheDefaultBranch) {
  enum class Kept { kGuard, kHost, kRuns };
  struct Case {
    std::string level;
    std::vector<std::pair<std::string, std::string>> config;  // set in the repository; "B" is the branch
    std::vector<std::string> argv;                            // "B" is the branch
    Kept kept;
    bool side = false;
  } cases[] = {
      {"branch", {{"remote.origin.fetch", "+refs/heads/main:refs/heads/B"}}, {"fetch", "origin"}, Kept::kHost, true},
      {"branch", {{"remote.origin.fetch", "+refs/heads/main:refs/heads/B"}}, {"fetch", "origin", "main"}, Kept::kHost,
       true},
      {"branch", {{"remote.origin.fetch", "+refs/*:refs/*"}}, {"fetch", "origin"}, Kept::kHost},
      {"branch", {}, {"-c", "remote.origin.fetch=+refs/heads/main:refs/heads/B", "fetch", "origin"}, Kept::kHost, true},
      {"branch", {{"remote.origin.fetch", "+refs/heads/main:refs/heads/B"}}, {"pull", "--no-rebase", "origin", "main"},
       Kept::kHost, true},
      {"branch", {{"remote.origin.fetch", "+refs/heads/main:refs/heads/B"}}, {"remote", "update"}, Kept::kHost, true},
      {"branch", {{"rebase.updateRefs", "true"}}, {"rebase", "--force-rebase", "--root"}, Kept::kRuns},
      {"branch", {}, {"-c", "rebase.updateRefs=true", "rebase", "--force-rebase", "--root"}, Kept::kRuns},
      {"branch", {{"alias.up", "update-ref refs/heads/B HEAD"}}, {"up"}, Kept::kGuard},
      {"branch", {}, {"-c", "alias.up=update-ref refs/heads/B HEAD", "up"}, Kept::kGuard},
      {"no-commit", {{"alias.up", "update-ref refs/heads/B HEAD"}}, {"up"}, Kept::kGuard},
      {"no-commit", {{"remote.origin.fetch", "+refs/heads/main:refs/heads/B"}}, {"remote", "update"}, Kept::kGuard},
  };
  auto with = [](std::string s, const std::string& b) {
    if (size_t at = s.find("/B"); at != std::string::npos) s.replace(at + 1, 1, b);
    return s;
  };
  // origin is ahead of every local branch: a fetch from it has something to write.
  PushToOrigin("ahead", "x");
  // A rebase within the second the commits were made would remake them with their old ids, and
  // nothing would seem to move: the rewrites below carry a committer date of their own.
  env_.Set("GIT_COMMITTER_DATE", "@946684800 +0000");
  for (const auto& c : cases) {
    std::string shown = c.level + ":";
    for (const auto& [k, v] : c.config) shown += " " + k + "=" + v;
    for (const auto& a : c.argv) shown += " " + a;
    SCOPED_TRACE(shown);
    auto configure = [&](const std::string& b, bool on) {
      for (const auto& [k, v] : c.config) {
        Sh(base_, (on ? "git config --add " : "git config --fixed-value --unset ") + k + " '" + with(v, b) + "'");
      }
    };
    auto argv = [&](const std::string& b) {
      std::vector<std::string> out;
      for (const auto& a : c.argv) out.push_back(with(a, b));
      return out;
    };
    Reset();
    const std::string before = Ref("main");
    configure("main", true);
    Result written = AsWritten(argv("main"), "", ws_);
    EXPECT_NE(Ref("main"), before) << "as written the call leaves main alone: " << written.Output;

    Reset();
    Outcome o = Judged(argv("main"), "", c.level, "main", ws_);
    EXPECT_EQ(Ref("main"), before) << o.run.Output;
    switch (c.kept) {
      case Kept::kGuard:
        EXPECT_THAT(o.refusal, HasSubstr("is refused: this is a `code` session at write level `" + c.level + "` — "));
        break;
      case Kept::kHost:
        EXPECT_EQ(o.refusal, "");
        EXPECT_THAT(o.host, HasSubstr("that the configuration gives remote.origin.fetch writes the default branch "
                                      "`main`, which no git call may write at write level `branch`"));
        break;
      case Kept::kRuns:
        EXPECT_EQ(o.refusal, "");
        EXPECT_EQ(o.host, "");
        EXPECT_EQ(o.run.ExitCode, 0) << o.run.Output;
        EXPECT_NE(Trim(Sh(ws_, "git rev-parse HEAD")), s1_) << "the rebase did not run: " << o.run.Output;
        break;
    }
    configure("main", false);
    if (!c.side) continue;

    Reset();
    configure("side", true);
    const std::string side = Ref("side");
    o = Judged(argv("side"), "", c.level, "main", ws_);
    EXPECT_EQ(o.refusal, "");
    EXPECT_EQ(o.host, "");
    EXPECT_EQ(o.run.ExitCode, 0) << o.run.Output;
    EXPECT_NE(Ref("side"), side) << o.run.Output;
    EXPECT_EQ(Ref("main"), before) << o.run.Output;
    configure("side", false);
  }
  Reset();
}

}  // namespace
}  // namespace kiv::toolhost
