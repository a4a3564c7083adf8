/*
 * Fills one EffortLedger step by step and turns it into JSON. The session list is loaded first,
 * ascending by id, and the tool-call and cost steps then find their session in it by binary
 * search, so it must be complete and in order before they run. The quantiles and the runaway share
 * come after both, since they read finished costs and token sums. The orientation part runs its
 * own query from the project ids and Since. A failing step fails the whole ledger, so a
 * half-filled one never reaches the caller.
 */
#include "db/work/effort.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "db/work/activity_class.h"
#include "db/config/costs.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/toolcalls.h"
#include "db/work/quantile.h"
#include "db/work/record_json.h"

namespace kiv::db {

namespace {

// Counters summed from stored rows, whose numbers once came from outside: held at the 64-bit
// bound instead of wrapping.
void AddHeld(int64_t& total, int64_t v) {
  // The builtin stores the wrapped sum in total even when it reports overflow, so total has to be
  // overwritten. Only numbers of the same sign can overflow, so the sign of v picks the bound: a
  // total 2 below the maximum plus 5 stays at the maximum.
  if (__builtin_add_overflow(total, v, &total)) {
    total = v > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

// Correct only while Sessions is ascending by id. The pointer leads into that vector and is good
// until the vector grows or is reordered.
EffortSession* FindSession(EffortLedger& ledger, int64_t id) {
  auto& list = ledger.Sessions;
  auto it = std::lower_bound(list.begin(), list.end(), id,
                             [](const EffortSession& s, int64_t v) { return s.SessionID < v; });
  // lower_bound stops at the first id not below the wanted one: among 3, 7 and 9 a search for 5
  // lands on 7, so the id is compared again.
  if (it == list.end() || it->SessionID != id) return nullptr;
  return &*it;
}

nlohmann::ordered_json BytesObject(const std::map<std::string, int64_t>& m) {
  auto j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) j[k] = v;  // std::map order: keys ascending by byte
  return j;
}

// Quantiles of a list of numbers taken as reals.
template <class T>
std::vector<double> SortedReals(const std::vector<T>& values) {
  std::vector<double> out(values.begin(), values.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// ---- JSON ----

nlohmann::ordered_json EffortSession::ToJSON() const {
  nlohmann::ordered_json j;
  j["session_id"] = SessionID;
  j["created_at"] = CreatedAt;
  j["purpose"] = Purpose;
  j["depth"] = Depth;
  j["cost"] = Cost;
  j["turns"] = Turns;
  j["input_tokens"] = InputTokens;
  j["tool_output_bytes"] = ToolOutputBytes;
  // Null means the session made no tool call; a session whose calls all returned nothing still
  // gives an object, with its classes at 0.
  if (ActivityBytes) {
    j["activity_bytes"] = BytesObject(*ActivityBytes);
  } else {
    j["activity_bytes"] = nullptr;
  }
  return j;
}

nlohmann::ordered_json EffortRepeated::ToJSON() const {
  nlohmann::ordered_json j;
  j["kind"] = Kind;
  j["key"] = Key;
  j["sessions"] = Sessions;
  return j;
}

nlohmann::ordered_json EffortOrientationView::ToJSON() const {
  nlohmann::ordered_json j;
  j["purposes"] = Purposes;
  j["sessions_without_edit"] = SessionsWithoutEdit;
  j["sessions"] = RecordsOrNull(Sessions);
  j["median_orient_bytes"] = MedianOrientBytes;
  j["p75_orient_bytes"] = P75OrientBytes;
  j["orient_bytes"] = OrientBytes;
  j["read_bytes"] = ReadBytes;
  j["orient_share"] = OrientShare;
  j["median_reads_before_edit"] = MedianReadsBeforeEdit;
  j["p75_reads_before_edit"] = P75ReadsBeforeEdit;
  return j;
}

nlohmann::ordered_json EffortLedger::ToJSON() const {
  nlohmann::ordered_json j;
  j["project_id"] = ProjectID;
  j["project_name"] = ProjectName;
  j["since"] = Since;
  j["min_sessions"] = MinSessions;
  j["cold_start"] = ColdStart;
  j["session_count"] = SessionCount;
  j["sessions"] = RecordsOrNull(Sessions);
  j["median_cost"] = MedianCost;
  j["p90_cost"] = P90Cost;
  j["runaway_sessions"] = RunawaySessions;
  j["runaway_share"] = RunawayShare;
  j["median_input_tokens"] = MedianInputTokens;
  j["p90_input_tokens"] = P90InputTokens;
  j["activity_bytes"] = BytesObject(ActivityBytes);
  // The reference points into j, whose ordered form keeps its members in a vector: adding another
  // key may move them, so the list is filled before the next key is set. Assigning the array first
  // also makes an empty result print as [].
  auto& repeated = j["repeated_research"] = nlohmann::ordered_json::array();
  for (const auto& r : RepeatedResearch) repeated.push_back(r.ToJSON());
  j["orientation_view"] = Orientation.ToJSON();
  return j;
}

// ---- shared helpers ----

std::string idListJSON(std::span<const int64_t> ids) {
  // Ids 3 and 7 give [3,7]. No ids give [], from which json_each yields no rows, so the IN test
  // matches nothing and callers need no special case.
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

Status forEachToolCallOf(DB& db, const Context& ctx, std::span<const int64_t> session_ids, std::string_view op,
                         const std::function<void(const ToolCallSize&)>& fn) {
  const std::string prefix(op);
  auto rows = db.Query(ctx,
                       "SELECT session_id, tool, arguments, " + ToolOutputBytesSQL("tool_calls") +
                           " FROM tool_calls "
                       "WHERE session_id IN (SELECT value FROM json_each(?)) ORDER BY session_id, id",
                       idListJSON(session_ids));
  if (!rows) return Fail(Wrap(prefix + ": tool calls", rows.error()));
  // One record is reused for all rows, so what fn receives is overwritten by the next row: fn must
  // copy whatever it wants to keep.
  ToolCallSize call;
  while (rows->Next()) {
    if (auto st = rows->Scan({&call.session_id, &call.tool, &call.arguments, &call.output_bytes}); !st) {
      return Fail(Wrap(prefix + ": tool calls scan", st.error()));
    }
    fn(call);
  }
  // The loop also ends when reading fails, so Err tells a full scan from a broken one. By then fn
  // has seen the earlier rows, and the caller has to drop what it summed from them.
  if (auto st = rows->Err(); !st) return Fail(Wrap(prefix + ": tool calls rows", st.error()));
  return Ok();
}

// ---- the steps ----

Result<std::vector<int64_t>> effortSessions(DB& db, const Context& ctx, EffortLedger& ledger,
                                            std::span<const int64_t> project_ids) {
  // FindSession relies on this ORDER BY id. The time bound includes a session created exactly at
  // Since.
  auto rows = db.Query(ctx,
                       "SELECT id, created_at, purpose, depth FROM sessions "
                       "WHERE project_id IN (SELECT value FROM json_each(?)) AND created_at >= ? ORDER BY id",
                       idListJSON(project_ids), ledger.Since);
  if (!rows) return Fail(Wrap("effort ledger: sessions", rows.error()));
  std::vector<int64_t> ids;
  while (rows->Next()) {
    EffortSession s;
    if (auto st = rows->Scan({&s.SessionID, &s.CreatedAt, &s.Purpose, &s.Depth}); !st) {
      return Fail(Wrap("effort ledger: sessions scan", st.error()));
    }
    ids.push_back(s.SessionID);
    ledger.Sessions.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap("effort ledger: sessions rows", st.error()));
  return ids;
}

std::vector<EffortRepeated> effortRepeatedFindings(const std::map<effortKeyRef, std::set<int64_t>>& seen) {
  std::vector<EffortRepeated> out;
  for (const auto& [ref, sessions] : seen) {
    // The sets hold each session once: a page fetched five times in session 4 and once in session
    // 9 counts as 2, and one fetched five times in session 4 alone is left out.
    if (sessions.size() < 2) continue;
    out.push_back({ref.kind, ref.key, static_cast<int>(sessions.size())});
  }
  std::sort(out.begin(), out.end(), [](const EffortRepeated& a, const EffortRepeated& b) {
    if (a.Sessions != b.Sessions) return a.Sessions > b.Sessions;
    if (a.Kind != b.Kind) return a.Kind < b.Kind;
    return a.Key < b.Key;
  });
  return out;
}

// Adds each call's output size to the session's total, the session's class and the ledger's class.
// Unless a sum is held at its bound, the classes of a session add up to its ToolOutputBytes. On
// failure the sums made so far stay in the ledger.
Status effortToolCalls(DB& db, const Context& ctx, EffortLedger& ledger, std::span<const int64_t> session_ids) {
  std::map<effortKeyRef, std::set<int64_t>> seen;
  auto st = forEachToolCallOf(db, ctx, session_ids, "effort ledger", [&](const ToolCallSize& call) {
    EffortSession* s = FindSession(ledger, call.session_id);
    if (s == nullptr) return;
    EffortCallClass cls = effortClassify(call.tool, call.arguments);
    AddHeld(s->ToolOutputBytes, call.output_bytes);
    if (!s->ActivityBytes) s->ActivityBytes.emplace();
    AddHeld((*s->ActivityBytes)[cls.activity], call.output_bytes);
    AddHeld(ledger.ActivityBytes[cls.activity], call.output_bytes);
    if (cls.research) {
      seen[effortKeyRef{std::move(cls.research->kind), std::move(cls.research->key)}].insert(s->SessionID);
    }
  });
  if (!st) return st;
  ledger.RepeatedResearch = effortRepeatedFindings(seen);
  return Ok();
}

// Splits the assistant messages that name a model into those with a cost row and the rest. Both
// count toward Turns and InputTokens, only the first toward Cost: a session with 3 priced and 2
// unpriced requests shows 5 turns and the cost of 3. The first query's sums rely on at most one
// cost row per provider and model; a second would count each message twice.
Status effortCost(DB& db, const Context& ctx, EffortLedger& ledger, std::span<const int64_t> session_ids) {
  const std::string ids = idListJSON(session_ids);

  // Priced usage: one group per session and model, with the model's cost row. Read whole before
  // the next statement, since a cursor holds the connection.
  struct group {
    int64_t sessionID = 0, providerID = 0;
    std::string model;
    int64_t in = 0, cached = 0, cacheWrite = 0, out = 0, requests = 0;
    int64_t cacheWrite1h = 0;  // the part of cacheWrite kept for an hour
    double input = 0, cacheRead = 0, cacheWriteRate = 0, outputRate = 0;
    std::optional<double> cacheWrite1hRate;  // unset: the 5-minute rate
  };
  std::vector<group> groups;
  {
    // The block ends the cursor's life before the next query. SUM gives NULL when a group has no
    // non-null value, hence COALESCE; cache_write_1h is selected bare, so a missing rate arrives
    // as an unset optional.
    auto rows = db.Query(ctx,
                         "SELECT m.session_id, md.provider_id, md.name, COALESCE(SUM(m.tokens_in), 0), "
                         "COALESCE(SUM(m.tokens_cached), 0), COALESCE(SUM(m.tokens_cache_write), 0), "
                         "COALESCE(SUM(m.tokens_out), 0), COUNT(*), c.input, c.cache_read, c.cache_write, c.output, "
                         "COALESCE(SUM(m.tokens_cache_write_1h), 0), c.cache_write_1h "
                         "FROM messages m JOIN models md ON md.id = m.model_id "
                         "JOIN model_costs c ON c.provider_id = md.provider_id AND c.model_name = md.name "
                         "WHERE m.role = 'assistant' AND m.session_id IN (SELECT value FROM json_each(?)) "
                         "GROUP BY m.session_id, md.provider_id, md.name",
                         ids);
    if (!rows) return Fail(Wrap("effort ledger: usage", rows.error()));
    while (rows->Next()) {
      group g;
      // Targets are matched to the selected columns by position, so the one-hour count and rate
      // stand last in both lists; a column added to one must take the same place in the other.
      if (auto st = rows->Scan({&g.sessionID, &g.providerID, &g.model, &g.in, &g.cached, &g.cacheWrite, &g.out,
                                &g.requests, &g.input, &g.cacheRead, &g.cacheWriteRate, &g.outputRate,
                                &g.cacheWrite1h, &g.cacheWrite1hRate});
          !st) {
        return Fail(Wrap("effort ledger: usage scan", st.error()));
      }
      groups.push_back(std::move(g));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap("effort ledger: usage rows", st.error()));
  }

  // Unpriced usage: models without a cost row count their requests and input, unbilled.
  {
    auto rows = db.Query(ctx,
                         "SELECT m.session_id, COUNT(*), COALESCE(SUM(m.tokens_in), 0) "
                         "FROM messages m JOIN models md ON md.id = m.model_id "
                         "WHERE m.role = 'assistant' AND m.session_id IN (SELECT value FROM json_each(?)) "
                         "AND NOT EXISTS (SELECT 1 FROM model_costs c "
                         "WHERE c.provider_id = md.provider_id AND c.model_name = md.name) "
                         "GROUP BY m.session_id",
                         ids);
    if (!rows) return Fail(Wrap("effort ledger: unpriced", rows.error()));
    while (rows->Next()) {
      int64_t sid = 0, count = 0, in = 0;
      if (auto st = rows->Scan({&sid, &count, &in}); !st) {
        return Fail(Wrap("effort ledger: unpriced scan", st.error()));
      }
      if (EffortSession* s = FindSession(ledger, sid)) {
        AddHeld(s->Turns, count);
        AddHeld(s->InputTokens, in);
      }
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap("effort ledger: unpriced rows", st.error()));
  }

  for (const group& g : groups) {
    EffortSession* s = FindSession(ledger, g.sessionID);
    if (s == nullptr) continue;
    AddHeld(s->Turns, g.requests);
    AddHeld(s->InputTokens, g.in);
    // The clamp of the uncached input applies to the group's sums, not to single messages.
    ModelCost rate;
    rate.Input = g.input;
    rate.CacheRead = g.cacheRead;
    rate.CacheWrite = g.cacheWriteRate;
    rate.CacheWrite1h = g.cacheWrite1hRate;
    rate.Output = g.outputRate;
    s->Cost += rate.Amount(g.in, g.cached, g.cacheWrite, g.out, g.cacheWrite1h);
  }
  return Ok();
}

Status effortOrientationView(DB& db, const Context& ctx, EffortLedger& ledger, std::span<const int64_t> project_ids) {
  // The order must match the placeholders below: project ids, two purposes, start time. The query
  // takes the first two entries of orientationPurposes while Purposes lists the whole array, so a
  // longer array needs another placeholder and argument.
  const Arg args[] = {Arg(idListJSON(project_ids)), Arg(orientationPurposes[0]), Arg(orientationPurposes[1]),
                      Arg(ledger.Since)};
  auto r = orientationRows(db, ctx,
                           "s.project_id IN (SELECT value FROM json_each(?)) AND s.purpose IN (?, ?) "
                           "AND s.created_at >= ?",
                           args);
  if (!r) return Fail(Wrap("effort ledger: orientation view", r.error()));
  EffortOrientationView& v = ledger.Orientation;
  v.Purposes.assign(orientationPurposes.begin(), orientationPurposes.end());
  v.SessionsWithoutEdit = r->sessions_without_edit;
  v.Sessions = std::move(r->rows);
  std::vector<int64_t> orient, before;
  for (const auto& s : v.Sessions) {
    AddHeld(v.OrientBytes, s.OrientBytes);
    AddHeld(v.ReadBytes, s.ReadBytes);
    orient.push_back(s.OrientBytes);
    before.push_back(s.ReadsBeforeEdit);
  }
  const auto orient_sorted = SortedReals(orient);
  const auto before_sorted = SortedReals(before);
  v.MedianOrientBytes = Quantile(orient_sorted, 0.5);
  v.P75OrientBytes = Quantile(orient_sorted, 0.75);
  v.MedianReadsBeforeEdit = Quantile(before_sorted, 0.5);
  v.P75ReadsBeforeEdit = Quantile(before_sorted, 0.75);
  // A ratio of the totals, not a mean of the sessions' shares, so sessions that read more weigh
  // more: 100 of 200 and 100 of 800 bytes give 0.2. With no bytes read it stays 0.
  if (v.ReadBytes > 0) v.OrientShare = static_cast<double>(v.OrientBytes) / static_cast<double>(v.ReadBytes);
  return Ok();
}

// ---- the ledger ----

Result<EffortLedger> GetEffortLedger(DB& db, const Context& ctx, std::string_view project, int64_t since,
                                     int min_sessions) {
  auto p = ProjectByName(db, ctx, project);
  if (!p) return Fail(p.error());
  const int minimum = min_sessions < 1 ? kEffortDefaultMinSessions : min_sessions;
  auto subtree = projectSubtree(db, ctx, p->ID);
  if (!subtree) return Fail(Wrap("effort ledger: subtree", subtree.error()));

  EffortLedger ledger;
  ledger.ProjectID = p->ID;
  ledger.ProjectName = p->Name;
  ledger.Since = since;
  ledger.MinSessions = minimum;

  int64_t count = 0;
  // Counts without the time bound, so cold start is judged on the whole history: with a minimum of
  // 20, a project with 25 sessions of which 2 are recent is not cold. Exactly 20 is not cold
  // either.
  if (auto st = db.QueryRow(ctx, "SELECT COUNT(*) FROM sessions WHERE project_id IN (SELECT value FROM json_each(?))",
                            idListJSON(*subtree))
                    .Scan({&count});
      !st) {
    return Fail(Wrap("effort ledger: session count", st.error()));
  }
  ledger.SessionCount = static_cast<int>(count);
  ledger.ColdStart = ledger.SessionCount < minimum;

  auto ids = effortSessions(db, ctx, ledger, *subtree);
  if (!ids) return Fail(ids.error());
  if (auto st = effortToolCalls(db, ctx, ledger, *ids); !st) return Fail(st.error());
  if (auto st = effortCost(db, ctx, ledger, *ids); !st) return Fail(st.error());

  // With no sessions the figures keep their zeros. Without this guard an empty ledger would report
  // one runaway session, since the count below is never less than 1.
  if (!ledger.Sessions.empty()) {
    std::vector<double> costs, inputs;
    for (const auto& s : ledger.Sessions) {
      costs.push_back(s.Cost);
      inputs.push_back(static_cast<double>(s.InputTokens));
    }
    std::sort(costs.begin(), costs.end());
    std::sort(inputs.begin(), inputs.end());
    ledger.MedianCost = Quantile(costs, 0.5);
    ledger.P90Cost = Quantile(costs, 0.9);
    ledger.MedianInputTokens = Quantile(inputs, 0.5);
    ledger.P90InputTokens = Quantile(inputs, 0.9);

    // The costliest tenth, rounded up, at least one session.
    const size_t n = costs.size();
    // 4 sessions give 1, 10 give 1, 11 give 2 and 25 give 3. The ascending sort above puts these
    // at the end of costs.
    const size_t runaway = std::max<size_t>(1, static_cast<size_t>(std::ceil(static_cast<double>(n) / 10.0)));
    ledger.RunawaySessions = static_cast<int>(runaway);
    double total = 0;
    for (double c : costs) total += c;
    // Sessions that used only unpriced models cost 0; when all do, the share stays 0 instead of
    // dividing by zero. Nine sessions at 1 and one at 11 make a total of 20 and a share of 0.55.
    if (total > 0) {
      double top = 0;
      for (size_t i = n - runaway; i < n; ++i) top += costs[i];
      ledger.RunawayShare = top / total;
    }
  }

  if (auto st = effortOrientationView(db, ctx, ledger, *subtree); !st) return Fail(st.error());
  return ledger;
}

}  // namespace kiv::db
