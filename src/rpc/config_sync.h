// The sync state of a root project's repository configuration file, as config.sync.status asks
// for it and answers it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/projects/config_sync.h"

namespace kiv::rpc {

// {"project": a project name, of which only the root (the first path segment) is used,
// "refresh" (left out when false): refresh from origin and check the file first}.
struct ConfigSyncStatusParams {
  std::string project;
  bool refresh = false;

  static Result<ConfigSyncStatusParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"root", "record" (left out when the root has none), "out_of_sync", "report" (left out when
// empty)}.
struct ConfigSyncStatusResult {
  std::string root;
  std::optional<db::ConfigSyncRecord> record;
  bool out_of_sync = false;
  std::string report;

  static Result<ConfigSyncStatusResult> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// The names of the root projects a configuration document declares, in document order; none for a
// text that does not parse or holds no project nodes.
std::vector<std::string> configDeclaredRoots(const std::string& text);

}  // namespace kiv::rpc
