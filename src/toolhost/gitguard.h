// The write-level guard of the git tool, consulted by the server before a git call reaches a
// tool host. Pure functions over fixed sets; safe from any thread.
//
// Levels: `none` lets only reads through (and, since no shell is offered there, is the only
// barrier: global options that change what git runs or writes and the read subcommands' options
// that run a program or write a file are refused too); `no-commit` refuses what moves or writes a
// ref; `branch` allows that only off the default branch and never pushes it; anything else
// refuses nothing.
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
// they could not be read.
std::string GitGuardRefusal(std::string_view raw_args, std::string_view level,
                            std::string_view purpose, std::string_view head_branch,
                            std::string_view default_branch);

// The arguments (raw JSON, as the guard reads them) with which a git call that level `none` lets
// through is run: git's optional index writes are turned off (--no-optional-locks in front, which
// the tool host also takes as asking for no index refresh at all) and, for fetch, pruning is
// turned off on the command line, where it overrides any configuration that turns it on.
// Arguments the guard cannot read come back unchanged, for the host to refuse.
std::string ReadOnlyGitArgs(std::string_view raw_args);

// The subcommand when argv (without "git") only reads, else empty.
std::string GitReadSubcommand(const std::vector<std::string>& argv);
// The read subcommands sorted and joined with ", ".
std::string GitReadSubcommandList();
// The subcommand when argv moves or writes a ref, else empty.
std::string RefMovingGitSubcommand(const std::vector<std::string>& argv);

}  // namespace kiv::toolhost
