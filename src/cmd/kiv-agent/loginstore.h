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

// The endpoint the server value names, looked up in the per-user store at db_path. A client or a
// one-shot verb makes no store: a missing one has no logins (a ws:// or wss:// URL still
// resolves), so a mistyped -db creates neither a directory nor a file.
Result<netcfg::Endpoint> ResolveFromUserStore(const Context& ctx, const std::string& db_path, const std::string& server,
                                              int64_t* last_session = nullptr);

// Whether the per-user store exists at path (a client writes its settings only into one that does).
bool UserStoreExists(const std::string& path);

// The database at path opened read-only for one look-up, closed when the store is destroyed
// (an opener for netcfg::ResolveEndpoint).
Result<std::unique_ptr<netcfg::LoginStore>> OpenReadOnlyLoginStore(const std::string& path);

}  // namespace kiv::cmd
