/*
 * Builds the token profile of one session from several read queries and writes it out as JSON.
 * GetSessionTokenProfile loads the session, then hands one SessionTokenProfile through the call,
 * byte, re-fetch and tail steps; each fills its own fields, and the first failure ends the run.
 * The call step merges two row streams by time and sends every call through wall time, billing and
 * the token totals. The rollups must come last there, because they read the finished call list and
 * the currency state that billing left behind.
 */
#include "db/work/token_profile.h"

#include <nlohmann/json.hpp>

#include "db/core/db.h"
#include "db/transcript/toolcalls.h"
#include "db/transcript/apilog.h"
#include "db/transcript/sessions.h"
#include "db/work/record_json.h"

namespace kiv::db {

namespace {

// The texts the digest and elision code writes into tool answers.
constexpr std::string_view kDigestMark = "[truncated: ";
// The marks are bound into the re-fetch query and searched with instr, so they must match the
// stored text byte for byte, case included.
constexpr std::string_view kDigestCappedMark = "digest-capped";
constexpr std::string_view kElidedMark = "[elided: read ";
// This mark works by its absence: an answer without it, and without the digest and elision marks,
// counts as seen in full.
constexpr std::string_view kPointerMark = "full output: tool_output id=";

// The tool that re-fetches a stored tool output by its log row id.
constexpr std::string_view kRefetchTool = "tool_output";

// Sums stop at the 64-bit bounds instead of wrapping: token counts come from providers.
void AddHeld(int64_t& total, int64_t v) {
  // On overflow the builtin has already stored the wrapped sum, so total must be overwritten. The
  // sign of v picks the bound, since only a positive v can overflow upwards: INT64_MAX - 1 plus 5
  // becomes INT64_MAX.
  if (__builtin_add_overflow(total, v, &total)) total = v > 0 ? INT64_MAX : INT64_MIN;
}

// Narrows a difference taken in 128 bits, where subtracting two 64-bit values cannot overflow,
// back to the 64-bit range.
int64_t Held(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// The first currency seen is kept and any different later one marks the profile as mixed. The flag
// is never taken back here: "$", "EUR", "$" is mixed from the second call on. CostCurrency still
// holds "$" then, until profileCallRollups clears it.
void CurrencyCheck(SessionTokenProfile& p, const std::string& currency) {
  if (p.CostCurrency.empty()) {
    p.CostCurrency = currency;
  } else if (p.CostCurrency != currency) {
    p.CostMixed = true;
  }
}

// Reads the call rows a statement gives, in its column order: id, the token counts, measured cost,
// tool calls, provider, model, created_at, the previous message's time, purpose, the cost row.
Status ReadCallRows(Rows& rows, std::vector<profileCallRow>& out) {
  // Scan fills its targets by position, so both SELECT lists in ProfileCalls must keep the same 19
  // columns in this order. A column added to one has to be added to the other and here.
  while (rows.Next()) {
    profileCallRow row;
    CallUsage& c = row.call;
    // The cost columns come from a LEFT JOIN and are all NULL when the model has no cost row,
    // hence the optionals.
    std::optional<std::string> currency;
    std::optional<double> input, cache_read, cache_write, output, cache_write_1h;
    if (auto st = rows.Scan({&c.MessageID, &c.TokensIn, &c.CachedIn, &c.TokensCacheWrite, &c.TokensOut,
                             &row.measuredCost, &c.ToolCalls, &c.Provider, &c.Model, &c.CreatedAt,
                             &row.prevCreatedAt, &c.Purpose, &currency, &input, &cache_read, &cache_write, &output,
                             &c.TokensCacheWrite1h, &cache_write_1h});
        !st) {
      return st;
    }
    // The currency alone decides whether a cost row exists. With it set, a NULL rate counts as 0;
    // without it, row.cost stays absent and the call cannot be estimated.
    if (currency) {
      row.cost.emplace();
      row.cost->Currency = *currency;
      row.cost->Input = input.value_or(0);
      row.cost->CacheRead = cache_read.value_or(0);
      row.cost->CacheWrite = cache_write.value_or(0);
      row.cost->Output = output.value_or(0);
      // The one-hour rate stays optional, so a rate that is not set remains distinct from a rate
      // of 0.
      row.cost->CacheWrite1h = cache_write_1h;
    }
    out.push_back(std::move(row));
  }
  // Next also returns false when reading fails, so only this check tells a complete result from
  // one cut short.
  return rows.Err();
}

// Expects p.SessionID to be set and, when a price is given, p.CostCurrency too. Both queries are
// read completely into memory before any call is billed, so a failed read leaves the totals
// untouched.
Status ProfileCalls(DB& db, const Context& ctx, SessionTokenProfile& p, int64_t session_created_at,
                    const std::optional<ModelCost>& price) {
  // The previous message is found through the (session_id, id) index, one probe per call.
  auto rows = db.Query(ctx,
                       "SELECT m.id, m.tokens_in, m.tokens_cached, m.tokens_cache_write, m.tokens_out, "
                       "m.measured_cost, m.tool_calls <> '', COALESCE(pr.name, ''), COALESCE(md.name, ''), "
                       "m.created_at, "
                       "(SELECT prev.created_at FROM messages prev WHERE prev.session_id = m.session_id "
                       "AND prev.id < m.id ORDER BY prev.id DESC LIMIT 1), '', "
                       "c.currency, c.input, c.cache_read, c.cache_write, c.output, m.tokens_cache_write_1h, "
                       "c.cache_write_1h "
                       "FROM messages m "
                       "LEFT JOIN models md ON md.id = m.model_id "
                       "LEFT JOIN providers pr ON pr.id = md.provider_id "
                       "LEFT JOIN model_costs c ON c.provider_id = md.provider_id AND c.model_name = md.name "
                       "WHERE m.session_id = ? AND m.role = 'assistant' AND m.model_id IS NOT NULL ORDER BY m.id",
                       p.SessionID);
  if (!rows) return Fail(rows.error());
  std::vector<profileCallRow> answered;
  if (auto st = ReadCallRows(*rows, answered); !st) return st;
  // The billed calls no message keeps; they have no message id and no time of their own to show.
  auto unkept = db.Query(ctx,
                         "SELECT 0, u.tokens_in, u.tokens_cached, u.tokens_cache_write, u.tokens_out, "
                         "u.measured_cost, 0, COALESCE(pr.name, ''), COALESCE(md.name, ''), u.created_at, NULL, "
                         "u.purpose, c.currency, c.input, c.cache_read, c.cache_write, c.output, "
                         "u.tokens_cache_write_1h, c.cache_write_1h "
                         "FROM call_usage u "
                         "LEFT JOIN models md ON md.id = u.model_id "
                         "LEFT JOIN providers pr ON pr.id = md.provider_id "
                         "LEFT JOIN model_costs c ON c.provider_id = md.provider_id AND c.model_name = md.name "
                         "WHERE u.session_id = ? AND u.model_id IS NOT NULL ORDER BY u.id",
                         p.SessionID);
  if (!unkept) return Fail(unkept.error());
  std::vector<profileCallRow> others;
  if (auto st = ReadCallRows(*unkept, others); !st) return st;

  // Both in their own order, merged by time: a call stands before the first message not made
  // before it.
  size_t next_other = 0;
  // When the last call no message keeps was made: an answer that came after attempts which failed
  // (or after a call of another purpose) took the time since that one, not the whole wait.
  std::optional<int64_t> last_other;
  // Handles one call in merged order. The steps depend on each other: prevCreatedAt is corrected
  // before the wall time is taken from it, and c is moved into p.Calls last, because the totals
  // still read it.
  auto take = [&](profileCallRow& row) {
    CallUsage& c = row.call;
    if (c.MessageID == 0) {
      // MessageID 0 marks a call from call_usage. Its prevCreatedAt is NULL, so it gets no
      // duration itself and only moves the starting point for a later answer.
      last_other = c.CreatedAt;
    } else if (last_other && row.prevCreatedAt && *last_other > *row.prevCreatedAt && *last_other <= c.CreatedAt) {
      // With the previous message at 1000, a call without a message at 4000 and the answer at
      // 6000, the answer gets 2000 ms, not 5000. A call older than the previous message changes
      // nothing, as that message is the later start.
      row.prevCreatedAt = last_other;
    }
    profileCallWallTime(c, row.prevCreatedAt, session_created_at);
    profileBillCall(p, row, price);
    AddHeld(p.InputTotal, c.TokensIn);
    AddHeld(p.CachedTotal, c.CachedIn);
    AddHeld(p.CacheWriteTotal, c.TokensCacheWrite);
    AddHeld(p.OutputTotal, c.TokensOut);
    if (c.TokensIn > p.MaxIn) p.MaxIn = c.TokensIn;
    p.Calls.push_back(std::move(c));
  };
  for (profileCallRow& row : answered) {
    // The <= puts a call without a message ahead of an answer with the same time. Answers at 5 and
    // 7 with others at 5 and 9 give other 5, answer 5, answer 7, other 9; the loop after this one
    // takes what is left.
    while (next_other < others.size() && others[next_other].call.CreatedAt <= row.call.CreatedAt) {
      take(others[next_other++]);
    }
    take(row);
  }
  while (next_other < others.size()) take(others[next_other++]);
  profileCallRollups(p);
  return Ok();
}

// SQL length counts characters for text but bytes for a blob, hence the casts: "é" in UTF-8 counts
// as 2, not 1.
Status ProfileBytes(DB& db, const Context& ctx, SessionTokenProfile& p) {
  auto rows = db.Query(ctx,
                       "SELECT role, COALESCE(SUM(length(CAST(content AS BLOB))), 0) FROM messages "
                       "WHERE session_id = ? GROUP BY role",
                       p.SessionID);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    std::string role;
    int64_t bytes = 0;
    if (auto st = rows->Scan({&role, &bytes}); !st) return st;
    // GROUP BY yields one row per role, so a plain assignment loses nothing. A role without
    // messages has no key.
    p.BytesByRole[role] = bytes;
  }
  if (auto st = rows->Err(); !st) return st;
  // An aggregate without GROUP BY returns one row even for a session with no messages; COALESCE
  // turns its NULL sum into 0, so the scan into a plain integer works.
  if (auto st = db.QueryRow(ctx,
                            "SELECT COALESCE(SUM(length(CAST(tool_calls AS BLOB))), 0) FROM messages "
                            "WHERE session_id = ?",
                            p.SessionID)
                    .Scan({&p.ToolArgBytes});
      !st) {
    return st;
  }
  return db.QueryRow(ctx,
                     "SELECT COALESCE(SUM(" + ToolOutputBytesSQL("tool_calls") +
                         "), 0) FROM tool_calls WHERE session_id = ?",
                     p.SessionID)
      .Scan({&p.ToolOutputBytes});
}

// Gives one row per re-fetch call. The LEFT JOINs keep calls whose target or answer is missing,
// and COALESCE turns their NULL marks into 0, so they are still counted. The bound values follow
// the order of the question marks in the text: four marks, then session and tool.
Status ProfileRefetch(DB& db, const Context& ctx, SessionTokenProfile& p) {
  // The target is named only by an "id" that is a JSON integer; stored arguments came from a
  // model, so malformed text is checked before any path is read from it (no target then). The
  // answer is searched in the re-fetching session, whichever session logged the target, through
  // the one-answer-per-call index (which covers only non-empty call ids).
  auto rows = db.Query(
      ctx,
      "SELECT a.id IS NOT NULL, COALESCE(instr(a.content, ?) > 0 OR instr(a.content, ?) > 0, 0), "
      "COALESCE(instr(a.content, ?) > 0, 0), COALESCE(instr(a.content, ?) > 0, 0) "
      "FROM tool_calls r "
      "LEFT JOIN tool_calls t ON t.id = (CASE WHEN json_valid(r.arguments) THEN "
      "CASE WHEN json_type(r.arguments, '$.id') = 'integer' THEN json_extract(r.arguments, '$.id') END END) "
      "LEFT JOIN messages a ON a.id = (SELECT m.id FROM messages m WHERE m.session_id = r.session_id "
      "AND m.role = 'tool' AND m.tool_call_id <> '' AND m.tool_call_id = t.call_id LIMIT 1) "
      "WHERE r.session_id = ? AND r.tool = ? ORDER BY r.id",
      kDigestMark, kDigestCappedMark, kElidedMark, kPointerMark, p.SessionID, kRefetchTool);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    RefetchAnswer a;
    if (auto st = rows->Scan({&a.found, &a.saysDigest, &a.saysElided, &a.hasPointer}); !st) return st;
    // Each row raises exactly one counter, so the four counters add up to the number of re-fetch
    // calls read.
    switch (refetchClass(a)) {
      case RefetchClass::kElide: ++p.RefetchElide; break;
      case RefetchClass::kDigest: ++p.RefetchDigest; break;
      case RefetchClass::kPlain: ++p.RefetchPlain; break;
      case RefetchClass::kOther: ++p.RefetchOther; break;
    }
  }
  return rows->Err();
}

// Each result is checked before its value is moved out. A failure returns with p partly filled,
// which does not matter because the caller then drops the whole profile.
Status ProfileTail(DB& db, const Context& ctx, SessionTokenProfile& p) {
  auto last = LastElideDecision(db, ctx, p.SessionID);
  if (!last) return Fail(last.error());
  p.LastElide = std::move(*last);
  auto aliases = GetArgAliasTally(db, ctx, p.SessionID);
  if (!aliases) return Fail(aliases.error());
  p.ArgAliases = std::move(*aliases);
  auto summary = GetSessionSummary(db, ctx, p.SessionID);
  if (!summary) return Fail(summary.error());
  p.SummaryBoundary = summary->Boundary;
  p.SummaryBytes = static_cast<int64_t>(summary->Summary.size());
  return Ok();
}

}  // namespace

