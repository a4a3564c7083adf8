#include "db/sessions.h"

#include <nlohmann/json.hpp>

#include "db/models.h"  // the model registry's in-use readers, declared there, are defined below

namespace kiv::db {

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

}  // namespace kiv::db

// ---- least session readers for the model registry's in-use test ----
// The least version that the transcript store replaces with its own session list readers: only
// the columns that a refusal to remove a model prints are read.

namespace kiv::db {

Result<std::vector<Session>> sessionsUsingModelOn(Executor& ex, const Context& ctx, int64_t model_id) {
  auto rows = ex.Query(ctx,
                       "SELECT s.id, s.title, s.created_at, s.updated_at, COALESCE(p.name, '') FROM sessions s "
                       "LEFT JOIN projects p ON p.id = s.project_id WHERE s.model_id = ? ORDER BY s.id",
                       model_id);
  if (!rows) return Fail(rows.error());
  std::vector<Session> out;
  while (rows->Next()) {
    Session s;
    if (auto st = rows->Scan({&s.ID, &s.Title, &s.CreatedAt, &s.UpdatedAt, &s.ProjectName}); !st) {
      return Fail(st.error());
    }
    out.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<int64_t> messagesUsingModelOn(Executor& ex, const Context& ctx, int64_t model_id) {
  int64_t n = 0;
  if (auto st = ex.QueryRow(ctx, "SELECT COUNT(*) FROM messages WHERE model_id = ?", model_id).Scan({&n}); !st) {
    return Fail(st.error());
  }
  return n;
}

}  // namespace kiv::db
// ---- end of the least session readers for the model registry ----
