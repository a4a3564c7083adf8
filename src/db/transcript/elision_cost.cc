// The elision engine's numbers and accounts: the cache price ratio and round-trip policy of a
// session's model, its usable window and pressure, the rent clock, the decision records and the
// realized uncached input of the calls after a rewrite.
#include <algorithm>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "db/config/costs.h"
#include "db/config/models.h"
#include "db/core/db.h"
#include "db/transcript/elision.h"

namespace kiv::db {

namespace {

// Both ToJSON methods go through here, so a fresh decision and a stored record have the same keys
// in the same order; ordered_json keeps insertion order.
void PutDecision(nlohmann::ordered_json& j, const ElideDecision& d) {
  j["bytes"] = d.Bytes;
  j["tail"] = d.Tail;
  j["freed"] = d.Freed;
  j["r"] = d.R;
  j["n_remaining"] = d.NRemaining;
  j["rent"] = d.Rent;
  j["tokens_in"] = d.TokensIn;
  j["usable_context"] = d.UsableContext;
  j["pressure"] = d.Pressure;
  j["overrode"] = d.Overrode;
  j["shrunk"] = d.Shrunk;
  j["verdict"] = d.Verdict;
  // These last three keys are left out when there is nothing to tell. A missing realized figure
  // means that no call has filled it yet, which differs from a stored 0.
  if (d.Withheld != 0) j["withheld"] = d.Withheld;
  if (d.RealizedUncached) j["realized_uncached"] = *d.RealizedUncached;
  if (d.RealizedNextUncached) j["realized_next_uncached"] = *d.RealizedNextUncached;
}

// The catalogue's ratio for the pair, or 0 when it has none.
double catalogRatio(const DB& db, std::string_view provider, std::string_view model) {
  if (!db.CatalogFacts || provider.empty() || model.empty()) return 0;
  CatalogFact f = db.CatalogFacts(provider, model);
  // Written as a negated comparison so that a NaN ratio is refused too; `<= 0` would let it
  // through.
  if (!f.found || !(f.cache_price_ratio > 0)) return 0;
  return f.cache_price_ratio;
}

struct PinnedModel {
  std::string provider, model;
};

// The LEFT JOINs keep the session's row when it has no model, and COALESCE then gives empty names.
// A session that does not exist gives the same empty pair, so callers test the names and not the
// error.
Result<PinnedModel> sessionPinnedModel(DB& db, const Context& ctx, int64_t session_id) {
  PinnedModel out;
  auto st = db.QueryRow(ctx,
                        "SELECT COALESCE(p.name, ''), COALESCE(m.name, '') FROM sessions s "
                        "LEFT JOIN models m ON m.id = s.model_id LEFT JOIN providers p ON p.id = m.provider_id "
                        "WHERE s.id = ?",
                        session_id)
                .Scan({&out.provider, &out.model});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return out;
    return Fail(Wrap("session pinned model", st.error()));
  }
  return out;
}

// The catalogue's usable context for the session's model, or 0.
int64_t catalogFallbackUsable(DB& db, const Context& ctx, int64_t session_id) {
  if (!db.CatalogFacts) return 0;
  auto names = sessionPinnedModel(db, ctx, session_id);
  // A failed lookup counts as no names here, so the caller sees 0, meaning unknown, and not an
  // error.
  if (!names || names->provider.empty() || names->model.empty()) return 0;
  CatalogFact f = db.CatalogFacts(names->provider, names->model);
  if (!f.found || f.usable_context <= 0) return 0;
  return f.usable_context;
}

}  // namespace

nlohmann::ordered_json ElideDecision::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  PutDecision(j, *this);
  return j;
}

nlohmann::ordered_json ElideDecisionRecord::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  PutDecision(j, *this);
  j["created_at"] = CreatedAt;
  return j;
}

// ---- model terms and headroom ----

elideTerms elideModelTerms(DB& db, const Context& ctx, std::optional<int64_t> model_id) {
  elideTerms t;
  // Without a model, or when its lookup fails, the terms keep the defaults of elideTerms. No error
  // is passed on.
  if (!model_id) return t;
  auto m = ModelByID(db, ctx, *model_id);
  if (!m) return t;
  // Set before any price is looked at, so a model with no usable price still carries its policy.
  t.policy = m->ReasoningRoundtrip;
  const Arg args[] = {m->ProviderName, m->Name};
  auto cost = modelCostWhere(db.conn(), ctx, "p.name = ? AND c.model_name = ?", args);
  // A stored price wins over the catalogue, but only with a cache read price above zero, because
  // that price is the divisor below.
  if (cost && cost->CacheRead > 0) {
    // The ratio is the extra cost of sending a token uncached, counted in cache reads. With input
    // 3, cache write 3.75 and cache read 0.3, w is 3.75 and r is (3.75 - 0.3) / 0.3 = 11.5. A read
    // price above w would make r negative, so the default ratio stands in.
    const double w = std::max(cost->Input, cost->CacheWrite);
    t.r = cost->CacheRead > w ? ElideDefaultRatio : (w - cost->CacheRead) / cost->CacheRead;
    return t;
  }
  if (double r = catalogRatio(db, m->ProviderName, m->Name); r > 0) t.r = r;
  return t;
}

