// What in a git call names a program for git to start: a setting (given with -c or --config-env,
// written by `git config`, or by `clone --config`), an option (--upload-pack, --exec, --extcmd,
// --template, ...), a verb that runs a command line (`submodule foreach`, `bisect run`), a URL
// of a remote helper ("<helper>::<address>", which runs git-remote-<helper>) or another exec path.
//
// A session whose tools include no shell could start such a program only through git; at
// `no-commit` and `branch` the kernel's domain of its git calls runs only git's own programs
// (DomainRequest::own_programs), and this refusal says so before the call runs, naming what it
// found. Pure functions over fixed tables; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kiv::toolhost {

// How a read-only git call turns off a program key that the repository's own configuration sets
// (turnOffRepositoryPrograms).
enum class ReadOnlyTurnOff {
  kNotRead,      // not looked for: the read-only form turns it off for every configuration
                 // (ReadOnlyGitArgs), git ignores it in a repository's configuration, or only a
                 // write that a read-only call never runs starts it
  kStandIn,      // the user's value, else stand_in
  kEmptyFilter,  // the user's value, else empty (no filter), and the driver no longer required
  kHelperList,   // credential helpers: the list cleared, then the user's helpers again in order
  kProxyEnv,     // core.gitProxy: the first matching entry wins, so only the environment beats it
  kManPath,      // the user's value, else the program the viewer runs by default
  kHelpAsMan,    // help shown as a man page, so no browser runs
  kFirstWins,    // git keeps the first value, so nothing later stands in: a call that starts it is refused
};

// A configuration key whose value is a program, a command line, or a directory or file of them.
struct GitProgramKey {
  std::string_view section;  // lower case
  bool named;                // has a subsection (a driver, tool, remote or URL of the configuration's choosing)
  std::string_view var;      // lower case; "*" is any
  ReadOnlyTurnOff read_only = ReadOnlyTurnOff::kNotRead;
  std::string_view stand_in = "";
};

// The entry of the one table of program keys (git 2.39's documented ones) that the configuration
// key (any case; "<section>[.<subsection>].<name>") falls under, or nullptr.
const GitProgramKey* GitProgramKeyOf(std::string_view key);

// Whether the configuration key (any case; "<section>[.<subsection>].<name>") names a program git
// may start, or lets a URL name one, with this value. value_known false: the value is not known
// (--config-env), and every key that names a program for some value counts.
bool GitKeyNamesProgram(std::string_view key, std::string_view value, bool value_known = true);

// The refusal of a git call (its raw JSON arguments) at `no-commit` or `branch` for a session
// whose tools include no shell, naming the first setting, option, verb or URL that names a
// program; empty when it names none, at any other level, or when the arguments cannot be read.
std::string GitProgramRefusal(std::string_view raw_args, std::string_view level, std::string_view purpose);

}  // namespace kiv::toolhost
