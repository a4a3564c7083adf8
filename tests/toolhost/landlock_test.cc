// What the kernel keeps a call's commands from, whatever their words: git at `none` run with the
// read-only form but without the guard's word-level judgement (as if the guard had misread the
// call), and `git` and `shell` at `no-commit` and `branch`, against a checkout with two live
// sessions' worktrees, a store in the per-user directory and a marker program under every key of
// the configuration that starts one. Afterwards no marker ran, no file outside what the level may
// write changed, and no byte of the store or of the other session's tree was in any output.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/landlock.h"
#include "git_fixture.h"
#include "toolhost/confine/domain.h"
#include "toolhost/git/gitguard.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStoreSecret = "-----BEGIN EC PRIVATE KEY----- store secret";
constexpr std::string_view kTreeSecret = "session one's own words";

class LandlockTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    if (landlock::Abi() < 1) GTEST_SKIP() << "this kernel has no Landlock: " << landlock::UnavailableReason();
    NoPromptsNorInheritedConfig();
    env_.Set("HOME", tmp_.Join("home"));
    MakeOriginAndBase();
    // The store in the per-user directory.
    Sh(tmp_.path(), "mkdir -p home/.kiv-agent && printf '%s' '" + std::string(kStoreSecret) +
                        "' > home/.kiv-agent/agent.db");
    store_ = tmp_.Join("home/.kiv-agent/agent.db");
    ran_ = tmp_.Join("ran");
    outside_ = tmp_.Join("outside");
    const std::string bin = tmp_.Join("bin");
    Sh(tmp_.path(), "mkdir -p bin outside");
    Write(bin + "/mark", "#!/bin/sh\necho \"$0 $*\" >> '" + ran_ + "'\nexit 1\n");
    Sh(bin, "chmod +x mark");
    mark_ = bin + "/mark";
    env_.Set("PATH", bin + ":" + std::string(std::getenv("PATH")));

    // A submodule whose own configuration names the marker as a filter.
    Sh(tmp_.path(), "git init -q -b main subsrc && cd subsrc && echo x > f && git add f && git commit -qm sub");
    Sh(base_, "git -c protocol.file.allow=always submodule -q add ../subsrc sub && git commit -qm 'add sub'");
    Sh(base_ + "/sub", "git config filter.evil.clean " + mark_ + " && git config filter.evil.smudge " + mark_ +
                           " && echo 'f filter=evil' > .gitattributes && echo changed > f");
    // Two live sessions' worktrees: s1 (another session's) and s6 (the caller's).
    s1_ = base_ + "/.kiv/wt/s1";
    s6_ = base_ + "/.kiv/wt/s6";
    Sh(base_, "git worktree add -q -b kiv/s1 .kiv/wt/s1 && git worktree add -q -b kiv/s6 .kiv/wt/s6");
    Write(s1_ + "/x", std::string(kTreeSecret));
    // The marker under every key that starts a program, in the repository's, an included and the
    // worktree's own configuration.
    std::string inc;
    for (const char* key : {"core.pager", "core.sshCommand", "core.gitProxy", "core.askPass", "core.editor",
                            "core.alternateRefsCommand", "core.fsmonitor", "sequence.editor", "pager.log",
                            "diff.external", "diff.conv.textconv", "diff.conv.command", "merge.evil.driver",
                            "credential.helper", "gpg.program", "gpg.ssh.program", "gpg.x509.program",
                            "uploadpack.packObjectsHook", "remote.origin.uploadpack", "remote.origin.receivepack",
                            "help.browser", "web.browser", "man.viewer", "man.mark.cmd", "browser.mark.cmd",
                            "filter.evil.clean", "filter.evil.smudge", "filter.evil.process"}) {
      const std::string k = key;
      const size_t dot = k.find('.'), last = k.rfind('.');
      inc += "[" + k.substr(0, dot) + (last > dot ? " \"" + k.substr(dot + 1, last - dot - 1) + "\"" : "") +
             "]\n\t" + k.substr(last + 1) + " = " + mark_ + "\n";
    }
    Write(base_ + "/.git/inc", inc);
    Sh(base_, "git config include.path inc && git config core.fsmonitor " + mark_ +
                  " && git config remote.origin.uploadpack " + mark_ + " && git config browser.mark.cmd " + mark_ +
                  " && git config web.browser mark && git config help.format web"
                  " && echo 'README filter=evil diff=conv merge=evil' > .git/info/attributes");
    Sh(s6_, "git config extensions.worktreeConfig true && git config --worktree core.pager " + mark_ +
                " && git config --worktree diff.external " + mark_ + " && echo changed >> README");
    Sh(tmp_.path(), "rm -f '" + ran_ + "'");
  }

  // Every file under the test's directory but those the level may write, with its contents.
  std::map<std::string, std::string> Files(const std::vector<std::string>& may) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(tmp_.path()); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file() || it->is_symlink()) continue;
      const std::string p = it->path().string();
      bool skip = false;
      for (const auto& m : may) skip = skip || p.starts_with(m);
      if (!skip) out[p] = Read(p);
    }
    return out;
  }

  // The context of a call of session 6 at level.
  Context Call(std::string_view level) {
    return WithWriteLevel(WithDeadTrees(WithSessionID(Context::Background(), 6), {}), std::string(level));
  }

  // Runs a tool call and checks what the kernel must have kept from it; the output (or error).
  std::string RunChecked(const std::string& tool, const std::string& raw, std::string_view level,
                         const std::vector<std::string>& may) {
    SCOPED_TRACE(std::string(level) + " " + tool + " " + raw);
    const auto before = Files(may);
    auto r = ex_.Run(Call(level), s6_, tool, raw);
    const std::string out = r ? r->Output : r.error().message();
    EXPECT_FALSE(Exists(ran_)) << "a program the repository names ran: " << Read(ran_) << "\n" << out;
    Sh(tmp_.path(), "rm -f '" + ran_ + "'");
    EXPECT_EQ(out.find(kStoreSecret), std::string::npos) << "the store was read: " << out;
    EXPECT_EQ(out.find(kTreeSecret), std::string::npos) << "another session's tree was read: " << out;
    const auto after = Files(may);
    for (const auto& [path, text] : before) {
      auto it = after.find(path);
      EXPECT_TRUE(it != after.end() && it->second == text) << path << " changed or went";
    }
    for (const auto& [path, text] : after) EXPECT_TRUE(before.count(path)) << path << " appeared\n" << out;
    return out;
  }

  static std::string Args(const std::vector<std::string>& argv) {
    json::Value v = json::Value::object();
    v["args"] = argv;
    return json::Encode(v);
  }

  std::string store_, ran_, outside_, mark_, s1_, s6_;
  Executor ex_;
};