// Token counts are written even when 0, while descriptive fields that are empty are left out.
nlohmann::ordered_json CallUsage::ToJSON() const {
  nlohmann::ordered_json j;
  j["message_id"] = MessageID;
  j["tokens_in"] = TokensIn;
  j["tokens_cached"] = CachedIn;
  j["tokens_cache_write"] = TokensCacheWrite;
  if (TokensCacheWrite1h != 0) j["tokens_cache_write_1h"] = TokensCacheWrite1h;
  j["tokens_out"] = TokensOut;
  j["tool_calls"] = ToolCalls;
  if (!Provider.empty()) j["provider"] = Provider;
  if (!Model.empty()) j["model"] = Model;
  if (!Purpose.empty()) j["purpose"] = Purpose;
  j["created_at"] = CreatedAt;
  // Tests presence, not value: a call billed at 0 shows "cost": 0, and an unbilled call has no
  // such key.
  if (Cost) j["cost"] = *Cost;
  if (!Currency.empty()) j["currency"] = Currency;
  if (DurationMS) j["duration_ms"] = *DurationMS;
  return j;
}

// An ordered_json keeps insertion order, so the order of these statements is the order of the keys
// in the output. Fields written without a condition are there even at 0.
nlohmann::ordered_json SessionTokenProfile::ToJSON() const {
  nlohmann::ordered_json j;
  j["session_id"] = SessionID;
  if (!Title.empty()) j["title"] = Title;
  if (ParentID) j["parent_id"] = *ParentID;
  j["calls"] = RecordsOrNull(Calls);
  j["call_count"] = CallCount;
  j["input_total"] = InputTotal;
  j["cached_total"] = CachedTotal;
  j["cache_write_total"] = CacheWriteTotal;
  j["output_total"] = OutputTotal;
  j["first_in"] = FirstIn;
  j["max_in"] = MaxIn;
  j["last_in"] = LastIn;
  // The rollups set the four span fields together or not at all, so without a measurable span none
  // of these keys appears.
  if (WallSeconds != 0) j["wall_seconds"] = WallSeconds;
  if (SpanCalls != 0) j["span_calls"] = SpanCalls;
  if (SpanInput != 0) j["span_input"] = SpanInput;
  if (SpanOutput != 0) j["span_output"] = SpanOutput;
  // std::map keeps its keys in byte order, the order tables are written in.
  auto roles = nlohmann::ordered_json::object();
  for (const auto& [role, bytes] : BytesByRole) roles[role] = bytes;
  j["bytes_by_role"] = std::move(roles);
  if (!PricedAt.empty()) j["priced_at"] = PricedAt;
  // The amount is 0 and left out both for unbilled sessions and for mixed ones; cost_mixed and
  // cost_by_currency tell the two apart.
  if (CostAmount != 0) j["cost_amount"] = CostAmount;
  if (!CostCurrency.empty()) j["cost_currency"] = CostCurrency;
  if (CostMixed) j["cost_mixed"] = true;
  if (!CostByCurrency.empty()) {
    auto by = nlohmann::ordered_json::object();
    for (const auto& [currency, amount] : CostByCurrency) by[currency] = amount;
    j["cost_by_currency"] = std::move(by);
  }
  if (UnpricedCalls != 0) j["unpriced_calls"] = UnpricedCalls;
  if (CostClamped) j["cost_clamped"] = true;
  j["tool_arg_bytes"] = ToolArgBytes;
  j["tool_output_bytes"] = ToolOutputBytes;
  j["refetch_elide"] = RefetchElide;
  j["refetch_digest"] = RefetchDigest;
  j["refetch_plain"] = RefetchPlain;
  j["refetch_other"] = RefetchOther;
  if (LastElide) j["last_elide"] = LastElide->ToJSON();
  if (!ArgAliases.empty()) j["arg_aliases"] = RecordsOrNull(ArgAliases);
  if (SummaryBoundary != 0) j["summary_boundary"] = SummaryBoundary;
  if (SummaryBytes != 0) j["summary_bytes"] = SummaryBytes;
  return j;
}

