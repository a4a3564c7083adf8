// The write-level guard of the git tool, consulted by the server before a git call reaches a
// tool host. Pure functions over fixed sets; safe from any thread.
//
// Every rule reads the call as git does (ParseGitCommandLine), never the raw words.
//
// Levels: `none` runs only what it lists, since no shell is offered there and the guard is the
// only barrier: the read subcommands and read forms, each with the options git documents for it
// that only read, and the global options that say which repository is read; `no-commit` runs the
// reads and what builds and tests, refuses what commits or moves a ref and makes no branch, and
// holds a fetch to what `none` allows; `branch` allows ref moves only off the default branch, and
// never writes, renames, deletes or pushes the default branch, nor points HEAD at it or checks it
// out a second time, whatever HEAD is (the fetch refspecs the configuration gives a remote the
// tool host checks); `no-commit` and `branch` write nothing under refs/replace/, remove nothing
// the whole repository shares (gc, prune, reflog expiry of the default branch, ...) and refuse an
// alias, which git would expand into a call never judged here; anything else refuses nothing.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::toolhost {

// The subcommands that only read.
const std::set<std::string>& GitReadSubcommands();
// The subcommands that move or write refs.
const std::set<std::string>& RefMovingGitSubcommands();

// The refusal sentence for a git call (its raw JSON arguments) at the write level, or empty when
// the call may run. head_branch and default_branch matter only at level `branch`; empty means
// they could not be read. workspace is the directory the call runs in: at `no-commit` and
// `branch` a call whose -C, --git-dir or --work-tree names another repository is judged as at
// `none`, since the branch and the commits checked are the workspace's.
std::string GitGuardRefusal(std::string_view raw_args, std::string_view level,
                            std::string_view purpose, std::string_view head_branch,
                            std::string_view default_branch, std::string_view workspace = "");

// The global options of a git call (its raw JSON arguments) that point it at a repository other
// than the one in workspace, as written and in backticks; empty when it names none.
std::string GitOtherRepository(std::string_view raw_args, std::string_view workspace);

// The arguments (raw JSON) a git call the guard let through at the level runs with: at `none`, and
// at `no-commit` and `branch` for a call naming another repository (GitOtherRepository), the
// read-only form (ReadOnlyGitArgs); at `no-commit` a fetch in the read-only form's fetch shape
// (no tags, no submodules, the remote's branches mapped to its remote-tracking refs) but without
// its global options, --no-prune or upload program, so that it writes no local branch or tag
// whatever refspecs the repository configures, and a switch or checkout with --no-guess, so that
// a name only a remote has makes no local branch; at `branch` a rebase or pull with update-refs off
// (-c rebase.updateRefs=false), and a call that fetches with the refspecs the configuration gives
// a remote with default_branch, when known, in its member "default_branch", which the tool host
// checks those refspecs against; otherwise the arguments as given.
std::string GuardedGitArgs(std::string_view raw_args, std::string_view level, std::string_view workspace,
                           std::string_view default_branch = "");

// The arguments (raw JSON, as the guard reads them) with which a git call that level `none` lets
// through is run: git's optional index writes are turned off (--no-optional-locks in front, which
// the tool host also takes as asking for no index refresh at all); the programs a repository's
// configuration may name (the file-system monitor, hooks, external diff and textconv, the
// password prompt, the upload program) are turned off on the command line, where they override
// the configuration; only git's own transports run, so no remote helper does; no submodule is
// entered; and a fetch neither prunes nor fetches tags nor starts maintenance, and maps the
// remote's branches to its remote-tracking refs whatever refspecs the configuration holds, so
// that it writes nothing but objects, FETCH_HEAD and remote-tracking refs. The tool host takes the leading
// --no-optional-locks as asking it to turn off, too, the programs the repository's own
// configuration names under keys a command line cannot reach without knowing them.
// Arguments the guard cannot read come back unchanged, for the host to refuse.
std::string ReadOnlyGitArgs(std::string_view raw_args);

// The subcommand when argv (without "git") only reads, else empty.
std::string GitReadSubcommand(const std::vector<std::string>& argv);
// The read subcommands sorted and joined with ", ".
std::string GitReadSubcommandList();
// The subcommand when argv moves or writes a ref, else empty.
std::string RefMovingGitSubcommand(const std::vector<std::string>& argv);

}  // namespace kiv::toolhost
