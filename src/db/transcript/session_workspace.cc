/*
 * Writes a session's project and workspace columns and reads them back as one snapshot. Both
 * writers look the session up first, so a missing one gives a plain error before any update, and
 * then check the row count, as look-up and update are separate statements. BoundWorkspace touches
 * no database and works on rows already loaded.
 */
#include "db/transcript/session_workspace.h"

#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"

namespace kiv::db {

Status SetSessionBinding(DB& db, const Context& ctx, int64_t sessionID, std::string_view projectName,
                         const WorkspaceSnapshot& ws) {
  if (auto s = GetSession(db, ctx, sessionID); !s) return Fail(s.error());
  auto p = ProjectByName(db, ctx, projectName);
  if (!p) return Fail(p.error());
  auto res = db.Exec(ctx,
                     "UPDATE sessions SET project_id = ?, workspace_path = ?, workspace_strategy = ?, "
                     "workspace_base = ?, workspace_host = ?, workspace_hostname = ?, workspace_user = ? WHERE id = ?",
                     p->ID, ws.Path, ws.Strategy, ws.Base, ws.Host, ws.Hostname, ws.User, sessionID);
  if (!res) return Fail(Wrap("bind session", res.error()));
  if (res->rows_affected == 0) return Fail(ErrNotFound);  // deleted since the look-up
  return Ok();
}

Status SetSessionWorkspace(DB& db, const Context& ctx, int64_t sessionID, std::string_view path) {
  if (auto s = GetSession(db, ctx, sessionID); !s) return Fail(s.error());
  auto res = db.Exec(ctx, "UPDATE sessions SET workspace_path = ? WHERE id = ?", path, sessionID);
  if (!res) return Fail(Wrap("set session workspace", res.error()));
  // The session can vanish after the look-up; the update then matches no row.
  if (res->rows_affected == 0) return Fail(ErrNotFound);
  return Ok();
}

WorkspaceSnapshot BoundWorkspace(const Session& s, const Project* p) {
  WorkspaceSnapshot ws{s.WorkspacePath, s.WorkspaceStrategy, s.WorkspaceBase,
                       s.WorkspaceHost, s.WorkspaceHostname, s.WorkspaceUser};
  // The session's own value wins and only an empty one is filled. A null project leaves the
  // snapshot as stored, and an empty path stays empty.
  if (p != nullptr) {
    if (ws.Strategy.empty()) ws.Strategy = p->Strategy;
    if (ws.Base.empty()) ws.Base = p->Base;
    if (ws.Host.empty()) ws.Host = p->Host;
  }
  return ws;
}

}  // namespace kiv::db