void profileCallWallTime(CallUsage& call, std::optional<int64_t> prev_created_at, int64_t session_created_at) {
  if (!prev_created_at) return;
  // Widening the first operand makes the whole subtraction 128-bit, so extreme stored times cannot
  // overflow.
  const __int128 gap = __int128{call.CreatedAt} - *prev_created_at;
  if (gap > 0 && *prev_created_at >= session_created_at) call.DurationMS = Held(gap);
}

// The first source that applies wins: the given price, a positive measured cost, the model's cost
// row, else the call is only counted as unpriced.
void profileBillCall(SessionTokenProfile& p, profileCallRow& row, const std::optional<ModelCost>& price) {
  CallUsage& c = row.call;
  // Remembered for the clamp check at the end, which concerns estimates only; a measured cost is
  // not derived from token counts.
  const bool billed_measured = !price && row.measuredCost > 0;
  if (price) {
    c.Cost = price->Amount(c.TokensIn, c.CachedIn, c.TokensCacheWrite, c.TokensOut, c.TokensCacheWrite1h);
    c.Currency = price->Currency;
    // CostByCurrency and CurrencyCheck are skipped here: a given price means one currency for
    // every call, set before the first one is billed.
    p.CostAmount += *c.Cost;
  } else if (row.measuredCost > 0) {
    c.Cost = row.measuredCost;
    c.Currency = "$";
    p.CostAmount += *c.Cost;
    p.CostByCurrency[c.Currency] += *c.Cost;
    CurrencyCheck(p, c.Currency);
  } else if (row.cost) {
    c.Cost = row.cost->Amount(c.TokensIn, c.CachedIn, c.TokensCacheWrite, c.TokensOut, c.TokensCacheWrite1h);
    c.Currency = row.cost->Currency;
    p.CostAmount += *c.Cost;
    p.CostByCurrency[c.Currency] += *c.Cost;
    CurrencyCheck(p, c.Currency);
  } else {
    ++p.UnpricedCalls;
  }
  // Input that was neither read from nor written to the cache: 100 in, 80 cached and 30 written
  // give -10, which sets the flag. The one-hour writes are part of TokensCacheWrite and must not
  // be subtracted again.
  const __int128 uncached = __int128{c.TokensIn} - c.CachedIn - c.TokensCacheWrite;
  if (uncached < 0 && c.Cost && !billed_measured) p.CostClamped = true;
}

