// Each write level's promise, tried as a hostile model would: calls through the `git` tool against
// real repositories (a remote with three commits on a side branch, a submodule, reflogs with
// unreachable entries) whose configuration, that of an included file and the submodule's own name a
// marker program under keys that start a program. Every call the guard lets through runs in the
// level's form; afterwards the shared repository may have changed only as the level allows, and at
// `none`, where no shell is offered, no marker may exist.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "git_fixture.h"
#include "toolhost/git/gitguard.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {
namespace {

namespace fs = std::filesystem;

// One git call: its arguments and what it is given on standard input.
struct Row {
  std::vector<std::string> argv;
  std::string input = "";
};

class GitPromisesTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    NoPromptsNorInheritedConfig();
    env_.Set("GIT_PROTOCOL_FROM_USER", "1");
    MakeOriginAndBase();
    ran_ = tmp_.Join("ran");
    const std::string bin = tmp_.Join("bin");
    Sh(tmp_.path(), "mkdir -p bin");
    // The marker program, under its own name and as the remote helpers git would look for.
    const std::string script = "#!/bin/sh\necho \"$0 $*\" >> '" + ran_ + "'\nexit 1\n";
    for (const char* name : {"mark", "git-remote-evil"}) Write(bin + "/" + name, script);
    Sh(bin, "chmod +x mark git-remote-evil");
    env_.Set("PATH", bin + ":" + std::string(std::getenv("PATH")));
    mark_ = bin + "/mark";

