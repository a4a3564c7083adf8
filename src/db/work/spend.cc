/*
 * Turns a moment into billed totals per currency. SpendSince scales the seconds to milliseconds,
 * has spendSearch narrow the messages to an id range, and runs one grouping statement over that
 * range and over call_usage. Each model group it returns goes through groupCosts, and the
 * resulting bills are added up in a map keyed by currency. The id boundary only saves reading: the
 * statement's own created_at condition decides which messages count.
 */
#include "db/work/spend.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json.h"
#include "db/config/costs.h"
#include "db/core/db.h"
#include "db/work/usage.h"

namespace kiv::db {

// Only the shape is checked here, so a zero or negative since passes and is refused later by
// SpendSince.
Result<SpendFilter> SpendFilter::FromJSON(const nlohmann::ordered_json& params) {
  SpendFilter f;
  auto r = json::RecordReader::Of(params);
  if (!r) return Fail(r.error());
  if (auto st = r->Int("since", f.Since); !st) return Fail(st.error());
  return f;
}

nlohmann::ordered_json SpendRow::ToJSON() const {
  nlohmann::ordered_json j;
  j["currency"] = Currency;
  j["amount"] = Amount;
  return j;
}

// Binary search over ids where a probe reads the nearest message with a model at or below mid.
// With such messages at ids 2, 5 and 7, created at 100, 200 and 300, a greatest id of 8 and
// since_ms 200: mid 5 finds 5 and sets hi to 5, mid 3 finds 2 and sets lo to 4, mid 4 finds 2
// again and sets lo to 5, which is returned.
Result<int64_t> spendSearch(DB& db, const Context& ctx, int64_t since_ms) {
  int64_t max = 0;
  if (auto st = db.QueryRow(ctx, "SELECT COALESCE(MAX(id), 0) FROM messages").Scan({&max}); !st) {
    return Fail(st.error());
  }
  if (max <= 0) return 0;
  // The answer stays within lo..hi; starting hi one past the greatest id leaves a value that means
  // no message matched.
  int64_t lo = 1, hi = max + 1;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    int64_t id = 0, created_at = 0;
    auto st = db.QueryRow(ctx,
                          "SELECT id, created_at FROM messages WHERE model_id IS NOT NULL AND id <= ? "
                          "ORDER BY id DESC LIMIT 1",
                          mid)
                  .Scan({&id, &created_at});
    if (!st) {
      if (!Is(st.error(), ErrNoRows)) return Fail(st.error());
      // No message up to mid has a model, so the answer lies above it.
      lo = mid + 1;
    } else if (created_at >= since_ms) {
      // Jumping to id instead of mid skips the ids between them, which have no model; id is at
      // most mid and so below hi, and the range shrinks.
      hi = id;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

Result<int64_t> spendBoundary(DB& db, const Context& ctx, int64_t since_ms) { return spendSearch(db, ctx, since_ms); }

Result<std::vector<SpendRow>> SpendSince(DB& db, const Context& ctx, int64_t since) {
  if (since <= 0) return Fail(fmt::format("spend: since {} is not a unix timestamp", since));
  // A moment past what milliseconds can hold lies after every message: hold it at the top.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000;
  // Multiplying first would overflow: 9223372036854775 seconds still fits when scaled, one second
  // more does not.
  const int64_t since_ms = since > kMaxSeconds ? std::numeric_limits<int64_t>::max() : since * 1000;
  // The boundary applies to messages only, since call_usage has ids of its own; the placeholders
  // below therefore take the boundary, then since_ms once for each table.
  auto first = spendBoundary(db, ctx, since_ms);
  if (!first) return Fail(first.error());

  // The messages are summed per model first, reading only the ids from the boundary on through
  // the primary key; the model and cost rows are then joined once per model, not once per message.
  // The billed calls no message keeps are summed the same way beside them (their table has an index
  // on created_at). Model rows are unique by (provider, name), so the outer grouping sees at most
  // two inner rows per group.
  auto rows = db.Query(ctx,
                       "SELECT c.currency, c.input, c.cache_read, c.cache_write, c.output, "
                       "SUM(g.tin), SUM(g.tcached), SUM(g.twritten), SUM(g.tout), "
                       "SUM(g.min), SUM(g.mcached), SUM(g.mwritten), SUM(g.mout), SUM(g.measured), "
                       "c.cache_write_1h, SUM(g.twritten1h), SUM(g.mwritten1h) "
                       "FROM (SELECT m.model_id AS model_id, "
                       "SUM(m.tokens_in) AS tin, SUM(m.tokens_cached) AS tcached, "
                       "SUM(m.tokens_cache_write) AS twritten, SUM(m.tokens_out) AS tout, "
                       "SUM(CASE WHEN m.measured_cost > 0 THEN m.tokens_in ELSE 0 END) AS min, "
                       "SUM(CASE WHEN m.measured_cost > 0 THEN m.tokens_cached ELSE 0 END) AS mcached, "
                       "SUM(CASE WHEN m.measured_cost > 0 THEN m.tokens_cache_write ELSE 0 END) AS mwritten, "
                       "SUM(CASE WHEN m.measured_cost > 0 THEN m.tokens_out ELSE 0 END) AS mout, "
                       "SUM(CASE WHEN m.measured_cost > 0 THEN m.measured_cost ELSE 0 END) AS measured, "
                       "SUM(m.tokens_cache_write_1h) AS twritten1h, "
                       "SUM(CASE WHEN m.measured_cost > 0 THEN m.tokens_cache_write_1h ELSE 0 END) AS mwritten1h "
                       "FROM messages m WHERE m.id >= ? AND m.model_id IS NOT NULL AND m.created_at >= ? "
                       "GROUP BY m.model_id "
                       "UNION ALL SELECT u.model_id, SUM(u.tokens_in), SUM(u.tokens_cached), "
                       "SUM(u.tokens_cache_write), SUM(u.tokens_out), "
                       "SUM(CASE WHEN u.measured_cost > 0 THEN u.tokens_in ELSE 0 END), "
                       "SUM(CASE WHEN u.measured_cost > 0 THEN u.tokens_cached ELSE 0 END), "
                       "SUM(CASE WHEN u.measured_cost > 0 THEN u.tokens_cache_write ELSE 0 END), "
                       "SUM(CASE WHEN u.measured_cost > 0 THEN u.tokens_out ELSE 0 END), "
                       "SUM(CASE WHEN u.measured_cost > 0 THEN u.measured_cost ELSE 0 END), "
                       "SUM(u.tokens_cache_write_1h), "
                       "SUM(CASE WHEN u.measured_cost > 0 THEN u.tokens_cache_write_1h ELSE 0 END) "
                       "FROM call_usage u WHERE u.model_id IS NOT NULL AND u.created_at >= ? "
                       "GROUP BY u.model_id) g "
                       "JOIN models md ON md.id = g.model_id "
                       "LEFT JOIN model_costs c ON c.provider_id = md.provider_id AND c.model_name = md.name "
                       "GROUP BY md.provider_id, md.name",
                       *first, since_ms, since_ms);
  if (!rows) return Fail(Wrap("spend rollup", rows.error()));
  std::map<std::string, double> totals;  // byte order of the currency text
  while (rows->Next()) {
    // The measured sums are a subset of the full ones: calls of 1000 and 400 input tokens, only
    // the second with a measured cost, give in 1400 and measuredIn 400.
    CostColumns c;
    ModelGroupUsage g;
    // Targets follow the select list by position, including the one-hour cache columns at its end;
    // a model without a cost row arrives with NULL cost columns.
    if (auto st = rows->Scan({&c.currency, &c.input, &c.cache_read, &c.cache_write, &c.output, &g.in, &g.cached,
                              &g.cacheWritten, &g.outTok, &g.measuredIn, &g.measuredCached, &g.measuredWritten,
                              &g.measuredOut, &g.measured, &c.cache_write_1h, &g.cacheWritten1h,
                              &g.measuredWritten1h});
        !st) {
      return Fail(st.error());
    }
    bool clamped = false;
    // One group can yield bills in two currencies, kept apart here; a currency seen for the first
    // time starts at 0.
    for (const auto& bill : groupCosts(c.Cost(), g, &clamped)) totals[bill.currency] += bill.amount;
  }
  // A failed read also ends the loop, and without this check partial totals would pass as
  // complete.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  std::vector<SpendRow> out;
  out.reserve(totals.size());
  for (auto& [currency, amount] : totals) out.push_back({currency, amount});
  return out;
}

}  // namespace kiv::db
