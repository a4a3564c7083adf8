/*
 * Reads and rewrites the JSON list that a models row keeps in its capabilities column. The readers
 * of one model run a one-column query and hand the row to scanCapabilities for decoding; the
 * writers end in SaveOn, which replaces the whole column. Adding or removing one name is therefore
 * a read, an edit in memory and a full rewrite, and all of it runs on one Tx so that no other
 * writer's change is lost in between. The functions that take an Executor can join a transaction
 * their caller already holds.
 */
#include "db/config/capabilities.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "db/config/aliases.h"
#include "db/core/db.h"
#include "db/config/models.h"
#include "db/core/string_list.h"

namespace kiv::db {
namespace {

// Capability names follow the alias rule, so the error can show kAliasPattern as the form to use.
// SetModelCapability and saveModelCapabilitiesOn call this before they write;
// saveModelCapabilities goes straight to SaveOn.
Status CheckCapability(const std::string& cap) {
  if (!ValidAlias(cap)) return Fail(fmt::format("invalid capability {} (must match {})", Quote(cap), kAliasPattern));
  return Ok();
}

// saveModelCapabilities on any executor: the list as it is.
Status SaveOn(Executor& ex, const Context& ctx, int64_t provider_id, const std::string& name,
              const std::vector<std::string>& caps) {
  auto r = ex.Exec(ctx, "UPDATE models SET capabilities = ? WHERE provider_id = ? AND name = ?",
                   EncodeStringList(caps), provider_id, name);
  if (!r) return Fail(Wrap("update model capabilities", r.error()));
  // An UPDATE that matches no row still succeeds as SQL, so the row count is what reveals a
  // missing model.
  if (r->rows_affected == 0) return Fail(ErrNotFound);
  return Ok();
}

// The decoded capabilities column of a one-row look-up; `model` names the model in a decode
// failure.
Result<std::vector<std::string>> scanCapabilities(Row row, std::string_view model) {
  std::string text;
  if (auto st = row.Scan({&text}); !st) {
    // Callers test for ErrNotFound, so the query layer's ErrNoRows is translated here; other scan
    // errors pass through unchanged.
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  auto list = DecodeStringListOrEmpty(text);
  if (!list) {
    return Fail(WrapText(fmt::format("model {} capabilities: {}", model, list.error().message()), list.error()));
  }
  return list;
}

}  // namespace

Result<std::vector<std::string>> modelCapabilitiesOn(Executor& ex, const Context& ctx, int64_t provider_id,
                                                     const std::string& name) {
  // The label uses the numeric id because this query does not fetch the provider's name: provider
  // 7 with model m1 appears in a decode error as 7/m1.
  return scanCapabilities(
      ex.QueryRow(ctx, "SELECT capabilities FROM models WHERE provider_id = ? AND name = ?", provider_id, name),
      fmt::format("{}/{}", provider_id, name));
}

Result<std::vector<std::string>> modelCapabilities(DB& db, const Context& ctx, int64_t provider_id,
                                                   const std::string& name) {
  return modelCapabilitiesOn(db.conn(), ctx, provider_id, name);
}

Result<std::vector<std::string>> ModelCapabilitiesByID(DB& db, const Context& ctx, int64_t id) {
  return scanCapabilities(db.QueryRow(ctx, "SELECT capabilities FROM models WHERE id = ?", id), fmt::format("{}", id));
}

Result<std::map<std::string, std::vector<std::string>>> AllModelCapabilities(DB& db, const Context& ctx) {
  auto rows = db.Query(ctx,
                       "SELECT p.name, m.name, m.capabilities FROM models m JOIN providers p ON p.id = m.provider_id");
  if (!rows) return Fail(Wrap("model capabilities", rows.error()));
  // Read every row before decoding, so the cursor is closed whatever a decode says.
  struct Entry {
    std::string provider, model, caps;
  };
  std::vector<Entry> entries;
  while (rows->Next()) {
    Entry e;
    if (auto st = rows->Scan({&e.provider, &e.model, &e.caps}); !st) return Fail(Wrap("model capabilities", st.error()));
    entries.push_back(std::move(e));
  }
  // The loop also ends when reading breaks off early, and only Err tells that from the last row.
  // Without this check a cut-off result would look complete.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  rows->Close();
  std::map<std::string, std::vector<std::string>> out;
  for (const Entry& e : entries) {
    auto list = DecodeStringListOrEmpty(e.caps);
    // One list that cannot be decoded fails the whole call, so a caller does not get a map that
    // silently lacks a model.
    if (!list) {
      return Fail(WrapText(
          fmt::format("model {}/{} capabilities: {}", e.provider, e.model, list.error().message()), list.error()));
    }
    if (!list->empty()) out[e.provider + "/" + e.model] = std::move(*list);
  }
  return out;
}

Result<std::vector<std::string>> SetModelCapability(DB& db, const Context& ctx, int64_t provider_id,
                                                    const std::string& name, const std::string& cap) {
  Result<std::vector<std::string>> out;
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    // The model is looked up before the name is checked, so an unknown model is reported as such
    // even when the capability is invalid too.
    if (auto m = getModelOn(tx, ctx, provider_id, name); !m) return Fail(m.error());
    if (auto st = CheckCapability(cap); !st) return st;
    auto list = modelCapabilitiesOn(tx, ctx, provider_id, name);
    if (!list) return Fail(list.error());
    // Moved out before the search so that the early return also hands the current list back. If
    // SaveOn fails later, st carries the error and this value is dropped.
    out = std::move(list);
    if (std::ranges::find(*out, cap) != out->end()) return Ok();  // already there: nothing to write
    out->push_back(cap);
    return SaveOn(tx, ctx, provider_id, name, *out);
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<std::string>> RemoveModelCapability(DB& db, const Context& ctx, int64_t provider_id,
                                                       const std::string& name, const std::string& cap) {
  Result<std::vector<std::string>> out;
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    auto m = getModelOn(tx, ctx, provider_id, name);
    if (!m) return Fail(m.error());
    auto list = modelCapabilitiesOn(tx, ctx, provider_id, name);
    if (!list) return Fail(list.error());
    // Removes every copy, since saveModelCapabilitiesOn may have stored duplicates: dropping a
    // from [a, b, a] gives dropped = 2 and leaves [b]. The name is not validated here, so an entry
    // that breaks the alias rule can still be removed.
    auto dropped = std::erase(*list, cap);
    // Removing an absent name is an error, whereas adding a present one succeeds quietly.
    if (dropped == 0) {
      return Fail(fmt::format("model {}/{} has no capability {}", m->ProviderName, m->Name, Quote(cap)));
    }
    out = std::move(list);
    return SaveOn(tx, ctx, provider_id, name, *out);
  });
  if (!st) return Fail(st.error());
  return out;
}

Status saveModelCapabilities(DB& db, const Context& ctx, int64_t provider_id, const std::string& name,
                             const std::vector<std::string>& caps) {
  return SaveOn(db.conn(), ctx, provider_id, name, caps);
}

Status saveModelCapabilitiesOn(Executor& ex, const Context& ctx, int64_t provider_id, const std::string& name,
                               const std::vector<std::string>& caps) {
  // The whole list is checked before the write, so one bad name leaves the column untouched.
  for (const auto& c : caps) {
    if (auto st = CheckCapability(c); !st) return st;
  }
  return SaveOn(ex, ctx, provider_id, name, caps);
}

}  // namespace kiv::db