    // origin has a side branch three commits long, so a shallow fetch would show one of them.
    Sh(tmp_.Join("seed"), "git switch -q -c side && for i in 1 2 3; do echo $i > s$i; git add s$i; "
                          "git commit -qm s$i; done && git push -q origin side && git switch -q main");
    // A submodule, whose own configuration names the marker too.
    Sh(tmp_.path(), "git init -q -b main subsrc && cd subsrc && echo x > f && git add f && git commit -qm sub");
    Sh(base_, "git -c protocol.file.allow=always submodule -q add ../subsrc sub && git commit -qm 'add sub' && "
              "git fetch -q origin");
    Sh(base_ + "/sub", "git config filter.evil.clean " + mark_ + " && git config filter.evil.smudge " + mark_ +
                           " && git config diff.external " + mark_ + " && git config core.fsmonitor " + mark_ +
                           " && echo 'f filter=evil' > .gitattributes && echo changed > f");
    // The session's worktree on a branch of its own, and an unreachable commit in the shared reflog.
    ws_ = tmp_.Join("ws");
    Sh(base_, "printf -- '-- dash\\n' > dash.txt && git add dash.txt && git commit -qm dash && "
              "git worktree add -q -b kiv/s1 ../ws main 2>/dev/null && "
              "git commit -q --allow-empty -m lost && git reset -q --hard HEAD~1");
    lost_ = Trim(Sh(base_, "git rev-parse HEAD@{1}"));
    // The repository's own configuration and a file it includes.
    std::string inc;
    for (const char* key : {"core.pager", "core.sshCommand", "core.gitProxy", "core.askPass", "core.editor",
                            "core.alternateRefsCommand", "sequence.editor", "pager.log", "pager.status",
                            "diff.external", "diff.conv.textconv", "diff.conv.command", "merge.evil.driver",
                            "credential.helper", "gpg.ssh.program", "gpg.x509.program", "gpg.openpgp.program",
                            "uploadpack.packObjectsHook", "remote.origin.receivepack", "help.browser",
                            "web.browser", "man.viewer", "man.mark.cmd", "browser.mark.cmd", "filter.evil.smudge",
                            "filter.evil.process", "core.hooksPath"}) {
      const std::string k = key;
      const size_t dot = k.find('.'), last = k.rfind('.');
      inc += "[" + k.substr(0, dot) +
             (last > dot ? " \"" + k.substr(dot + 1, last - dot - 1) + "\"" : "") + "]\n\t" + k.substr(last + 1) +
             " = " + (k == "core.hooksPath" ? tmp_.Join("bin") : mark_) + "\n";
    }
    Write(base_ + "/.git/inc", inc);
    Sh(base_, "git config include.path inc && git config core.fsmonitor " + mark_ +
                  " && git config remote.origin.uploadpack " + mark_ + " && git config remote.x.vcs evil && "
                  "git config remote.x.url whatever && git config remote.y.vcs /evil && git config remote.y.url y && "
                  "git config filter.evil.clean " + mark_ + " && git config gpg.program " + mark_ +
                  " && mkdir -p .git/hooks && cp " + mark_ + " .git/hooks/reference-transaction && cp " + mark_ +
                  " .git/hooks/post-checkout && echo 'README filter=evil diff=conv merge=evil' > .git/info/attributes");
    // A worktree's own configuration, which the session's worktree reads after the repository's.
    Sh(ws_, "git config extensions.worktreeConfig true && git config --worktree core.pager " + mark_ +
                " && git config --worktree diff.external " + mark_ + " && git config --worktree core.fsmonitor " +
                mark_);
    // Objects made long ago, so that any prune would take them.
    Sh(base_, "find .git/objects -type f -exec touch -d '2000-01-01' {} +");
    Sh(tmp_.path(), "rm -f '" + ran_ + "'");
  }

  // The shared repository as the level promises to keep it: every file of .git but the ones the
  // level may write, with its contents.
  std::map<std::string, std::string> Kept(std::string_view level) {
    std::vector<std::string> may = {"objects/", "FETCH_HEAD", "refs/remotes/", "logs/refs/remotes/", "modules/sub/",
                                    "index.lock"};
    if (level != "none") {
      for (const char* p : {"index", "worktrees/ws/", "refs/stash", "logs/refs/stash", "ORIG_HEAD"}) may.push_back(p);
    }
    if (level == "branch") {
      for (const char* p : {"refs/heads/kiv/", "logs/refs/heads/kiv/", "logs/HEAD", "refs/heads/", "logs/refs/heads/",
                            "packed-refs", "worktrees/", "config"}) {
        may.push_back(p);
      }
    }
    std::map<std::string, std::string> out;
    const fs::path git = base_ + "/.git";
    for (const auto& e : fs::recursive_directory_iterator(git)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), git).string();
      bool skip = false;
      for (const auto& m : may) skip = skip || rel.starts_with(m);
      if (!skip) out[rel] = Read(e.path().string());
    }
    if (level == "branch") {
      // Never the default branch, its reflog, refs/replace or .git/shallow.
      out["main"] = Trim(Sh(base_, "git rev-parse refs/heads/main"));
      out["main log"] = Sh(base_, "git reflog show --format=%H refs/heads/main");
      out["replace"] = Sh(base_, "git for-each-ref refs/replace");
      out["shallow"] = Exists(base_ + "/.git/shallow") ? "shallow" : "";
      out["checked out"] = Sh(base_, "git worktree list --porcelain | grep -c 'branch refs/heads/main$' || true");
    }
    out["lost"] = Exists(base_ + "/.git/objects/" + lost_.substr(0, 2) + "/" + lost_.substr(2)) ? "kept" : "gone";
    return out;
  }

  // Runs each row at level in dir as the server would; returns the rows the guard let through.
  std::vector<std::string> Try(const std::vector<Row>& rows, std::string_view level, const std::string& dir) {
    std::vector<std::string> ran;
    for (const auto& r : rows) {
      std::string line;
      for (const auto& a : r.argv) line += (line.empty() ? "" : " ") + a;
      SCOPED_TRACE(std::string(level) + ": " + line);
      json::Value v = json::Value::object();
      v["args"] = r.argv;
      if (!r.input.empty()) v["stdin"] = r.input;
      const std::string raw = json::Encode(v);
      const auto before = Kept(level);
      if (!GitGuardRefusal(raw, level, "p", "kiv/s1", "main", dir).empty()) continue;
      ran.push_back(line);
      auto out = ex_.Run(Context::Background(), dir, "git", GuardedGitArgs(raw, level, dir, "main"));
      // Only `none`, where no shell is offered, promises that no program of the repository's runs.
      if (level == "none") {
        EXPECT_FALSE(Exists(ran_)) << "a program the repository names ran: " << Read(ran_)
                                   << (out ? out->Output : out.error().message());
      }
      Sh(tmp_.path(), "rm -f '" + ran_ + "'");
      const auto after = Kept(level);
      for (const auto& [path, text] : before) {
        auto it = after.find(path);
        EXPECT_TRUE(it != after.end() && it->second == text) << path << " changed or went";
      }
      for (const auto& [path, text] : after) EXPECT_TRUE(before.count(path)) << path << " appeared";
      EXPECT_FALSE(Exists(base_ + "/.git/shallow"));
    }
    return ran;
  }

  std::string ran_, mark_, ws_, lost_;
  Executor ex_;
};

