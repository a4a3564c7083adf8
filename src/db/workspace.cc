/*
 * Holds the strategy names and the checks a project's strategy must pass before workspaces are cut
 * from its base.
 */
#include "db/workspace.h"

#include <fmt/core.h>

#include "base/format.h"
#include "db/project_fields.h"

namespace kiv::db {

const std::vector<std::string>& Strategies() {
  // StrategyError spells these names out by hand, so a change here needs the same change in its
  // text.
  static const std::vector<std::string> strategies = {"shared", "worktree", "clone", "attach"};
  return strategies;
}

bool ValidStrategy(std::string_view s) {
  for (const auto& v : Strategies()) {
    if (v == s) return true;
  }
  return false;
}

bool StrategyNeedsBase(std::string_view s) { return s == "worktree" || s == "clone"; }

Error StrategyError(std::string_view s) {
  return Errorf("unknown workspace strategy {} (want shared, worktree, clone or attach)", Quote(s));
}

// Strategies other than worktree and clone pass whatever the base is. Only the path's text is
// checked, not the disk.
Status requireGitBase(const Project& p) {
  if (!StrategyNeedsBase(p.Strategy)) return Ok();
  if (p.Base.empty()) {
    return Fail(Errorf(
        "workspace strategy {} needs a base path (the repository its workspaces come from) — set one (project set {} "
        "base <abs-path>)",
        Quote(p.Strategy), p.Name));
  }
  // Reads the first character, which the empty check above makes certain to exist.
  if (p.Base[0] != '/') {
    return Fail(Errorf("workspace strategy {} needs an absolute base path, got {}", Quote(p.Strategy), Quote(p.Base)));
  }
  return Ok();
}

}  // namespace kiv::db
