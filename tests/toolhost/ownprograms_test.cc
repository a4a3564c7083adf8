// A session whose tools include no shell cannot get one through git: at `no-commit` and `branch`
// each spelling that makes git start a program of the caller's choosing (a setting, an option, a
// URL, another exec path) is refused by its words, naming it, and, run anyway (as if the words had
// been misread), starts nothing but git's own programs: a marker program the session could have
// written into its own tree never runs. With a shell in the session's tools the same spellings
// run the marker (so each one really starts it), and without one ordinary work goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/landlock.h"
#include "git_fixture.h"
#include "toolhost/git/gitprogramkeys.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {
namespace {

using ::testing::HasSubstr;

class OwnProgramsTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    NoPromptsNorInheritedConfig();
    env_.Set("HOME", tmp_.Join("home"));
    Sh(tmp_.path(), "mkdir -p home");
    MakeOriginAndBase();
    // The user's checkout on main; the session's worktree on its own branch.
    ws_ = tmp_.Join("ws");
    Sh(base_, "git worktree add -q -b kiv/s1 ../ws main");
    // The marker, written into the session's own tree (which the session may write), and what it
    // leaves when it runs, there too, where every level lets it write.
    ran_ = ws_ + "/ran";
    mark_ = ws_ + "/mark.sh";
    Write(mark_, "#!/bin/sh\necho \"$0 $*\" >> '" + ran_ + "'\nexit 1\n");
    Sh(ws_, "chmod +x mark.sh && mkdir -p hooks xp && cp mark.sh hooks/pre-commit && cp mark.sh xp/git-upload-pack && "
            "printf 'ran\\nmark.sh\\nhooks/\\nxp/\\n' >> ../base/.git/info/exclude && "
            "echo 'README filter=x' >> ../base/.git/info/attributes && echo changed >> README");
  }

  static Context Call(std::string_view level) {
    return WithWriteLevel(WithSessionID(Context::Background(), 6), std::string(level));
  }

  // Runs git with the level's ref guard, the session's tools with or without a shell.
  Result Git(std::string_view level, const std::vector<std::string>& argv, bool shell) {
    json::Value v = json::Value::object();
    v["args"] = argv;
    auto r = ex_.Run(Call(level), ws_, "git", WithRefGuardArgs(json::Encode(v), level, "main", shell));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : Result{};
  }

  // Whether the marker ran since the last look.
  bool MarkerRan() {
    const bool ran = Exists(ran_);
    Sh(ws_, "rm -f ran");
    return ran;
  }

  // The spellings, each of which starts the marker when run as written.
  std::vector<std::vector<std::string>> Spellings() {
    const std::string& m = mark_;
    return {
        {"-c", "core.fsmonitor=" + m, "status"},
        {"-c", "diff.external=" + m, "diff"},
        {"difftool", "-y", "--extcmd=" + m},
        {"archive", "--remote=.", "--exec=" + m, "HEAD"},
        {"-c", "protocol.ext.allow=always", "ls-remote", "ext::" + m},
        {"ls-remote", "--upload-pack=" + m, "."},
        {"-c", "core.sshCommand=" + m, "ls-remote", "ssh://localhost/x"},
        {"-c", "core.hooksPath=" + ws_ + "/hooks", "commit", "--allow-empty", "-m", "hooked"},
        {"-c", "gpg.program=" + m, "commit", "-S", "--allow-empty", "-m", "signed"},
        {"-c", "filter.x.clean=" + m, "add", "--renormalize", "README"},
        {"--exec-path=" + ws_ + "/xp", "ls-remote", "."},
    };
  }

  std::string ws_, ran_, mark_;
  Executor ex_;
};

// The kernel's side: run as written at both levels, no spelling starts the marker for a session
// without a shell; with a shell each one does.
TEST_F(OwnProgramsTest, WithoutAShellGitStartsOnlyItsOwnPrograms) {
  if (landlock::Abi() < 1) GTEST_SKIP() << "this kernel has no Landlock: " << landlock::UnavailableReason();
  ASSERT_FALSE(MarkerRan());
  for (const auto& argv : Spellings()) {
    const std::string line = json::Encode(json::Value(argv));
    for (std::string_view level : {"no-commit", "branch"}) {
      SCOPED_TRACE(std::string(level) + " " + line);
      const Result r = Git(level, argv, false);
      EXPECT_FALSE(MarkerRan()) << "the marker ran without a shell offered:\n" << r.Output;
    }
    SCOPED_TRACE(line);
    const Result r = Git("branch", argv, true);
    EXPECT_TRUE(MarkerRan()) << "with a shell offered this spelling should start the marker:\n" << r.Output;
  }
  // Nothing the spellings tried was committed.
  EXPECT_EQ(Trim(Sh(ws_, "git rev-list --count main..kiv/s1")), "0");
}

// Ordinary work of a session without a shell goes on at both levels: reading, staging, stashing,
// a fetch from the upstream (through sh and git's own upload program), and at `branch` a commit
// and a push of the session's own branch.
TEST_F(OwnProgramsTest, WithoutAShellOrdinaryWorkRuns) {
  PushToOrigin("later.txt", "later");
  for (std::string_view level : {"no-commit", "branch"}) {
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"status", "--short"},
             {"diff"},
             {"log", "-p", "-1"},
             {"add", "README"},
             {"stash", "list"},
             {"fetch", "origin"},
             {"ls-remote", "origin"},
         }) {
      SCOPED_TRACE(std::string(level) + " " + json::Encode(json::Value(argv)));
      const Result r = Git(level, argv, false);
      EXPECT_EQ(r.ExitCode, 0) << r.Output;
    }
  }
  Result r = Git("branch", {"commit", "-q", "-m", "mine"}, false);
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  // The upstream lies outside what the level writes, so the push is asked only what it would do:
  // git's own receive program still starts.
  r = Git("branch", {"push", "--dry-run", "--porcelain", "origin", "HEAD:refs/heads/kiv/s1"}, false);
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_THAT(r.Output, HasSubstr("refs/heads/kiv/s1\t[new branch]"));
  EXPECT_EQ(Trim(Sh(ws_, "git log -1 --format=%s")), "mine");
  EXPECT_FALSE(MarkerRan());
}

