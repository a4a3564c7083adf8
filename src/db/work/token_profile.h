// The token profile of one session: every model call with its tokens, price and the time since
// the message before it, the input growth, where the session's bytes sit, how often the model
// re-fetched stored tool output and in which form it had seen it, the newest elision decision,
// the argument-alias tallies and the rolling-summary size. The session itself only, not its
// descendants (the usage report covers trees).
//
// Without a price each call is billed as the usage totals bill it: a measured cost as reported,
// in "$"; else an estimate at the model's own cost row; else not at all. With a price (a cost row
// the caller chose), every call is estimated at that row's rates and currency, measured costs
// ignored: what the same calls would cost at that model's rates.
//
// Read-only, statement by statement, outside any transaction: a message stored meanwhile may
// show in one figure and not in another. Sizes are bytes of the stored text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "db/config/costs.h"
#include "db/transcript/argalias_tally.h"
#include "db/transcript/elision.h"

namespace kiv::db {

class DB;

// One model call: an assistant message that names a model, or a billed call no message keeps
// (MessageID 0, Purpose set).
struct CallUsage {
  int64_t MessageID = 0;
  int64_t TokensIn = 0;  // all input tokens, cached ones included
  int64_t CachedIn = 0;
  int64_t TokensCacheWrite = 0;
  int64_t TokensCacheWrite1h = 0;  // the part of TokensCacheWrite kept for an hour
  int64_t TokensOut = 0;
  bool ToolCalls = false;  // the message requested tools
  std::string Provider;    // '' when the model or provider row is gone
  std::string Model;       // '' when the model row is gone
  std::string Purpose;     // why a call no message keeps was made; '' for a message's call
  int64_t CreatedAt = 0;
  std::optional<double> Cost;  // absent when the call was not billed; a billed 0 is present
  std::string Currency;
  std::optional<int64_t> DurationMS;  // since the session's previous message, when that is telling

  nlohmann::ordered_json ToJSON() const;
};

struct SessionTokenProfile {
  int64_t SessionID = 0;
  std::string Title;
  std::optional<int64_t> ParentID;
  std::vector<CallUsage> Calls;  // message order; null in JSON when empty
  int64_t CallCount = 0;
  int64_t InputTotal = 0;
  int64_t CachedTotal = 0;
  int64_t CacheWriteTotal = 0;
  int64_t OutputTotal = 0;
  int64_t FirstIn = 0;
  int64_t MaxIn = 0;
  int64_t LastIn = 0;
  int64_t WallSeconds = 0;  // first call to last, whole seconds, halves up; 0 when under one
  int64_t SpanCalls = 0;    // the calls after the first, set with WallSeconds
  int64_t SpanInput = 0;    // their input tokens
  int64_t SpanOutput = 0;   // their output tokens
  std::map<std::string, int64_t> BytesByRole;  // content bytes per role
  std::string PricedAt;                        // "provider/model" of the price, when priced
  double CostAmount = 0;                       // 0 when the calls were billed in several currencies
  std::string CostCurrency;                    // '' when mixed
  bool CostMixed = false;
  std::map<std::string, double> CostByCurrency;  // kept only when mixed
  int64_t UnpricedCalls = 0;
  bool CostClamped = false;  // an estimate counted a negative uncached input as 0
  int64_t ToolArgBytes = 0;
  int64_t ToolOutputBytes = 0;
  int64_t RefetchElide = 0;   // re-fetches of output the model had seen elided
  int64_t RefetchDigest = 0;  // ... seen as a digest
  int64_t RefetchPlain = 0;   // ... seen in full
  int64_t RefetchOther = 0;
  std::optional<ElideDecisionRecord> LastElide;
  std::vector<ArgAliasTally> ArgAliases;
  int64_t SummaryBoundary = 0;
  int64_t SummaryBytes = 0;

  nlohmann::ordered_json ToJSON() const;
};

// The profile of one session, billed at price when one is given. ErrNotFound (bare) for an
// unknown session; any failing step's error comes back unchanged, with no record.
Result<SessionTokenProfile> GetSessionTokenProfile(DB& db, const Context& ctx, int64_t session_id,
                                                   const std::optional<ModelCost>& price = std::nullopt);

// ---- the steps, exposed for tests ----

// One stored call as read, with what billing it needs.
struct profileCallRow {
  CallUsage call;
  double measuredCost = 0;
  std::optional<int64_t> prevCreatedAt;  // the session's message just before; absent for the first
  std::optional<ModelCost> cost;         // the model's cost row
};

// Sets call.DurationMS from the previous message's time, unless that message is older than the
// session itself (a copy seeding brought in with its source's time) or the gap is not positive.
void profileCallWallTime(CallUsage& call, std::optional<int64_t> prev_created_at, int64_t session_created_at);
// Bills one call into p.
void profileBillCall(SessionTokenProfile& p, profileCallRow& row, const std::optional<ModelCost>& price);
// Counts, first and last, spans, and the currency clean-up, after the last call.
void profileCallRollups(SessionTokenProfile& p);

// How the model had seen the output it re-fetched.
enum class RefetchClass { kElide, kDigest, kPlain, kOther };
// The markers in a re-fetch target's answer; absent content when the re-fetch has no target or
// the target has no answer in the re-fetching session.
struct RefetchAnswer {
  bool found = false;
  bool saysDigest = false;   // "[truncated: " or "digest-capped"
  bool saysElided = false;   // "[elided: read "
  bool hasPointer = false;   // "full output: tool_output id="
};
// First match wins: no answer, digest, elided, whole (no pointer to the log), else other.
RefetchClass refetchClass(const RefetchAnswer& a);

}  // namespace kiv::db
