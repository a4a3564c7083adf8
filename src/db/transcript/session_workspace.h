// A session's workspace binding: the project and the workspace columns of its row, written once
// when the session binds, and read back with the project's resolved values filled in.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/projects/workspace.h"

namespace kiv::db {

class DB;
struct Project;
struct Session;

// Writes the binding: project_id and the six workspace columns. ErrNotFound (unwrapped) for a
// missing session or project.
Status SetSessionBinding(DB& db, const Context& ctx, int64_t sessionID, std::string_view projectName,
                         const WorkspaceSnapshot& ws);
// Sets only workspace_path. ErrNotFound (unwrapped) for a missing session.
Status SetSessionWorkspace(DB& db, const Context& ctx, int64_t sessionID, std::string_view path);

// The session's bound workspace; with a project, an empty strategy, base or host is taken from
// its resolved value (hostname and user never are).
WorkspaceSnapshot BoundWorkspace(const Session& s, const Project* p);

}  // namespace kiv::db
