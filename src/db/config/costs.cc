/*
 * Stores model prices, reads them back and turns token counts into an amount of money. Both
 * writers pass their rates through checkRates and then share one Upsert keyed by provider and
 * model name; they differ in what an unset hour-long rate does to a stored one. Readers build on
 * kCostSelect and ScanCost, with modelCostWhere adding a condition for single rows. Amount works
 * purely on a loaded ModelCost and touches no database.
 */
#include "db/config/costs.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "db/core/db.h"

namespace kiv::db {
namespace {

// The column order is a contract with ScanCost, which fills its targets by position;
// cache_write_1h comes last in both. The aliases c and p are what conditions passed to
// modelCostWhere refer to. The inner join drops a price whose provider row does not exist.
constexpr std::string_view kCostSelect =
    "SELECT c.id, c.provider_id, p.name, c.model_name, c.input, c.cache_read, c.cache_write, c.output, "
    "c.currency, c.created_at, c.updated_at, c.cache_write_1h FROM model_costs c JOIN providers p ON p.id = c.provider_id";

Status ScanCost(RowScanner& row, ModelCost& c) {
  return row.Scan({&c.ID, &c.ProviderID, &c.ProviderName, &c.ModelName, &c.Input, &c.CacheRead, &c.CacheWrite,
                   &c.Output, &c.Currency, &c.CreatedAt, &c.UpdatedAt, &c.CacheWrite1h});
}

// Inserts the row, or replaces the rates, currency and update time of the existing one.
Status Upsert(Executor& ex, const Context& ctx, int64_t provider_id, const std::string& model_name, double input,
              double cache_read, double cache_write, double output, const std::string& currency,
              std::optional<double> cache_write_1h, bool keep_hour_rate = false) {
  // One reading of the clock fills both timestamps, so they are equal on a fresh row. On conflict
  // created_at is absent from the SET list and keeps its first value.
  int64_t now = NowMs();
  // The eleventh argument, keep_hour_rate, feeds the placeholder in the CASE. With a stored hour
  // rate of 4 and none given, true keeps 4 through COALESCE, while false writes NULL and hour-long
  // writes fall back to the CacheWrite rate. A given rate replaces the stored one either way.
  auto r = ex.Exec(ctx,
                   "INSERT INTO model_costs (provider_id, model_name, input, cache_read, cache_write, output, "
                   "currency, created_at, updated_at, cache_write_1h) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                   "ON CONFLICT (provider_id, model_name) DO UPDATE SET input = excluded.input, "
                   "cache_read = excluded.cache_read, cache_write = excluded.cache_write, output = excluded.output, "
                   "currency = excluded.currency, updated_at = excluded.updated_at, "
                   "cache_write_1h = CASE WHEN ? THEN COALESCE(excluded.cache_write_1h, model_costs.cache_write_1h) "
                   "ELSE excluded.cache_write_1h END",
                   provider_id, model_name, input, cache_read, cache_write, output,
                   currency.empty() ? std::string("$") : currency, now, now, cache_write_1h, keep_hour_rate);
  if (!r) return Fail(Wrap("set model cost", r.error()));
  return Ok();
}

}  // namespace

// Splits the input into uncached, cache-read and cache-write tokens, prices each part and divides
// by a million. With rates Input 2, CacheRead 1, CacheWrite 3, CacheWrite1h 4 and Output 10,
// Amount(1000, 600, 300, 200, 100) has 100 uncached tokens: 200 + 600 + 200 * 3 + 100 * 4 + 200 *
// 10 = 3800, so the result is 0.0038.
double ModelCost::Amount(int64_t in, int64_t cache_read, int64_t cache_write, int64_t out,
                         int64_t cache_write_1h) const {
  // Wide enough that no token counts overflow it.
  __int128 uncached = static_cast<__int128>(in) - cache_read - cache_write;
  // Cached counts may add up to more than in: 100 - 80 - 40 gives -20, which would turn into a
  // discount if it were not raised to 0.
  if (uncached < 0) uncached = 0;
  // The hour-long part cannot exceed the cache writes it belongs to: 80 of 50 becomes 50, leaving
  // nothing at the ordinary rate. The inner max keeps the upper bound at 0 or more, because
  // std::clamp is undefined when its bounds are reversed.
  const int64_t hour = std::clamp<int64_t>(cache_write_1h, 0, std::max<int64_t>(cache_write, 0));
  // This order of additions is the one every report prices with; another can move the last bit.
  double sum = static_cast<double>(uncached) * Input + static_cast<double>(cache_read) * CacheRead;
  sum = sum + static_cast<double>(cache_write - hour) * CacheWrite;
  if (hour > 0) sum = sum + static_cast<double>(hour) * HourWriteRate();
  sum = sum + static_cast<double>(out) * Output;
  return sum / 1e6;
}

nlohmann::ordered_json ModelCost::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["provider_id"] = ProviderID;
  j["provider_name"] = ProviderName;
  j["model_name"] = ModelName;
  j["input"] = Input;
  j["cache_read"] = CacheRead;
  j["cache_write"] = CacheWrite;
  // Left out when unset, so a reader can tell "priced as cache_write" from an explicit rate of 0.
  if (CacheWrite1h) j["cache_write_1h"] = *CacheWrite1h;
  j["output"] = Output;
  j["currency"] = Currency;
  j["created_at"] = CreatedAt;
  j["updated_at"] = UpdatedAt;
  return j;
}

