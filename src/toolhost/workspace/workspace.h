// Session workspaces on a tool host: the `shared` strategy (the project's base directory itself),
// `worktree` (a git worktree of the base at <base>/.kiv/wt/s<id> on the branch kiv/s<id>) and
// `clone` (a full clone at <base>/.kiv/clone/s<id>). The server asks for a tree to be created
// when it binds a session, inspects it for the session's baseline, local commits and push state,
// and destroys it when the session ends.
//
// All git work goes through the `git` program on the search path, run in a directory with the
// tool host's own environment and the request's context (the connection's: a dropped connection
// kills the git process). Nothing is kept between requests; each inspects the file system and git
// afresh. Functions only; safe from any thread (git's own locking orders two requests on one
// base).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kiv::toolhost {

// Makes the workspace of strategy at path for base: a shared base is only checked; a worktree or
// clone that already exists is kept (only its branch upstream and the scratch directory are seen
// to), a new one is made, set up with setup_command (run in it with project_env and the session's
// scratch entries) and removed again when that command fails. ref names the revision to cut a
// worktree from (empty: origin's default branch when it can be fetched, else the base's HEAD).
Status CreateWorkspace(const Context& ctx, const std::string& strategy, const std::string& base,
                       const std::string& path, const std::string& ref,
                       const std::string& setup_command,
                       const std::vector<std::string>& project_env);

struct DestroyOutcome {
  bool removed = false;             // the worktree or clone went
  std::vector<std::string> dirty;   // why nothing was removed
};

// Removes a worktree or clone and the session's scratch directory when nothing would be lost (or
// force is set); for `shared` only the scratch directory of the context's session
// (WithSessionID). Uncommitted (or, for a clone, unpushed) work answers removed = false with the
// reasons, and is no error.
kiv::Result<DestroyOutcome> DestroyWorkspace(const Context& ctx, const std::string& strategy,
                                             const std::string& base, const std::string& path,
                                             bool force);

// The answer of `workspace.status`.
struct WorkspaceStatusResult {
  bool exists = false;
  std::vector<std::string> dirty;           // `git status --porcelain` lines
  std::string branch;                       // short name, or "(detached at <short id>)"
  std::string pushed;                       // "matching", "ahead", "behind" or "no-remote"
  std::string default_branch;
  std::string baseline;
  std::vector<std::string> local_commits;   // full ids, newest first
  // What the asking session's calls changed among the refs its level keeps and could not be put
  // back, each reported once.
  std::vector<std::string> unrestored;
};

// Whether path exists and, for every strategy but `shared`, its uncommitted files, branch, push
// state and the commits made on the line of work named by ref ("HEAD" or "default") since
// baseline (without a baseline, the commit that line points at now is answered as the baseline).
kiv::Result<WorkspaceStatusResult> StatusWorkspace(const Context& ctx, const std::string& strategy,
                                                   const std::string& base,
                                                   const std::string& path, const std::string& ref,
                                                   const std::string& baseline,
                                                   const std::string& default_branch);

}  // namespace kiv::toolhost
