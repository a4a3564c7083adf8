#include "db/sessions.h"

#include <nlohmann/json.hpp>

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
