// Sessions: one conversation each, bound once to a project and a workspace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kiv::db {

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

}  // namespace kiv::db
