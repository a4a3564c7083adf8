/*
 * Keeps server settings, client settings and the install id, each in its own table. Server
 * settings are checked against a fixed in-memory table of keys, values and defaults: writes go
 * through CheckSetting, and listings are built from the known keys with stored rows laid over the
 * defaults. Client settings skip that table and accept any key. The install id is read first and
 * minted only when absent, then read again so that concurrent processes agree.
 */
#include "db/config/settings.h"

#include <algorithm>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/format.h"
#include "db/core/db.h"

namespace kiv::db {

namespace {

// The default should also appear among the values, otherwise SetSetting would refuse to store what
// SettingDefault reports.
struct KnownSetting {
  std::vector<std::string> values;
  std::string default_value;
};

// The closed set of server settings: key -> allowed values (in their listed order) and default.
// A std::map keeps the keys in byte order for SettingKeys.
const std::map<std::string, KnownSetting, std::less<>>& Known() {
  // Built on first use and never destroyed, so it stays usable while other static objects are torn
  // down. The transparent std::less<> lets find take a string_view without building a string.
  static const auto* known = new std::map<std::string, KnownSetting, std::less<>>{
      {"elision_notice", {{"off", "on", "trial"}, "off"}},
  };
  return *known;
}

}  // namespace

nlohmann::ordered_json Setting::ToJSON() const {
  nlohmann::ordered_json j;
  j["key"] = Key;
  j["value"] = Value;
  j["updated_at"] = UpdatedAt;
  return j;
}

std::vector<std::string> SettingKeys() {
  std::vector<std::string> keys;
  for (const auto& [k, _] : Known()) keys.push_back(k);
  return keys;
}

std::vector<std::string> SettingValues(std::string_view key) {
  auto it = Known().find(key);
  if (it == Known().end()) return {};
  return it->second.values;
}

std::string SettingDefault(std::string_view key) {
  auto it = Known().find(key);
  if (it == Known().end()) return "";
  return it->second.default_value;
}

// False covers both an unknown key and a disallowed value; CheckSetting looks the key up first in
// order to tell the two apart.
bool ValidSetting(std::string_view key, std::string_view value) {
  auto it = Known().find(key);
  if (it == Known().end()) return false;
  const auto& vs = it->second.values;
  return std::find(vs.begin(), vs.end(), value) != vs.end();
}

Result<std::string> GetSetting(DB& db, const Context& ctx, std::string_view key) {
  // The key is checked before the query, so a misspelt name is an error and does not look like a
  // setting nobody has stored.
  if (Known().find(key) == Known().end()) {
    return Fail(fmt::format("settings: unknown key {}", Quote(key)));
  }
  std::string value;
  auto st = db.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan({&value});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return std::string();
    return Fail(WrapText(fmt::format("settings: read {}: {}", Quote(key), st.error().message()),
                         st.error()));
  }
  return value;
}

Result<Setting> StoredSetting(DB& db, const Context& ctx, std::string_view key) {
  Setting s;
  auto st = db.QueryRow(ctx, "SELECT key, value, updated_at FROM settings WHERE key = ?", key)
                .Scan({&s.Key, &s.Value, &s.UpdatedAt});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) {
      // An Error is made from ErrNotFound to get its message for the front of the text, and is
      // then wrapped so that Is still matches.
      Error nf(ErrNotFound);
      return Fail(WrapText(fmt::format("{}: settings {}", nf.message(), Quote(key)), nf));
    }
    return Fail(WrapText(fmt::format("settings: read {}: {}", Quote(key), st.error().message()),
                         st.error()));
  }
  return s;
}

Status CheckSetting(std::string_view key, std::string_view value) {
  // The order matters, as ValidSetting also fails for unknown keys. "elision" stops here with
  // ErrNotFound, while "elision_notice" with "On" passes and is refused below by a plain error
  // listing off, on and trial.
  if (Known().find(key) == Known().end()) {
    return Fail(WrapText(fmt::format("setting {} not found; the known keys are {} (`settings list` shows them)",
                                     Quote(key), ListText(SettingKeys())),
                         Error(ErrNotFound)));
  }
  if (!ValidSetting(key, value)) {
    return Fail(fmt::format("setting {} does not take {}; its values are {} (case matters)", Quote(key),
                            Quote(value), ListText(SettingValues(key))));
  }
  return Ok();
}

