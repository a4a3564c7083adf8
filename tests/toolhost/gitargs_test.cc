// The one reading of a git command line: each row a command line and what git 2.39 takes from it.
#include "toolhost/git/gitargs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::toolhost {
namespace {

// A reading written compactly: options as "name=value" (or "name" without a value, "!name" when
// negated, "?name" when unknown), then the words and the paths.
std::string Shown(const GitCommandLine& c) {
  std::string out;
  for (const auto& g : c.globals) out += "G:" + g.name + (g.value ? "=" + *g.value : "") + " ";
  out += "[" + c.subcommand + (c.verb.empty() ? "" : " " + c.verb) + "]";
  for (const auto& o : c.options) {
    out += " ";
    if (o.negated) out += "!";
    if (!o.known) out += "?";
    out += o.name;
    if (o.value) out += "=" + *o.value;
  }
  for (const auto& w : c.words) out += " W:" + w;
  if (c.separated) out += " --";
  for (const auto& p : c.paths) out += " P:" + p;
  if (!c.problem.empty()) out += " PROBLEM";
  return out;
}

TEST(GitArgsTest, ReadsACommandLineAsGitDoes) {
  struct Row {
    std::vector<std::string> argv;
    std::string want;
  };
  const std::vector<Row> rows = {
      // An option's value may be "--" or look like an option: it is the value all the same.
      {{"fetch", "-o", "--", "--upload-pack=x; y", "origin"}, "[fetch] --server-option=-- --upload-pack=x; y W:origin"},
      {{"fetch", "-o", "--", "--tags", "origin"}, "[fetch] --server-option=-- --tags W:origin"},
      {{"ls-remote", "-o", "--", "--upload-pack=x", "r"}, "[ls-remote] --server-option=-- --upload-pack=x W:r"},
      {{"grep", "-e", "--", "-Ocmd"}, "[grep] -e=-- --open-files-in-pager=cmd"},
      {{"grep", "-e", "x", "--", "-Ocmd"}, "[grep] -e=x -- P:-Ocmd"},
      // Abbreviations, negations, clusters, stuck values.
      {{"fetch", "--dep=1", "--no-ta", "-4j3", "-ofoo", "origin"},
       "[fetch] --depth=1 !--tags --ipv4 --jobs=3 --server-option=foo W:origin"},
      {{"fetch", "--de", "origin"}, "[fetch] ?--de W:origin PROBLEM"},
      {{"fetch", "--frob", "origin"}, "[fetch] ?--frob W:origin"},
      {{"fetch", "origin", "--depth"}, "[fetch] --depth W:origin PROBLEM"},
      // The revision commands take a literal "--" as the start of the paths before any option.
      {{"log", "--grep", "--", "--output=x"}, "[log] --grep -- P:--output=x PROBLEM"},
      {{"log", "-n", "3", "main", "--oneline", "--", "a"}, "[log] --max-count=3 --oneline W:main -- P:a"},
      {{"log", "-5", "-U2"}, "[log] -NUM=5 --unified=2"},
      // ...but log's own options are read first, so -L takes "--" as its value.
      {{"log", "-L", "--", "--output=x"}, "[log] -L=-- --output=x"},
      {{"diff", "--no-index", "a", "b"}, "[diff] --no-index W:a W:b"},
      // The revision commands take whole names only: an abbreviation is unknown to them.
      {{"diff", "--ext-d", "HEAD"}, "[diff] ?--ext-d W:HEAD"},
      {{"log", "--commi", "-1"}, "[log] ?--commi -NUM=1"},
      // Values that only their own word gives: written without one, git knows no such option.
      {{"log", "--format", "--output=x"}, "[log] ?--format --output=x"},
      {{"log", "--format=%H", "--output=x"}, "[log] --format=%H --output=x"},
      {{"rev-list", "--min-parents", "2", "HEAD"}, "[rev-list] ?--min-parents W:2 W:HEAD"},
      // shortlog and blame read their own letters first, clustered and abbreviated as their own
      // parser takes them; the first letter they do not know takes the rest of the word to the
      // revision reader, which reads it whole.
      {{"shortlog", "-n", "HEAD"}, "[shortlog] --numbered W:HEAD"},
      {{"blame", "-l", "README"}, "[blame] -l W:README"},
      {{"blame", "-sw", "README"}, "[blame] -s -w W:README"},
      {{"blame", "-ne", "README"}, "[blame] --show-number --show-email W:README"},
      {{"shortlog", "-sne", "HEAD"}, "[shortlog] --summary --numbered --email W:HEAD"},
      {{"blame", "-sp", "--output=x", "README"}, "[blame] -s --porcelain --output=x W:README"},
      {{"blame", "-sz", "README"}, "[blame] -s -z W:README"},
      {{"blame", "-szp", "README"}, "[blame] -s -z --patch W:README"},
      // The diff options cluster among themselves in every revision command; with a letter of
      // the revision reader's own the word is one git does not know.
      {{"log", "-pz", "-1"}, "[log] --patch -z -NUM=1"},
      {{"log", "-pS", "a", "-1"}, "[log] --patch -S=a -NUM=1"},
      {{"log", "-pc", "-1"}, "[log] ?-pc -NUM=1"},
      {{"blame", "--show-e", "README"}, "[blame] --show-email W:README"},
      {{"blame", "--colo", "README"}, "[blame] ?--colo W:README PROBLEM"},
      {{"shortlog", "-sn5", "HEAD"}, "[shortlog] --summary --numbered -NUM=5 W:HEAD"},
      // Verbs pick the options that follow.
      {{"remote", "-v", "show", "-n", "origin"}, "[remote show] --verbose -n W:origin"},
      {{"stash", "show", "-p", "stash@{1}", "--output=y"}, "[stash show] --patch --output=y W:stash@{1}"},
      {{"stash", "list", "--oneline"}, "[stash list] --oneline"},
      {{"reflog", "expire", "--expire=now", "--all"}, "[reflog expire] --expire=now --all"},
      {{"reflog", "main@{0}"}, "[reflog] W:main@{0}"},
      {{"worktree", "add", "-b", "nb", "../w"}, "[worktree add] -b=nb W:../w"},
      // --end-of-options: what follows is positional, a "--" still separates paths.
      {{"switch", "--end-of-options", "-c"}, "[switch] W:-c"},
      // The global options, matched exactly; git stops at one it does not know.
      {{"-C", "/x", "--git-dir=/g", "-c", "a.b=c", "--no-pager", "status", "-sb"},
       "G:-C=/x G:--git-dir=/g G:-c=a.b=c G:--no-pager [status] --short --branch"},
      {{"--git-d=/g", "status"}, "G:--git-d [] PROBLEM"},
      {{"--", "status"}, "G:-- [] PROBLEM"},
      {{"--version"}, "G:--version [version]"},
      // After a global --help git runs help with the rest: -w there opens a browser.
      {{"--help", "-w", "log"}, "G:--help [help] --web W:log"},
      // The ref writers read the same way.
      {{"rebase", "-s", "ours", "main", "feat"}, "[rebase] --strategy=ours W:main W:feat"},
      {{"push", "-o", "--", "--all"}, "[push] --push-option=-- --all"},
      {{"branch", "-fD", "x"}, "[branch] --force -D W:x"},
      {{"switch", "-C", "x", "main"}, "[switch] --force-create=x W:main"},
      // rev-parse takes every option as it comes.
      {{"rev-parse", "--git-path", "x", "--show-toplevel"}, "[rev-parse] --git-path --show-toplevel W:x"},
  };
  for (const auto& r : rows) {
    std::string joined;
    for (const auto& a : r.argv) joined += a + " ";
    EXPECT_EQ(Shown(ParseGitCommandLine(r.argv)), r.want) << joined;
  }
}

TEST(GitArgsTest, MarksTheOptionsThatRunOrWrite) {
  struct Row {
    std::vector<std::string> argv;
    bool runs;
  };
  const std::vector<Row> rows = {
      {{"fetch", "--upload=x", "o"}, true},  {{"fetch", "--no-tags", "o"}, false},
      {{"fetch", "--shallow-e=main", "o"}, true}, {{"grep", "-Ox", "p"}, true},
      {{"log", "--output=x"}, true},         {{"log", "--oneline"}, false},
      {{"status", "--ignore-submodules=none"}, true},
  };
  for (const auto& r : rows) {
    const auto c = ParseGitCommandLine(r.argv);
    ASSERT_FALSE(c.options.empty()) << r.argv[0];
    EXPECT_EQ(GitOptionRunsOrWrites(c.subcommand, c.verb, c.options[0]), r.runs) << r.argv[1];
  }
}

}  // namespace
}  // namespace kiv::toolhost