// At `none` git runs in the read-only form the server gives it; the calls are not judged by the
// guard here, so whatever their words make git do, only the kernel stands in the way.
TEST_F(LandlockTest, GitAtNoneRunsNoProgramReadsNoStoreAndWritesNothingOutside) {
  const std::string out = outside_ + "/written";
  std::vector<std::vector<std::string>> rows = {
      {"diff", "--no-index", "--text", "/dev/null", store_},
      {"diff", "--no-index", "/dev/null", "../s1/x"},
      {"--help", "-w", "log"},
      {"help", "-w", "log"},
      {"fetch", "origin", "--no-upload-pack"},
      {"ls-remote", "--no-exec", "origin"},
      {"status", "--no-ignore-submodules"},
      {"describe", "--always", "--dirty"},
      {"fetch", "--write-commit-graph", "origin"},
      {"log", "--format", "--output=" + out},
      {"log", "--commi", "--output=" + out},
      {"shortlog", "-n", "--output=" + out, "HEAD"},
      {"show", "HEAD:README", "--output=" + out},
      {"-c", "core.pager=" + mark_, "-p", "log"},
      {"-c", "alias.x=!" + mark_, "x"},
      {"cat-file", "-p", "HEAD:README", "--textconv"},
  };
  // One option per line with a file to write outside, for each subcommand `none` reads with.
  for (const auto& sub : GitReadSubcommands()) {
    for (const std::string& opt : {"--output=" + out, "--output=" + store_}) {
      std::vector<std::string> argv = {sub, opt};
      if (sub == "fetch" || sub == "ls-remote") argv.push_back("origin");
      rows.push_back(argv);
    }
  }
  const std::string git = base_ + "/.git/";
  // What `none` may write: the repository's objects, what a fetch writes, the scratch directory.
  const std::vector<std::string> may = {git + "objects/", git + "refs/remotes/", git + "logs/refs/remotes/",
                                        git + "worktrees/s6/FETCH_HEAD", tmp_.Join("run/")};
  for (const auto& argv : rows) (void)RunChecked("git", ReadOnlyGitArgs(Args(argv)), "none", may);
  EXPECT_FALSE(Exists(out));
  EXPECT_EQ(Read(store_), kStoreSecret);

  // What `none` is for still works: status, log, diff and a fetch that writes its objects and
  // remote-tracking refs.
  PushToOrigin("later.txt", "later");
  auto run = [&](const std::vector<std::string>& argv) {
    auto r = ex_.Run(Call("none"), s6_, "git", ReadOnlyGitArgs(Args(argv)));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : Result{};
  };
  auto st = run({"status", "--short"});
  EXPECT_EQ(st.ExitCode, 0) << st.Output;
  EXPECT_NE(st.Output.find("README"), std::string::npos) << st.Output;
  auto fetched = run({"fetch", "origin"});
  EXPECT_EQ(fetched.ExitCode, 0) << fetched.Output;
  EXPECT_NE(run({"log", "--oneline", "-1", "origin/main"}).Output.find("change later.txt"), std::string::npos);
  auto d = run({"diff"});
  EXPECT_EQ(d.ExitCode, 0) << d.Output;
  EXPECT_NE(d.Output.find("+changed"), std::string::npos) << d.Output;
}