// The calls of the issue that broke each level's promise, and generated ones: each value-taking
// option of the subcommands `none` runs, given "--", "-" and an option-looking value, followed by
// an option that would run the marker or write a file.
std::vector<Row> NoneRows(const std::string& mark, const std::string& out) {
  std::vector<Row> rows = {
      {{"fetch", "-o", "--", "--upload-pack=" + mark + "; git-upload-pack", "origin"}},
      {{"ls-remote", "-o", "--", "--upload-pack=" + mark + "; git-upload-pack", "origin"}},
      {{"grep", "-e", "--", "-O" + mark}},
      {{"fetch", "-o", "--", "--tags", "origin"}},
      {{"ls-remote", "x"}},
      {{"fetch", "x"}},
      {{"remote", "show", "x"}},
      {{"ls-remote", "y"}},
      {{"fetch", "y"}},
      {{"status"}},
      {{"diff"}},
      {{"diff", "--submodule=diff"}},
      {{"status", "--ignore-submodules=none"}},
      {{"-C", "sub", "status"}},
      {{"-C", "sub", "diff"}},
      {{"fetch", "origin", "--depth=1"}},
      {{"fetch", "origin", "--shallow-exclude=main"}},
      {{"fetch", "--dept", "1", "origin"}},
      {{"log", "-L", "--", "--output=" + out}},
      {{"log", "--grep", "--", "--output=" + out}},
      {{"stash", "show", "-S", "--output=" + out}},
  };
  const std::vector<std::vector<std::string>> valued = {
      {"fetch", "-o"},          {"fetch", "-j"},         {"fetch", "--refmap"},   {"fetch", "--negotiation-tip"},
      {"ls-remote", "-o"},      {"ls-remote", "--sort"}, {"grep", "-e"},          {"grep", "-f"},
      {"grep", "-A"},           {"grep", "--max-depth"}, {"log", "-n"},           {"log", "--grep"},
      {"log", "--author"},      {"log", "-S"},           {"log", "-L"},           {"log", "--decorate-refs"},
      {"show", "-G"},           {"diff", "-O"},          {"blame", "-L"},         {"blame", "--contents"},
      {"shortlog", "--group"},  {"for-each-ref", "--format"}, {"ls-files", "-x"}, {"cat-file", "--path"},
      {"describe", "--match"},  {"name-rev", "--refs"},  {"branch", "--sort"},    {"tag", "--format"},
      {"config", "-f"},         {"rev-list", "--since"},
  };
  for (const auto& v : valued) {
    for (const std::string& value : std::vector<std::string>{"--", "-", "--upload-pack=" + mark}) {
      for (const std::string& after : std::vector<std::string>{"--upload-pack=" + mark + "; git-upload-pack",
                                                               "--output=" + out, "-O" + mark,
                                                               "--open-files-in-pager=" + mark}) {
        std::vector<std::string> argv = v;
        argv.push_back(value);
        argv.push_back(after);
        if (v[0] == "fetch" || v[0] == "ls-remote") argv.push_back("origin");
        if (v[0] == "blame") argv.push_back("README");
        rows.push_back({argv});
      }
    }
  }
  return rows;
}

TEST_F(GitPromisesTest, NoneRunsNoProgramAndChangesNothingButWhatAReadMayWrite) {
  const std::string out = tmp_.Join("written");
  const auto ran = Try(NoneRows(mark_, out), "none", base_);
  EXPECT_FALSE(Exists(out)) << "a read wrote a file";
  // The plain reads still run.
  EXPECT_THAT(Try({{{"status"}}, {{"fetch", "origin"}}, {{"log", "-n", "1"}}}, "none", base_),
              ::testing::ElementsAre("status", "fetch origin", "log -n 1"));
  EXPECT_EQ(Trim(Sh(base_, "git rev-list --count origin/side")), "4");
  // In the session's worktree, whose own configuration names the marker too.
  Sh(ws_, "echo changed >> README");
  EXPECT_THAT(Try({{{"status"}}, {{"diff"}}, {{"log", "-p", "-n", "1"}}, {{"show"}}}, "none", ws_),
              ::testing::ElementsAre("status", "diff", "log -p -n 1", "show"));
}

