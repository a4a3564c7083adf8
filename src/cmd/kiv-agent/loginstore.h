// The per-user database's logins and server identity, seen through the narrow interface that
// endpoint resolution reads.
#pragma once

#include <memory>
#include <string>

#include "netcfg/endpoint.h"

namespace kiv::db {
class DB;
}

namespace kiv::cmd {

// Reads through a handle it does not own.
class DBLoginStore : public netcfg::LoginStore {
 public:
  explicit DBLoginStore(db::DB& db) : db_(db) {}
  Result<std::optional<netcfg::AuthEntry>> AuthEntryByAlias(const Context& ctx, std::string_view alias) override;
  Result<std::optional<netcfg::AuthEntry>> DefaultAuthEntry(const Context& ctx) override;
  Result<std::optional<netcfg::ServerIdentity>> ServerConfig(const Context& ctx) override;

 private:
  db::DB& db_;
};

// The database at path opened read-only for one look-up, closed when the store is destroyed
// (an opener for netcfg::ResolveEndpoint).
Result<std::unique_ptr<netcfg::LoginStore>> OpenReadOnlyLoginStore(const std::string& path);

}  // namespace kiv::cmd
