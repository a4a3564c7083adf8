/*
 * Stores one row per root in config_sync and converts it to and from JSON. The public operations
 * that touch the table check that the root names an existing project, then use the raw read and
 * write functions or their own upsert. The two string lists live in text columns, encoded on write
 * and decoded on read. PinConfigKeepLocal is the one operation that merges with the stored row, so
 * it reads and writes in one transaction.
 */
#include "db/projects/config_sync.h"

#include <algorithm>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/core/wire.h"
#include "db/core/string_list.h"

namespace kiv::db {

namespace {

// The checks the operations on a named root begin with: a valid name of an existing project.
Status CheckRoot(Executor& ex, const Context& ctx, std::string_view root) {
  if (auto st = ValidProjectName(root); !st) return st;
  if (auto p = projectByNameNoSyncOn(ex, ctx, root); !p) return Fail(p.error());
  return Ok();
}

}  // namespace

nlohmann::ordered_json ConfigSyncRecord::ToJSON() const {
  nlohmann::ordered_json j;
  j["root"] = Root;
  j["commit"] = Commit;
  j["blob"] = Blob;
  j["synced_at"] = SyncedAt;
  j["notice_only"] = NoticeOnly;
  j["keep_local"] = KeepLocal;
  j["drift"] = Drift;
  return j;
}

// A missing or null key leaves the member at its default, so {} yields a record with an empty Root
// and SyncedAt 0; the root is not validated here. A string, flag or list of the wrong type makes
// the library throw, and the handlers below turn that into an error result.
Result<ConfigSyncRecord> ConfigSyncRecord::FromJSON(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return Fail(Error("config sync record: want a JSON object"));
  try {
    ConfigSyncRecord r;
    auto text = [&](const char* key, std::string& dst) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) dst = it->get<std::string>();
    };
    auto list = [&](const char* key, std::vector<std::string>& dst) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) dst = it->get<std::vector<std::string>>();
    };
    text("root", r.Root);
    text("commit", r.Commit);
    text("blob", r.Blob);
    if (auto it = j.find("synced_at"); it != j.end() && !it->is_null()) r.SyncedAt = wireInt(*it, "synced_at");
    if (auto it = j.find("notice_only"); it != j.end() && !it->is_null()) r.NoticeOnly = it->get<bool>();
    list("keep_local", r.KeepLocal);
    list("drift", r.Drift);
    return r;
  } catch (const WireFieldError& e) {
    return Fail(Errorf("config sync record: {}", e.what()));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("config sync record: {}", e.what()));
  }
}

Result<std::optional<ConfigSyncRecord>> configSyncStateOn(Executor& ex, const Context& ctx, std::string_view root) {
  auto fail = [&](const Error& cause) {
    return Fail(WrapText(fmt::format("read config sync state for {}: {}", root, cause.message()), cause));
  };
  ConfigSyncRecord rec;
  rec.Root = std::string(root);
  std::string keep, drift;
  auto st = ex.QueryRow(ctx,
                        "SELECT commit_hash, blob_hash, synced_at, notice_only, keep_local, drift FROM config_sync "
                        "WHERE root = ?",
                        root)
                .Scan({&rec.Commit, &rec.Blob, &rec.SyncedAt, &rec.NoticeOnly, &keep, &drift});
  if (!st) {
    // A missing row is a normal answer and becomes an empty optional, so callers must test the
    // result and the optional inside it separately.
    if (Is(st.error(), ErrNoRows)) return std::optional<ConfigSyncRecord>();
    return fail(st.error());
  }
  auto k = DecodeStringListOrEmpty(keep);
  if (!k) return fail(k.error());
  auto d = DecodeStringListOrEmpty(drift);
  if (!d) return fail(d.error());
  rec.KeepLocal = std::move(*k);
  rec.Drift = std::move(*d);
  return std::optional<ConfigSyncRecord>(std::move(rec));
}

// The row survives its project, so the check matters: a record left by a deleted project gives an
// error here, while configSyncStateOn would still return it.
Result<std::optional<ConfigSyncRecord>> ConfigSyncState(DB& db, const Context& ctx, std::string_view root) {
  if (auto st = CheckRoot(db.conn(), ctx, root); !st) return Fail(st.error());
  return configSyncStateOn(db.conn(), ctx, root);
}