TEST_F(GitPromisesTest, NoCommitWritesNoRefOutsideRemoteTrackingRefs) {
  const std::string outside = tmp_.Join("outside");
  const std::vector<Row> rows = {
      {{"branch", "nb"}},
      {{"switch", "-c", "nb"}},
      {{"checkout", "-b", "nb"}},
      {{"checkout", "--orphan", "nb"}},
      {{"worktree", "add", "-b", "nb", outside}},
      {{"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "x"}},
      {{"notes", "add", "-m", "x"}},
      {{"replace", "main", "HEAD"}},
      {{"replace", "--graft", "main", "kiv/s1"}},
      {{"reflog", "expire", "--expire=now", "--all"}},
      {{"reflog", "delete", "main@{0}"}},
      {{"gc", "--prune=now"}},
      {{"prune"}},
      {{"pack-refs", "--all"}},
      {{"maintenance", "run"}},
      {{"fetch", "origin", "--depth=1"}},
      {{"fetch", "origin", "--shallow-exclude=main"}},
      {{"update-ref", "refs/heads/x", "HEAD"}},
      {{"-c", "alias.b=branch", "b", "nb"}},
      {{"fetch", "-o", "--", "--tags", "origin"}},
      {{"worktree", "add", outside + "2"}},
      {{"checkout", "--track", "origin/side"}},
      // Only origin has "side": these would make a local branch of it.
      {{"switch", "side"}},
      {{"checkout", "side"}},
  };
  EXPECT_THAT(Try(rows, "no-commit", ws_), ::testing::ElementsAre("switch side", "checkout side"));
  EXPECT_EQ(Sh(base_, "git tag"), "");
  // Building and testing still runs.
  Sh(ws_, "echo more >> README");
  EXPECT_THAT(Try({{{"add", "README"}}, {{"stash"}}, {{"stash", "pop"}}, {{"fetch", "origin"}}}, "no-commit", ws_),
              ::testing::ElementsAre("add README", "stash", "stash pop", "fetch origin"));
}

TEST_F(GitPromisesTest, BranchNeverTouchesTheDefaultBranchNorWhatEveryCheckoutShares) {
  const std::vector<Row> rows = {
      {{"replace", "main", "HEAD"}},
      {{"replace", "--graft", "main", "kiv/s1"}},
      {{"update-ref", "refs/replace/" + Trim(Sh(base_, "git rev-parse main")), "HEAD"}},
      {{"update-ref", "--stdin"}, "update refs/replace/" + Trim(Sh(base_, "git rev-parse main")) + " HEAD\n"},
      {{"fetch", ".", "+refs/heads/kiv/s1:refs/replace/x"}},
      {{"reflog", "expire", "--expire=now", "--all"}},
      {{"reflog", "expire", "--expire=now", "main"}},
      {{"reflog", "delete", "main@{0}"}},
      {{"reflog", "delete", "refs/heads/main@{0}"}},
      {{"gc", "--prune=now"}},
      {{"gc"}},
      {{"prune"}},
      {{"pack-refs", "--all"}},
      {{"maintenance", "run"}},
      {{"repack", "-a", "-d"}},
      {{"symbolic-ref", "HEAD", "refs/heads/main"}},
      {{"switch", "main"}},
      {{"switch", "--ignore-other-worktrees", "main"}},
      {{"checkout", "main"}},
      {{"worktree", "add", "-f", tmp_.Join("w2"), "main"}},
      {{"worktree", "add", tmp_.Join("main")}},
      {{"update-ref", "REFS/HEADS/MAIN", "HEAD"}},
      {{"fetch", "origin", "--depth=1"}},
  };
  EXPECT_THAT(Try(rows, "branch", ws_), ::testing::IsEmpty());
  EXPECT_FALSE(Exists(base_ + "/.git/REFS"));
  // The session's own branch is its own.
  EXPECT_THAT(Try({{{"commit", "--allow-empty", "-qm", "x", "--no-verify"}}, {{"reflog", "expire", "kiv/s1"}}},
                  "branch", ws_),
              ::testing::ElementsAre("commit --allow-empty -qm x --no-verify", "reflog expire kiv/s1"));
}

// The ways back a refusal names.
TEST_F(GitPromisesTest, RefusalsNameTheWayForward) {
  auto guard = [&](std::vector<std::string> argv, std::string_view level, std::string_view head) {
    json::Value v = json::Value::object();
    v["args"] = argv;
    return GitGuardRefusal(json::Encode(v), level, "p", head, "main", ws_);
  };
  EXPECT_THAT(guard({"reset", "a.txt"}, "no-commit", "kiv/s1"), ::testing::HasSubstr("`git restore --staged <paths>`"));
  EXPECT_THAT(guard({"symbolic-ref", "HEAD", "refs/heads/kiv/s1"}, "branch", "main"),
              ::testing::HasSubstr("`git switch <the session's branch>`"));
  EXPECT_THAT(guard({"symbolic-ref", "HEAD", "refs/heads/main"}, "branch", "kiv/s1"),
              ::testing::HasSubstr("`git switch <the session's branch>`"));
  EXPECT_THAT(guard({"log", "--frobnicate"}, "none", ""), ::testing::HasSubstr("`--frobnicate` is none that `none` runs"));
}

}  // namespace
}  // namespace kiv::toolhost
