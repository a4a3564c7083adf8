// Finding a server: the per-user database path, and the resolution of a server argument (an
// alias, a URL or nothing) into the URL, bearer token and certificate fingerprint to dial.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kiv::netcfg {

// A server entry the client stored with `login`.
struct AuthEntry {
  int64_t ID = 0;
  std::string Alias;
  std::string Host;  // host and port, no scheme
  std::string Token;
  std::string Fingerprint;
  bool IsDefault = false;
  int64_t CreatedAt = 0;
};

// The server's own identity, present when this user's database belongs to a server.
struct ServerIdentity {
  std::string Alias;
  std::string Host;
  std::string CertPEM;
  std::string Token;
};

// What Resolve reads from the per-user database. The store implements it; absence of a row is
// std::nullopt, any other failure an error passed through unchanged.
class LoginStore {
 public:
  virtual ~LoginStore() = default;
  virtual Result<std::optional<AuthEntry>> AuthEntryByAlias(const Context& ctx, std::string_view alias) = 0;
  virtual Result<std::optional<AuthEntry>> DefaultAuthEntry(const Context& ctx) = 0;
  virtual Result<std::optional<ServerIdentity>> ServerConfig(const Context& ctx) = 0;
};

// Opens the per-user database at a path read-only (the store's OpenReadOnly).
using LoginStoreOpener = std::function<Result<std::unique_ptr<LoginStore>>(const std::string& path)>;

struct Endpoint {
  std::string URL;
  std::string Token;
  std::string Fingerprint;
};

// $HOME/.kiv-agent/agent.db, or the relative .kiv-agent/agent.db without a home directory.
std::string DefaultDBPath();

// True when the text begins with "ws://" or "wss://" (lower case).
bool IsURL(std::string_view text);

// A URL argument comes back unchanged with no token or fingerprint, without reading the store
// (which may then be null). Otherwise a stored server entry (by alias, or the default one)
// wins over the server's own identity.
Result<Endpoint> Resolve(const Context& ctx, LoginStore* store, std::string_view server);

// Resolve against a freshly opened read-only database, closed before returning, so each
// reconnect attempt sees what `login` or `auth` changed meanwhile.
Result<Endpoint> ResolveEndpoint(const Context& ctx, const std::string& db_path, std::string_view server,
                                 const LoginStoreOpener& open);

}  // namespace kiv::netcfg