// Reads the stored window of the session's model and the input tokens of its newest message that
// has a model id. Either is 0 when absent, and an unknown session gives zeros and not an error.
Result<SessionContextUse> SessionUsableContext(DB& db, const Context& ctx, int64_t session_id) {
  SessionContextUse out;
  auto st = db.QueryRow(ctx,
                        "SELECT COALESCE((SELECT md.usable_context FROM models md WHERE md.id = s.model_id), 0), "
                        "COALESCE((SELECT m.tokens_in FROM messages m WHERE m.session_id = s.id AND "
                        "m.model_id IS NOT NULL ORDER BY m.id DESC LIMIT 1), 0) FROM sessions s WHERE s.id = ?",
                        session_id)
                .Scan({&out.Usable, &out.TokensIn});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return SessionContextUse{};
    return Fail(Wrap("session usable context", st.error()));
  }
  return out;
}

// The stored window comes first and the catalogue only fills a gap. A result of 0 means that
// neither knows the window.
Result<int64_t> SessionUsableWindow(DB& db, const Context& ctx, int64_t session_id) {
  auto use = SessionUsableContext(db, ctx, session_id);
  if (!use) return Fail(use.error());
  if (use->Usable > 0) return use->Usable;
  return catalogFallbackUsable(db, ctx, session_id);
}

// Pressure is 0 up to half the window, 1 from a full window on, and rises as a square between
// them. 150000 tokens in a window of 200000 give x = 0.75, y = 0.5 and a pressure of 0.25. An
// unknown window or token count gives no pressure.
double elideHeadroomPressure(int64_t tokens_in, int64_t usable) {
  if (usable <= 0 || tokens_in <= 0) return 0;
  const double x = static_cast<double>(tokens_in) / static_cast<double>(usable);
  if (x <= 0.5) return 0;
  if (x >= 1) return 1;
  const double y = (x - 0.5) * 2;
  return y * y;
}

// Maps pressure to steps 0 to 9, with 0 kept for no pressure at all. 0.01 gives 1, 0.25 gives 3,
// and 1 gives 9 as the only value in that step.
int elideHeadroomBucket(double pressure) {
  if (pressure <= 0) return 0;
  return static_cast<int>(8 * pressure) + 1;
}

Result<elideHeadroom> elideHeadroomState(DB& db, const Context& ctx, int64_t session_id) {
  auto use = SessionUsableContext(db, ctx, session_id);
  if (!use) return Fail(use.error());
  elideHeadroom h;
  h.tokensIn = use->TokensIn;
  // The window is chosen as in SessionUsableWindow, but the query result is used directly because
  // its token count is needed as well.
  h.usable = use->Usable > 0 ? use->Usable : catalogFallbackUsable(db, ctx, session_id);
  h.pressure = elideHeadroomPressure(h.tokensIn, h.usable);
  return h;
}

// The inner JOIN gives no row for a session without a model, which is answered with false like a
// policy outside the two named below.
Result<bool> elideResendShrinks(DB& db, const Context& ctx, int64_t session_id) {
  std::string policy;
  auto st = db.QueryRow(ctx,
                        "SELECT m.reasoning_roundtrip FROM sessions s JOIN models m ON m.id = s.model_id "
                        "WHERE s.id = ?",
                        session_id)
                .Scan({&policy});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return false;
    return Fail(Wrap("session round-trip policy", st.error()));
  }
  return policy == "current-turn" || policy == "last-K-rounds";
}

// ---- price ----

double elidePrice(int64_t tail, double r, double pressure) {
  // Pressure discounts the price in a straight line. A tail of 10000 at r = 11.5 costs 115000
  // without pressure, 86250 at 0.25 and nothing at 1.
  return (1 - pressure) * static_cast<double>(tail) * r;
}

// The comparison is strict, so breaking even does not pay. At pressure 1 the price is 0 and a
// rewrite that frees anything pays, while one that frees nothing still does not.
bool elidePays(int64_t freed, int64_t tail, double r, double pressure) {
  return static_cast<double>(freed) * ElideEstRemainingTurns > elidePrice(tail, r, pressure);
}

