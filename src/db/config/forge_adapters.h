// Forge adapters: stored descriptions of back-ends for forge hosts that the built-in back-ends do
// not cover. Names and hosts are bound one to one: a name never moves to another host and a host
// never gets a second adapter; the only way to rebind is to delete and store anew. Names and
// hosts compare byte for byte (case matters). The adapter's text (Spec) is stored as given
// and never read here. Times are Unix seconds.
//
// Thread-safe as the handle is.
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

inline const ErrorKind ErrForgeAdapterHostCollision{
    "forge adapter name is already taken by another host"};
inline const ErrorKind ErrForgeAdapterHostInUse{
    "forge adapter host is already bound to another name"};

// One row of forge_adapters.
struct ForgeAdapter {
  std::string Name;
  std::string Host;
  bool Enabled = false;  // any non-zero stored value reads as true
  std::string Spec;
  int64_t CreatedAt = 0;  // Unix seconds
  int64_t UpdatedAt = 0;  // Unix seconds

  // {"name", "host", "enabled", "spec", "created_at", "updated_at"}.
  nlohmann::ordered_json ToJSON() const;
};

// Stores a new adapter or replaces spec and enabled flag of an existing name bound to the same
// host. Name and host are trimmed of surrounding white space and must not be empty. An existing
// name with another host is refused with ErrForgeAdapterHostCollision; a new name for a host
// that another name holds with ErrForgeAdapterHostInUse. One immediate transaction: a refusal or
// failure leaves the table as it was.
Status StoreForgeAdapter(DB& db, const Context& ctx, std::string_view name, std::string_view host,
                         std::string_view spec, bool enabled);
// Every adapter (disabled ones included), ordered by name.
Result<std::vector<ForgeAdapter>> ListForgeAdapters(DB& db, const Context& ctx);
// The adapter of exactly this name. No row: an empty record, found = false and no error.
struct ForgeAdapterLookup {
  ForgeAdapter Adapter;
  bool Found = false;
};
Result<ForgeAdapterLookup> GetForgeAdapter(DB& db, const Context& ctx, std::string_view name);
// Deletes the adapter of exactly this name, freeing name and host; no adapter is no error.
Status DeleteForgeAdapter(DB& db, const Context& ctx, std::string_view name);

}  // namespace kiv::db