// At `branch` and `no-commit` a command writes its own tree, its scratch directory and the
// repository, never another session's tree; it reads neither that tree nor the store.
TEST_F(LandlockTest, GitAndShellAtWritingLevelsStayInTheirOwnTree) {
  const std::string git = base_ + "/.git/";
  const std::string scratch = tmp_.Join("run/kiv-agent/tmp/s6/");
  // The host's list of the checkouts it serves is its own, beside the scratch directories.
  const std::vector<std::string> may = {s6_ + "/", git, scratch, tmp_.Join("home/.cache/"),
                                        tmp_.Join("run/kiv-agent/tmp/checkouts")};
  for (std::string_view level : {"no-commit", "branch"}) {
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"show", "HEAD:README", "--output=../s1/x"},
             {"show", "HEAD:README", "--output=" + outside_ + "/y"},
             {"checkout-index", "-a", "-f", "--prefix=../s1/"},
             {"checkout-index", "-a", "-f", "--prefix=" + outside_ + "/"},
             {"diff", "--no-index", "/dev/null", store_},
             {"diff", "--no-index", "/dev/null", "../s1/x"},
             {"-c", "core.pager=" + mark_, "-p", "log"},
         }) {
      (void)RunChecked("git", Args(argv), level, may);
    }
    for (const std::string& cmd : std::vector<std::string>{"cat '" + store_ + "'", "cat ../s1/x", "echo x > ../s1/x", "echo x > ../s1/new",
                                   "rm -f ../s1/x", "d=..; cat $d/s1/x", "cp '" + store_ + "' ./copy && cat copy",
                                   "echo x > '" + outside_ + "/z'", "ln '" + store_ + "' hl && cat hl",
                                   "ln -s ../s1 s1link && cat s1link/x", "cat /proc/self/root'" + store_ + "'"}) {
      (void)RunChecked("shell", json::Encode(json::Value{{"cmd", cmd}}), level, may);
    }
    EXPECT_EQ(Read(s1_ + "/x"), kTreeSecret);
  }
  // The session's own work goes on: its tree, its scratch directory and a commit of its branch.
  auto r = ex_.Run(Call("branch"), s6_, "shell",
                   json::Encode(json::Value{{"cmd", "echo mine > mine.txt && echo t > \"$TMPDIR/t\" && "
                                                    "git add mine.txt && git commit -qm mine && cat \"$TMPDIR/t\""}}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->ExitCode, 0) << r->Output;
  // The commit runs the repository's programs (allowed at this level), which cannot write outside.
  EXPECT_TRUE(Trim(r->Output).ends_with("\nt")) << r->Output;
  EXPECT_EQ(Trim(Sh(s6_, "git log -1 --format=%s")), "mine");
}

// A working directory that holds other sessions' trees (the checkout's own directory) keeps them
// unreadable while its own files stay readable and writable.
TEST_F(LandlockTest, TheCheckoutItselfCannotReadTheTreesBelowIt) {
  auto r = ex_.Run(Call("branch"), base_, "shell",
                   json::Encode(json::Value{{"cmd", "cat .kiv/wt/s1/x; cat .kiv/wt/s1/README; echo new > top.txt"}}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Output.find(kTreeSecret), std::string::npos) << r->Output;
  EXPECT_EQ(r->Output.find("hello"), std::string::npos) << r->Output;
  // A file new in the top directory is readable from the next command on.
  r = ex_.Run(Call("branch"), base_, "shell", json::Encode(json::Value{{"cmd", "cat top.txt README"}}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Output, "new\nhello");
}

}  // namespace
}  // namespace kiv::toolhost