Status checkRates(double input, double cache_read, double cache_write, double output) {
  const std::pair<const char*, double> rates[] = {
      {"input", input}, {"cache_read", cache_read}, {"cache_write", cache_write}, {"output", output}};
  for (const auto& [column, rate] : rates) {
    // Tested before the sign because NaN < 0 is false, and NaN would otherwise pass as a valid
    // rate. Negative infinity is thus reported as not finite.
    if (!std::isfinite(rate)) {
      return Fail(fmt::format("set model cost: {} {} is not a finite number \u2014 rates must be finite and "
                              "non-negative",
                              column, FloatGeneral(rate)));
    }
    if (rate < 0) {
      return Fail(fmt::format("set model cost: {} {} is negative \u2014 rates must be non-negative", column,
                              FloatGeneral(rate)));
    }
  }
  return Ok();
}

Result<ModelCost> SetModelCost(DB& db, const Context& ctx, int64_t provider_id, const std::string& model_name,
                               double input, double cache_read, double cache_write, double output,
                               const std::string& currency, std::optional<double> cache_write_1h) {
  if (auto st = checkRates(input, cache_read, cache_write, output); !st) return Fail(st.error());
  if (cache_write_1h) {
    // The hour rate borrows the cache_write slot of checkRates, with zeros that pass in the
    // others, so a refusal names cache_write.
    if (auto st = checkRates(0, 0, *cache_write_1h, 0); !st) return Fail(st.error());
  }
  Result<ModelCost> out;
  // Writing and reading back share one transaction, so the returned row is the one just stored and
  // not a later writer's.
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    if (auto st = Upsert(tx, ctx, provider_id, model_name, input, cache_read, cache_write, output, currency,
                         cache_write_1h);
        !st) {
      return st;
    }
    const Arg args[] = {provider_id, model_name};
    out = modelCostWhere(tx, ctx, "c.provider_id = ? AND c.model_name = ?", args);
    // Only success or failure leaves the lambda; the row itself travels through the captured out.
    return out ? Ok() : Fail(out.error());
  });
  if (!st) return Fail(st.error());
  return out;
}

Status setModelCostOn(Executor& ex, const Context& ctx, int64_t provider_id, const std::string& model_name,
                      const ModelCost& cost) {
  if (auto st = checkRates(cost.Input, cost.CacheRead, cost.CacheWrite, cost.Output); !st) return st;
  if (cost.CacheWrite1h) {
    if (auto st = checkRates(0, 0, *cost.CacheWrite1h, 0); !st) return st;
  }
  // A file that names no hour-long cache-write rate leaves the one the store has.
  return Upsert(ex, ctx, provider_id, model_name, cost.Input, cost.CacheRead, cost.CacheWrite, cost.Output,
                cost.Currency, cost.CacheWrite1h, /*keep_hour_rate=*/true);
}

// Only the condition is pasted into the SQL; values travel in args, in the order of its
// placeholders. The condition should match one row at most, as provider plus model name does,
// because one row is read and extra matches would go unnoticed.
Result<ModelCost> modelCostWhere(Executor& ex, const Context& ctx, std::string_view condition,
                                 std::span<const Arg> args) {
  Row row = ex.QueryRowArgs(ctx, fmt::format("{} WHERE {}", kCostSelect, condition), args);
  ModelCost c;
  if (auto st = ScanCost(row, c); !st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  return c;
}

Result<ModelCost> ModelCostFor(DB& db, const Context& ctx, const std::string& provider_name,
                               const std::string& model_name) {
  const Arg args[] = {provider_name, model_name};
  return modelCostWhere(db.conn(), ctx, "p.name = ? AND c.model_name = ?", args);
}

Result<ModelCost> ModelCostByProviderModel(DB& db, const Context& ctx, int64_t provider_id,
                                           const std::string& model_name) {
  const Arg args[] = {provider_id, model_name};
  return modelCostWhere(db.conn(), ctx, "c.provider_id = ? AND c.model_name = ?", args);
}

Result<std::vector<ModelCost>> ListModelCosts(DB& db, const Context& ctx) {
  auto rows = db.Query(ctx, fmt::format("{} ORDER BY p.name, c.model_name", kCostSelect));
  if (!rows) return Fail(rows.error());
  std::vector<ModelCost> out;
  while (rows->Next()) {
    ModelCost c;
    if (auto st = ScanCost(*rows, c); !st) return Fail(st.error());
    out.push_back(std::move(c));
  }
  // Checked after the loop because a read that breaks off also ends it, and a shortened list would
  // otherwise be returned as complete.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace kiv::db
