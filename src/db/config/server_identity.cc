/*
 * Reads and writes the two tables behind server identity and client logins. The identity lives in
 * one fixed row that each write replaces, while the login list is kept so that one entry carries
 * the default flag. Adding, choosing and deleting a login each touch that flag, so each runs its
 * statements in one immediate transaction, and the look-ups then trust the flag as stored. A
 * query's failure surfaces at Scan, where a missing row is told apart from a real error.
 */
#include "db/config/server_identity.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "db/core/db.h"

namespace kiv::db {

// ordered_json keeps insertion order, so the assignments fix the order of the keys on output. A
// field reaches the output only through a line here, which is why the secret fields have none.
nlohmann::ordered_json ServerConfig::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["alias"] = Alias;
  j["host"] = Host;
  j["listen"] = Listen;
  j["created_at"] = CreatedAt;
  return j;
}

nlohmann::ordered_json AuthEntry::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["alias"] = Alias;
  j["host"] = Host;
  j["fingerprint"] = Fingerprint;
  j["is_default"] = IsDefault;
  j["created_at"] = CreatedAt;
  return j;
}

namespace {

// "op <quoted alias>: cause"
Error WrapAlias(std::string_view op, std::string_view alias, const Error& cause) {
  // The text is built from the cause's message and the cause itself is passed along, so callers
  // can still test the result with Is.
  return WrapText(fmt::format("{} {}: {}", op, Quote(alias), cause.message()), cause);
}

// Shared by SetDefaultAuthEntry and DeleteAuthEntry so both refuse an unknown alias in the same
// words.
Error NoServerNamed(std::string_view alias) {
  return Error(
      fmt::format("no server named {} — run 'kiv-agent auth list' to see the ones configured", Quote(alias)));
}

// ScanAuthEntry reads these columns by position. A column added, dropped or moved here needs the
// same change in its target list, or values land in the wrong fields.
constexpr std::string_view kAuthColumns =
    "id, alias, host, token, fingerprint, is_default, created_at";

// Takes a RowScanner so that the single-row look-ups and the loop in ListAuthEntries share one
// mapping.
Status ScanAuthEntry(RowScanner& row, AuthEntry& e) {
  return row.Scan(
      {&e.ID, &e.Alias, &e.Host, &e.Token, &e.Fingerprint, &e.IsDefault, &e.CreatedAt});
}

}  // namespace

Result<ServerConfig> GetServerConfig(DB& db, const Context& ctx) {
  ServerConfig c;
  auto row = db.QueryRow(ctx,
                         "SELECT id, alias, host, listen, cert_pem, key_pem, token, created_at "
                         "FROM server_config WHERE id = 1");
  auto st = row.Scan(
      {&c.ID, &c.Alias, &c.Host, &c.Listen, &c.CertPEM, &c.KeyPEM, &c.Token, &c.CreatedAt});
  if (!st) {
    // The bare ErrNotFound marks a first run; wrapping it like the error below would make an
    // absent identity read as a failed query.
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(Wrap("read server config", st.error()));
  }
  return c;
}

Status SetServerConfig(DB& db, const Context& ctx, const ServerConfig& cfg) {
  // The id is the literal 1, so a second write always conflicts with the first and turns into an
  // update: the table never gains a second row through here. created_at is among the updated
  // columns, so it tells when the identity was last written.
  auto r = db.Exec(ctx,
                   "INSERT INTO server_config(id, alias, host, listen, cert_pem, key_pem, token, "
                   "created_at) VALUES(1, ?, ?, ?, ?, ?, ?, ?) "
                   "ON CONFLICT(id) DO UPDATE SET alias = excluded.alias, host = excluded.host, "
                   "listen = excluded.listen, cert_pem = excluded.cert_pem, "
                   "key_pem = excluded.key_pem, token = excluded.token, "
                   "created_at = excluded.created_at",
                   cfg.Alias, cfg.Host, cfg.Listen, cfg.CertPEM, cfg.KeyPEM, cfg.Token, NowMs());
  if (!r) return Fail(Wrap("write server config", r.error()));
  return Ok();
}

