// One reading of a git command line, as git 2.39 reads it: the global options before the
// subcommand, the subcommand, its options with their values, its positional words and the paths
// after a separating "--". Every rule that judges a git call reads this form and never the raw
// words, so that no rule can take an option's value for an option (or the reverse) where git does
// not.
//
// How git reads the words after the subcommand:
// - Options may stand anywhere among the positional words, until "--" or "--end-of-options".
// - A long option is "--name", "--name=value", or "--no-name" for its negation; any unambiguous
//   prefix of a long option of the subcommand stands for it.
// - An option that requires a value takes the rest of its word ("--name=v", "-ov") or else the
//   next word, whatever it is ("-o --" takes "--" as the value); an option whose value is
//   optional takes only the rest of its word.
// - Short options cluster ("-fB main"); a letter taking a value takes the rest of the cluster.
// - The commands that read revisions (log, show, diff, ...) take a literal "--" anywhere after
//   the subcommand as the start of the paths, before reading any option, so there "-e --" gives
//   -e no value.
// - stash show and stash list hand every word beginning with "-" to the revision reader, and the
//   others to stash, wherever they stand.
//
// - The filters of the ref listings (--contains, --merged, --no-contains, --no-merged) take the
//   next word when one follows, whatever it is.
// - Options git takes no "--no-" form of are unknown when negated; an option whose value only its
//   own word gives ("--format=<f>" in the revision commands) is unknown written without one.
// - blame and shortlog read each word against their own options first (clusters and
//   abbreviations taken), and hand the rest of the word from the first letter they do not know
//   to the revision reader, which reads it whole.
//
// Where the tables below do not know an option, it is marked unknown: its value, if it has one,
// is read only from its own word ("--name=v"), and a rule that must be sure refuses it.
//
// Pure functions over fixed tables; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::toolhost {

// One option as git reads it.
struct GitOption {
  // The option's canonical name: "--" and its full long name when it has one, else "-" and its
  // letter; for an unknown option, as written up to any "=" ("--frob", "-Z"); "-NUM" for a count
  // written as digits ("-5").
  std::string name;
  // The option as it was written: its word (or, for a letter of a cluster, "-" and the letter).
  std::string written;
  std::optional<std::string> value;
  bool negated = false;  // written "--no-<name>"
  bool known = false;    // in the subcommand's table
  size_t at = 0;         // the index in argv of the word it was read from
};

struct GitCommandLine {
  std::vector<GitOption> globals;  // the options before the subcommand
  std::string subcommand;          // empty when there is none
  size_t subcommand_at = std::string::npos;
  // The verb of a subcommand that has verbs (remote, stash, worktree, reflog, notes, ...): its
  // first positional word, which picks the options the rest takes; empty when none was given.
  std::string verb;
  std::vector<GitOption> options;  // the subcommand's (and its verb's) options, in order
  std::vector<std::string> words;  // the positional words before any separating "--", the verb excluded
  std::vector<std::string> paths;  // the words after a separating "--" or "--end-of-options"
  bool separated = false;          // a "--" separated paths from the rest
  bool end_of_options = false;     // "--end-of-options" was given
  // Why git would refuse the line as written (an option missing its value, an ambiguous
  // abbreviation, a value given to an option that takes none); empty when it reads.
  std::string problem;

  // The options (global ones excluded) with one of these canonical names.
  std::vector<const GitOption*> Find(std::initializer_list<std::string_view> names) const;
  bool Has(std::initializer_list<std::string_view> names) const { return !Find(names).empty(); }
  // Of the options named, whether the last one given is on (not negated and not `off`).
  bool Last(std::string_view on, std::string_view off = "") const;
  // The values of the global options with this name ("-C", "-c", "--git-dir", ...), in order.
  std::vector<std::string> GlobalValues(std::string_view name) const;
  // Every positional word and path, in order.
  std::vector<std::string> Positionals() const;
};

// Reads argv (without "git").
GitCommandLine ParseGitCommandLine(std::span<const std::string> argv);

// Whether the reader knows the options of subcommand (and, for one with verbs, of verb): when it
// does not, every option is unknown.
bool GitKnowsOptions(std::string_view subcommand, std::string_view verb = "");

// Whether an option of the subcommand (and verb) is one the tables mark as making git run a
// program, write a file outside the index and work tree, or reach past what it names; the level
// `none` refuses those even when it runs the subcommand.
bool GitOptionRunsOrWrites(std::string_view subcommand, std::string_view verb, const GitOption& option);

// One option of the reader's tables, as the checks that hold the reader against git's own reading
// generate lines from it.
struct GitTableOption {
  char letter = 0;   // 0: no short form
  std::string name;  // the long name without "--"; empty: none
  enum class Takes { kNothing, kRequired, kOptional } takes = Takes::kNothing;
  bool runs = false;
  bool negates = true;  // git takes "--no-<name>" for it
  bool abbreviates = false;  // git takes a prefix of its long name
  bool own = false;  // the command's own, read before the revision reader (blame, shortlog)
  bool diff = false;  // a diff option, which clusters with other diff options in every command
};

// The subcommands (and verbs, as "remote add") whose options the reader knows, each with its
// options and whether git takes an abbreviation of its long names.
struct GitTabledCommand {
  std::string subcommand;
  std::string verb;
  std::vector<GitTableOption> options;
  bool abbreviations = false;
};
std::vector<GitTabledCommand> GitTabledCommands();

}  // namespace kiv::toolhost