Status setConfigSyncOn(Executor& ex, const Context& ctx, const ConfigSyncRecord& rec) {
  // The conflict clause relies on root being unique; excluded is the row that was to be inserted.
  // A new column has to join the column, value and update lists here and the SELECT and Scan in
  // configSyncStateOn, or a pin would overwrite it with its default.
  auto r = ex.Exec(ctx,
                   "INSERT INTO config_sync (root, commit_hash, blob_hash, synced_at, notice_only, keep_local, drift) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (root) DO UPDATE SET commit_hash = excluded.commit_hash, "
                   "blob_hash = excluded.blob_hash, synced_at = excluded.synced_at, "
                   "notice_only = excluded.notice_only, keep_local = excluded.keep_local, drift = excluded.drift",
                   rec.Root, rec.Commit, rec.Blob, rec.SyncedAt, rec.NoticeOnly, EncodeStringList(rec.KeepLocal),
                   EncodeStringList(rec.Drift));
  if (!r) {
    return Fail(WrapText(fmt::format("write config sync state for {}: {}", rec.Root, r.error().message()), r.error()));
  }
  return Ok();
}

Status SetConfigSync(DB& db, const Context& ctx, const ConfigSyncRecord& rec) {
  if (auto st = CheckRoot(db.conn(), ctx, rec.Root); !st) return st;
  return setConfigSyncOn(db.conn(), ctx, rec);
}

Status SetConfigSyncProvenance(DB& db, const Context& ctx, std::string_view root, const std::string& commit,
                               const std::string& blob, int64_t synced_at, const std::vector<std::string>& drift) {
  if (auto st = CheckRoot(db.conn(), ctx, root); !st) return st;
  Result<ExecResult> r;
  // The blob hash alone selects the branch; when it is empty, commit and synced_at are ignored.
  // With "c1" and "b1" stored, a call with an empty blob and drift {"x"} keeps both hashes and
  // changes only the drift. If the root has no row yet, the columns left out take the table's
  // defaults.
  if (!blob.empty()) {
    r = db.Exec(ctx,
                "INSERT INTO config_sync (root, commit_hash, blob_hash, synced_at, drift) VALUES (?, ?, ?, ?, ?) "
                "ON CONFLICT (root) DO UPDATE SET commit_hash = excluded.commit_hash, "
                "blob_hash = excluded.blob_hash, synced_at = excluded.synced_at, drift = excluded.drift",
                root, commit, blob, synced_at, EncodeStringList(drift));
  } else {
    r = db.Exec(ctx,
                "INSERT INTO config_sync (root, drift) VALUES (?, ?) "
                "ON CONFLICT (root) DO UPDATE SET drift = excluded.drift",
                root, EncodeStringList(drift));
  }
  if (!r) {
    return Fail(WrapText(fmt::format("write config sync provenance for {}: {}", root, r.error().message()), r.error()));
  }
  return Ok();
}

Status PinConfigKeepLocal(DB& db, const Context& ctx, std::string_view root, const std::vector<std::string>& entries) {
  // This comes before the name check, so an empty list succeeds even for an invalid root.
  if (entries.empty()) return Ok();
  if (auto st = ValidProjectName(root); !st) return st;
  return db.WithTx(ctx, DB::TxMode::kDeferred, [&](Tx& tx) -> Status {
    // Changes nothing, but takes the database's write lock before the read below, so no other
    // writer (of this process or another) can slip in between the read and the write.
    if (auto r = tx.Exec(ctx, "UPDATE config_sync SET root = root WHERE root = ?", root); !r) {
      return Fail(WrapText(fmt::format("lock config sync record for {}: {}", root, r.error().message()), r.error()));
    }
    // Checked under the write lock, so no other writer can delete the project before the record is
    // written.
    if (auto p = projectByNameNoSyncOn(tx, ctx, root); !p) return Fail(p.error());
    auto cur = configSyncStateOn(tx, ctx, root);
    if (!cur) return Fail(cur.error());
    ConfigSyncRecord rec;
    if (*cur) {
      rec = std::move(**cur);
    } else {
      rec.Root = std::string(root);
    }
    auto contains = [](const std::vector<std::string>& list, const std::string& s) {
      return std::find(list.begin(), list.end(), s) != list.end();
    };
    // The test runs against the growing list, so a repeated entry is added once: pins {a} with
    // entries {b, a, b} become {a, b}.
    for (const auto& e : entries) {
      if (!contains(rec.KeepLocal, e)) rec.KeepLocal.push_back(e);
    }
    // Only the entries of this call are removed, and the rest keep their order: drift {b, c} with
    // entries {b} leaves {c}. A drift entry that matches an older pin not named in this call
    // stays.
    std::vector<std::string> drift;
    for (auto& d : rec.Drift) {
      if (!contains(entries, d)) drift.push_back(std::move(d));
    }
    rec.Drift = std::move(drift);
    return setConfigSyncOn(tx, ctx, rec);
  });
}

// Integer division drops the fraction, so 1999 ms gives 1.
int64_t ConfigSyncNow() { return NowMs() / 1000; }

}  // namespace kiv::db
