// The configuration sync record: per root project, how a checkout's own configuration file and
// the install last stood (commit and content synced, notice-only flag, keep-local pins, drift).
//
// Only the read lives here so far; the writers come with the sync itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;
class Executor;

// One row of config_sync. The lists are never absent: an empty list is stored and sent as [].
struct ConfigSyncRecord {
  std::string Root;
  std::string Commit;
  std::string Blob;
  int64_t SyncedAt = 0;  // Unix seconds
  bool NoticeOnly = false;
  std::vector<std::string> KeepLocal;
  std::vector<std::string> Drift;

  nlohmann::ordered_json ToJSON() const;
  static Result<ConfigSyncRecord> FromJSON(const nlohmann::ordered_json& j);
  bool operator==(const ConfigSyncRecord&) const = default;
};

// The record of root, or none (no error) when the root has none. The root must be a valid
// project name and name an existing project (ErrNotFound otherwise).
Result<std::optional<ConfigSyncRecord>> ConfigSyncState(DB& db, const Context& ctx, std::string_view root);

// The raw read through an executor: no record gives none; a failed read or an undecodable list
// gives "read config sync state for <root>: <cause>".
Result<std::optional<ConfigSyncRecord>> configSyncStateOn(Executor& ex, const Context& ctx, std::string_view root);

}  // namespace kiv::db
