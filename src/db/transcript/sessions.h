// Sessions: one conversation each, bound once to a project and a workspace.
//
// The operations below run on the handle's one connection, one statement each (EndSession may
// follow its update with a probe; the readers follow their query with the alias resolution). No
// state is kept in memory. Thread-safe as the handle is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class Arg;
class DB;
class Executor;
class RowScanner;

struct Session {
  int64_t ID = 0;
  std::string Title;
  std::string Purpose;
  std::optional<int64_t> ProjectID;
  std::string ProjectName;
  std::string WorkspacePath;
  std::string WorkspaceStrategy;
  std::string WorkspaceBase;
  std::string WorkspaceHost;
  std::string WorkspaceHostname;
  std::string WorkspaceUser;
  std::optional<int64_t> ParentID;
  std::string Alias;  // the project's model alias (its own, else its resolved one)
  std::optional<int64_t> ModelID;
  std::string ModelEffort;
  int64_t Depth = 0;
  std::optional<int64_t> SeedFrom;
  std::string Host;
  std::string Hostname;
  std::string User;
  std::string AllowedTools;
  int64_t LastTurnAt = 0;
  int64_t ContextCutoff = 0;
  int64_t EndedAt = 0;  // 0 while live
  std::string RestartWake;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool live() const { return EndedAt == 0; }
  // The JSON form sent to clients; zero and absent fields are left out except id, title and the
  // two times.
  nlohmann::ordered_json ToJSON() const;
};

// One pending restart wake.
struct RestartWake {
  int64_t SessionID = 0;
  std::string Prompt;

  nlohmann::ordered_json ToJSON() const;
};

// ---- creation ----

// A new session of the project with the given purpose. Refuses the purpose "monitor" (of the
// project or given): watcher sessions come from CreateWatcherSession. The record holds only ID,
// Title, Purpose, ProjectID and the two times.
Result<Session> CreateSession(DB& db, const Context& ctx, std::string_view title, int64_t project_id,
                              std::string_view purpose);
// A watcher session: the project must resolve to purpose "monitor" and strategy "attach".
Result<Session> CreateWatcherSession(DB& db, const Context& ctx, std::string_view title, int64_t project_id);

// ---- reading ----

// Every column, the project's name joined and the alias filled; ErrNotFound when no row has id.
Result<Session> GetSession(DB& db, const Context& ctx, int64_t id);
Result<Session> getSessionOn(Executor& ex, const Context& ctx, int64_t id);
// Every session, newest update first. Purpose and RestartWake are left empty.
Result<std::vector<Session>> ListSessions(DB& db, const Context& ctx);
// The sessions bound to one project, by id. Purpose and RestartWake are left empty.
Result<std::vector<Session>> SessionsByProject(DB& db, const Context& ctx, int64_t project_id);
// The sessions bound to the project or any project below it, by id. Purpose and RestartWake are
// left empty.
Result<std::vector<Session>> SessionsByProjectTree(DB& db, const Context& ctx, int64_t project_id);
// The workspace paths of ended sessions whose workspace base is base (empty paths skipped).
Result<std::vector<std::string>> EndedWorkspacePaths(DB& db, const Context& ctx, std::string_view base);
// The smallest id of a live session other than except_id at path, or 0.
Result<int64_t> LiveSessionAtWorkspace(DB& db, const Context& ctx, std::string_view path, int64_t except_id);
// The live sessions carrying purpose name, by id, with their project name and resolved alias.
Result<std::vector<Session>> LiveSessionsWithPurpose(DB& db, const Context& ctx, std::string_view name);
Result<std::vector<Session>> liveSessionsWithPurposeOn(Executor& ex, const Context& ctx, std::string_view name);
// The pending wakes of live sessions, by session id.
Result<std::vector<RestartWake>> PendingRestartWakes(DB& db, const Context& ctx);

// ---- updates ----

// Records the session's model (0 stores none) and effort; updated_at stays. ErrNotFound for a
// missing session.
Status SetSessionModel(DB& db, const Context& ctx, int64_t id, int64_t model_id, std::string_view model_effort);
// The fields of a spawned child; seed_from 0 stores none. A missing row is not reported.
Status SetSessionSubagent(DB& db, const Context& ctx, int64_t id, int64_t parent_id, std::string_view alias,
                          int64_t depth, std::string_view host, std::string_view hostname, std::string_view user,
                          std::string_view allowed_tools, int64_t seed_from);
Status SetSessionLastTurn(DB& db, const Context& ctx, int64_t id);
// The cutoff is a message id (0: none).
Status SetSessionContextCutoff(DB& db, const Context& ctx, int64_t id, int64_t cutoff);
Status TouchSession(DB& db, const Context& ctx, int64_t id);
// Sets the wake prompt of a live session; ErrNotFound when none has id.
Status SetRestartWake(DB& db, const Context& ctx, int64_t session_id, std::string_view prompt);

// ---- ending and deleting ----

// Stamps ended_at once; ending an ended session succeeds and changes nothing.
Status EndSession(DB& db, const Context& ctx, int64_t id);
// Deletes the session and everything that cascades from it; ErrNotFound when no row has id.
Status DeleteSession(DB& db, const Context& ctx, int64_t id);

// ---- shared by the store's session readers ----

// What a read of session rows carries besides the columns every read has; a column left out
// reads as ''.
struct SessionRead {
  bool Purpose = false;
  bool RestartWake = false;
};
// "SELECT <every column in scan order> FROM sessions s LEFT JOIN projects p ON ... ", ending in a
// blank so a WHERE clause can follow.
std::string sessionSelect(SessionRead what);
// Reads one row of those columns.
Status scanSession(RowScanner& row, Session& s);
// Runs a select of those columns and fills the missing aliases with one batch.
Result<std::vector<Session>> readSessionsOn(Executor& ex, const Context& ctx, const std::string& sql,
                                            std::span<const Arg> args);

// Fills a session's empty Alias from its project's resolved model. A project that is gone leaves
// it empty without an error.
Status resolveAliasOn(Executor& ex, const Context& ctx, Session& s);
Status resolveAlias(DB& db, const Context& ctx, Session& s);
// The same for a list, with one listing of all projects however many sessions need it.
Status resolveAliasesOn(Executor& ex, const Context& ctx, std::vector<Session>& sessions);
Status resolveAliases(DB& db, const Context& ctx, std::vector<Session>& sessions);

}  // namespace kiv::db
