/*
 * Reads and writes the forge_adapters table and labels database failures with the step and, where
 * there is one, the name or host concerned. Storing runs its look-ups and its write in one
 * immediate transaction, so the choice between insert, replace and refusal rests on the same state
 * that is then changed. Listing and getting share one column list and one row scanner. Storing
 * trims the name, while getting and deleting match the text exactly as passed.
 */
#include "db/config/forge_adapters.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "db/core/db.h"

namespace kiv::db {

nlohmann::ordered_json ForgeAdapter::ToJSON() const {
  nlohmann::ordered_json j;
  j["name"] = Name;
  j["host"] = Host;
  j["enabled"] = Enabled;
  j["spec"] = Spec;
  j["created_at"] = CreatedAt;
  j["updated_at"] = UpdatedAt;
  return j;
}

namespace {

// The order here is the order in which scanAdapter takes the columns; change both together.
constexpr std::string_view kColumns = "name, host, enabled, spec, created_at, updated_at";

// Enabled goes through an integer, so a stored 2 reads as true just as 1 does. List and get both
// read rows through this function.
Status scanAdapter(RowScanner& row, ForgeAdapter& a) {
  int64_t enabled = 0;
  if (auto st = row.Scan({&a.Name, &a.Host, &enabled, &a.Spec, &a.CreatedAt, &a.UpdatedAt}); !st) {
    return st;
  }
  a.Enabled = enabled != 0;
  return Ok();
}

// "forge adapter: <op> <quoted>: cause"
Error wrapQuoted(std::string_view op, std::string_view subject, const Error& cause) {
  // The cause goes in twice: its message as text for the reader, and the error itself so that
  // callers can still test its kind.
  return WrapText(fmt::format("forge adapter: {} {}: {}", op, Quote(subject), cause.message()),
                  cause);
}

}  // namespace

Status StoreForgeAdapter(DB& db, const Context& ctx, std::string_view name, std::string_view host,
                         std::string_view spec, bool enabled) {
  name = TrimSpace(name);
  host = TrimSpace(host);
  if (name.empty()) return Fail(std::string("forge adapter: name is required"));
  if (host.empty()) return Fail(std::string("forge adapter: host is required"));
  // Integer division drops the milliseconds: 1700000000999 becomes 1700000000. A new row gets this
  // one value for both of its times.
  const int64_t now = NowMs() / 1000;

  // Immediate mode takes the write lock at the start, so no other writer can claim the name or
  // host between the look-ups and the write.
  auto tx = db.Begin(ctx, DB::TxMode::kImmediate);
  if (!tx) return Fail(Wrap("forge adapter: begin", tx.error()));
  // Every return before Commit rolls back (the Tx does so when destroyed unfinished).

  std::string stored_host;
  auto st = (*tx)->QueryRow(ctx, "SELECT host FROM forge_adapters WHERE name = ?", name)
                .Scan({&stored_host});
  // A missing row is an expected answer here and leads to the insert branch; other errors stop the
  // store.
  if (!st && !Is(st.error(), ErrNoRows)) return Fail(wrapQuoted("look up", name, st.error()));

  if (!st) {  // a new name
    std::string holder;
    // Asks for the holder's name instead of a mere count, so the refusal can say which adapter has
    // the host.
    auto hs = (*tx)->QueryRow(ctx, "SELECT name FROM forge_adapters WHERE host = ?", host)
                  .Scan({&holder});
    if (!hs && !Is(hs.error(), ErrNoRows)) {
      return Fail(wrapQuoted("look up host", host, hs.error()));
    }
    // A successful scan means the host is taken. With a row (a, h) stored, storing b for h is
    // refused and the message names a.
    if (hs) {
      Error kind(ErrForgeAdapterHostInUse);
      return Fail(WrapText(fmt::format("{}: host {} is already bound to {}", kind.message(),
                                       Quote(host), Quote(holder)),
                           kind));
    }
    auto r = (*tx)->Exec(ctx,
                         "INSERT INTO forge_adapters(name, host, enabled, spec, created_at, "
                         "updated_at) VALUES(?, ?, ?, ?, ?, ?)",
                         name, host, enabled, spec, now, now);
    if (!r) return Fail(wrapQuoted("insert", name, r.error()));
  } else {
    // Compares the trimmed argument with the stored text, so extra white space around the same
    // host is no collision.
    if (stored_host != host) {
      Error kind(ErrForgeAdapterHostCollision);
      return Fail(WrapText(fmt::format("{}: {} is bound to host {}, cannot rebind to {}",
                                       kind.message(), Quote(name), Quote(stored_host),
                                       Quote(host)),
                           kind));
    }
    // Host and created_at stay as they are; updated_at moves even when spec and flag are
    // unchanged.
    auto r = (*tx)->Exec(ctx,
                         "UPDATE forge_adapters SET spec = ?, enabled = ?, updated_at = ? "
                         "WHERE name = ?",
                         spec, enabled, now, name);
    if (!r) return Fail(wrapQuoted("replace", name, r.error()));
  }
  if (auto c = (*tx)->Commit(); !c) return Fail(Wrap("forge adapter: commit", c.error()));
  return Ok();
}

Result<std::vector<ForgeAdapter>> ListForgeAdapters(DB& db, const Context& ctx) {
  auto rows = db.Query(ctx, fmt::format("SELECT {} FROM forge_adapters ORDER BY name", kColumns));
  if (!rows) return Fail(Wrap("forge adapter: list", rows.error()));
  std::vector<ForgeAdapter> out;
  while (rows->Next()) {
    ForgeAdapter a;
    if (auto st = scanAdapter(*rows, a); !st) return Fail(Wrap("forge adapter: scan", st.error()));
    out.push_back(std::move(a));
  }
  // The loop also ends when a step fails, so without this check a broken read would pass for a
  // shorter list.
  if (auto st = rows->Err(); !st) return Fail(Wrap("forge adapter: iterate", st.error()));
  return out;
}

Result<ForgeAdapterLookup> GetForgeAdapter(DB& db, const Context& ctx, std::string_view name) {
  ForgeAdapterLookup out;
  Row row = db.QueryRow(ctx, fmt::format("SELECT {} FROM forge_adapters WHERE name = ?", kColumns),
                        name);
  if (auto st = scanAdapter(row, out.Adapter); !st) {
    // A missing row is an ordinary answer, told by Found being false, so callers must test Found
    // before using Adapter.
    if (Is(st.error(), ErrNoRows)) return ForgeAdapterLookup{};
    return Fail(wrapQuoted("get", name, st.error()));
  }
  out.Found = true;
  return out;
}

Status DeleteForgeAdapter(DB& db, const Context& ctx, std::string_view name) {
  // The count of deleted rows is not looked at, which makes deleting an unknown name succeed.
  auto r = db.Exec(ctx, "DELETE FROM forge_adapters WHERE name = ?", name);
  if (!r) return Fail(wrapQuoted("delete", name, r.error()));
  return Ok();
}

}  // namespace kiv::db
