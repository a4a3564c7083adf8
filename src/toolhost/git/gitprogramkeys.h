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

// Whether the configuration key (any case; "<section>[.<subsection>].<name>") names a program git
// may start, or lets a URL name one, with this value. value_known false: the value is not known
// (--config-env), and every key that names a program for some value counts.
bool GitKeyNamesProgram(std::string_view key, std::string_view value, bool value_known = true);

// The refusal of a git call (its raw JSON arguments) at `no-commit` or `branch` for a session
// whose tools include no shell, naming the first setting, option, verb or URL that names a
// program; empty when it names none, at any other level, or when the arguments cannot be read.
std::string GitProgramRefusal(std::string_view raw_args, std::string_view level, std::string_view purpose);

}  // namespace kiv::toolhost
