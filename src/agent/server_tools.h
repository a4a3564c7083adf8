// Names that belong to the program and that a skill found on a tool host may not take: the
// tools a session can be offered and the words of the command line.
#pragma once

#include <functional>
#include <set>
#include <string>

namespace kiv::agent {

// The 19 command verbs a skill may not be named after.
const std::set<std::string, std::less<>>& reservedVerbNames();

// The names of the default tools, the subagent tool, ask_parent, the watcher's tools and the web
// tools. The job tool is not among them: its name is a command verb already.
const std::set<std::string, std::less<>>& reservedToolNames();

}  // namespace kiv::agent
