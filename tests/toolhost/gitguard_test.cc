#include "toolhost/gitguard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"

namespace kiv::toolhost {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ArgsJSON(const std::vector<std::string>& argv) {
  json::Value v = json::Value::object();
  v["args"] = argv;
  return json::Encode(v);
}

// Splits a case's command line at spaces (the cases hold no quoted arguments).
std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string Guard(std::string_view line, std::string_view level, std::string_view head = "",
                  std::string_view def = "") {
  return GitGuardRefusal(ArgsJSON(Split(line)), level, "p", head, def);
}

// The refusal's subcommand: the text between "`git " and the next backtick.
std::string RefusedSub(const std::string& refusal) {
  if (refusal.rfind("`git ", 0) != 0) return "";
  return refusal.substr(5, refusal.find('`', 5) - 5);
}

TEST(GitGuardTest, ReadSubcommandList) {
  EXPECT_EQ(GitReadSubcommandList(),
            "blame, cat-file, describe, diff, fetch, for-each-ref, grep, help, log, ls-files, "
            "ls-remote, ls-tree, merge-base, name-rev, rev-list, rev-parse, shortlog, show, "
            "show-ref, status, version");
  EXPECT_EQ(RefMovingGitSubcommands().size(), 11u);
}

TEST(GitGuardTest, LevelNone) {
  const char* allowed[] = {"status",
                           "log -p",
                           "-C /w diff",
                           "stash list",
                           "stash show -p",
                           "branch",
                           "branch -a",
                           "branch --contains HEAD",
                           "branch --list feat*",
                           "tag",
                           "tag -l",
                           "config user.name",
                           "config --get core.editor",
                           "remote -v",
                           "remote show origin",
                           "worktree list --porcelain",
                           "reflog",
                           "reflog show main",
                           "",
                           "--version",
                           "--help",
                           "fetch origin",
                           "fetch origin main",
                           "fetch origin +refs/heads/*:refs/remotes/origin/*",
                           "log --output-indicator-new=+ -p",
                           "diff --no-ext-diff",
                           "grep -n foo",
                           "grep -e -O",
                           "grep foo -- -O",
                           "ls-remote origin",
                           "--no-pager log",
                           "--git-dir=.git status",
                           "fetch origin main:"};
  for (const char* line : allowed) EXPECT_EQ(Guard(line, "none"), "") << line;

  struct Refused {
    const char* line;
    const char* sub;
  };
  const Refused refused[] = {
      {"commit -m x", "commit"},
      {"stash", "stash"},
      {"stash pop", "stash"},
      {"stash show stash@{1}", "stash"},
      {"branch feat", "branch"},
      {"branch -d feat", "branch"},
      {"tag v1", "tag"},
      {"config user.name x", "config"},
      {"config --unset x", "config"},
      {"remote add o u", "remote"},
      {"worktree add ../w", "worktree"},
      {"reflog expire", "reflog"},
      {"add .", "add"},
  };
  for (const auto& r : refused) {
    std::string got = Guard(r.line, "none");
    EXPECT_EQ(RefusedSub(got), r.sub) << r.line;
    EXPECT_THAT(got, HasSubstr("is refused: this is a `p` session at write level `none` — it may "
                               "read the workspace, but never change it — `none` runs the read "
                               "subcommands (blame, cat-file,"))
        << r.line;
  }
  EXPECT_EQ(
      Guard("commit -m x", "none"),
      "`git commit` is refused: this is a `p` session at write level `none` — it may read the "
      "workspace, but never change it — `none` runs the read subcommands (" +
          GitReadSubcommandList() +
          ") and the read forms of branch, tag, remote, config, worktree and stash, and "
          "refuses everything else");
}

TEST(GitGuardTest, LevelNoneRefusesWaysAroundIt) {
  struct Case {
    const char* line;
    const char* sub;    // the subcommand the refusal names
    const char* names;  // a text the reason carries
  };
  const Case cases[] = {
      {"-c core.pager=touch${IFS}/tmp/x log", "log", "`-c`"},
      {"-c alias.st=!sh status", "status", "`-c`"},
      {"--config-env=core.pager=EDITOR log", "log", "`--config-env`"},
      {"--config-env core.pager=EDITOR log", "log", "`--config-env`"},
      {"--exec-path=/tmp/evil status", "status", "`--exec-path`"},
      {"-c core.fsmonitor=x", "-c", "`-c`"},
      {"grep -O foo", "grep", "open-files-in-pager"},
      {"grep -Ovim foo", "grep", "open-files-in-pager"},
      {"grep -nO foo", "grep", "open-files-in-pager"},
      {"grep --open-files-in-pager=vim foo", "grep", "open-files-in-pager"},
      {"grep --open foo", "grep", "open-files-in-pager"},
      {"log --output=/tmp/x", "log", "`--output`"},
      {"log --output /tmp/x", "log", "`--output`"},
      {"diff --outp=/tmp/x", "diff", "`--output`"},
      {"show --output=x HEAD", "show", "`--output`"},
      {"fetch --upload-pack=touch${IFS}x origin", "fetch", "`--upload-pack`"},
      {"ls-remote --upload-pack=x origin", "ls-remote", "`--upload-pack`"},
      {"ls-remote -u x origin", "ls-remote", "`--upload-pack`"},
      {"ls-remote --upl=x origin", "ls-remote", "`--upload-pack`"},
      {"diff --ext-diff", "diff", "`--ext-diff`"},
      {"log -p --ext-diff", "log", "`--ext-diff`"},
      {"fetch origin main:main", "fetch", "`main`"},
      {"fetch origin +main:refs/heads/main", "fetch", "`refs/heads/main`"},
      {"fetch origin refs/tags/*:refs/tags/*", "fetch", "`refs/tags/*`"},
      {"fetch origin tag v1", "fetch", "`tag <name>`"},
      {"fetch --refmap=+refs/heads/*:refs/heads/* origin", "fetch", "`refs/heads/*`"},
      {"fetch --refmap +refs/heads/*:refs/heads/* origin", "fetch", "`refs/heads/*`"},
  };
  for (const auto& c : cases) {
    std::string got = Guard(c.line, "none");
    EXPECT_EQ(RefusedSub(got), c.sub) << c.line << " -> " << got;
    EXPECT_THAT(got, StartsWith(std::string("`git ") + c.sub +
                                "` is refused: this is a `p` session at write level `none` — "))
        << c.line;
    EXPECT_THAT(got, HasSubstr(c.names)) << c.line;
  }
  // Other levels keep their rules: these options are no ref moves.
  EXPECT_EQ(Guard("-c user.name=x commit -m y", "branch", "feat", "main"), "");
  EXPECT_EQ(Guard("log --output=x", "no-commit"), "");
  EXPECT_EQ(Guard("fetch origin main:main", "branch", "feat", "main"), "");
}

// Every subcommand that level `none` lets through, with each spelling git takes of an option
// that writes a file, moves a ref or runs a program: whole or abbreviated, with "=" or a separate
// value, short and in a cluster of short options; and the writers that are no reads at all.
TEST(GitGuardTest, LevelNoneRefusesEveryWriteAndProgramSpelling) {
  struct Case {
    const char* line;
    const char* sub;
  };
  const Case refused[] = {
      {"rev-list --output=/home/u/.bashrc HEAD", "rev-list"},
      {"rev-list --output /x HEAD", "rev-list"},
      {"rev-list --outp=/x HEAD", "rev-list"},
      {"shortlog --output=/x HEAD", "shortlog"},
      {"reflog --output=/x", "reflog"},
      {"reflog show --output=/x", "reflog"},
      {"reflog show --outpu /x", "reflog"},
      {"stash show -p --output=/x", "stash"},
      {"stash list --output=/x", "stash"},
      {"stash list -- --output=/x", "stash"},
      {"blame --output=/x a", "blame"},
      {"blame --textconv a", "blame"},
      {"log --output=/x", "log"},
      {"log -p --textconv", "log"},
      {"show --ou=/x", "show"},
      {"diff --textc", "diff"},
      {"diff --ext-diff", "diff"},
      {"cat-file --textconv HEAD:a", "cat-file"},
      {"cat-file --t HEAD:a", "cat-file"},
      {"cat-file --filters HEAD:a", "cat-file"},
      {"cat-file --filt HEAD:a", "cat-file"},
      {"grep --textconv foo", "grep"},
      {"grep -iO foo", "grep"},
      {"grep -O", "grep"},
      {"ls-remote --exec=x .", "ls-remote"},
      {"ls-remote --upload-pack x .", "ls-remote"},
      {"fetch --set-upstream origin main", "fetch"},
      {"fetch --set origin", "fetch"},
      {"fetch -u origin", "fetch"},
      {"fetch --update-head-ok origin", "fetch"},
      {"fetch --prune-tags origin", "fetch"},
      {"fetch -pP origin", "fetch"},
      {"fetch --upload-pack x origin", "fetch"},
      {"fetch origin main:main", "fetch"},
      {"help -w log", "help"},
      {"help --web log", "help"},
      {"help -ai", "help"},
      {"help --info log", "help"},
      {"config --edit", "config"},
      {"config --ed", "config"},
      {"config -e", "config"},
      {"config -le", "config"},
      {"config --file=x -e", "config"},
      {"config --unset-a x", "config"},
      {"config --remove x", "config"},
      {"config --unset=x", "config"},
      {"config edit", "config"},
      {"config set user.name x", "config"},
      {"config unset user.name", "config"},
      {"tag --sort=v:refname v9", "tag"},
      {"tag --format=%(refname) v8", "tag"},
      {"tag --column v7", "tag"},
      {"branch --sort=refname feat", "branch"},
      {"branch --format=%(refname) feat", "branch"},
      {"-c core.pager=x log", "log"},
      {"--exec-path=/tmp status", "status"},
      {"archive -o x.tar HEAD", "archive"},
      {"archive --output=x.tar HEAD", "archive"},
      {"bundle create x.bundle HEAD", "bundle"},
      {"format-patch -o d HEAD~1", "format-patch"},
      {"format-patch --output-directory d HEAD~1", "format-patch"},
      {"format-patch --output=x HEAD~1", "format-patch"},
      {"notes add -m x", "notes"},
      {"replace a b", "replace"},
      {"update-ref refs/heads/x HEAD", "update-ref"},
      {"symbolic-ref HEAD refs/heads/x", "symbolic-ref"},
      {"gc", "gc"},
      {"difftool", "difftool"},
  };
  for (const auto& c : refused) {
    std::string got = Guard(c.line, "none");
    EXPECT_EQ(RefusedSub(got), c.sub) << c.line << " -> " << got;
  }
  const char* allowed[] = {"log --text -p",
                           "diff --text",
                           "rev-list --filter=blob:none --objects HEAD",
                           "fetch --prune origin",
                           "fetch -p origin",
                           "cat-file -p HEAD",
                           "tag --sort=v:refname",
                           "tag --sort v:refname",
                           "tag -l --sort=-v:refname v*",
                           "tag --contains HEAD",
                           "tag -n5",
                           "branch --sort=-committerdate",
                           "branch --format %(refname)",
                           "branch --list --sort=refname feat*",
                           "grep -e -O",
                           "grep -eO foo",
                           "grep -C3 foo",
                           "config --get-all x",
                           "config --list --show-origin",
                           "config -l",
                           "config --get-regexp x",
                           "help log",
                           "help -a",
                           "stash show -p",
                           "stash list",
                           "log --output-indicator-new=+ -p",
                           "log -- --output",
                           "reflog show -- x",
                           "ls-remote -h origin",
                           "blame -w a",
                           "diff -w"};
  for (const char* line : allowed) EXPECT_EQ(Guard(line, "none"), "") << line;
  // The other levels keep their rules; a tag made by name is a ref write there too.
  EXPECT_EQ(Guard("rev-list --output=/x HEAD", "no-commit"), "");
  EXPECT_EQ(Guard("config --edit", "no-commit"), "");
  EXPECT_EQ(RefusedSub(Guard("tag --sort=v:refname v9", "no-commit")), "tag");
}

TEST(GitGuardTest, LevelNoCommit) {
  struct Refused {
    const char* line;
    const char* sub;
  };
  const Refused refused[] = {{"commit", "commit"},
                             {"push", "push"},
                             {"pull", "pull"},
                             {"reset --hard", "reset"},
                             {"tag v1", "tag"},
                             {"branch -D x", "branch"},
                             {"checkout -f", "checkout"},
                             {"switch --discard-changes main", "switch"}};
  for (const auto& r : refused) {
    EXPECT_EQ(
        Guard(r.line, "no-commit"),
        "`git " + std::string(r.sub) +
            "` is refused: this is a `p` session at write level `no-commit` — it may build and "
            "test, but never commit")
        << r.line;
  }
  for (const char* line : {"add .", "stash", "fetch", "checkout -b x", "switch -c x", "branch x"}) {
    EXPECT_EQ(Guard(line, "no-commit"), "") << line;
  }
}

TEST(GitGuardTest, LevelBranch) {
  EXPECT_EQ(
      Guard("commit", "branch", "main", "main"),
      "`git commit` is refused: this is a `p` session at write level `branch` — it may commit "
      "only on a branch, and HEAD is the default branch `main`");
  EXPECT_EQ(Guard("switch -c feat", "branch", "main", "main"), "");
  EXPECT_EQ(Guard("status", "branch", "main", "main"), "");

  for (const char* line :
       {"commit", "rebase main", "push", "push origin feat", "push origin HEAD"}) {
    EXPECT_EQ(Guard(line, "branch", "feat", "main"), "") << line;
  }
  for (const char* line :
       {"push origin main", "push origin HEAD:main", "push origin +feat:refs/heads/main",
        "push origin :main", "push --all origin", "push --mirror", "push origin refs/heads/*",
        "push origin heads/main"}) {
    EXPECT_EQ(Guard(line, "branch", "feat", "main"),
              "`git push` is refused: this is a `p` session at write level `branch` — it may push "
              "branches, but never the default branch `main`")
        << line;
  }
  for (auto [head, def] : {std::pair{"", "main"}, std::pair{"feat", ""}}) {
    EXPECT_EQ(
        Guard("commit", "branch", head, def),
        "`git commit` is refused: this is a `p` session at write level `branch` — the "
        "workspace's branch could not be read, so a ref-moving subcommand cannot be verified");
    EXPECT_EQ(Guard("status", "branch", head, def), "");
    EXPECT_EQ(Guard("add .", "branch", head, def), "");
  }
}

TEST(GitGuardTest, OtherLevelsAndUnreadableArguments) {
  EXPECT_EQ(Guard("push --force origin main", "any", "main", "main"), "");
  EXPECT_EQ(Guard("commit", "", "", ""), "");
  EXPECT_EQ(Guard("commit", "whatever"), "");
  EXPECT_EQ(GitGuardRefusal(R"({"args":42})", "none", "p", "", ""), "");
  EXPECT_EQ(GitGuardRefusal(R"({"args":{"a":1}})", "none", "p", "", ""), "");
  EXPECT_EQ(GitGuardRefusal("not json", "none", "p", "", ""), "");
  // A command-line string is read like the git tool reads it.
  EXPECT_EQ(RefusedSub(GitGuardRefusal(R"({"args":"commit -m x"})", "none", "p", "", "")),
            "commit");
}

TEST(GitGuardTest, ReadAndRefMovingForms) {
  EXPECT_EQ(GitReadSubcommand(Split("-C /w --no-pager log")), "log");
  EXPECT_EQ(GitReadSubcommand(Split("-- status")), "");
  EXPECT_EQ(GitReadSubcommand(Split("tag --sort=v:refname")), "tag");
  EXPECT_EQ(GitReadSubcommand(Split("tag -n5 -d v1")), "tag");  // -n decides first: a listing
  EXPECT_EQ(GitReadSubcommand(Split("config --list --show-origin")), "config");
  EXPECT_EQ(GitReadSubcommand(Split("remote --verbose -v")), "remote");
  EXPECT_EQ(GitReadSubcommand(Split("remote prune origin")), "");
  EXPECT_EQ(RefMovingGitSubcommand(Split("branch feat")), "");
  EXPECT_EQ(RefMovingGitSubcommand(Split("branch -m old new")), "branch");
  EXPECT_EQ(RefMovingGitSubcommand(Split("checkout -B x")), "checkout");
  EXPECT_EQ(RefMovingGitSubcommand(Split("update-ref refs/heads/x HEAD")), "update-ref");
  EXPECT_EQ(RefMovingGitSubcommand(Split("tag -l")), "");
}

}  // namespace
}  // namespace kiv::toolhost
