/*
 * Keeps the bindings from alias to model in model_aliases and resolves them to models. Setting a
 * binding or a project's model checks the text before the database is touched. Reads of bindings
 * share one SELECT and one scan routine, while ModelForAlias runs a stricter query of its own. A
 * lookup, delete or project update that hits no row gives ErrNotFound, distinct from a database
 * failure.
 */
#include "db/config/aliases.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "db/core/db.h"

namespace kiv::db {
namespace {

// The left joins keep a binding whose model or provider row is missing, and COALESCE turns its
// names into empty texts. The column order must match ScanAlias, and the text ends before any
// WHERE or ORDER BY because callers append their own.
constexpr std::string_view kAliasSelect =
    "SELECT a.alias, a.model_id, a.effort, COALESCE(p.name, ''), COALESCE(m.name, '') FROM model_aliases a "
    "LEFT JOIN models m ON m.id = a.model_id LEFT JOIN providers p ON p.id = m.provider_id";

Status ScanAlias(RowScanner& row, ModelAlias& a) {
  return row.Scan({&a.Alias, &a.ModelID, &a.Effort, &a.ProviderName, &a.ModelName});
}

// Takes an Executor so that AddModelAlias can read inside its transaction and GetModelAlias on the
// plain connection.
Result<ModelAlias> ModelAliasOn(Executor& ex, const Context& ctx, const std::string& alias) {
  Row row = ex.QueryRow(ctx, fmt::format("{} WHERE a.alias = ?", kAliasSelect), alias);
  ModelAlias a;
  if (auto st = ScanAlias(row, a); !st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  return a;
}

}  // namespace

bool ValidAlias(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The ranges are spelled out, so the locale has no influence. gpt-4o passes; openai/gpt-4o
    // fails at the slash.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

nlohmann::ordered_json ModelAlias::ToJSON() const {
  nlohmann::ordered_json j;
  j["alias"] = Alias;
  j["model_id"] = ModelID;
  // Empty texts are left out rather than written as "", so a reader must treat these three keys as
  // optional.
  if (!Effort.empty()) j["effort"] = Effort;
  if (!ProviderName.empty()) j["provider_name"] = ProviderName;
  if (!ModelName.empty()) j["model_name"] = ModelName;
  return j;
}

Result<ModelAlias> AddModelAlias(DB& db, const Context& ctx, const std::string& alias, int64_t model_id,
                                 const std::string& effort) {
  if (!ValidAlias(alias)) {
    return Fail(fmt::format("model alias set: invalid alias {} (want [A-Za-z0-9._:+-]+)", Quote(alias)));
  }
  if (!effort.empty() && !ValidReasoningEffort(effort)) {
    return Fail(fmt::format("model alias set: invalid reasoning_effort {} (valid: {})", Quote(effort),
                            fmt::join(ReasoningEfforts, " | ")));
  }
  Result<ModelAlias> out;
  // The model check, the write and the read-back share one transaction, so the returned binding is
  // the one just written.
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    if (auto m = modelByIDOn(tx, ctx, model_id); !m) {
      return Fail(WrapText(fmt::format("model alias set: no model with id {}: {}", model_id, m.error().message()),
                           m.error()));
    }
    // Re-binding replaces the effort as well: an empty effort clears an earlier one, and the
    // model's default applies again.
    auto r = tx.Exec(ctx,
                     "INSERT INTO model_aliases (alias, model_id, effort) VALUES (?, ?, ?) "
                     "ON CONFLICT (alias) DO UPDATE SET model_id = excluded.model_id, effort = excluded.effort",
                     alias, model_id, effort);
    if (!r) return Fail(Wrap("model alias set", r.error()));
    out = ModelAliasOn(tx, ctx, alias);
    return out ? Ok() : Fail(out.error());
  });
  // The transaction's status is tested first, since out may already hold a binding when the
  // transaction itself fails.
  if (!st) return Fail(st.error());
  return out;
}

Status RmModelAlias(DB& db, const Context& ctx, const std::string& alias) {
  auto r = db.Exec(ctx, "DELETE FROM model_aliases WHERE alias = ?", alias);
  if (!r) return Fail(Wrap("model alias rm", r.error()));
  if (r->rows_affected == 0) return Fail(ErrNotFound);
  return Ok();
}

Result<ModelAlias> GetModelAlias(DB& db, const Context& ctx, const std::string& alias) {
  return ModelAliasOn(db.conn(), ctx, alias);
}

Result<std::vector<ModelAlias>> ListModelAliases(DB& db, const Context& ctx) {
  auto rows = db.Query(ctx, fmt::format("{} ORDER BY a.alias", kAliasSelect));
  if (!rows) return Fail(rows.error());
  std::vector<ModelAlias> out;
  while (rows->Next()) {
    ModelAlias a;
    if (auto st = ScanAlias(*rows, a); !st) return Fail(st.error());
    out.push_back(std::move(a));
  }
  // Asked after the loop so that a read ended by an error is not returned as a shorter list.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// The inner joins need the model and provider rows to exist, so a binding that GetModelAlias still
// returns can give ErrNotFound here. With alias effort high and model effort low the result has
// high; with an empty alias effort it has low.
Result<Model> ModelForAlias(DB& db, const Context& ctx, const std::string& alias) {
  // The ten look-up columns, with the alias's effort over the model's default.
  Row row = db.QueryRow(ctx,
                        "SELECT m.id, m.provider_id, p.name, m.name, "
                        "CASE WHEN a.effort <> '' THEN a.effort ELSE m.reasoning_effort END, m.max_output_tokens, "
                        "m.reasoning_roundtrip, m.usable_context, m.serving, m.created_at "
                        "FROM model_aliases a JOIN models m ON m.id = a.model_id "
                        "JOIN providers p ON p.id = m.provider_id WHERE a.alias = ?",
                        alias);
  Model m;
  if (auto st = scanModelLookup(row, m); !st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  return m;
}

Status SetProjectModel(DB& db, const Context& ctx, int64_t project_id, const std::string& alias) {
  // An empty alias fails this check too, which is why the field cannot be cleared here.
  if (!ValidAlias(alias)) {
    return Fail(fmt::format("project model: invalid alias {} (want [A-Za-z0-9._:+-]+)", Quote(alias)));
  }
  // Whether the alias is bound is not examined: it is resolved at a session's first turn.
  auto r = db.Exec(ctx, "UPDATE projects SET model = ?, updated_at = ? WHERE id = ?", alias, NowMs(), project_id);
  if (!r) return Fail(Wrap("project model", r.error()));
  // No row changed means that no project has this id.
  if (r->rows_affected == 0) return Fail(ErrNotFound);
  return Ok();
}

}  // namespace kiv::db