Status SetSetting(DB& db, const Context& ctx, std::string_view key, std::string_view value) {
  if (auto st = CheckSetting(key, value); !st) return st;
  // Integer division drops the milliseconds: 1999 becomes 1. Client settings store the undivided
  // value, so the two tables' times cannot be compared directly.
  const int64_t now = NowMs() / 1000;
  auto r = db.Exec(ctx,
                   "INSERT INTO settings(key, value, updated_at) VALUES(?, ?, ?) "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                   "updated_at = excluded.updated_at",
                   key, value, now);
  if (!r) {
    return Fail(WrapText(fmt::format("settings: write {}: {}", Quote(key), r.error().message()),
                         r.error()));
  }
  return Ok();
}

Result<std::vector<Setting>> ListSettings(DB& db, const Context& ctx) {
  // Stored rows are gathered by key first, because the output follows the known keys and not the
  // table. The inner block ends the query before the list is put together.
  std::map<std::string, Setting, std::less<>> stored;
  {
    auto rows = db.Query(ctx, "SELECT key, value, updated_at FROM settings");
    if (!rows) return Fail(Wrap("settings: list", rows.error()));
    while (rows->Next()) {
      Setting s;
      if (auto st = rows->Scan({&s.Key, &s.Value, &s.UpdatedAt}); !st) {
        return Fail(Wrap("settings: list", st.error()));
      }
      // The key is copied out before s is moved, so the map key does not depend on a moved-from
      // record.
      std::string k = s.Key;
      stored.emplace(std::move(k), std::move(s));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap("settings: list", st.error()));
  }
  std::vector<Setting> out;
  for (const auto& key : SettingKeys()) {
    if (auto it = stored.find(key); it != stored.end()) {
      // The stored value is passed on as it is, without a check against the allowed values.
      out.push_back(it->second);
    } else {
      out.push_back(Setting{.Key = key, .Value = SettingDefault(key), .UpdatedAt = 0});
    }
  }
  return out;
}

Result<std::string> ClientSetting(DB& db, const Context& ctx, std::string_view key) {
  std::string value;
  auto st = db.QueryRow(ctx, "SELECT value FROM client_settings WHERE key = ?", key).Scan({&value});
  if (!st) {
    // A missing row and a stored empty string give the same answer, so callers cannot tell them
    // apart here.
    if (Is(st.error(), ErrNoRows)) return std::string();
    return Fail(WrapText(fmt::format("client setting {}: {}", Quote(key), st.error().message()),
                         st.error()));
  }
  return value;
}

Status SetClientSetting(DB& db, const Context& ctx, std::string_view key, std::string_view value) {
  auto r = db.Exec(ctx,
                   "INSERT INTO client_settings(key, value, updated_at) VALUES(?, ?, ?) "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                   "updated_at = excluded.updated_at",
                   key, value, NowMs());
  if (!r) {
    return Fail(WrapText(
        fmt::format("set client setting {}: {}", Quote(key), r.error().message()), r.error()));
  }
  return Ok();
}

// A plain global pointer without a lock; InstallID calls through it only when no id is stored yet.
InstallIDRandomSource installIDRandom = RAND_bytes;

Result<std::string> InstallID(DB& db, const Context& ctx) {
  constexpr std::string_view kRead = "SELECT install_id FROM install_identity WHERE id = 1";
  std::string id;
  auto st = db.QueryRow(ctx, kRead).Scan({&id});
  // The usual path: once an id exists, one read answers and nothing is written.
  if (st) return id;
  if (!Is(st.error(), ErrNoRows)) return Fail(Wrap("read install id", st.error()));

  unsigned char raw[16];
  if (installIDRandom(raw, sizeof raw) != 1) {
    return Fail(Wrap("mint install id", Error("the system's random source failed")));
  }
  // The length is given explicitly because random bytes may include zeros. Sixteen bytes become 32
  // hex digits.
  const std::string minted = HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  // When another process has stored row 1 in the meantime, OR IGNORE makes this a successful
  // no-op, so the first id stays and the minted one is dropped.
  auto w = db.Exec(ctx, "INSERT OR IGNORE INTO install_identity(id, install_id) VALUES(1, ?)",
                   minted);
  if (!w) return Fail(Wrap("write install id", w.error()));

  // Another process may have won the race: what is stored is the id.
  st = db.QueryRow(ctx, kRead).Scan({&id});
  if (!st) return Fail(Wrap("read install id after mint", st.error()));
  return id;
}

}  // namespace kiv::db
