// The "project." family: reading one resolved project, and storing a project's context-file cache
// from files a client read in its own checkout.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rpc/dispatch.h"

namespace kiv::rpc {

class Server;

// {"name"}: the project project.get reads.
struct ProjectNameParams {
  std::string name;

  static Result<ProjectNameParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"name", "days", "min_sessions"}: the effort ledger project.effort reports.
struct ProjectEffortParams {
  std::string name;
  int64_t days = 0;          // <= 0: the whole history
  int64_t min_sessions = 0;  // < 1: the store's threshold

  static Result<ProjectEffortParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// One context file as the caller read it: the name as the project lists it, and its text.
struct ProjectContextEntry {
  std::string file;
  std::string content;

  bool operator==(const ProjectContextEntry&) const = default;
};

// {"project", "entries": [{"file", "content"}]}.
struct ProjectContextSyncParams {
  std::string project;
  std::vector<ProjectContextEntry> entries;

  static Result<ProjectContextSyncParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

std::optional<Response> DispatchProject(Server& server, const Call& call);

}  // namespace kiv::rpc
