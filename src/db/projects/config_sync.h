// The configuration sync record: per root project, how a checkout's own configuration file and
// the install last stood (commit and content synced, notice-only flag, keep-local pins, drift).
//
// The record has no reference to projects: it outlives the deletion of its project and applies
// again to a later project of the same name. Every operation but PinConfigKeepLocal writes with
// one statement; the pin merges inside one transaction that holds the write lock from its first
// statement, so no other writer can change the record between its read and its write.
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

// Writes the whole record (inserting it or overwriting every column). The root must be a valid
// name of an existing project.
Status SetConfigSync(DB& db, const Context& ctx, const ConfigSyncRecord& rec);
// The raw write through an executor; failure "write config sync state for <root>: <cause>".
Status setConfigSyncOn(Executor& ex, const Context& ctx, const ConfigSyncRecord& rec);

// Records a sync's provenance. With a blob hash: commit, blob, time and drift replace the stored
// ones; notice flag and pins stay. Without one: only the drift list is written.
Status SetConfigSyncProvenance(DB& db, const Context& ctx, std::string_view root, const std::string& commit,
                               const std::string& blob, int64_t synced_at, const std::vector<std::string>& drift);

// Adds the entries not yet pinned to the keep-local list (in the given order, each once) and drops
// them from the drift list; everything else stays. An empty list succeeds without touching the
// store.
Status PinConfigKeepLocal(DB& db, const Context& ctx, std::string_view root, const std::vector<std::string>& entries);

// The current time in Unix seconds, the unit of SyncedAt.
int64_t ConfigSyncNow();

}  // namespace kiv::db