// The share of the tail that must be freed for elidePays to reach equality at zero pressure: freed
// * turns = tail * r, solved for freed / tail.
double elideBreakEvenRatio(double r) { return r / ElideEstRemainingTurns; }

// Below 1, freeing less than the whole tail can already pay without help from pressure.
bool elideBreakEvenReachable(double r) { return elideBreakEvenRatio(r) < 1; }

// A session whose clock was never set is due at once. Otherwise the rent must have reached the
// price, and equality is enough.
bool elideRentDue(const ElideRentClock& clock, int64_t tail, double r, double pressure) {
  return !clock.set || elidePrice(tail, r, pressure) <= static_cast<double>(clock.rent);
}

// ---- the rent clock ----

void elideRentTick(DB& db, int64_t session_id, int64_t n) {
  // With a base of 10000, calls of 12000, 13000 and 15000 add 2000, 3000 and 5000, so the rent
  // stands at 10000. Sessions without a set clock and calls at or below the base add nothing.
  std::lock_guard lock(db.elideMu);
  auto it = db.elideRentClock.find(session_id);
  // The base stays, so every call adds the whole growth since the last rewrite again.
  if (it != db.elideRentClock.end() && it->second.set && n > it->second.base) it->second.rent += n - it->second.base;
}

// The whole entry is replaced, so besides taking the new base it drops the collected rent and any
// noted deferral.
void elideRentReset(DB& db, int64_t session_id, int64_t base) {
  std::lock_guard lock(db.elideMu);
  db.elideRentClock[session_id] = ElideRentClock{.base = base, .set = true};
}

// Returns a copy, so the caller can go on reading it after the lock is released.
ElideRentClock elideClockFor(DB& db, int64_t session_id) {
  std::lock_guard lock(db.elideMu);
  auto it = db.elideRentClock.find(session_id);
  return it == db.elideRentClock.end() ? ElideRentClock{} : it->second;
}

std::pair<bool, ElideRentClock> elideDeferralLive(DB& db, int64_t session_id, int64_t n) {
  std::lock_guard lock(db.elideMu);
  auto it = db.elideRentClock.find(session_id);
  if (it == db.elideRentClock.end()) return {false, ElideRentClock{}};
  const ElideRentClock& c = it->second;
  // A deferral holds while the size has not fallen below that at deferral and the rent is still
  // short of the noted price. The clock is returned even when the deferral is over, so the caller
  // can compare its bucket.
  const bool live = c.deferred && n >= c.bytes && static_cast<double>(c.rent) < static_cast<double>(c.price);
  return {live, c};
}

// Returns whether a deferral was already noted, which tells a first deferral from a repeated one.
// Price, bucket and size are overwritten either way, so elideDeferralLive judges by the latest
// decision. A session without an entry gets one here.
bool elideNoteDeferred(DB& db, int64_t session_id, const ElideDecision& d) {
  const double price = std::trunc(elidePrice(d.Tail, d.R, d.Pressure));
  std::lock_guard lock(db.elideMu);
  ElideRentClock& c = db.elideRentClock[session_id];
  const bool already = c.deferred;
  c.deferred = true;
  c.price = static_cast<int64_t>(price);
  c.bucket = elideHeadroomBucket(d.Pressure);
  c.bytes = d.Bytes;
  return already;
}

// Only the flag is dropped; base and rent go on counting. No entry is created for a session that
// has none.
void elideClearDeferred(DB& db, int64_t session_id) {
  std::lock_guard lock(db.elideMu);
  if (auto it = db.elideRentClock.find(session_id); it != db.elideRentClock.end()) it->second.deferred = false;
}

// ---- decision records ----

Result<ElideDecisionRow> RecordElideDecision(DB& db, const Context& ctx, int64_t session_id, const ElideDecision& d) {
  // The two realized columns are not part of the insert. recordElideCallCost later looks for NULL
  // in them to tell which call it is recording.
  auto r = db.Exec(ctx,
                   "INSERT INTO elide_decisions (session_id, verdict, bytes, tail, freed, r, n_remaining, rent, "
                   "tokens_in, usable_context, pressure, overrode, shrunk, withheld, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   session_id, d.Verdict, d.Bytes, d.Tail, d.Freed, d.R, d.NRemaining, d.Rent, d.TokensIn,
                   d.UsableContext, d.Pressure, d.Overrode, d.Shrunk, d.Withheld, NowMs());
  if (!r) return Fail(Wrap("record elide decision", r.error()));
  const int64_t id = r->last_insert_id;
  // An id of 0 must not get out as a real one, since elideCostAwait takes it to mean that there is
  // nothing to wait for.
  if (id <= 0) return Fail(Wrap("record elide decision: last insert id", Error("no row id was assigned")));
  auto trim = db.Exec(ctx,
                      "DELETE FROM elide_decisions WHERE session_id = ? AND id NOT IN "
                      "(SELECT id FROM elide_decisions WHERE session_id = ? ORDER BY id DESC LIMIT ?)",
                      session_id, session_id, ElideDecisionHistoryLimit);
  // The decision itself is stored by now, so a failed trim travels beside the id and does not turn
  // the result into an error.
  if (!trim) return ElideDecisionRow{id, Wrap("trim elide decisions", trim.error())};
  return ElideDecisionRow{id, std::nullopt};
}

