// Usage and costs of session trees, read from the stored messages and the billed calls no message
// keeps (call_usage).
//
// A session tree is a session with every session spawned below it. Costs a provider measured
// count in "$"; the rest is estimated at the model's cost row, in that row's currency; tokens of a
// model with neither are counted and not billed. Amounts are never rounded. Every operation only
// reads, statement by statement, outside any transaction.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/config/costs.h"

namespace kiv::db {

class DB;

struct SessionUsage {
  int64_t LastTokensIn = 0;  // the newest prompt size of the session itself
  int64_t TokensIn = 0;
  int64_t TokensCached = 0;
  int64_t TokensCacheWrite = 0;
  int64_t TokensOut = 0;
  std::string CostCurrency;  // of the first charge; '' when nothing was billed
  double CostAmount = 0;     // the plain sum of every charge, whatever its currency
  bool CostMixed = false;    // charges in two or more currencies were added
  std::map<std::string, double> CostByCurrency;  // every charge by its currency
  bool CostClamped = false;  // an estimate counted a negative uncached input as 0

  nlohmann::ordered_json ToJSON() const;
};

// One charge of a model group.
struct groupBill {
  std::string currency;
  double amount = 0;
};

// The token sums of one model group: all its messages, and those with a measured cost.
struct ModelGroupUsage {
  int64_t in = 0, cached = 0, cacheWritten = 0, outTok = 0;
  int64_t measuredIn = 0, measuredCached = 0, measuredWritten = 0, measuredOut = 0;
  double measured = 0;
  int64_t cacheWritten1h = 0, measuredWritten1h = 0;  // the hour-long part of the cache writes
};

// A cost row as a LEFT JOIN reads it: every column null when the model has no row.
struct CostColumns {
  std::optional<std::string> currency;
  std::optional<double> input, cache_read, cache_write, output;
  std::optional<double> cache_write_1h;

  // The cost row, absent when the join found none.
  std::optional<ModelCost> Cost() const;
};

// The bills of one model group (at most two) and whether its estimate was clamped. cost is the
// group's cost row, absent when the model has none.
std::vector<groupBill> groupCosts(const std::optional<ModelCost>& cost, const ModelGroupUsage& g, bool* clamped);
// Adds one model group's tokens and bills to u.
void addModelGroupUsage(SessionUsage& u, const std::optional<ModelCost>& cost, const ModelGroupUsage& g);
// Adds one charge.
void billCurrency(SessionUsage& u, const groupBill& bill);

// A model call the provider billed whose answer no message keeps (see the call_usage table).
struct NewCallUsage {
  int64_t SessionID = 0;
  std::optional<int64_t> ModelID;  // absent stores NULL: such a call is counted nowhere
  std::string Purpose;  // "turn" (a failed turn's answer), "summary", "alias:<name>", …
  int64_t TokensIn = 0;  // all input tokens, cached ones included
  int64_t TokensCached = 0;
  int64_t TokensCacheWrite = 0;
  int64_t TokensCacheWrite1h = 0;  // the part of TokensCacheWrite kept for an hour
  int64_t TokensOut = 0;
  double MeasuredCost = 0;
};
// Records the call at the present time; the session's costs, profile and spend count it.
Status AddCallUsage(DB& db, const Context& ctx, const NewCallUsage& in);

// Messages of the session (every role) and the sum of tokens_in + tokens_out over them.
struct SessionTurnStats {
  int64_t turns = 0;
  int64_t tokens = 0;
};
Result<SessionTurnStats> SessionStats(DB& db, const Context& ctx, int64_t session_id);

// Tree totals and newest input size of one session; a zero record when it has no usage.
Result<SessionUsage> GetSessionUsage(DB& db, const Context& ctx, int64_t session_id);
// Tree totals of one session; LastTokensIn stays 0.
Result<SessionUsage> SessionTreeCost(DB& db, const Context& ctx, int64_t session_id);
// Tree totals and newest input size of each listed session that has usage in its tree.
Result<std::map<int64_t, SessionUsage>> SessionUsagesFor(DB& db, const Context& ctx, std::span<const int64_t> ids);
// SessionUsagesFor of every session.
Result<std::map<int64_t, SessionUsage>> SessionUsages(DB& db, const Context& ctx);

// ---- inner steps, exposed for the reports built on them ----

// The ids in order without repeats, cut into chunks of at most 512 (one statement each).
std::vector<std::vector<int64_t>> usageChunks(std::span<const int64_t> ids);
Result<std::map<int64_t, SessionUsage>> sessionTreeCosts(DB& db, const Context& ctx, std::span<const int64_t> roots);
Result<std::map<int64_t, int64_t>> sessionLastTokensIn(DB& db, const Context& ctx, std::span<const int64_t> ids);
Result<std::vector<int64_t>> sessionIDs(DB& db, const Context& ctx);

}  // namespace kiv::db
