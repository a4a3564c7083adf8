// Settings and install identity: three small records that belong to one install rather than to
// the configuration tree.
//
//  - Server settings: a closed set of server-wide switches, each with fixed allowed values and a
//    default (today only "elision_notice"). Times are Unix seconds.
//  - Client settings: free key/value pairs a client process keeps for itself ("theme",
//    "last_session"). Times are Unix milliseconds.
//  - The install id: 32 lower-case hex digits minted once per database and never changed.
//
// Every operation is one statement on the handle (InstallID may run three); none opens a
// transaction. Thread-safe as the handle is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;

// One server setting as the store returns it and as it travels on the wire.
struct Setting {
  std::string Key;
  std::string Value;
  int64_t UpdatedAt = 0;  // Unix seconds; 0 for a default that was never stored

  // {"key", "value", "updated_at"}.
  nlohmann::ordered_json ToJSON() const;
};

// ---- server settings ----

// The known keys, ascending byte order.
std::vector<std::string> SettingKeys();
// The allowed values of key in their listed order; empty for an unknown key.
std::vector<std::string> SettingValues(std::string_view key);
// The default of a known key; empty for an unknown key.
std::string SettingDefault(std::string_view key);
// Whether key is known and value is exactly one of its allowed values (case matters).
bool ValidSetting(std::string_view key, std::string_view value);

// The stored value of a known key, or "" when none is stored (not the default: readers treat ""
// as the default themselves). An unknown key is refused.
Result<std::string> GetSetting(DB& db, const Context& ctx, std::string_view key);
// The stored row of key, whatever the key; ErrNotFound (wrapped) when there is none.
// (Not named Setting: the record type carries that name.)
Result<Setting> StoredSetting(DB& db, const Context& ctx, std::string_view key);
// No error for a valid pair; else the refusal says which is wrong: an unknown key (ErrNotFound,
// wrapped) names the known keys and the verb that lists them, a known key's other value names the
// values it takes.
Status CheckSetting(std::string_view key, std::string_view value);
// Writes a valid pair (upsert), updated_at = now in Unix seconds; refuses others as CheckSetting.
Status SetSetting(DB& db, const Context& ctx, std::string_view key, std::string_view value);
// One entry per known key in SettingKeys order: the stored row, else the default with
// UpdatedAt 0. Stored rows of unknown keys are left out.
Result<std::vector<Setting>> ListSettings(DB& db, const Context& ctx);

// ---- client settings ----

// The stored value, or "" and no error when there is no row.
Result<std::string> ClientSetting(DB& db, const Context& ctx, std::string_view key);
// Upsert; updated_at = now in Unix milliseconds.
Status SetClientSetting(DB& db, const Context& ctx, std::string_view key, std::string_view value);

// ---- install identity ----

// The install id, minted on first use. Processes racing to mint it all end with the one id that
// was stored first: each returns what it reads back, not what it drew.
Result<std::string> InstallID(DB& db, const Context& ctx);
// Where InstallID draws its bytes (OpenSSL's RAND_bytes: 1 on success); tests swap in a failing one.
using InstallIDRandomSource = int (*)(unsigned char* buf, int len);
extern InstallIDRandomSource installIDRandom;

}  // namespace kiv::db