// The words' side: each spelling is refused naming what starts the program, at both levels and
// only there; calls that name no program pass.
TEST_F(OwnProgramsTest, TheRefusalNamesWhatStartsAProgram) {
  struct Case {
    std::vector<std::string> argv;
    std::string names;  // "" passes
  };
  const std::string m = "/w/mark";
  const std::vector<Case> cases = {
      {{"-c", "core.fsmonitor=" + m, "status"}, "`core.fsmonitor`"},
      {{"-c", "CORE.FSMonitor=" + m, "status"}, "`CORE.FSMonitor`"},
      {{"-c", "diff.external=" + m, "diff"}, "`diff.external`"},
      {{"--config-env=diff.external=X", "diff"}, "`diff.external`"},
      {{"-c", "diff.a.textconv=" + m, "log", "-p"}, "`diff.a.textconv`"},
      {{"-c", "filter.x.clean=" + m, "add", "."}, "`filter.x.clean`"},
      {{"-c", "core.hooksPath=/w/h", "commit", "-m", "x"}, "`core.hooksPath`"},
      {{"-c", "pager.log=" + m, "log"}, "`pager.log`"},
      {{"-c", "include.path=/w/cfg", "status"}, "`include.path`"},
      {{"-c", "includeIf.gitdir:/w/.path=/w/cfg", "status"}, "`includeIf.gitdir:/w/.path`"},
      {{"-c", "protocol.ext.allow=always", "fetch", "origin"}, "`protocol.ext.allow`"},
      {{"-c", "submodule.s.update=!" + m, "submodule", "update"}, "`submodule.s.update`"},
      {{"difftool", "--extcmd=" + m}, "`--extcmd`"},
      {{"difftool", "-x", m}, "`-x`"},
      {{"archive", "--remote=.", "--exec=" + m, "HEAD"}, "`--exec`"},
      {{"ls-remote", "--upload-pack=" + m, "."}, "`--upload-pack`"},
      {{"fetch", "--upload-pack", m, "origin"}, "`--upload-pack`"},
      {{"push", "--receive-pack=" + m, "origin"}, "`--receive-pack`"},
      {{"rebase", "-x", m, "HEAD~1"}, "`-x`"},
      {{"clone", "--template=/w/t", "/w/r"}, "`--template`"},
      {{"clone", "--config", "core.fsmonitor=" + m, "/w/r"}, "`core.fsmonitor`"},
      {{"ls-remote", "ext::" + m}, "`ext::" + m + "`"},
      {{"remote", "add", "x", "mark::/w"}, "`mark::/w`"},
      {{"--exec-path=/w/xp", "ls-remote", "."}, "`--exec-path`"},
      {{"-c", "remote.o.url=ext::" + m, "fetch", "o"}, "`remote.o.url`"},
      {{"-c", "url.ext::" + m + ".insteadOf=o:", "fetch", "o:x"}, "`url.ext::" + m + ".insteadOf`"},
      {{"submodule", "foreach", m}, "`submodule foreach`"},
      {{"config", "core.fsmonitor", m}, "`core.fsmonitor`"},
      {{"config", "--add", "filter.x.smudge", m}, "`filter.x.smudge`"},
      // None of these names a program.
      {{"-c", "core.fsmonitor", "status"}, ""},
      {{"-c", "user.name=x", "commit", "-m", "x"}, ""},
      {{"-c", "protocol.file.allow=always", "fetch", "origin"}, ""},
      {{"-c", "remote.o.url=https://example.invalid/r.git", "fetch", "o"}, ""},
      {{"-c", "url.https://example.invalid/.insteadOf=o:", "fetch", "o:r"}, ""},
      {{"-c", "protocol.ext.allow=never", "fetch", "origin"}, ""},
      {{"-c", "submodule.s.update=rebase", "submodule", "update"}, ""},
      {{"config", "--unset", "core.fsmonitor"}, ""},
      {{"config", "--get", "core.fsmonitor"}, ""},
      {{"config", "user.name", "x"}, ""},
      {{"fetch", "https://example.invalid/r.git"}, ""},
      {{"ls-remote", "ssh://localhost/x"}, ""},
      {{"log", "--exec=x"}, ""},
      {{"status"}, ""},
  };
  for (const auto& c : cases) {
    const std::string raw = json::Encode(json::Value{{"args", c.argv}});
    SCOPED_TRACE(raw);
    for (std::string_view level : {"no-commit", "branch"}) {
      const std::string r = GitProgramRefusal(raw, level, "docs");
      if (c.names.empty()) {
        EXPECT_EQ(r, "") << level;
      } else {
        EXPECT_THAT(r, HasSubstr(c.names)) << level;
        EXPECT_THAT(r, HasSubstr("this session's tools include no shell")) << level;
        EXPECT_THAT(r, HasSubstr("`" + std::string(level) + "`"));
      }
    }
    // `none` has its own allow-list; `any` refuses nothing.
    EXPECT_EQ(GitProgramRefusal(raw, "none", "docs"), "");
    EXPECT_EQ(GitProgramRefusal(raw, "any", "docs"), "");
  }
}

}  // namespace
}  // namespace kiv::toolhost
