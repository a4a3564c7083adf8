/*
 * Sums token use and cost per session, where the cost covers the session and all its descendants
 * but the last input size is the session's own. SessionUsagesFor cuts the ids into chunks, runs
 * sessionTreeCosts and sessionLastTokensIn on each and joins the two results by id. The tree query
 * groups calls by root, provider and model name; each group passes through groupCosts and
 * billCurrency into its root's SessionUsage. AddCallUsage stores the calls that no message keeps,
 * which the tree query reads back beside the messages.
 */
#include "db/work/usage.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/clock.h"
#include "db/config/costs.h"
#include "db/core/db.h"
#include "db/work/jobs.h"

namespace kiv::db {

namespace {

// Every id becomes one bound parameter, so this bounds the parameters of a statement: 1200
// distinct ids run as 512, 512 and 176.
constexpr size_t kUsageChunk = 512;

// Keeps the first occurrence of each id and the input order: 7, 3, 7 becomes 7, 3.
std::vector<int64_t> Unique(std::span<const int64_t> ids) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (int64_t id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Gives one argument per id, in order; the count must match the placeholders(ids.size()) text
// built from the same ids.
std::vector<Arg> Args(std::span<const int64_t> ids) {
  std::vector<Arg> args;
  args.reserve(ids.size());
  for (int64_t id : ids) args.emplace_back(id);
  return args;
}

}  // namespace

nlohmann::ordered_json SessionUsage::ToJSON() const {
  nlohmann::ordered_json j;
  j["last_tokens_in"] = LastTokensIn;
  j["tokens_in"] = TokensIn;
  j["tokens_cached"] = TokensCached;
  j["tokens_cache_write"] = TokensCacheWrite;
  j["tokens_out"] = TokensOut;
  if (!CostCurrency.empty()) j["cost_currency"] = CostCurrency;
  j["cost_amount"] = CostAmount;
  // The split by currency is written only for a mixed result; with one currency it would repeat
  // cost_amount.
  if (CostMixed) {
    j["cost_mixed"] = true;
    j["cost_by_currency"] = CostByCurrency;
  }
  if (CostClamped) j["cost_clamped"] = true;
  return j;
}

// The currency stands for the whole cost row: NULL from the LEFT JOIN means no row and no price,
// while a NULL rate beside a set currency counts as 0. The one-hour rate is passed on as an
// optional.
std::optional<ModelCost> CostColumns::Cost() const {
  if (!currency) return std::nullopt;
  ModelCost cost;
  cost.Currency = *currency;
  cost.Input = input.value_or(0);
  cost.CacheRead = cache_read.value_or(0);
  cost.CacheWrite = cache_write.value_or(0);
  cost.CacheWrite1h = cache_write_1h;
  cost.Output = output.value_or(0);
  return cost;
}

// Splits a group into at most two bills: the measured cost as reported, then an estimate for the
// tokens of the calls without one. With 1000 tokens in, 400 of them measured, and 200 out, 50 of
// them measured, the estimate covers 600 in and 150 out.
std::vector<groupBill> groupCosts(const std::optional<ModelCost>& cost, const ModelGroupUsage& g, bool* clamped) {
  std::vector<groupBill> bills;
  *clamped = false;
  if (g.measured > 0) bills.push_back({"$", g.measured});
  if (!cost) return bills;  // the unmeasured tokens go unbilled
  // Token sums from the wire can be anything: the differences are taken wide, then held to the
  // 64-bit range, so no extreme count overflows.
  using Wide = __int128;
  auto held = [](Wide v) {
    if (v > INT64_MAX) return INT64_MAX;
    if (v < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(v);
  };
  // The measured sums are the part of the group already paid for in g.measured; without
  // subtracting them those tokens would be billed twice.
  const Wide in_left = Wide{g.in} - g.measuredIn;
  const Wide cached_left = Wide{g.cached} - g.measuredCached;
  const Wide written_left = Wide{g.cacheWritten} - g.measuredWritten;
  const Wide out_left = Wide{g.outTok} - g.measuredOut;
  const Wide written_1h_left = Wide{g.cacheWritten1h} - g.measuredWritten1h;
  *clamped = in_left - cached_left - written_left < 0;
  // A fully measured group stops here. A second bill of 0 in the cost row's currency could
  // otherwise mark the usage as mixed although nothing was charged in that currency.
  if (in_left + out_left == 0) return bills;
  bills.push_back({cost->Currency, cost->Amount(held(in_left), held(cached_left), held(written_left), held(out_left),
                                                held(written_1h_left))});
  return bills;
}

// Amounts are added without conversion, and CostByCurrency keeps them apart. CostCurrency holds
// the first currency billed, even after a different one has set CostMixed.
void billCurrency(SessionUsage& u, const groupBill& bill) {
  u.CostAmount += bill.amount;
  u.CostByCurrency[bill.currency] += bill.amount;
  if (u.CostCurrency.empty()) {
    u.CostCurrency = bill.currency;
  } else if (u.CostCurrency != bill.currency) {
    u.CostMixed = true;
  }
}

// Tokens count towards the totals whether or not the group can be billed, so a model without a
// cost row still shows its use.
void addModelGroupUsage(SessionUsage& u, const std::optional<ModelCost>& cost, const ModelGroupUsage& g) {
  // Totals stop at the 64-bit bounds instead of wrapping.
  auto add = [](int64_t& total, int64_t v) {
    if (__builtin_add_overflow(total, v, &total)) total = v > 0 ? INT64_MAX : INT64_MIN;
  };
  add(u.TokensIn, g.in);
  add(u.TokensCached, g.cached);
  add(u.TokensCacheWrite, g.cacheWritten);
  add(u.TokensOut, g.outTok);
  // groupCosts resets its flag on each call, so it gets a local one. Passing u.CostClamped
  // directly would let a later group erase an earlier group's mark.
  bool clamped = false;
  for (const auto& b : groupCosts(cost, g, &clamped)) billCurrency(u, b);
  if (clamped) u.CostClamped = true;
}

// Counts messages of every role. The aggregate returns one row in any case, so a session without
// messages, or an unknown id, gives 0 turns and 0 tokens instead of an error.
Result<SessionTurnStats> SessionStats(DB& db, const Context& ctx, int64_t session_id) {
  SessionTurnStats s;
  auto st =
      db.QueryRow(ctx, "SELECT COUNT(*), COALESCE(SUM(tokens_in + tokens_out), 0) FROM messages WHERE session_id = ?",
                  session_id)
          .Scan({&s.turns, &s.tokens});
  if (!st) return Fail(st.error());
  return s;
}

// Duplicates go before the cut, so an id lands in exactly one chunk and its tree is summed once.
// Empty input gives no chunks, and so no queries.
std::vector<std::vector<int64_t>> usageChunks(std::span<const int64_t> ids) {
  std::vector<std::vector<int64_t>> chunks;
  const std::vector<int64_t> unique = Unique(ids);
  for (size_t i = 0; i < unique.size(); i += kUsageChunk) {
    const size_t end = std::min(unique.size(), i + kUsageChunk);
    chunks.emplace_back(unique.begin() + static_cast<ptrdiff_t>(i), unique.begin() + static_cast<ptrdiff_t>(end));
  }
  return chunks;
}

// The row is dated when it is stored, not by the caller; the token profile later places the call
// among the messages by that time.
Status AddCallUsage(DB& db, const Context& ctx, const NewCallUsage& in) {
  auto r = db.Exec(ctx,
                   "INSERT INTO call_usage (session_id, model_id, purpose, tokens_in, tokens_cached, "
                   "tokens_cache_write, tokens_out, measured_cost, created_at, tokens_cache_write_1h) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   in.SessionID, in.ModelID, in.Purpose, in.TokensIn, in.TokensCached, in.TokensCacheWrite,
                   in.TokensOut, in.MeasuredCost, NowMs(), in.TokensCacheWrite1h);
  if (!r) return Fail(Wrap("record call usage", r.error()));
  return Ok();
}

// Each root gets its own tree, so when a parent and its child are both asked for, the child's
// calls count in both records. Calls whose model row is gone drop out at the inner join, while
// models without a cost row stay in with NULL cost columns.
Result<std::map<int64_t, SessionUsage>> sessionTreeCosts(DB& db, const Context& ctx, std::span<const int64_t> roots) {
  std::map<int64_t, SessionUsage> out;
  const std::vector<int64_t> ids = Unique(roots);
  // Without ids there is nothing to sum, and the IN list would be empty.
  if (ids.empty()) return out;
  // The messages' calls, then the billed calls no message keeps; each adds its model groups.
  for (const char* table : {"messages", "call_usage"}) {
    // UNION (not UNION ALL) also stops a corrupt cycle of parent links.
    const std::string sql = "WITH RECURSIVE tree(root, sid) AS (SELECT id, id FROM sessions WHERE id IN (" +
                            placeholders(ids.size()) +
                            ") UNION SELECT t.root, s.id FROM sessions s JOIN tree t ON s.parent_id = t.sid) "
                            "SELECT t.root, c.currency, c.input, c.cache_read, c.cache_write, c.output, "
                            "SUM(m.tokens_in), SUM(m.tokens_cached), SUM(m.tokens_cache_write), SUM(m.tokens_out), "
                            "SUM(CASE WHEN m.measured_cost > 0 THEN m.tokens_in ELSE 0 END), "
                            "SUM(CASE WHEN m.measured_cost > 0 THEN m.tokens_cached ELSE 0 END), "
                            "SUM(CASE WHEN m.measured_cost > 0 THEN m.tokens_cache_write ELSE 0 END), "
                            "SUM(CASE WHEN m.measured_cost > 0 THEN m.tokens_out ELSE 0 END), "
                            "SUM(CASE WHEN m.measured_cost > 0 THEN m.measured_cost ELSE 0 END), "
                            "c.cache_write_1h, SUM(m.tokens_cache_write_1h), "
                            "SUM(CASE WHEN m.measured_cost > 0 THEN m.tokens_cache_write_1h ELSE 0 END) "
                            "FROM tree t JOIN " + std::string(table) +
                            " m ON m.session_id = t.sid AND m.model_id IS NOT NULL "
                            "JOIN models md ON md.id = m.model_id "
                            "LEFT JOIN model_costs c ON c.provider_id = md.provider_id AND c.model_name = md.name "
                            "GROUP BY t.root, md.provider_id, md.name ORDER BY t.root, md.provider_id, md.name";
    // Only the ids are bound. A table name cannot be a parameter, so it is spliced into the text
    // from the fixed pair the loop runs over.
    const std::vector<Arg> args = Args(ids);
    auto rows = db.conn().QueryArgs(ctx, sql, args);
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      int64_t root = 0;
      CostColumns c;
      ModelGroupUsage g;
      if (auto st = rows->Scan({&root, &c.currency, &c.input, &c.cache_read, &c.cache_write, &c.output, &g.in,
                                &g.cached, &g.cacheWritten, &g.outTok, &g.measuredIn, &g.measuredCached,
                                &g.measuredWritten, &g.measuredOut, &g.measured, &c.cache_write_1h,
                                &g.cacheWritten1h, &g.measuredWritten1h});
          !st) {
        return Fail(st.error());
      }
      // out[root] creates the record on a root's first group, and the second table's groups add to
      // the same record. A root whose tree has no matching calls never gets an entry.
      addModelGroupUsage(out[root], c.Cost(), g);
    }
    if (auto st = rows->Err(); !st) return Fail(st.error());
  }
  return out;
}

// Takes the newest message with a model, by highest id, from the session itself; descendants and
// call_usage rows are not looked at. Sessions without such a message are missing from the map.
Result<std::map<int64_t, int64_t>> sessionLastTokensIn(DB& db, const Context& ctx, std::span<const int64_t> ids) {
  std::map<int64_t, int64_t> out;
  if (ids.empty()) return out;
  const std::string sql =
      "SELECT m.session_id, m.tokens_in FROM messages m WHERE m.id IN (SELECT MAX(id) FROM messages WHERE "
      "model_id IS NOT NULL AND session_id IN (" +
      placeholders(ids.size()) + ") GROUP BY session_id)";
  const std::vector<Arg> args = Args(ids);
  auto rows = db.conn().QueryArgs(ctx, sql, args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    int64_t sid = 0, in = 0;
    if (auto st = rows->Scan({&sid, &in}); !st) return Fail(st.error());
    out[sid] = in;
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<std::vector<int64_t>> sessionIDs(DB& db, const Context& ctx) {
  auto rows = db.Query(ctx, "SELECT id FROM sessions");
  if (!rows) return Fail(rows.error());
  return ColumnValues<int64_t>(*rows);
}

// The result holds only sessions whose tree has counted calls, so callers must expect missing ids.
// A failing chunk discards what earlier chunks gave.
Result<std::map<int64_t, SessionUsage>> SessionUsagesFor(DB& db, const Context& ctx, std::span<const int64_t> ids) {
  std::map<int64_t, SessionUsage> out;
  for (const auto& chunk : usageChunks(ids)) {
    auto trees = sessionTreeCosts(db, ctx, chunk);
    if (!trees) return Fail(trees.error());
    auto last = sessionLastTokensIn(db, ctx, chunk);
    if (!last) return Fail(last.error());
    for (auto& [id, u] : *trees) {
      SessionUsage rec = u;
      // A session can have usage through its descendants alone; it then has no last call of its
      // own and LastTokensIn keeps its default.
      if (auto it = last->find(id); it != last->end()) rec.LastTokensIn = it->second;
      out[id] = std::move(rec);
    }
  }
  return out;
}

Result<std::map<int64_t, SessionUsage>> SessionUsages(DB& db, const Context& ctx) {
  auto ids = sessionIDs(db, ctx);
  if (!ids) return Fail(ids.error());
  return SessionUsagesFor(db, ctx, *ids);
}

Result<SessionUsage> GetSessionUsage(DB& db, const Context& ctx, int64_t session_id) {
  const int64_t ids[] = {session_id};
  auto all = SessionUsagesFor(db, ctx, ids);
  if (!all) return Fail(all.error());
  // No entry means no counted calls, which gives a default record rather than an error; an unknown
  // session id looks the same.
  if (auto it = all->find(session_id); it != all->end()) return it->second;
  return SessionUsage{};
}

// Runs only the tree query, so LastTokensIn is not filled in; use GetSessionUsage where that
// figure is needed.
Result<SessionUsage> SessionTreeCost(DB& db, const Context& ctx, int64_t session_id) {
  const int64_t ids[] = {session_id};
  auto all = sessionTreeCosts(db, ctx, ids);
  if (!all) return Fail(all.error());
  if (auto it = all->find(session_id); it != all->end()) return it->second;
  return SessionUsage{};
}

}  // namespace kiv::db