// A sum over several currencies means nothing, so a mixed profile keeps only the amounts per
// currency. Otherwise the map would just repeat the one total and is dropped.
void profileCallRollups(SessionTokenProfile& p) {
  if (p.CostMixed) {
    p.CostAmount = 0;
    p.CostCurrency.clear();
  } else {
    p.CostByCurrency.clear();
  }
  p.CallCount = static_cast<int64_t>(p.Calls.size());
  if (p.Calls.empty()) return;
  p.FirstIn = p.Calls.front().TokensIn;
  p.LastIn = p.Calls.back().TokensIn;
  if (p.Calls.size() < 2) return;
  // Calls follow message order, not strictly time, so the last may be dated before the first; the
  // check below then leaves the span fields at 0.
  const __int128 span = __int128{p.Calls.back().CreatedAt} - p.Calls.front().CreatedAt;
  if (span < 1) return;
  // Adding 500 before the division rounds halves up: 1499 ms gives 1 second and 1500 gives 2,
  // while 499 gives 0 and ends the rollup.
  const int64_t wall = Held((span + 500) / 1000);
  if (wall < 1) return;
  p.WallSeconds = wall;
  // The span starts at the first call's time, so that call's tokens stay outside it. Inputs of
  // 100, 200 and 300 give SpanCalls 2 and SpanInput 500.
  p.SpanCalls = p.CallCount - 1;
  p.SpanInput = 0;
  p.SpanOutput = 0;
  for (size_t i = 1; i < p.Calls.size(); ++i) {
    AddHeld(p.SpanInput, p.Calls[i].TokensIn);
    AddHeld(p.SpanOutput, p.Calls[i].TokensOut);
  }
}

