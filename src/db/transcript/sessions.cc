/*
 * Creates, reads, updates, ends and deletes session rows. Full reads share one column list and one
 * scan function whose orders must agree, and then fill in empty aliases from the project.
 * Functions that take an Executor can run inside a caller's transaction, while those that take the
 * DB use its connection. An ended_at of 0 marks a live session, and several queries and updates
 * act on live rows only.
 */
#include "db/transcript/sessions.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/repair.h"
#include "db/transcript/seed.h"

namespace kiv::db {

// Leaves out empty texts, unset optionals and zero numbers, so a reader must take a missing key as
// that default. The id, title and both timestamps are written even when empty or zero. An optional
// that holds 0 is still written, unlike a plain number.
nlohmann::ordered_json Session::ToJSON() const {
  nlohmann::ordered_json j;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto opt = [&](const char* key, const std::optional<int64_t>& v) {
    if (v) j[key] = *v;
  };
  auto num = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  j["id"] = ID;
  j["title"] = Title;
  text("purpose", Purpose);
  opt("project_id", ProjectID);
  text("project_name", ProjectName);
  text("workspace_path", WorkspacePath);
  text("workspace_strategy", WorkspaceStrategy);
  text("workspace_base", WorkspaceBase);
  text("workspace_host", WorkspaceHost);
  text("workspace_hostname", WorkspaceHostname);
  text("workspace_user", WorkspaceUser);
  opt("parent_id", ParentID);
  text("alias", Alias);
  opt("model_id", ModelID);
  text("model_effort", ModelEffort);
  num("depth", Depth);
  opt("seed_from", SeedFrom);
  text("host", Host);
  text("hostname", Hostname);
  text("user", User);
  text("allowed_tools", AllowedTools);
  num("last_turn_at", LastTurnAt);
  num("context_cutoff", ContextCutoff);
  num("ended_at", EndedAt);
  text("restart_wake", RestartWake);
  j["created_at"] = CreatedAt;
  j["updated_at"] = UpdatedAt;
  return j;
}

nlohmann::ordered_json RestartWake::ToJSON() const {
  nlohmann::ordered_json j;
  j["session_id"] = SessionID;
  j["prompt"] = Prompt;
  return j;
}

namespace {

// An id of 0 names no row: it is stored as NULL.
std::optional<int64_t> NullIfZero(int64_t id) {
  if (id == 0) return std::nullopt;
  return id;
}

}  // namespace

// ---- the one reader of session rows ----

std::string sessionSelect(SessionRead what) {
  // The column order is a contract with scanSession. A field not asked for is replaced by '' and
  // not dropped, so the positions stay the same. The LEFT JOIN keeps sessions that have no project
  // row, and the text ends in a space so that callers can append WHERE or ORDER BY.
  return fmt::format(
      "SELECT s.id, s.title, {}, s.project_id, COALESCE(p.name, ''), s.workspace_path, "
      "s.workspace_strategy, s.workspace_base, s.workspace_host, s.workspace_hostname, s.workspace_user, "
      "s.parent_id, COALESCE(p.model, ''), s.model_id, s.model_effort, s.depth, s.seed_from, s.host, s.hostname, "
      "s.user, s.allowed_tools, s.last_turn_at, s.context_cutoff, s.ended_at, {}, s.created_at, "
      "s.updated_at FROM sessions s LEFT JOIN projects p ON p.id = s.project_id ",
      what.Purpose ? "s.purpose" : "''", what.RestartWake ? "s.restart_wake" : "''");
}

// Fills the fields by position, so a column added to sessionSelect needs its target at the same
// place here. Two text columns swapped would scan without an error.
Status scanSession(RowScanner& row, Session& s) {
  return row.Scan({&s.ID, &s.Title, &s.Purpose, &s.ProjectID, &s.ProjectName, &s.WorkspacePath,
                   &s.WorkspaceStrategy, &s.WorkspaceBase, &s.WorkspaceHost, &s.WorkspaceHostname,
                   &s.WorkspaceUser, &s.ParentID, &s.Alias, &s.ModelID, &s.ModelEffort, &s.Depth, &s.SeedFrom,
                   &s.Host, &s.Hostname, &s.User, &s.AllowedTools, &s.LastTurnAt, &s.ContextCutoff, &s.EndedAt,
                   &s.RestartWake, &s.CreatedAt, &s.UpdatedAt});
}

// Runs a query built on sessionSelect and returns its rows with aliases filled in. Any failure
// drops the rows read so far, so callers never get a partial list.
Result<std::vector<Session>> readSessionsOn(Executor& ex, const Context& ctx, const std::string& sql,
                                            std::span<const Arg> args) {
  auto rows = ex.QueryArgs(ctx, sql, args);
  if (!rows) return Fail(rows.error());
  std::vector<Session> out;
  while (rows->Next()) {
    Session s;
    if (auto st = scanSession(*rows, s); !st) return Fail(st.error());
    out.push_back(std::move(s));
  }
  // Next returns false at the end and on a failure alike; only Err tells them apart.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  // Closed before the alias look-up, which runs another query on the same executor.
  rows->Close();
  if (auto st = resolveAliasesOn(ex, ctx, out); !st) return Fail(st.error());
  return out;
}

namespace {

// Built once, on first use; C++ makes the initialization of a function's static safe across
// threads.
const std::string& FullSelect() {
  static const std::string sql = sessionSelect({.Purpose = true, .RestartWake = true});
  return sql;
}
// The listings read '' in place of purpose and restart_wake.
const std::string& ListSelect() {
  static const std::string sql = sessionSelect({});
  return sql;
}

Result<std::vector<Session>> ReadSessions(DB& db, const Context& ctx, const std::string& sql,
                                          std::span<const Arg> args) {
  return readSessionsOn(db.conn(), ctx, sql, args);
}

// Builds the returned Session from its arguments without reading the row back, so ProjectName,
// Alias and the other fields keep their defaults. Callers that need those must use GetSession. It
// checks no purpose; its two callers do that first.
Result<Session> InsertSession(DB& db, const Context& ctx, std::string_view title, int64_t project_id,
                              std::string_view purpose) {
  const int64_t now = NowMs();
  auto r = db.Exec(ctx,
                   "INSERT INTO sessions (title, created_at, updated_at, project_id, purpose) VALUES (?, ?, ?, ?, ?)",
                   title, now, now, project_id, purpose);
  if (!r) return Fail(Wrap("create session", r.error()));
  Session s;
  s.ID = r->last_insert_id;
  s.Title = std::string(title);
  s.Purpose = std::string(purpose);
  s.ProjectID = project_id;
  s.CreatedAt = now;
  s.UpdatedAt = now;
  return s;
}

}  // namespace

Result<Session> CreateSession(DB& db, const Context& ctx, std::string_view title, int64_t project_id,
                              std::string_view purpose) {
  auto p = ProjectByID(db, ctx, project_id);
  if (!p) return Fail(p.error());
  // Either side is enough to refuse: a monitor project with another purpose passed in, or purpose
  // monitor on an ordinary project.
  if (p->Purpose == "monitor" || purpose == "monitor") {
    return Fail(Error(fmt::format(
        "project {} has purpose {}, which is closed: a watcher session is created by job.start, not by hand",
        Quote(p->Name), Quote("monitor"))));
  }
  return InsertSession(db, ctx, title, project_id, purpose);
}

Result<Session> CreateWatcherSession(DB& db, const Context& ctx, std::string_view title, int64_t project_id) {
  auto p = ProjectByID(db, ctx, project_id);
  if (!p) return Fail(p.error());
  // The counterpart of CreateSession's refusal: both conditions must hold, so a monitor project
  // with a strategy other than attach is turned down as well. The new session's purpose is then
  // the project's own, which is monitor at this point.
  if (p->Purpose != "monitor" || p->Strategy != "attach") {
    return Fail(Error(fmt::format("project {} is not a watcher project: its purpose is {} and its strategy {} "
                                  "(want {} and {})",
                                  Quote(p->Name), Quote(p->Purpose), Quote(p->Strategy), Quote("monitor"),
                                  Quote("attach"))));
  }
  return InsertSession(db, ctx, title, project_id, p->Purpose);
}

// Reads the full row, purpose and restart_wake included. On a transaction's executor it also sees
// that transaction's uncommitted changes.
Result<Session> getSessionOn(Executor& ex, const Context& ctx, int64_t id) {
  Session s;
  auto row = ex.QueryRow(ctx, FullSelect() + "WHERE s.id = ?", id);
  if (auto st = scanSession(row, s); !st) {
    // Callers test for ErrNotFound, so the driver's no-rows error is translated; other errors pass
    // unchanged.
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  if (auto st = resolveAliasOn(ex, ctx, s); !st) return Fail(st.error());
  return s;
}

Result<Session> GetSession(DB& db, const Context& ctx, int64_t id) { return getSessionOn(db.conn(), ctx, id); }

// Latest updated_at first, so an update that stamps it, such as TouchSession, moves a session to
// the top. Ended sessions are listed too.
Result<std::vector<Session>> ListSessions(DB& db, const Context& ctx) {
  return ReadSessions(db, ctx, ListSelect() + "ORDER BY s.updated_at DESC", {});
}

Result<std::vector<Session>> SessionsByProject(DB& db, const Context& ctx, int64_t project_id) {
  const Arg args[] = {Arg(project_id)};
  return ReadSessions(db, ctx, ListSelect() + "WHERE s.project_id = ? ORDER BY s.id", args);
}

Result<std::vector<Session>> SessionsByProjectTree(DB& db, const Context& ctx, int64_t project_id) {
  // The depth bound keeps a corrupt cycle of parent links from recursing forever.
  const Arg args[] = {Arg(project_id)};
  // For project 1 with child 2 and grandchild 3, tree holds (1,0), (2,1) and (3,2). In a cycle the
  // depth makes every row new, so UNION alone would not stop it; the bound, the number of
  // projects, does. A project may then appear at several depths, but IN still returns each session
  // once.
  return ReadSessions(db, ctx,
                      "WITH RECURSIVE tree(id, depth) AS (SELECT ?, 0 UNION "
                      "SELECT c.id, t.depth + 1 FROM projects c JOIN tree t ON c.parent_id = t.id "
                      "WHERE t.depth < (SELECT COUNT(*) FROM projects)) " +
                          ListSelect() +
                          "WHERE s.project_id IN (SELECT id FROM tree) ORDER BY s.id",
                      args);
}

// RestartWake is not read here and comes back empty even when one is stored.
Result<std::vector<Session>> liveSessionsWithPurposeOn(Executor& ex, const Context& ctx, std::string_view name) {
  static const std::string sql =
      sessionSelect({.Purpose = true}) + "WHERE s.purpose = ? AND s.ended_at = 0 ORDER BY s.id";
  const Arg args[] = {Arg(name)};
  return readSessionsOn(ex, ctx, sql, args);
}

Result<std::vector<Session>> LiveSessionsWithPurpose(DB& db, const Context& ctx, std::string_view name) {
  return liveSessionsWithPurposeOn(db.conn(), ctx, name);
}

// A path can appear more than once when several ended sessions used it, and it may also belong to
// a live session. LiveSessionAtWorkspace answers that second question for one path.
Result<std::vector<std::string>> EndedWorkspacePaths(DB& db, const Context& ctx, std::string_view base) {
  auto rows = db.Query(ctx,
                       "SELECT workspace_path FROM sessions WHERE ended_at > 0 AND workspace_base = ? "
                       "AND workspace_path <> ''",
                       base);
  if (!rows) return Fail(WrapText(fmt::format("ended workspace paths for base {}: {}", Quote(base),
                                              rows.error().message()),
                                  rows.error()));
  return ColumnValues<std::string>(*rows);
}

Result<int64_t> LiveSessionAtWorkspace(DB& db, const Context& ctx, std::string_view path, int64_t except_id) {
  int64_t id = 0;
  auto st = db.QueryRow(ctx,
                        "SELECT COALESCE(MIN(id), 0) FROM sessions WHERE ended_at = 0 AND workspace_path = ? "
                        "AND id <> ?",
                        path, except_id)
                .Scan({&id});
  if (!st) {
    return Fail(WrapText(fmt::format("live session at workspace {}: {}", Quote(path), st.error().message()),
                         st.error()));
  }
  return id;
}

// Reading does not consume a wake: it is returned again on each call until SetRestartWake stores
// an empty prompt or the session ends.
Result<std::vector<RestartWake>> PendingRestartWakes(DB& db, const Context& ctx) {
  auto rows = db.Query(ctx,
                       "SELECT id, restart_wake FROM sessions WHERE ended_at = 0 AND restart_wake <> '' ORDER BY id");
  if (!rows) return Fail(rows.error());
  std::vector<RestartWake> out;
  while (rows->Next()) {
    RestartWake w;
    if (auto st = rows->Scan({&w.SessionID, &w.Prompt}); !st) return Fail(st.error());
    out.push_back(std::move(w));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// A model_id of 0 clears the choice, as it is stored as NULL. updated_at is left alone, so the
// session keeps its place in ListSessions.
Status SetSessionModel(DB& db, const Context& ctx, int64_t id, int64_t model_id, std::string_view model_effort) {
  auto r = db.Exec(ctx, "UPDATE sessions SET model_id = ?, model_effort = ? WHERE id = ?",
                   NullIfZero(model_id), model_effort, id);
  if (!r) return Fail(Wrap("set session model", r.error()));
  if (r->rows_affected == 0) return Fail(ErrNotFound);
  return Ok();
}

Status SetSessionSubagent(DB& db, const Context& ctx, int64_t id, int64_t parent_id, std::string_view alias,
                          int64_t depth, std::string_view host, std::string_view hostname, std::string_view user,
                          std::string_view allowed_tools, int64_t seed_from) {
  // The seed check and the update share one immediate transaction, as in SetSessionSeedFrom, so a
  // refused link leaves all the other fields unchanged as well.
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    if (auto c = checkSeedLink(tx, ctx, id, seed_from); !c) return c;
    auto r = tx.Exec(ctx,
                     "UPDATE sessions SET parent_id = ?, role = ?, depth = ?, host = ?, hostname = ?, user = ?, "
                     "allowed_tools = ?, seed_from = ?, updated_at = ? WHERE id = ?",
                     NullIfZero(parent_id), alias, depth, host, hostname, user, allowed_tools,
                     NullIfZero(seed_from), NowMs(), id);
    if (!r) return Fail(r.error());
    return Ok();
  });
  if (!st) return Fail(Wrap("set session subagent fields", st.error()));
  return Ok();
}

// One clock reading serves both columns, so they are equal after a turn. An id with no row updates
// nothing and still returns Ok.
Status SetSessionLastTurn(DB& db, const Context& ctx, int64_t id) {
  const int64_t now = NowMs();
  auto r = db.Exec(ctx, "UPDATE sessions SET last_turn_at = ?, updated_at = ? WHERE id = ?", now, now, id);
  if (!r) return Fail(r.error());
  return Ok();
}

Status SetSessionContextCutoff(DB& db, const Context& ctx, int64_t id, int64_t cutoff) {
  // Held for this one statement, so the cutoff cannot change between a repair's scan and its
  // changes. It must be taken before the connection is used.
  SharedRepairLock guard(db);
  auto r = db.Exec(ctx, "UPDATE sessions SET context_cutoff = ?, updated_at = ? WHERE id = ?", cutoff, NowMs(), id);
  if (!r) return Fail(r.error());
  return Ok();
}

Status TouchSession(DB& db, const Context& ctx, int64_t id) {
  auto r = db.Exec(ctx, "UPDATE sessions SET updated_at = ? WHERE id = ?", NowMs(), id);
  if (!r) return Fail(r.error());
  return Ok();
}

// An empty prompt clears the wake. An ended session matches no row and gives ErrNotFound, just as
// a missing one does.
Status SetRestartWake(DB& db, const Context& ctx, int64_t session_id, std::string_view prompt) {
  auto r = db.Exec(ctx, "UPDATE sessions SET restart_wake = ?, updated_at = ? WHERE id = ? AND ended_at = 0", prompt,
                   NowMs(), session_id);
  if (!r) return Fail(r.error());
  if (r->rows_affected == 0) return Fail(ErrNotFound);
  return Ok();
}

// Ending twice is harmless: the ended_at = 0 condition keeps the first end time and leaves
// updated_at alone the second time.
Status EndSession(DB& db, const Context& ctx, int64_t id) {
  const int64_t now = NowMs();
  auto r = db.Exec(ctx, "UPDATE sessions SET ended_at = ?, updated_at = ? WHERE id = ? AND ended_at = 0", now, now,
                   id);
  if (!r) return Fail(Wrap("end session", r.error()));
  if (r->rows_affected > 0) return Ok();
  int64_t one = 0;
  // No row changed, so the session has either ended already or does not exist. The probe tells the
  // two apart: a row found means success.
  if (auto st = db.QueryRow(ctx, "SELECT 1 FROM sessions WHERE id = ?", id).Scan({&one}); !st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(Wrap("end session: probe", st.error()));
  }
  return Ok();
}

// Unlike EndSession, a second call fails with ErrNotFound, since the row is gone.
Status DeleteSession(DB& db, const Context& ctx, int64_t id) {
  auto r = db.Exec(ctx, "DELETE FROM sessions WHERE id = ?", id);
  if (!r) return Fail(Wrap("delete session", r.error()));
  if (r->rows_affected == 0) return Fail(ErrNotFound);
  return Ok();
}

// ---- the alias fill-in ----

Status resolveAliasOn(Executor& ex, const Context& ctx, Session& s) {
  // An alias already set is kept, and a session without a project has nothing to take one from.
  if (!s.Alias.empty() || !s.ProjectID) return Ok();
  auto p = projectByIDOn(ex, ctx, *s.ProjectID);
  if (!p) {
    // A project that no longer exists leaves the alias empty and does not fail the read of the
    // session.
    if (Is(p.error(), ErrNotFound)) return Ok();
    return Fail(p.error());
  }
  s.Alias = p->Model;
  return Ok();
}

Status resolveAlias(DB& db, const Context& ctx, Session& s) { return resolveAliasOn(db.conn(), ctx, s); }

Status resolveAliasesOn(Executor& ex, const Context& ctx, std::vector<Session>& sessions) {
  auto needs = [](const Session& s) { return s.Alias.empty() && s.ProjectID.has_value(); };
  // When no session needs an alias the project query is skipped. Otherwise one query serves the
  // whole list, where resolveAliasOn for each session would cost one apiece.
  if (std::none_of(sessions.begin(), sessions.end(), needs)) return Ok();
  auto aliases = aliasByProjectOn(ex, ctx);
  if (!aliases) return Fail(aliases.error());
  for (auto& s : sessions) {
    if (!needs(s)) continue;
    // A project missing from the map leaves the alias empty, in line with resolveAliasOn.
    if (auto it = aliases->find(*s.ProjectID); it != aliases->end()) s.Alias = it->second;
  }
  return Ok();
}

Status resolveAliases(DB& db, const Context& ctx, std::vector<Session>& sessions) {
  return resolveAliasesOn(db.conn(), ctx, sessions);
}

}  // namespace kiv::db
