/*
 * Turns a server argument into an endpoint to dial. ResolveEndpoint opens the database and passes
 * the store to Resolve, which tries the login entries, then the server's own identity, and fails
 * with a hint when neither matches. Both test for a URL before they touch a store, so dialling by
 * URL needs no database.
 */
#include "netcfg/endpoint.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/format.h"
#include "netcfg/blob.h"
#include "netcfg/cert.h"

namespace kiv::netcfg {

std::string DefaultDBPath() {
  std::string home;
  // An empty HOME counts as unset and falls through to the password entry.
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return ".kiv-agent/agent.db";
  // Must follow the empty check, since back() needs a character. HOME "/" becomes "", giving
  // "/.kiv-agent/agent.db" without a doubled slash.
  if (home.back() == '/') home.pop_back();
  return home + "/.kiv-agent/agent.db";
}

bool IsURL(std::string_view text) { return text.starts_with("ws://") || text.starts_with("wss://"); }

Result<Endpoint> Resolve(const Context& ctx, LoginStore* store, std::string_view server) {
  if (IsURL(server)) return Endpoint{std::string(server), "", ""};
  if (store == nullptr) return Fail(std::string("resolve server: no per-user database"));

  auto entry = server.empty() ? store->DefaultAuthEntry(ctx) : store->AuthEntryByAlias(ctx, server);
  // A failed read ends the lookup here; only an absent row goes on to the identity.
  if (!entry) return Fail(entry.error());
  if (entry->has_value()) {
    const AuthEntry& e = **entry;
    // An entry an older build stored without checking could carry a line break into the
    // Authorization header or a fingerprint no certificate matches.
    if (auto st = CheckBlob(Blob{e.Alias, e.Host, e.Token, e.Fingerprint}); !st) {
      return Fail(fmt::format("stored server {} is unusable: {} — run 'kiv-agent login' with its blob again",
                              Quote(e.Alias), st.error().message()));
    }
    return Endpoint{"wss://" + e.Host, e.Token, e.Fingerprint};
  }

  auto identity = store->ServerConfig(ctx);
  if (!identity) return Fail(identity.error());
  // An empty argument accepts the identity whatever its alias; a named one must match exactly.
  if (identity->has_value() && (server.empty() || server == (*identity)->Alias)) {
    const ServerIdentity& id = **identity;
    // The identity row holds no fingerprint, so it is computed from the certificate at each
    // resolution.
    auto fp = Fingerprint(id.CertPEM);
    if (!fp) return Fail(Wrap("corrupted server cert in per-user DB", fp.error()));
    return Endpoint{"wss://" + id.Host, id.Token, *fp};
  }

  if (server.empty()) {
    return Fail(std::string(
        "no server configured — run 'kiv-agent login' with a server's blob, or 'kiv-agent server' to set one up"));
  }
  return Fail(fmt::format("no server named {} — run 'kiv-agent auth list' or 'kiv-agent login'", Quote(server)));
}

Result<Endpoint> ResolveEndpoint(const Context& ctx, const std::string& db_path, std::string_view server,
                                 const LoginStoreOpener& open) {
  // The null store is fine here because Resolve returns for a URL before its null check.
  if (IsURL(server)) return Resolve(ctx, nullptr, server);
  auto store = open(db_path);
  if (!store) return Fail(store.error());
  // The handle is closed when it goes out of scope, before returning.
  return Resolve(ctx, store->get(), server);
}

}  // namespace kiv::netcfg
