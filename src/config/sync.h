// The sync of a repository's own configuration file: the check's comparison, then keep-local
// pins, the creation of the project nodes the install lacks (planned as an import plans them),
// the updates of the repository-owned fields that differ, the per-root notice-only flag, and the
// provenance of the run in each root's sync record.
//
// A sync never deletes a node or a field and never writes a field outside the repository-owned
// set. Creates and updates share one store transaction; pins, the flag and the provenance are
// each written per root on their own, so what was written before a failing step stays written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/check.h"
#include "config/import.h"
#include "db/projects/config_import.h"
#include "db/projects/config_sync.h"

namespace kiv::config {

struct SyncOptions {
  std::map<std::string, std::vector<std::string>> Set;
  bool Apply = false;
  // When not empty: only these repository-owned fields are updated and no node is created.
  std::vector<std::string> Fields;
  std::vector<std::string> KeepLocal;  // node "." field, as the operator wrote them
  std::string SourceCommit;            // when set, provenance is recorded even without Apply
  std::string SourceBlob;              // the text's git blob id; computed when empty
  std::optional<bool> Notice;          // none leaves every root's notice-only flag as it is
};

struct SyncResult {
  CheckResult Check;  // with this run's pins already classed "pinned local"
  std::vector<PlanNode> Creates;
  std::vector<PlanSummaryGroup> Summary;
  std::vector<std::string> Refusals;
  std::vector<std::string> Warnings;
  std::vector<std::string> KeptLocal;
  std::string Notice;  // "on" or "off" when this run changed a root's flag
  // Roots of the file the install lacks, whose flag a --notice run without --apply could not
  // record: it is recorded when a run creates them.
  std::vector<std::string> NoticeWaits;
  bool Applied = false;
  std::vector<std::string> Updated;  // node "." field
  std::vector<std::string> Created;  // "projects/" path, as the store reports them
  // The store writes of the creates, prepared when applying; never on the wire.
  db::ImportConfig creates;

  bool Refused() const { return !Refusals.empty(); }
  // The differences this run leaves unsettled, as keys (node "." field, or a node): every
  // "drift" and "file-only" entry that it did not write or create. After --apply, what remains
  // is what no sync writes: a value left to an unanswered placeholder, a field the repository
  // does not own.
  std::vector<std::string> Outstanding() const;
  // The refusals joined by a blank line.
  std::string Report() const;

  nlohmann::ordered_json ToJSON() const;
  static Result<SyncResult> FromJSON(const nlohmann::ordered_json& j);
};

// The store a sync runs on: the check's reads, the import's write, the sync records and the one
// transaction of creates and updates.
class syncStore : public importer, public pinSource {
 public:
  virtual Status PinConfigKeepLocal(const Context& ctx, std::string_view root, const std::vector<std::string>& keys) = 0;
  virtual Status SetConfigSync(const Context& ctx, const db::ConfigSyncRecord& rec) = 0;
  virtual Status SetConfigSyncProvenance(const Context& ctx, std::string_view root, const std::string& commit,
                                         const std::string& blob, int64_t synced_at,
                                         const std::vector<std::string>& drift) = 0;
  virtual Result<std::vector<std::string>> SyncConfig(const Context& ctx, const db::ImportConfig& creates,
                                                      const std::vector<db::ImportSet>& updates) = 0;
};

// The store handle as a sync store.
class DBSyncStore : public DBReads<syncStore> {
 public:
  explicit DBSyncStore(db::DB& db) : DBReads(db), db_(db) {}
  Result<std::vector<std::string>> ImportConfig(const Context& ctx, const db::ImportConfig& rec) override;
  Result<std::optional<db::ConfigSyncRecord>> ConfigSyncState(const Context& ctx, std::string_view root) override;
  Status PinConfigKeepLocal(const Context& ctx, std::string_view root, const std::vector<std::string>& keys) override;
  Status SetConfigSync(const Context& ctx, const db::ConfigSyncRecord& rec) override;
  Status SetConfigSyncProvenance(const Context& ctx, std::string_view root, const std::string& commit,
                                 const std::string& blob, int64_t synced_at,
                                 const std::vector<std::string>& drift) override;
  Result<std::vector<std::string>> SyncConfig(const Context& ctx, const db::ImportConfig& creates,
                                              const std::vector<db::ImportSet>& updates) override;

 private:
  db::DB& db_;
};

// Compares, pins, plans, collects and, as the options say, writes.
Result<SyncResult> Sync(const Context& ctx, syncStore& st, std::string_view text, const SyncOptions& opts);

// The id git gives the text as a blob: SHA-1 over "blob <length>\0" and the bytes, in hex.
std::string blobHash(std::string_view text);
// Split at the last sep: before, after, and whether sep was found.
std::tuple<std::string, std::string, bool> cutLast(std::string_view s, std::string_view sep);
// The capability groups of the updates: each updated field with the file's value.
std::vector<PlanSummaryGroup> updateSummary(const CheckResult& check, const std::vector<std::string>& updated);

// The report a person reads of a sync without refusals, without its final line feed.
std::string SyncText(std::string_view file, const SyncResult& res);

}  // namespace kiv::config
