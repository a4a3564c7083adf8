// Workspace strategies: where a session of a project works.
//
//   shared    the project's base itself (or the caller's working directory without one)
//   worktree  <base>/.kiv/wt/s<id>, a git worktree       (needs a base)
//   clone     <base>/.kiv/clone/s<id>, a full clone      (needs a base)
//   attach    the parent session's workspace
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::db {

struct Project;

// The four strategies in their order.
const std::vector<std::string>& Strategies();
// Exactly one of the four (case matters).
bool ValidStrategy(std::string_view s);
// worktree and clone cut their workspaces from the base.
bool StrategyNeedsBase(std::string_view s);
// "unknown workspace strategy <s> (want shared, worktree, clone or attach)".
Error StrategyError(std::string_view s);

// A resolved project whose strategy cuts workspaces from the base needs an absolute base.
Status requireGitBase(const Project& p);

}  // namespace kiv::db