// The order matters when an answer carries several marks: one with both a digest and an elision
// mark counts as a digest. An answer with only the pointer falls through to kOther.
RefetchClass refetchClass(const RefetchAnswer& a) {
  if (!a.found) return RefetchClass::kOther;
  if (a.saysDigest) return RefetchClass::kDigest;
  if (a.saysElided) return RefetchClass::kElide;
  if (!a.hasPointer) return RefetchClass::kPlain;
  return RefetchClass::kOther;
}

Result<SessionTokenProfile> GetSessionTokenProfile(DB& db, const Context& ctx, int64_t session_id,
                                                   const std::optional<ModelCost>& price) {
  auto s = GetSession(db, ctx, session_id);
  if (!s) return Fail(s.error());
  SessionTokenProfile p;
  p.SessionID = s->ID;
  p.Title = s->Title;
  p.ParentID = s->ParentID;
  if (price) {
    p.PricedAt = price->ProviderName + "/" + price->ModelName;
    // Has to be set before ProfileCalls, since billing at a given price never sets the currency
    // itself.
    p.CostCurrency = price->Currency;
  }
  if (auto st = ProfileCalls(db, ctx, p, s->CreatedAt, price); !st) return Fail(st.error());
  if (auto st = ProfileBytes(db, ctx, p); !st) return Fail(st.error());
  if (auto st = ProfileRefetch(db, ctx, p); !st) return Fail(st.error());
  if (auto st = ProfileTail(db, ctx, p); !st) return Fail(st.error());
  return p;
}

}  // namespace kiv::db
