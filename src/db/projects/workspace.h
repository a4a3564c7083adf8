// Workspace strategies: where a session of a project works.
//
//   shared    the project's base itself (or the caller's working directory without one)
//   worktree  <base>/.kiv/wt/s<id>, a git worktree       (needs a base)
//   clone     <base>/.kiv/clone/s<id>, a full clone      (needs a base)
//   attach    the parent session's workspace
//
// A session binds once, when it is created, to one project and one workspace directory on one
// tool host; later changes of the project reach only sessions created after them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;
class Executor;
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

// The workspace a session was bound with: the six workspace_ columns of its row.
struct WorkspaceSnapshot {
  std::string Path;      // the absolute workspace directory
  std::string Strategy;  // the project's strategy at binding
  std::string Base;      // the project's base at binding
  std::string Host;      // a tool-host name or "caller"
  std::string Hostname;  // the machine the host record pins, when any
  std::string User;      // the unix user the host record pins, when any

  bool operator==(const WorkspaceSnapshot&) const = default;
};

// The workspace directory of session id in the resolved project p. clientCwd is the binding
// client's working directory, attachPath the parent session's workspace (either may be empty).
// Reads and writes nothing.
Result<std::string> ResolveWorkspace(const Project& p, int64_t id, std::string_view clientCwd,
                                     std::string_view attachPath);

// Reads a project by name, resolved (ProjectByName of a store, as a caller binds it).
using ProjectReader = std::function<Result<Project>(std::string_view name)>;
// What the resolved project p lacks to run a session: a host (only when hostless and not
// attach) and a base for worktree/clone. No error when it lacks nothing. Each lack comes with the
// edit that mends it on the project the value would be inherited from, read through read: one the
// store takes (ProjectSetAdvice), so a built-in project is never the one told to change.
Status IncompleteForSession(const Project& p, bool hostless, const ProjectReader& read);
// The project field would come from: the setter Sources names, else the parent (the name
// before the last "/"), else p itself for a root.
std::string wouldInheritFrom(const Project& p, std::string_view field);

// The resolved project a session is bound to; ErrNotFound for a missing session.
Result<Project> ProjectBySession(DB& db, const Context& ctx, int64_t sessionID);
Result<Project> projectBySessionOn(Executor& ex, const Context& ctx, int64_t sessionID);
// The project columns, each prefixed with alias and a dot, joined by ", ".
std::string projectColsOf(std::string_view alias);

}  // namespace kiv::db
