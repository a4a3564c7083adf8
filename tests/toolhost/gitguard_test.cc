#include "toolhost/git/gitguard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "git_fixture.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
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
                           "branch --contains",
                           "for-each-ref --merged main refs/heads",
                           "log --oneline --decorate --graph --all -n 20",
                           "status -uno --porcelain=v2",
                           "diff --stat=100 --cached -- a",
                           "grep -n -i -e x -- '*.cc'",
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
                           "reflog exists refs/heads/main",
                           "reflog main",
                           "stash show stash@{1}",
                           "stash show -p stash@{0}",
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
      {"stash show stash@{1} stash@{0}", "stash"},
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
      {"diff --outp=/tmp/x", "diff", "`--outp=/tmp/x` is none that"},
      {"fetch -o -- --upload-pack=x origin", "fetch", "`--upload-pack`"},
      {"ls-remote -o -- --upload-pack=x origin", "ls-remote", "`--upload-pack`"},
      {"grep -e -- -Ox", "grep", "`-O` (`--open-files-in-pager`)"},
      {"log -L -- --output=x", "log", "`--output`"},
      {"status --ignore-submodules=none", "status", "`--ignore-submodules`"},
      {"log --frob", "log", "`--frob` is none that `none` runs `git log` with"},
      {"--shallow-file x log", "log", "`--shallow-file`"},
      {"show --output=x HEAD", "show", "`--output`"},
      {"fetch --upload-pack=touch${IFS}x origin", "fetch", "`--upload-pack`"},
      {"ls-remote --upload-pack=x origin", "ls-remote", "`--upload-pack`"},
      {"ls-remote -u x origin", "ls-remote", "`-u` is none that `none` runs `git ls-remote` with"},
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
  EXPECT_EQ(Guard("fetch origin main:feat2", "branch", "feat", "main"), "");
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

// Pruning deletes refs the remote no longer has: at `none` every spelling of it is refused, the
// ones that keep a fetch from pruning pass.
TEST(GitGuardTest, LevelNoneRefusesFetchPruning) {
  struct Case {
    const char* line;
    const char* names;  // the option the refusal names
  } cases[] = {
      {"fetch --prune origin", "the option `--prune` deletes the local refs"},
      {"fetch origin --prune", "the option `--prune` deletes the local refs"},
      {"fetch --prune=true origin", "the option `--prune` deletes the local refs"},
      {"fetch --pru origin", "the option `--pru` is ambiguous"},
      {"fetch -p origin", "the option `-p` (`--prune`) deletes the local refs"},
      {"fetch -vp origin", "the option `-p` (`--prune`)"},
      {"fetch -pv origin", "the option `-p` (`--prune`)"},
      {"fetch -qfp --all", "the option `-p` (`--prune`)"},
      {"fetch --prune-tags origin", "the option `--prune-tags` deletes the local refs"},
      {"fetch --prune-t origin", "the option `--prune-tags`"},
      {"fetch -P origin", "the option `-P` (`--prune-tags`)"},
      {"fetch -vP origin", "the option `-P` (`--prune-tags`)"},
      {"fetch --all -p", "the option `-p` (`--prune`)"},
      {"fetch --multiple origin up --prune", "the option `--prune`"},
      {"-C ../other fetch -p", "the option `-p` (`--prune`)"},
      {"--no-pager fetch --prune", "the option `--prune`"},
      {"-c fetch.prune=true fetch origin", "the option `-c`"},
      {"-c remote.origin.prune=true fetch origin", "the option `-c`"},
      {"-c fetch.pruneTags=true fetch", "the option `-c`"},
      {"--config-env=fetch.prune=P fetch", "the option `--config-env`"},
  };
  for (const auto& c : cases) {
    std::string got = Guard(c.line, "none");
    EXPECT_THAT(got, StartsWith("`git fetch` is refused: this is a `p` session at write level "
                                "`none` — "))
        << c.line;
    EXPECT_THAT(got, HasSubstr(c.names)) << c.line << " -> " << got;
  }
  for (const char* line :
       {"fetch origin", "fetch --no-prune origin", "fetch --no-prune-tags origin",
        "fetch -v --progress origin", "fetch -j2 origin", "fetch -o p origin",
        "fetch origin -- --prune", "fetch --no-tags origin"}) {
    EXPECT_EQ(Guard(line, "none"), "") << line;
  }
  // Pruning remote-tracking refs moves no branch: the other levels let it through; at
  // `no-commit`, where a fetch writes no tag, pruning tags is refused.
  EXPECT_EQ(Guard("fetch --prune origin", "no-commit"), "");
  EXPECT_EQ(Guard("fetch -p origin", "no-commit"), "");
  EXPECT_EQ(Guard("fetch -p origin", "branch", "feat", "main"), "");
  EXPECT_EQ(Guard("fetch --prune-tags origin", "branch", "feat", "main"), "");
  for (const char* line : {"fetch --prune-tags origin", "fetch --prune-t origin", "fetch -pP origin"}) {
    EXPECT_THAT(Guard(line, "no-commit"), HasSubstr("a fetch may only add and update remote-tracking refs")) << line;
  }
}

// A fetch at `none` writes remote-tracking refs only, whatever refspecs the repository configures:
// so it names the one remote it reads, and fetches no tags.
TEST(GitGuardTest, LevelNoneFetchesOneRemoteIntoItsRemoteTrackingRefs) {
  struct Case {
    const char* line;
    const char* names;  // in the refusal
  } cases[] = {
      {"fetch", "a fetch that names no remote takes the refspecs the repository configures"},
      {"-C ../other fetch", "a fetch that names no remote"},
      {"fetch -v -j3", "a fetch that names no remote"},
      {"fetch --depth 1 origin", "the option `--depth` makes the repository shallow"},
      {"fetch origin --shallow-exclude=main", "the option `--shallow-exclude` makes the repository shallow"},
      {"fetch --unsh origin", "the option `--unshallow`"},
      {"fetch --all", "the option `--all` reaches past the one remote named"},
      {"fetch -j2 --all", "the option `--all`"},
      {"fetch --al", "the option `--all`"},
      {"fetch --multiple origin up", "the option `--multiple`"},
      {"fetch --tags origin", "the option `--tags`"},
      {"fetch -t origin", "the option `-t` (`--tags`)"},
      {"fetch -qt origin", "the option `-t` (`--tags`)"},
      {"fetch --stdin origin", "the option `--stdin`"},
      {"fetch --recurse-submodules origin", "the option `--recurse-submodules`"},
      {"fetch --recurse-submodules=yes origin", "the option `--recurse-submodules`"},
  };
  for (const auto& c : cases) {
    std::string got = Guard(c.line, "none");
    EXPECT_THAT(got, StartsWith("`git fetch` is refused: this is a `p` session at write level `none` — ")) << c.line;
    EXPECT_THAT(got, HasSubstr(c.names)) << c.line << " -> " << got;
  }
  // At `branch` a fetch may write branches and tags: only what it writes of the default branch
  // is refused. At `no-commit` it is held to these rules.
  EXPECT_EQ(Guard("fetch --all --tags", "branch", "feat", "main"), "");
  for (const auto& c : cases) {
    if (std::string_view(c.line).starts_with("-C")) continue;  // another repository: as at `none` anyway
    EXPECT_THAT(Guard(c.line, "no-commit"), HasSubstr(c.names)) << c.line;
  }
}

