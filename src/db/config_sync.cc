/*
 * Converts config sync records to and from JSON and loads the stored record of a project root.
 * ConfigSyncState checks the name and the project before handing over to configSyncStateOn, which
 * runs the query on whichever executor it is given. Both keep "no record yet" apart from failure
 * by returning an empty optional. List columns hold JSON text and are decoded strictly, so a
 * malformed list fails the whole read.
 */
#include "db/config_sync.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/db.h"
#include "db/projects.h"

namespace kiv::db {

namespace {

// A stored list: a JSON array of strings.
Result<std::vector<std::string>> DecodeList(const std::string& text) {
  // "[]" gives an empty list, while "null" or ["a", 1] is an error: one element that is not a
  // string rejects the list, and no partial result is returned.
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (!v->is_array()) return Fail(Error("want a JSON array of strings"));
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail(Error("want a JSON array of strings"));
    out.push_back(e.get<std::string>());
  }
  return out;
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

// Lenient about absence, strict about type: a missing or null member keeps the record's default,
// and unknown keys are ignored. A string where a list belongs makes get throw, which the catch
// below turns into an error result, so the library's exceptions do not reach the caller.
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
    if (auto it = j.find("synced_at"); it != j.end() && !it->is_null()) r.SyncedAt = it->get<int64_t>();
    if (auto it = j.find("notice_only"); it != j.end() && !it->is_null()) r.NoticeOnly = it->get<bool>();
    list("keep_local", r.KeepLocal);
    list("drift", r.Drift);
    return r;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("config sync record: {}", e.what()));
  }
}

Result<std::optional<ConfigSyncRecord>> configSyncStateOn(Executor& ex, const Context& ctx, std::string_view root) {
  // Gives query and decoding failures the same prefix with the root in it, and keeps the cause for
  // Is.
  auto fail = [&](const Error& cause) {
    return Fail(WrapText(fmt::format("read config sync state for {}: {}", root, cause.message()), cause));
  };
  ConfigSyncRecord rec;
  // The query does not select root, so it is filled in from the argument that the row was matched
  // on.
  rec.Root = std::string(root);
  std::string keep, drift;
  auto st = ex.QueryRow(ctx,
                        "SELECT commit_hash, blob_hash, synced_at, notice_only, keep_local, drift FROM config_sync "
                        "WHERE root = ?",
                        root)
                .Scan({&rec.Commit, &rec.Blob, &rec.SyncedAt, &rec.NoticeOnly, &keep, &drift});
  if (!st) {
    // Never synced is a normal answer, hence a successful result holding an empty optional.
    if (Is(st.error(), ErrNoRows)) return std::optional<ConfigSyncRecord>();
    return fail(st.error());
  }
  auto k = DecodeList(keep);
  if (!k) return fail(k.error());
  auto d = DecodeList(drift);
  if (!d) return fail(d.error());
  rec.KeepLocal = std::move(*k);
  rec.Drift = std::move(*d);
  return std::optional<ConfigSyncRecord>(std::move(rec));
}

Result<std::optional<ConfigSyncRecord>> ConfigSyncState(DB& db, const Context& ctx, std::string_view root) {
  if (auto st = ValidProjectName(root); !st) return Fail(st.error());
  // Without this look-up an unknown project would come back as an empty optional, just like a
  // known project that has no record.
  if (auto p = projectByName(db.conn(), ctx, root); !p) return Fail(p.error());
  return configSyncStateOn(db.conn(), ctx, root);
}

}  // namespace kiv::db
