// Directories in which the tool host keeps private state (the scratch root, the job spool).
#pragma once

#include <string>

#include "base/error.h"

namespace kiv::toolhost {

// Makes sure dir exists (created with its missing parents, mode 0700), is a real directory (a
// symbolic link is refused: the fallback location can be in a shared temporary directory),
// belongs to this process's real user and has mode 0700 (tightened when looser). It never
// loosens a mode, changes an owner or removes anything.
Status EnsureHostStateDir(const std::string& dir);

}  // namespace kiv::toolhost