Result<std::optional<ElideDecisionRecord>> LastElideDecision(DB& db, const Context& ctx, int64_t session_id) {
  ElideDecisionRecord d;
  auto st = db.QueryRow(ctx,
                        "SELECT verdict, bytes, tail, freed, r, n_remaining, rent, tokens_in, usable_context, "
                        "pressure, overrode, shrunk, withheld, realized_uncached, realized_next_uncached, "
                        "created_at FROM elide_decisions WHERE session_id = ? ORDER BY id DESC LIMIT 1",
                        session_id)
                .Scan({&d.Verdict, &d.Bytes, &d.Tail, &d.Freed, &d.R, &d.NRemaining, &d.Rent, &d.TokensIn,
                       &d.UsableContext, &d.Pressure, &d.Overrode, &d.Shrunk, &d.Withheld, &d.RealizedUncached,
                       &d.RealizedNextUncached, &d.CreatedAt});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return std::optional<ElideDecisionRecord>{};
    return Fail(Wrap("last elide decision", st.error()));
  }
  return std::optional<ElideDecisionRecord>(std::move(d));
}

// ---- realized call costs ----

void elideCostAwait(DB& db, int64_t session_id, int64_t decision_id) {
  if (decision_id == 0) return;
  std::lock_guard lock(db.elideMu);
  auto& list = db.elideCostPending[session_id];
  list.push_back(ElideCostEntry{.decisionID = decision_id, .filled = 0});
  // Keeps the newest entries. Decisions pushed out here get no further cost figures.
  if (list.size() > elideCostPendingMax) list.erase(list.begin(), list.end() - elideCostPendingMax);
}

namespace {

Status recordElideCallCost(DB& db, const Context& ctx, int64_t decision_id, int64_t tokens_in,
                           int64_t tokens_cached) {
  // A cached count above the input count is clamped to 0. 50000 tokens in with 48000 cached give
  // 2000 uncached.
  const int64_t uncached = std::max<int64_t>(0, tokens_in - tokens_cached);
  auto first = db.Exec(ctx,
                       "UPDATE elide_decisions SET realized_uncached = ? WHERE id = ? AND realized_uncached IS NULL",
                       uncached, decision_id);
  if (!first) return Fail(Wrap("record elide call cost", first.error()));
  // Without this return the same call would go on to fill the second column too.
  if (first->rows_affected > 0) return Ok();
  // Takes the second call only. A third call, or a decision row trimmed in the meantime, matches
  // nothing and still ends in success.
  auto next = db.Exec(ctx,
                      "UPDATE elide_decisions SET realized_next_uncached = ? WHERE id = ? AND "
                      "realized_uncached IS NOT NULL AND realized_next_uncached IS NULL",
                      uncached, decision_id);
  if (!next) return Fail(Wrap("record elide next call cost", next.error()));
  return Ok();
}

}  // namespace

Status RecordElideCallCost(DB& db, const Context& ctx, int64_t session_id, int64_t tokens_in,
                           int64_t tokens_cached) {
  // A call without input tokens uses up neither of the two calls that a decision waits for.
  if (tokens_in <= 0) return Ok();
  std::vector<int64_t> owed;
  {
    // The ids are gathered and the entries advanced under the lock, while the SQL runs after it is
    // released. An entry has moved on before its write, so a failed write is not tried again for
    // that call.
    std::lock_guard lock(db.elideMu);
    auto it = db.elideCostPending.find(session_id);
    if (it == db.elideCostPending.end()) return Ok();
    std::vector<ElideCostEntry> keep;
    for (const auto& e : it->second) {
      owed.push_back(e.decisionID);
      // An entry is kept once, going from 0 to 1, and dropped on its second call, matching the two
      // realized columns.
      if (e.filled + 1 < 2) keep.push_back(ElideCostEntry{.decisionID = e.decisionID, .filled = e.filled + 1});
    }
    if (keep.empty()) {
      db.elideCostPending.erase(it);
    } else {
      it->second = std::move(keep);
    }
  }
  for (int64_t id : owed) {
    if (auto st = recordElideCallCost(db, ctx, id, tokens_in, tokens_cached); !st) return st;
  }
  return Ok();
}

}  // namespace kiv::db