// What a call that `none` lets through runs as: no optional locks, the programs a repository's
// configuration may name turned off, and a fetch that never prunes, fetches no tags and maps the
// remote's branches to its remote-tracking refs.
TEST(GitGuardTest, ReadOnlyArguments) {
  const std::string locks =
      R"("--no-optional-locks","-c","core.fsmonitor=false","-c","core.hooksPath=/dev/null",)"
      R"("-c","core.askPass=","-c","protocol.ext.allow=never","-c","log.showSignature=false",)"
      R"("-c","gpg.program=gpg","-c","gpg.openpgp.program=gpg","-c","gpg.x509.program=gpgsm",)"
      R"("-c","gpg.ssh.program=ssh-keygen","-c","protocol.allow=never","-c","protocol.file.allow=always",)"
      R"("-c","protocol.git.allow=always","-c","protocol.http.allow=always","-c","protocol.https.allow=always",)"
      R"("-c","protocol.ssh.allow=always","-c","submodule.recurse=false","-c","status.submoduleSummary=false",)"
      R"("-c","fetch.writeCommitGraph=false","-c","fetch.unpackLimit=1","-c","transfer.unpackLimit=1",)"
      R"("-c","gc.auto=0","-c","maintenance.auto=false")";
  const std::string fetch =
      R"("fetch","--no-prune","--no-prune-tags","--no-tags","--no-recurse-submodules","--no-auto-maintenance",)"
      R"("--upload-pack=git-upload-pack")";
  struct Case {
    std::string raw, want;
  } cases[] = {
      {R"({"args":["status"]})", R"({"args":[)" + locks + R"(,"status","--ignore-submodules=all"]})"},
      {R"({"args":"describe --dirty"})", R"({"args":[)" + locks + R"(,"describe","--dirty"]})"},
      {R"({"args":["diff","HEAD"]})", R"({"args":[)" + locks + R"(,"diff","--ignore-submodules=all","--no-ext-diff","--no-textconv","HEAD"]})"},
      {R"({"args":["--no-pager","log","-p"]})",
       R"({"args":[)" + locks + R"(,"--no-pager","log","--ignore-submodules=all","--no-ext-diff","--no-textconv","-p"]})"},
      {R"({"args":["show"]})", R"({"args":[)" + locks + R"(,"show","--ignore-submodules=all","--no-ext-diff","--no-textconv"]})"},
      {R"({"args":["stash","show","-p"]})",
       R"({"args":[)" + locks + R"(,"stash","show","--ignore-submodules=all","--no-ext-diff","--no-textconv","-p"]})"},
      {R"({"args":["blame","README"]})", R"({"args":[)" + locks + R"(,"blame","--no-textconv","README"]})"},
      {R"({"args":["grep","x"]})", R"({"args":[)" + locks + R"(,"grep","--no-textconv","x"]})"},
      {R"({"args":["ls-remote","origin"]})",
       R"({"args":[)" + locks + R"(,"ls-remote","--upload-pack=git-upload-pack","origin"]})"},
      {R"({"args":["-C","../w","fetch","origin"]})",
       R"({"args":[)" + locks + R"(,"-C","../w",)" + fetch +
           R"(,"--refmap=+refs/heads/*:refs/remotes/origin/*","origin","+refs/heads/*:refs/remotes/origin/*"]})"},
      {R"({"args":["fetch","-v","origin","main"]})",
       R"({"args":[)" + locks + "," + fetch + R"(,"--refmap=+refs/heads/*:refs/remotes/origin/*","-v","origin","main"]})"},
      {R"({"args":["fetch","--depth","2","up"]})",
       R"({"args":[)" + locks + "," + fetch +
           R"(,"--refmap=+refs/heads/*:refs/remotes/up/*","--depth","2","up","+refs/heads/*:refs/remotes/up/*"]})"},
      // From a URL or a path only FETCH_HEAD is written.
      {R"({"args":["fetch","../up"]})", R"({"args":[)" + locks + "," + fetch + R"(,"--refmap=","../up","HEAD"]})"},
      {R"({"args":["fetch","https://example.invalid/r.git","main"]})",
       R"({"args":[)" + locks + "," + fetch + R"(,"--refmap=","https://example.invalid/r.git","main"]})"},
      // Naming no remote, git refuses the refmap: nothing is fetched at all.
      {R"({"args":["fetch"],"stdin":""})", R"({"args":[)" + locks + "," + fetch + R"(,"--refmap="],"stdin":""})"},
      {R"({"args":["log","fetch"]})", R"({"args":[)" + locks + R"(,"log","--ignore-submodules=all","--no-ext-diff","--no-textconv","fetch"]})"},
      {R"({"args":["-c","fetch"]})", R"({"args":[)" + locks + R"(,"-c","fetch"]})"},
      {R"({"args":null})", R"({"args":[)" + locks + "]}"},
      {R"({"args":42})", R"({"args":42})"},
      {"not json", "not json"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadOnlyGitArgs(c.raw), c.want) << c.raw;
}

TEST(GitGuardTest, LevelNoCommit) {
  struct Refused {
    const char* line;
    const char* sub;
  };
  const Refused refused[] = {{"commit", "commit"},
                             {"push", "push"},
                             {"pull", "pull"},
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
  for (const char* line : {"add .", "stash", "fetch origin", "checkout x", "switch x", "branch -vv"}) {
    EXPECT_EQ(Guard(line, "no-commit"), "") << line;
  }
  // No branch is made, and a reset names the way to unstage.
  for (const char* line : {"checkout -b x", "switch -c x", "branch x", "worktree add -b x ../w", "checkout -b x -q",
                           "worktree add ../w", "worktree add ../w main", "checkout -t origin/x", "stash branch x",
                           "switch --orphan x", "checkout --orph x", "branch --sort=refname x"}) {
    EXPECT_THAT(Guard(line, "no-commit"), HasSubstr("it may build and test, but never commit, nor make a branch"))
        << line;
  }
  EXPECT_THAT(Guard("reset --hard", "no-commit"), StartsWith("`git reset` is refused"));
  EXPECT_THAT(Guard("reset a.txt", "no-commit"), HasSubstr("`git restore --staged <paths>` unstages paths"));
  // What the level does not list is refused, naming what it runs.
  EXPECT_THAT(Guard("--frob commit -m x", "no-commit"), HasSubstr("git knows no global option `--frob`"));
  // A ref writer's options are read as git does: one it does not document could hide a value.
  EXPECT_THAT(Guard("branch --frob x", "no-commit"), HasSubstr("the option `--frob` is none that git branch documents"));
  EXPECT_THAT(Guard("push --frob origin main", "branch", "kiv/s1", "main"),
              HasSubstr("the option `--frob` is none that git push documents"));
  EXPECT_THAT(Guard("checkout --orph", "no-commit"), HasSubstr("`--orphan` requires a value"));
  for (const char* line : {"stash -u", "stash push -m x", "checkout -- a", "switch -", "fetch --prune origin"}) {
    EXPECT_EQ(Guard(line, "no-commit"), "") << line;
  }
  for (const char* line : {"push -u origin kiv/s1", "pull --rebase --autostash origin main", "rebase -i --autosquash HEAD~3",
                           "push --force-with-lease origin kiv/s1", "tag -a v1 -m x", "branch --set-upstream-to=origin/x"}) {
    EXPECT_EQ(Guard(line, "branch", "kiv/s1", "main"), "") << line;
  }
  EXPECT_THAT(Guard("--frob commit -m x", "branch", "main", "main"), HasSubstr("git knows no global option `--frob`"));
  for (const char* line : {"commit-tree HEAD^{tree} -m x", "notes add -m x", "bisect start"}) {
    EXPECT_THAT(Guard(line, "no-commit"), HasSubstr("`no-commit` runs the read subcommands and add, apply")) << line;
  }
  // Every spelling git takes of a ref write, and the subcommands that write refs of their own.
  const Refused more[] = {{"branch -fD x", "branch"},
                          {"branch --del x", "branch"},
                          {"branch --mo a b", "branch"},
                          {"checkout -qf", "checkout"},
                          {"checkout -fB x", "checkout"},
                          {"switch --disc main", "switch"},
                          {"switch --force-c x", "switch"},
                          {"worktree add -B x ../w", "worktree"},
                          {"symbolic-ref HEAD refs/heads/x", "symbolic-ref"},
                          {"symbolic-ref -d HEAD", "symbolic-ref"},
                          {"fast-import", "fast-import"},
                          {"filter-branch -- --all", "filter-branch"},
                          {"send-pack ../o.git main", "send-pack"}};
  for (const auto& r : more) EXPECT_EQ(RefusedSub(Guard(r.line, "no-commit")), r.sub) << r.line;
  for (const char* line : {"symbolic-ref HEAD", "symbolic-ref --short -q HEAD", "worktree add --detach ../w",
                           "worktree add -d ../w HEAD~1", "worktree list", "branch -vv"}) {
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

// At `branch` no call writes, renames or deletes the default branch, whatever HEAD is: each of
// these names it as a ref it writes, in each spelling git takes; on HEAD's own branch, off the
// default, every other ref write runs. With another branch the default, the same calls run.
TEST(GitGuardTest, LevelBranchNeverWritesTheDefaultBranch) {
  struct Case {
    const char* line;
    const char* sub;
    std::string input = "";  // the call's standard input
    bool every = false;      // it writes every branch, so the default whichever that is
  } cases[] = {
      {"update-ref refs/heads/main HEAD", "update-ref"},
      {"update-ref heads/main HEAD", "update-ref"},
      {"update-ref main HEAD", "update-ref"},
      {"update-ref -m why refs/heads/main HEAD", "update-ref"},
      {"update-ref -d refs/heads/main", "update-ref"},
      {"update-ref --stdin", "update-ref", "update refs/heads/x HEAD\nupdate refs/heads/main HEAD\n"},
      {"update-ref -z --stdin", "update-ref", std::string("delete refs/heads/main\0\0", 24)},
      {"branch -f main HEAD", "branch"},
      {"branch --force main", "branch"},
      {"branch -qf main HEAD", "branch"},
      {"branch -m main gone", "branch"},
      {"branch -M gone main", "branch"},
      {"branch --mov main gone", "branch"},
      {"branch -D main", "branch"},
      {"branch -d x refs/heads/main", "branch"},
      {"branch --delete heads/main", "branch"},
      {"branch -c x main", "branch"},
      {"branch -C x main", "branch"},
      {"checkout -B main", "checkout"},
      {"checkout -B main HEAD~1", "checkout"},
      {"checkout -fBmain", "checkout"},
      {"switch -C main", "switch"},
      {"switch --force-create main", "switch"},
      {"switch --force-create=main", "switch"},
      {"switch --force-c main HEAD", "switch"},
      {"worktree add -B main ../w", "worktree"},
      {"worktree add ../w -B main", "worktree"},
      {"symbolic-ref refs/heads/main refs/heads/x", "symbolic-ref"},
      {"symbolic-ref -d refs/heads/main", "symbolic-ref"},
      {"fetch . +HEAD:refs/heads/main", "fetch"},
      {"fetch origin main:main", "fetch"},
      {"fetch origin +refs/heads/*:refs/heads/*", "fetch", "", true},
      {"fetch origin refs/heads/ma*:refs/heads/ma*", "fetch"},
      {"fetch --refmap=+refs/heads/*:refs/heads/* origin main", "fetch", "", true},
      {"fetch --refmap +refs/heads/*:heads/* origin main", "fetch", "", true},
      {"fetch --recurse-submodules origin x:main", "fetch"},
      {"fetch --stdin origin", "fetch", "+refs/heads/x:refs/remotes/origin/x\n+HEAD:refs/heads/main\n"},
      {"pull origin +x:main", "pull"},
      {"pull -s ours origin x:refs/heads/main", "pull"},
      {"rebase HEAD main", "rebase"},
      {"rebase --onto HEAD x main", "rebase"},
      {"rebase -i HEAD~1 main", "rebase"},
      {"rebase --root main", "rebase"},
      {"fast-import", "fast-import", "reset refs/heads/x\ncommit refs/heads/main\nmark :1\n"},
      {"push origin HEAD:main", "push"},
      {"send-pack ../origin.git HEAD:refs/heads/main", "send-pack"},
  };
  for (const auto& c : cases) {
    auto guard = [&](std::string_view def) {
      json::Value v = json::Value::object();
      v["args"] = Split(c.line);
      if (!c.input.empty()) v["stdin"] = c.input;
      return GitGuardRefusal(json::Encode(v), "branch", "code", "kiv/s1", def, "/ws");
    };
    const std::string got = guard("main");
    EXPECT_EQ(RefusedSub(got), c.sub) << c.line;
    EXPECT_THAT(got, HasSubstr("is refused: this is a `code` session at write level `branch` — it may ")) << c.line;
    EXPECT_THAT(got, EndsWith("the default branch `main`")) << c.line;
    if (c.every) {
      EXPECT_THAT(guard("trunk"), EndsWith("the default branch `trunk`")) << c.line;
    } else {
      EXPECT_EQ(guard("trunk"), "") << c.line << ": main is not the default branch";
    }
  }

  // On HEAD's own branch the other writes run; reading the default branch, or starting at it, is
  // no write of it.
  for (const char* line :
       {"commit -m x", "rebase main", "rebase HEAD~1", "rebase HEAD kiv/s1", "branch x", "branch -f x main",
        "branch -c main copy", "branch -m kiv/s1 kiv/s2", "branch -D x", "update-ref refs/heads/x HEAD",
        "update-ref HEAD main", "update-ref refs/remotes/origin/main HEAD", "update-ref refs/tags/main HEAD",
        "checkout -b y main", "switch -c y main", "switch -C y main", "checkout main -- a", "worktree add -b y ../w main",
        "worktree add --detach ../w main", "symbolic-ref HEAD", "fetch origin", "fetch origin main", "fetch origin main:refs/remotes/origin/main",
        "fetch origin +refs/heads/*:refs/remotes/origin/*", "fetch origin x:x", "fetch origin tag main",
        "fetch origin main:", "pull origin main", "pull", "push origin kiv/s1", "reset --hard main", "merge main",
        "tag -f main", "status"}) {
    EXPECT_EQ(Guard(line, "branch", "kiv/s1", "main"), "") << line;
  }
  // HEAD never points at the default branch, nor is it checked out a second time.
  for (const char* line : {"checkout main", "switch main", "switch --ignore-other-worktrees main", "worktree add ../w main",
                           "worktree add -f ../w main", "worktree add ../main", "symbolic-ref HEAD refs/heads/main",
                           "symbolic-ref HEAD heads/main"}) {
    EXPECT_THAT(Guard(line, "branch", "kiv/s1", "main"), HasSubstr("the default branch `main`")) << line;
  }

  // Which branches these write cannot be told before they run: refused whatever the default is.
  for (const char* line : {"rebase --update-refs HEAD~2", "filter-branch -- --all", "filter-branch -- x",
                           "branch -D @{-1}", "checkout -B -", "rebase HEAD @{-1}"}) {
    for (const char* def : {"main", "trunk"}) {
      EXPECT_THAT(Guard(line, "branch", "kiv/s1", def),
                  HasSubstr("which branches it writes cannot be told before it runs, and it may never write the "
                            "default branch `" + std::string(def) + "`"))
          << line;
    }
  }
  EXPECT_EQ(Guard("rebase --update-refs --no-update-refs HEAD~2", "branch", "kiv/s1", "main"), "");

  // A fetch into a local branch is a ref move like any other: with the branch facts unknown it is
  // refused as one, and on the default branch a fetch into another branch still runs.
  EXPECT_THAT(Guard("fetch origin x:y", "branch", "", "main"), HasSubstr("could not be read"));
  EXPECT_EQ(Guard("fetch origin", "branch", "", "main"), "");
  EXPECT_EQ(Guard("fetch origin x:y", "branch", "main", "main"), "");
  EXPECT_THAT(Guard("fetch origin x:main", "branch", "main", "main"), EndsWith("the default branch `main`"));
}

// At `no-commit` a fetch writes nothing but objects, FETCH_HEAD and remote-tracking refs: it is
// held to the fetch rules of `none`, and runs with their options and refmap (over the
// repository's configured refspecs), but not the rest of the read-only form.
TEST(GitGuardTest, LevelNoCommitFetchesOnlyIntoRemoteTrackingRefs) {
  struct Refused {
    const char* line;
    const char* why;
  } refused[] = {
      {". +main:refs/heads/y2", "the refspec `+main:refs/heads/y2` writes the local ref `refs/heads/y2`"},
      {". main:refs/heads/y3", "writes the local ref `refs/heads/y3`"},
      {"origin main:y", "the refspec `main:y` writes the local ref `y`"},
      {"origin refs/heads/*:refs/heads/*", "writes the local ref `refs/heads/*`"},
      {"--refmap=refs/heads/*:refs/heads/* origin main", "writes the local ref `refs/heads/*`"},
      {"origin tag v1", "`tag <name>` writes a local tag"},
      {"--tags origin", "the option `--tags`"},
      {"--all", "the option `--all`"},
      {"", "a fetch that names no remote takes the refspecs the repository configures"},
      {"--prune-tags origin", "the option `--prune-tags`"},
  };
  for (const auto& r : refused) {
    const std::string line = std::string("fetch ") + r.line;
    const std::string got = Guard(line, "no-commit");
    EXPECT_THAT(got, StartsWith("`git fetch` is refused: this is a `p` session at write level `no-commit` — at "
                                "`no-commit` a fetch writes nothing but objects, FETCH_HEAD and remote-tracking "
                                "refs, as at `none`: "))
        << line;
    EXPECT_THAT(got, HasSubstr(r.why)) << line;
  }
  for (const char* line : {"fetch origin", "fetch -v origin main", "fetch origin +refs/heads/*:refs/remotes/origin/*",
                           "fetch . main:refs/remotes/here/main", "fetch https://example.invalid/r.git main"}) {
    EXPECT_EQ(Guard(line, "no-commit"), "") << line;
  }

  auto run = [](const std::vector<std::string>& argv, std::string_view level, std::string_view ws = "/ws") {
    return GuardedGitArgs(ArgsJSON(argv), level, ws);
  };
  const std::string keeps = R"("--no-prune-tags","--no-tags","--no-recurse-submodules","--no-auto-maintenance")";
  EXPECT_EQ(run({"fetch", "origin"}, "no-commit"),
            R"({"args":["fetch",)" + keeps +
                R"(,"--refmap=+refs/heads/*:refs/remotes/origin/*","origin","+refs/heads/*:refs/remotes/origin/*"]})");
  EXPECT_EQ(run({"fetch", "-v", "origin", "main"}, "no-commit"),
            R"({"args":["fetch",)" + keeps + R"(,"--refmap=+refs/heads/*:refs/remotes/origin/*","-v","origin","main"]})");
  // Everything else runs as written at `no-commit` and `branch`; a call naming another
  // repository, and every call at `none`, in the read-only form.
  for (std::string_view level : {"no-commit", "branch", "any"}) {
    EXPECT_EQ(run({"status"}, level), ArgsJSON({"status"})) << level;
    EXPECT_EQ(run({"commit", "-m", "x"}, level), ArgsJSON({"commit", "-m", "x"})) << level;
  }
  EXPECT_EQ(run({"fetch", "origin"}, "branch"), ArgsJSON({"fetch", "origin"}));
  EXPECT_EQ(run({"fetch", "origin"}, "any"), ArgsJSON({"fetch", "origin"}));
  for (std::string_view level : {"no-commit", "branch"}) {
    EXPECT_EQ(run({"-C", "/src/web", "status"}, level), ReadOnlyGitArgs(ArgsJSON({"-C", "/src/web", "status"})));
  }
  EXPECT_EQ(run({"status"}, "none"), ReadOnlyGitArgs(ArgsJSON({"status"})));
  EXPECT_EQ(run({"fetch", "origin"}, "none"), ReadOnlyGitArgs(ArgsJSON({"fetch", "origin"})));
  EXPECT_EQ(GuardedGitArgs("not json", "no-commit", "/ws"), "not json");
}

// The branch the write level is checked against is the workspace's: at `no-commit` and `branch` a
// call pointed at another repository with -C, --git-dir or --work-tree may only read there, as at
// `none`; pointed back at the workspace it is judged as usual.
TEST(GitGuardTest, AnotherRepositoryIsHeldToWhatNoneAllows) {
  const std::string ws = "/ws/web-s27";
  auto guard = [&](std::string_view line, std::string_view level) {
    return GitGuardRefusal(ArgsJSON(Split(line)), level, "code", "kiv/s27", "main", ws);
  };
  struct Case {
    const char* line;
    const char* sub;    // refused with this subcommand; empty: allowed
    const char* names;  // what the refusal says the call names
  } cases[] = {
      {"-C /src/web commit -am x", "commit", "(`-C /src/web`)"},
      {"-C ../web commit -m x", "commit", "(`-C ../web`)"},
      {"-C /ws -C web-s27/sub commit -m x", "", ""},
      {"--git-dir=/src/web/.git commit -m x", "commit", "(`--git-dir=/src/web/.git`)"},
      {"--git-dir /src/web/.git --work-tree /src/web commit -m x", "commit", "(`--git-dir /src/web/.git`)"},
      {"--work-tree=/src/web add .", "add", "(`--work-tree=/src/web`)"},
      {"-C /src/web push origin main", "push", "(`-C /src/web`)"},
      {"-C /src/web fetch --prune origin", "fetch", "(`-C /src/web`)"},
      {"-C /src/web -c core.fsmonitor=x status", "status", "(`-C /src/web`)"},
      {"-C /src/web status", "", ""},
      {"-C /src/web log -p", "", ""},
      {"-C /src/web fetch origin", "", ""},
      // Back in the workspace: the workspace's branch decides.
      {"-C . commit -m x", "", ""},
      {"-C /ws/web-s27/ commit -m x", "", ""},
      {"-C /ws -C web-s27 commit -m x", "", ""},
      {"-C sub/.. commit -m x", "", ""},
      {"commit -am x", "", ""},
  };
  for (const char* level : {"branch", "no-commit"}) {
    for (const auto& c : cases) {
      std::string got = guard(c.line, level);
      const bool at_branch = std::string_view(level) == "branch";
      if (c.sub[0] == '\0') {
        // At `no-commit` a commit is refused in the workspace too, for its own reason.
        if (at_branch || RefMovingGitSubcommand(Split(c.line)).empty()) {
          EXPECT_EQ(got, "") << level << ": " << c.line;
        } else {
          EXPECT_THAT(got, HasSubstr("it may build and test, but never commit")) << level << ": " << c.line;
        }
        continue;
      }
      EXPECT_THAT(got, StartsWith("`git " + std::string(c.sub) + "` is refused: this is a `code` session at write "
                                  "level `" + level + "` — it names another repository than the session's "
                                  "workspace " + c.names))
          << level << ": " << c.line;
      EXPECT_THAT(got, HasSubstr("so there it may only read, as at `none`")) << level << ": " << c.line;
    }
  }
  EXPECT_EQ(GitOtherRepository(ArgsJSON(Split("-C /src/web status")), ws), "`-C /src/web`");
  EXPECT_EQ(GitOtherRepository(ArgsJSON(Split("-C . status")), ws), "");
  EXPECT_EQ(GitOtherRepository(ArgsJSON(Split("status -C /src/web")), ws), "");
  EXPECT_EQ(GitOtherRepository("not json", ws), "");
  // With the workspace unknown, a -C that stays where the call runs still names no other.
  EXPECT_EQ(GitOtherRepository(ArgsJSON(Split("-C . -C sub/.. status")), ""), "");
  EXPECT_EQ(GitOtherRepository(ArgsJSON(Split("-C ../web status")), ""), "`-C ../web`");
  // At `none` every call is held to reading already; at `any` nothing is refused.
  EXPECT_EQ(guard("-C /src/web status", "none"), "");
  EXPECT_EQ(guard("-C /src/web commit -m x", "any"), "");
}

// What the configuration adds to a call at `no-commit` and `branch`: an alias (given with -c or
// --config-env, or a subcommand that is none of git's own) is refused at both; remote update and
// remote add -f, which fetch with configured refspecs and every tag, are refused at `no-commit`; at
// `branch` a fetch mirror added and fetched at once writes the default branch, and a call that
// fetches with configured refspecs needs the default branch, for the host to check them against.
TEST(GitGuardTest, WhatTheConfigurationAddsIsJudged) {
  struct Case {
    const char* line;
    const char* why;  // in the refusal; empty: allowed
  };
  const Case both[] = {
      {"-c alias.status=commit status", "the option `-c alias.status` defines an alias"},
      {"-c Alias.St=commit st", "the option `-c Alias.St` defines an alias"},
      {"--config-env=alias.status=E status", "the option `--config-env alias.status` defines an alias"},
      {"--config-env alias.status=E status", "the option `--config-env alias.status` defines an alias"},
      {"up", "`up` is not one of git's own commands, so it may be an alias"},
      {"lfs pull", "`lfs` is not one of git's own commands"},
      {"-c user.name=x status", ""},
      {"submodule update", ""},
      {"remote prune origin", ""},
  };
  for (const auto& c : both) {
    for (std::string_view level : {"no-commit", "branch"}) {
      const std::string got = Guard(c.line, level, "kiv/s1", "main");
      if (*c.why == '\0') {
        EXPECT_EQ(got, "") << c.line << " at " << level;
      } else {
        EXPECT_THAT(got, HasSubstr(c.why)) << c.line << " at " << level;
      }
    }
  }
  const Case no_commit[] = {
      {"remote update", "`remote update` fetches every remote"},
      {"remote -v update origin", "`remote update` fetches every remote"},
      {"remote add -f o ../o.git", "`remote add -f` fetches the new remote"},
      {"remote add --fetch o ../o.git", "`remote add -f` fetches the new remote"},
      {"remote add -t main -f o ../o.git", "`remote add -f` fetches the new remote"},
      {"remote add o ../o.git", ""},
      {"remote add -f --no-fetch o ../o.git", ""},
  };
  for (const auto& c : no_commit) {
    const std::string got = Guard(c.line, "no-commit");
    if (*c.why == '\0') {
      EXPECT_EQ(got, "") << c.line;
    } else {
      EXPECT_THAT(got, StartsWith("`git remote` is refused: this is a `p` session at write level `no-commit` — at "
                                  "`no-commit` a fetch writes nothing but objects"))
          << c.line;
      EXPECT_THAT(got, HasSubstr(c.why)) << c.line;
    }
  }
  const Case branch[] = {
      {"remote add -f --mirror=fetch m ../o.git", "never write, rename or delete the default branch `main`"},
      {"remote add --mirror -f m ../o.git", "never write, rename or delete the default branch `main`"},
      {"remote add --mirror=fetch m ../o.git", ""},
      {"remote add -f --mirror=push m ../o.git", ""},
      {"remote add -f m ../o.git", ""},
      {"remote update", ""},
      {"fetch . refs/heads/*:refs/*", "never write, rename or delete the default branch `main`"},
      {"fetch . refs/heads/*:refs/remotes/*", ""},
  };
  for (const auto& c : branch) {
    const std::string got = Guard(c.line, "branch", "kiv/s1", "main");
    if (*c.why == '\0') {
      EXPECT_EQ(got, "") << c.line;
    } else {
      EXPECT_THAT(got, HasSubstr(c.why)) << c.line;
    }
  }
  // Without the default branch the host has nothing to check configured refspecs against.
  for (const char* line : {"fetch origin", "pull", "remote update"}) {
    EXPECT_THAT(Guard(line, "branch", "", ""), HasSubstr("could not be read")) << line;
  }

  // The form `branch` runs them in.
  auto run = [](const std::vector<std::string>& argv, std::string_view def = "main") {
    return GuardedGitArgs(ArgsJSON(argv), "branch", "/ws", def);
  };
  EXPECT_EQ(run({"rebase", "main"}), ArgsJSON({"-c", "rebase.updateRefs=false", "rebase", "main"}));
  EXPECT_EQ(run({"-c", "rebase.updateRefs=true", "rebase", "--continue"}),
            ArgsJSON({"-c", "rebase.updateRefs=true", "-c", "rebase.updateRefs=false", "rebase", "--continue"}));
  EXPECT_EQ(run({"fetch", "origin"}), R"({"args":["fetch","origin"],"default_branch":"main"})");
  EXPECT_EQ(run({"remote", "update"}), R"({"args":["remote","update"],"default_branch":"main"})");
  EXPECT_EQ(run({"pull", "origin", "main"}),
            R"({"args":["-c","rebase.updateRefs=false","pull","origin","main"],"default_branch":"main"})");
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"fetch", "--refmap=", "origin", "main:refs/remotes/origin/main"}, {"status"}, {"remote", "-v"}}) {
    EXPECT_EQ(run(argv), ArgsJSON(argv));
  }
  EXPECT_EQ(run({"fetch", "origin"}, ""), ArgsJSON({"fetch", "origin"}));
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
  EXPECT_EQ(GitReadSubcommand(Split("tag -n5 -d v1")), "");  // -d deletes wherever it stands
  EXPECT_EQ(GitReadSubcommand(Split("tag -n5 v*")), "tag");
  EXPECT_EQ(GitReadSubcommand(Split("config --list --show-origin")), "config");
  EXPECT_EQ(GitReadSubcommand(Split("remote --verbose -v")), "remote");
  EXPECT_EQ(GitReadSubcommand(Split("remote prune origin")), "");
  EXPECT_EQ(RefMovingGitSubcommand(Split("branch feat")), "");
  EXPECT_EQ(RefMovingGitSubcommand(Split("branch -m old new")), "branch");
  EXPECT_EQ(RefMovingGitSubcommand(Split("checkout -B x")), "checkout");
  EXPECT_EQ(RefMovingGitSubcommand(Split("update-ref refs/heads/x HEAD")), "update-ref");
  EXPECT_EQ(RefMovingGitSubcommand(Split("tag -l")), "");
}

// ---- the read-only form on real repositories ----

// Git calls in the form the server gives them at write level `none`, run by the real executor:
// they leave the index (this checkout's and, through -C, another's) and the remote-tracking refs
// as they were, and still answer as an ordinary run would.
class ReadOnlyGitTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    // The host's temporary directory, to see that a run leaves nothing in it.
    host_tmp_ = tmp_.Join("hosttmp");
    std::filesystem::create_directories(host_tmp_);
    env_.Set("TMPDIR", host_tmp_);
    MakeOriginAndBase();
    Sh(tmp_.path(), "git clone -q origin.git other");
    other_ = tmp_.Join("other");
    Sh(base_, "git tag -a -m v1 v1");
  }

  // Runs git with argv from base, in the read-only form or as written.
  Result Git(const std::vector<std::string>& argv, bool read_only) {
    std::string args = ArgsJSON(argv);
    if (read_only) args = ReadOnlyGitArgs(args);
    auto r = ex_.Run(Context::Background(), base_, "git", args);
    EXPECT_TRUE(r) << args << ": " << r.error().message();
    return r ? *r : Result{};
  }

  // The checkout's index as git last wrote it, to the nanosecond.
  std::string IndexStamp(const std::string& repo) {
    struct stat st {};
    if (::stat((repo + "/.git/index").c_str(), &st) != 0) return "missing";
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }

  // Leaves README's recorded stat data stale, with its content unchanged: the state in which
  // status, describe --dirty and diff refresh the index and write it back.
  void StaleIndex(const std::string& repo) {
    Sh(repo, "touch -d 2001-01-01 README && git update-index -q --refresh && touch README");
  }

  std::string host_tmp_, other_;
  Executor ex_;
};

TEST_F(ReadOnlyGitTest, ReadsLeaveTheIndexAlone) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;  // in the output
  } cases[] = {
      {{"status", "--short"}, ""},
      {{"status"}, "nothing to commit"},
      {{"describe", "--dirty"}, "v1"},
      {{"describe", "--dirty=-changed", "--always"}, "v1"},
      {{"diff"}, ""},
      {{"diff", "HEAD", "--stat"}, ""},
      {{"-C", "../other", "status"}, "nothing to commit"},
      {{"-C", "../other", "describe", "--dirty", "--always"}, ""},
      {{"-C", "../other", "diff"}, ""},
  };
  for (const auto& c : cases) {
    const std::string line = ArgsJSON(c.argv);
    // As written, each of these rewrites an index; the test would see nothing otherwise.
    StaleIndex(base_);
    StaleIndex(other_);
    std::string before_base = IndexStamp(base_), before_other = IndexStamp(other_);
    Git(c.argv, false);
    EXPECT_TRUE(IndexStamp(base_) != before_base || IndexStamp(other_) != before_other)
        << line << " wrote no index as written";

    StaleIndex(base_);
    StaleIndex(other_);
    before_base = IndexStamp(base_);
    before_other = IndexStamp(other_);
    Result r = Git(c.argv, true);
    EXPECT_EQ(r.ExitCode, 0) << line << ": " << r.Output;
    EXPECT_EQ(IndexStamp(base_), before_base) << line;
    EXPECT_EQ(IndexStamp(other_), before_other) << line;
    EXPECT_THAT(r.Output, HasSubstr(c.want)) << line;
    // A file whose content did not change is no change.
    EXPECT_THAT(r.Output, Not(HasSubstr("README"))) << line;
    EXPECT_THAT(r.Output, Not(HasSubstr("dirty"))) << line;
    EXPECT_THAT(r.Output, Not(HasSubstr("changed"))) << line;
    EXPECT_FALSE(Exists(base_ + "/.git/index.lock")) << line;
    EXPECT_TRUE(std::filesystem::is_empty(host_tmp_)) << line << " left its copy of the index";
  }

  // A real change is still seen, and the index still is not written.
  Write(base_ + "/README", "changed\n");
  const std::string before = IndexStamp(base_);
  EXPECT_THAT(Git({"describe", "--dirty"}, true).Output, HasSubstr("v1-dirty"));
  EXPECT_THAT(Git({"diff"}, true).Output, HasSubstr("+changed"));
  EXPECT_THAT(Git({"status", "--short"}, true).Output, HasSubstr("M README"));
  EXPECT_EQ(IndexStamp(base_), before);
}

TEST_F(ReadOnlyGitTest, OutsideARepositoryThereIsNoIndexToKeep) {
  Result r = [&] {
    std::string args = ReadOnlyGitArgs(ArgsJSON({"describe", "--dirty"}));
    auto out = ex_.Run(Context::Background(), tmp_.path(), "git", args);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : Result{};
  }();
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_THAT(r.Output, HasSubstr("not a git repository"));
  EXPECT_TRUE(std::filesystem::is_empty(host_tmp_));
}

// The remote dropped a branch and a tag that base still has: a plain fetch at `none` keeps both,
// whatever the repository's configuration asks for.
TEST_F(ReadOnlyGitTest, AFetchNeverPrunes) {
  struct Case {
    std::vector<std::string> config;  // key=value pairs set in base's .git/config
    std::vector<std::string> argv;
  } cases[] = {
      {{"fetch.prune=true"}, {"fetch", "-v", "origin"}},
      {{"fetch.prune=true"}, {"fetch", "origin"}},
      {{"remote.origin.prune=true"}, {"fetch", "origin"}},
      {{"remote.origin.prune=true", "fetch.prune=false"}, {"fetch", "--verbose", "origin"}},
      {{"fetch.prune=true", "fetch.pruneTags=true"}, {"fetch", "origin"}},
      {{"remote.origin.pruneTags=true", "remote.origin.prune=true"}, {"-C", ".", "fetch", "origin"}},
  };
  for (const auto& c : cases) {
    const std::string line = ArgsJSON(c.argv);
    for (bool read_only : {false, true}) {
      Sh(tmp_.Join("seed"),
         "git push -q origin main:extra && git tag gone && git push -q origin gone");
      Sh(base_, "git fetch -q --tags origin && "
                "git rev-parse -q --verify refs/remotes/origin/extra && "
                "git rev-parse -q --verify refs/tags/gone");
      Sh(tmp_.Join("seed"), "git push -q origin :extra :refs/tags/gone && git tag -d gone");
      for (const auto& kv : c.config) {
        const size_t eq = kv.find('=');
        Sh(base_, "git config " + kv.substr(0, eq) + " " + kv.substr(eq + 1));
      }

      Result r = Git(c.argv, read_only);
      EXPECT_EQ(r.ExitCode, 0) << line << ": " << r.Output;
      const bool branch_kept = Trim(Sh(base_, "git for-each-ref refs/remotes/origin/extra")) != "";
      const bool tag_kept = Trim(Sh(base_, "git for-each-ref refs/tags/gone")) != "";
      if (read_only) {
        EXPECT_TRUE(branch_kept) << line << ": " << r.Output;
        EXPECT_TRUE(tag_kept) << line << ": " << r.Output;
        EXPECT_THAT(r.Output, Not(HasSubstr("[deleted]"))) << line;
      } else {
        // As written, the configuration prunes: what the read-only form must stop.
        EXPECT_FALSE(branch_kept) << line << ": " << r.Output;
      }
      for (const auto& kv : c.config) Sh(base_, "git config --unset " + kv.substr(0, kv.find('=')));
      Sh(base_,
         "git update-ref -d refs/remotes/origin/extra; git tag -d gone >/dev/null 2>&1; true");
    }
  }
  // What a fetch is for still happens: a new commit on origin arrives.
  PushToOrigin("new.txt", "new");
  Result r = Git({"fetch", "origin"}, true);
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(Trim(Sh(base_, "git rev-parse origin/main")),
            Trim(Sh(tmp_.Join("seed"), "git rev-parse main")));
}

// Programs a repository's own configuration names, and a refspec it configures that writes a
// local branch: as written each call runs the program or moves the branch; in the form a call at
// `none` runs, none runs and the repository's refs, index and files are as they were.
TEST_F(ReadOnlyGitTest, TheRepositorysConfigurationRunsNoProgramAndMovesNoBranch) {
  // origin gains a branch "ahead"; base has a local branch "feature" that a configured refspec
  // maps it to.
  Sh(tmp_.Join("seed"), "git switch -q -c ahead && echo a > ahead.txt && git add ahead.txt && "
                        "git commit -qm ahead && git push -q origin ahead && git switch -q main");
  Sh(base_, "git branch feature");
  Write(base_ + "/README", "changed\n");  // something for a diff to show
  Write(base_ + "/.git/info/attributes", "README diff=conv\n");
  Sh(tmp_.Join("seed"), "git tag t-origin && git push -q origin t-origin");
  Sh(tmp_.path(), "mkdir -p hooks");

  struct Case {
    const char* name;
    std::vector<std::string> config;  // key=value pairs for base's .git/config
    std::vector<std::string> argv;
    bool moves_feature;  // as written, the call moves the local branch instead of running a program
  } cases[] = {
      {"file-system monitor", {"core.fsmonitor=MARK"}, {"status"}, false},
      {"file-system monitor, diff", {"core.fsmonitor=MARK"}, {"diff", "--stat"}, false},
      {"external diff", {"diff.external=MARK"}, {"diff"}, false},
      {"diff driver command", {"diff.conv.command=MARK"}, {"diff"}, false},
      {"textconv", {"diff.conv.textconv=MARK"}, {"diff", "HEAD"}, false},
      {"textconv in a log", {"diff.conv.textconv=MARK"}, {"log", "-p", "-1"}, false},
      {"textconv in blame", {"diff.conv.textconv=MARK"}, {"blame", "README"}, false},
      {"hooks of a fetch", {"core.hooksPath=HOOKS"}, {"fetch", "origin"}, false},
      {"upload program", {"remote.origin.uploadpack=MARK"}, {"fetch", "origin"}, false},
      {"upload program, ls-remote", {"remote.origin.uploadpack=MARK"}, {"ls-remote", "origin"}, false},
      {"refspec writing a branch",
       {"remote.origin.fetch=+refs/heads/*:refs/remotes/origin/*", "remote.origin.fetch=+refs/heads/ahead:refs/heads/feature"},
       {"fetch", "origin"},
       true},
      {"refspec writing a branch, one branch fetched",
       {"remote.origin.fetch=+refs/heads/*:refs/remotes/origin/*", "remote.origin.fetch=+refs/heads/ahead:refs/heads/feature"},
       {"fetch", "origin", "ahead"},
       true},
  };
  const std::string mark = tmp_.Join("mark"), ran = tmp_.Join("ran");
  // The program every case names: it leaves a file behind, then does what a real one would be
  // expected to (an upload program that uploads, a textconv that prints).
  Write(mark, "#!/bin/sh\ntouch '" + ran + "'\n"
              "if [ -d \"$1\" ]; then exec git upload-pack \"$1\"; fi\n"
              "if [ -f \"$1\" ]; then cat \"$1\"; fi\nexit 0\n");
  Write(tmp_.Join("hooks/reference-transaction"), "#!/bin/sh\ntouch '" + ran + "'\n");
  Sh(tmp_.path(), "chmod +x mark hooks/reference-transaction");

  // What a read must leave as it was: every ref, HEAD, the index and the work tree's files.
  auto snapshot = [&] {
    return Sh(base_, "git for-each-ref --format='%(refname) %(objectname)'") + Read(base_ + "/.git/HEAD") +
           IndexStamp(base_) + Read(base_ + "/README") + Read(base_ + "/.git/config");
  };
  auto local_refs = [&] { return Sh(base_, "git for-each-ref --format='%(refname) %(objectname)' refs/heads refs/tags"); };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool read_only : {false, true}) {
      std::filesystem::remove(ran);
      Sh(base_, "git update-ref refs/heads/feature main && git update-ref -d refs/remotes/origin/ahead");
      for (const auto& kv : c.config) {
        const size_t eq = kv.find('=');
        std::string value = kv.substr(eq + 1);
        if (value == "MARK") value = mark;
        if (value == "HOOKS") value = tmp_.Join("hooks");
        Sh(base_, "git config --add " + kv.substr(0, eq) + " '" + value + "'");
      }
      const std::string before = snapshot(), refs_before = local_refs();
      Result r = Git(c.argv, read_only);
      if (!read_only) {
        // As written the configuration has its way: what the read-only form must stop.
        if (c.moves_feature) {
          EXPECT_NE(local_refs(), refs_before) << r.Output;
        } else {
          EXPECT_TRUE(Exists(ran)) << "the program never ran as written: " << r.Output;
        }
      } else {
        EXPECT_EQ(r.ExitCode, 0) << r.Output;
        EXPECT_FALSE(Exists(ran)) << "the configured program ran: " << r.Output;
        EXPECT_EQ(local_refs(), refs_before) << r.Output;
        if (c.argv[0] != "fetch") {
          EXPECT_EQ(snapshot(), before) << r.Output;
        }
      }
      for (const auto& kv : c.config) Sh(base_, "git config --unset-all " + kv.substr(0, kv.find('=')) + "; true");
      if (!c.config.empty() && c.config[0].starts_with("remote.origin.fetch")) {
        Sh(base_, "git config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*'");
      }
    }
  }

  // The read-only fetch still does its work: the remote's branches arrive as remote-tracking refs.
  Sh(base_, "git config --add remote.origin.fetch '+refs/heads/ahead:refs/heads/feature' && "
            "git update-ref -d refs/remotes/origin/ahead && { git tag -d t-origin >/dev/null 2>&1; true; }");
  Result r = Git({"fetch", "origin"}, true);
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(Trim(Sh(base_, "git rev-parse refs/remotes/origin/ahead")),
            Trim(Sh(tmp_.Join("seed"), "git rev-parse ahead")));
  EXPECT_EQ(Trim(Sh(base_, "git rev-parse feature")), Trim(Sh(base_, "git rev-parse main")));
  EXPECT_EQ(Trim(Sh(base_, "git tag -l")), "v1") << "no tag fetched";
}

}  // namespace
}  // namespace kiv::toolhost