Result<AuthEntry> AddAuthEntry(DB& db, const Context& ctx, const AuthEntry& e) {
  // Only the four caller-supplied fields are copied; the transaction fills in id, default flag and
  // time, so whatever e holds there cannot leak into the result.
  AuthEntry out{.Alias = e.Alias, .Host = e.Host, .Token = e.Token, .Fingerprint = e.Fingerprint};
  // Immediate: the count decides the default flag, so no other writer may slip in between.
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    int64_t count = 0;
    if (auto s = tx.QueryRow(ctx, "SELECT COUNT(*) FROM server_auth").Scan({&count}); !s) {
      return Fail(Wrap("count auth entries", s.error()));
    }
    int64_t exists = 0;
    if (auto s = tx.QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM server_auth WHERE alias = ?)",
                             e.Alias)
                     .Scan({&exists});
        !s) {
      return Fail(WrapAlias("check auth entry", e.Alias, s.error()));
    }
    // True only for the very first entry. Adding "home" to an empty list gives count 0 and stores
    // it as default; adding "work" next gives count 1 and stores it without the flag.
    const bool first = count == 0 && exists == 0;
    out.CreatedAt = NowMs();
    // is_default is left out of the update list on purpose of the conflict path: re-adding "home"
    // passes false for the flag, yet the row keeps the 1 it already had.
    auto ins = tx.Exec(ctx,
                       "INSERT INTO server_auth(alias, host, token, fingerprint, is_default, "
                       "created_at) VALUES(?, ?, ?, ?, ?, ?) "
                       "ON CONFLICT(alias) DO UPDATE SET host = excluded.host, "
                       "token = excluded.token, fingerprint = excluded.fingerprint, "
                       "created_at = excluded.created_at",
                       e.Alias, e.Host, e.Token, e.Fingerprint, first, out.CreatedAt);
    if (!ins) return Fail(Wrap("insert auth entry", ins.error()));
    // After an update the id and flag are those of the older row, which the insert's arguments do
    // not tell, so both are read back before the transaction ends.
    if (auto s = tx.QueryRow(ctx, "SELECT id, is_default FROM server_auth WHERE alias = ?",
                             e.Alias)
                     .Scan({&out.ID, &out.IsDefault});
        !s) {
      return Fail(WrapAlias("read back auth entry", e.Alias, s.error()));
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<AuthEntry>> ListAuthEntries(DB& db, const Context& ctx) {
  // Ties within one millisecond: the higher id (the entry inserted later) first.
  auto rows = db.Query(ctx, fmt::format("SELECT {} FROM server_auth ORDER BY created_at DESC, "
                                        "id DESC",
                                        kAuthColumns));
  if (!rows) return Fail(Wrap("list auth entries", rows.error()));
  std::vector<AuthEntry> out;
  while (rows->Next()) {
    AuthEntry e;
    if (auto st = ScanAuthEntry(*rows, e); !st) return Fail(st.error());
    out.push_back(std::move(e));
  }
  // Next returns false both at the end and on a failure; without this check a broken read would
  // pass for a shorter list.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<AuthEntry> AuthEntryByAlias(DB& db, const Context& ctx, std::string_view alias) {
  AuthEntry e;
  Row row =
      db.QueryRow(ctx, fmt::format("SELECT {} FROM server_auth WHERE alias = ?", kAuthColumns),
                  alias);
  if (auto st = ScanAuthEntry(row, e); !st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(WrapAlias("read auth entry", alias, st.error()));
  }
  return e;
}

Result<AuthEntry> DefaultAuthEntry(DB& db, const Context& ctx) {
  AuthEntry e;
  // The ordering makes the answer repeatable: should several rows carry the flag, the lowest id
  // wins.
  Row row = db.QueryRow(
      ctx, fmt::format("SELECT {} FROM server_auth WHERE is_default = 1 ORDER BY id LIMIT 1",
                       kAuthColumns));
  if (auto st = ScanAuthEntry(row, e); !st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(Wrap("read default auth entry", st.error()));
  }
  return e;
}

Status SetDefaultAuthEntry(DB& db, const Context& ctx, std::string_view alias) {
  return db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    // Clearing every row first means the old default need not be known, and at most one row is
    // flagged once the next statement has run.
    if (auto r = tx.Exec(ctx, "UPDATE server_auth SET is_default = 0"); !r) {
      return Fail(Wrap("clear default", r.error()));
    }
    auto r = tx.Exec(ctx, "UPDATE server_auth SET is_default = 1 WHERE alias = ?", alias);
    if (!r) return Fail(WrapAlias("set default", alias, r.error()));
    // Failing here rolls the clear back: the earlier default stays.
    if (r->rows_affected == 0) return Fail(NoServerNamed(alias));
    return Ok();
  });
}

Status DeleteAuthEntry(DB& db, const Context& ctx, std::string_view alias) {
  return db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    // The flag has to be read before the delete, since the row that holds it is gone afterwards.
    // The same read detects an unknown alias.
    bool was_default = false;
    if (auto s = tx.QueryRow(ctx, "SELECT is_default FROM server_auth WHERE alias = ?", alias)
                     .Scan({&was_default});
        !s) {
      if (Is(s.error(), ErrNoRows)) return Fail(NoServerNamed(alias));
      return Fail(WrapAlias("read auth entry", alias, s.error()));
    }
    if (auto r = tx.Exec(ctx, "DELETE FROM server_auth WHERE alias = ?", alias); !r) {
      return Fail(WrapAlias("delete auth entry", alias, r.error()));
    }
    if (!was_default) return Ok();
    // The entry added most recently takes over; none is set when the list is now empty.
    auto r = tx.Exec(ctx,
                     "UPDATE server_auth SET is_default = 1 WHERE id = (SELECT id FROM "
                     "server_auth ORDER BY created_at DESC, id DESC LIMIT 1)");
    if (!r) return Fail(Wrap("promote next default", r.error()));
    return Ok();
  });
}

}  // namespace kiv::db
