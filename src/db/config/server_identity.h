// Server identity and the client's logins: the two small tables that tie one unix user's
// processes to a server.
//
//  - server_config: the single identity of the server that runs on this database (alias, the
//    address clients dial, the address it binds, its TLS certificate and key, the bearer token
//    clients present). Written once by the server's first-run set-up (SetServerConfig), read at
//    every server start, by `gen-auth` and by endpoint resolution (GetServerConfig).
//  - server_auth: the servers this user has logged in to, each with the token to present and
//    the certificate fingerprint to pin. Whenever the list is not empty exactly one entry is the
//    default (the one a client given no server argument connects to): the first entry added to
//    an empty list becomes it; afterwards only SetDefaultAuthEntry and deleting the default move
//    it.
//
// Endpoint resolution relies on GetServerConfig, AuthEntryByAlias and DefaultAuthEntry answering
// ErrNotFound itself (test with Is) when there is no row; every other error is a failure. The
// look-ups also work on a handle opened read-only.
//
// Secrets: CertPEM is public but KeyPEM and both kinds of Token are secrets. They are stored as
// they are (the database directory is its owner's alone) because they must be used as they are;
// the records' JSON forms leave CertPEM, KeyPEM and Token out, and no error text or log line of
// this file contains them. Do not add another serialiser to these records.
//
// The three list-changing operations each run in one immediate transaction, so another process
// sees the list either before or after the whole change. Thread-safe as the handle is.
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

// The server's own identity: the one row of server_config (id 1).
struct ServerConfig {
  int64_t ID = 0;       // always 1 once stored
  std::string Alias;    // the server's name in the login blob
  std::string Host;     // "host:port" that clients dial, no scheme
  std::string Listen;   // "host:port" the server binds
  std::string CertPEM;  // self-signed certificate, one PEM "CERTIFICATE" block
  std::string KeyPEM;   // SECRET: its private key, one PEM "EC PRIVATE KEY" block
  std::string Token;    // SECRET: the bearer token clients present
  int64_t CreatedAt = 0;  // time of the last write, Unix ms

  // {"id", "alias", "host", "listen", "created_at"}: never the certificate, key or token.
  nlohmann::ordered_json ToJSON() const;
};

// One server this user can reach: a row of server_auth.
struct AuthEntry {
  int64_t ID = 0;
  std::string Alias;        // unique, compared exactly ("Home" and "home" differ)
  std::string Host;         // "host:port" to dial as wss://Host
  std::string Token;        // SECRET: the bearer token to present
  std::string Fingerprint;  // 64 lower-case hex digits: SHA-256 of the certificate DER, pinned
  bool IsDefault = false;
  int64_t CreatedAt = 0;    // last time this alias was added, Unix ms

  // {"id", "alias", "host", "fingerprint", "is_default", "created_at"}: never the token.
  nlohmann::ordered_json ToJSON() const;
};

// ---- the server's identity ----

// The identity row; ErrNotFound itself when there is none (first run), any other failure
// "read server config: ...". (Not named ServerConfig: the record type carries that name.)
Result<ServerConfig> GetServerConfig(DB& db, const Context& ctx);
// Inserts or overwrites row 1 from Alias, Host, Listen, CertPEM, KeyPEM and Token, with
// created_at = now (Unix ms). cfg.ID and cfg.CreatedAt are not read.
Status SetServerConfig(DB& db, const Context& ctx, const ServerConfig& cfg);

// ---- the client's logins ----

// Adds a login from e.Alias, e.Host, e.Token and e.Fingerprint (other fields ignored) and returns
// the stored entry. It is the default exactly when the list was empty. An alias that exists is
// updated in place (host, token, fingerprint, created_at = now): it keeps its id and default flag
// and moves to the head of ListAuthEntries.
Result<AuthEntry> AddAuthEntry(DB& db, const Context& ctx, const AuthEntry& e);
// Every entry, the most recently added first; empty when there are none.
Result<std::vector<AuthEntry>> ListAuthEntries(DB& db, const Context& ctx);
// The entry with exactly this alias; ErrNotFound itself when there is none.
Result<AuthEntry> AuthEntryByAlias(DB& db, const Context& ctx, std::string_view alias);
// The default entry; ErrNotFound itself when there is none (the list is empty).
Result<AuthEntry> DefaultAuthEntry(DB& db, const Context& ctx);
// Makes alias the default. An alias not in the list answers "no server named \"alias\"" with the
// command that lists them (a plain error, not ErrNotFound) and the earlier default stays.
Status SetDefaultAuthEntry(DB& db, const Context& ctx, std::string_view alias);
// Deletes the alias's entry; when it was the default, the most recently added remaining entry
// becomes the default. An alias not in the list answers as for SetDefaultAuthEntry.
Status DeleteAuthEntry(DB& db, const Context& ctx, std::string_view alias);

}  // namespace kiv::db
