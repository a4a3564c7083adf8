// The effort ledger: where a project's agent work went. For every session of a project and its
// descendant projects created since a time: its cost at its models' rates, its model requests and
// input tokens, and its tool-output bytes by activity class; over them the median and 90th
// percentile of cost and input tokens, the share of spend of the costliest tenth, the research
// done in more than one session, and how much the coding sessions read before their first edit.
//
// Read-only, statement by statement, outside any transaction: a row written between two
// statements may be counted by one and not the other. Lists of session ids of any length are
// bound as one JSON array, so a project with many sessions never meets the engine's limit on the
// parameters of one statement.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "db/work/orientation.h"

namespace kiv::db {

class DB;

struct EffortSession {
  int64_t SessionID = 0;
  int64_t CreatedAt = 0;
  std::string Purpose;
  int Depth = 0;
  double Cost = 0;  // at the cost rows' rates, currencies added as plain numbers
  int64_t Turns = 0;        // assistant messages that name a model
  int64_t InputTokens = 0;  // over those messages
  int64_t ToolOutputBytes = 0;
  // Made at the session's first tool call: absent (null in JSON) for a session without any.
  std::optional<std::map<std::string, int64_t>> ActivityBytes;

  nlohmann::ordered_json ToJSON() const;
};

// One research key seen in two or more sessions.
struct EffortRepeated {
  std::string Kind;  // "url" or "query"
  std::string Key;
  int Sessions = 0;

  nlohmann::ordered_json ToJSON() const;
};

struct EffortOrientationView {
  std::vector<std::string> Purposes;
  int SessionsWithoutEdit = 0;
  std::vector<OrientationSession> Sessions;  // null in JSON when empty
  double MedianOrientBytes = 0;
  double P75OrientBytes = 0;
  int64_t OrientBytes = 0;
  int64_t ReadBytes = 0;
  double OrientShare = 0;
  double MedianReadsBeforeEdit = 0;
  double P75ReadsBeforeEdit = 0;

  nlohmann::ordered_json ToJSON() const;
};

struct EffortLedger {
  int64_t ProjectID = 0;
  std::string ProjectName;
  int64_t Since = 0;  // as the caller gave it; 0 = all time
  int MinSessions = 0;
  bool ColdStart = false;
  int SessionCount = 0;  // every session ever bound to the subtree
  std::vector<EffortSession> Sessions;  // created at or after Since, ascending by id
  double MedianCost = 0;
  double P90Cost = 0;
  int RunawaySessions = 0;
  double RunawayShare = 0;
  double MedianInputTokens = 0;
  double P90InputTokens = 0;
  std::map<std::string, int64_t> ActivityBytes;  // always an object in JSON
  std::vector<EffortRepeated> RepeatedResearch;  // always a list in JSON
  EffortOrientationView Orientation;

  nlohmann::ordered_json ToJSON() const;
};

// The minimum session count used when the caller gives less than 1.
inline constexpr int kEffortDefaultMinSessions = 20;

// The ledger of the named project's subtree. An unknown name gives ErrNotFound unchanged.
Result<EffortLedger> GetEffortLedger(DB& db, const Context& ctx, std::string_view project, int64_t since,
                                     int min_sessions);

// ---- the steps, in the order GetEffortLedger runs them ----

// Fills Sessions; returns their ids ascending.
Result<std::vector<int64_t>> effortSessions(DB& db, const Context& ctx, EffortLedger& ledger,
                                            std::span<const int64_t> project_ids);
Status effortToolCalls(DB& db, const Context& ctx, EffortLedger& ledger, std::span<const int64_t> session_ids);
Status effortCost(DB& db, const Context& ctx, EffortLedger& ledger, std::span<const int64_t> session_ids);
Status effortOrientationView(DB& db, const Context& ctx, EffortLedger& ledger, std::span<const int64_t> project_ids);

// Every key seen in two or more distinct sessions: by session count descending, then kind, then
// key (byte order).
struct effortKeyRef {
  std::string kind;
  std::string key;
  auto operator<=>(const effortKeyRef&) const = default;
};
std::vector<EffortRepeated> effortRepeatedFindings(const std::map<effortKeyRef, std::set<int64_t>>& seen);

// ---- shared with the harvest ----

// The ids as one JSON array text, for "IN (SELECT value FROM json_each(?))".
std::string idListJSON(std::span<const int64_t> ids);

// One row of the tool-call log: its session, tool, arguments and output size in bytes.
struct ToolCallSize {
  int64_t session_id = 0;
  std::string tool;
  std::string arguments;
  int64_t output_bytes = 0;
};
// Calls fn with every tool call of the sessions, by session and then id, in one query. Failures
// read "<op>: tool calls: ...", "<op>: tool calls scan: ..." and "<op>: tool calls rows: ...". fn
// runs while the query holds the connection: it must not use the store.
Status forEachToolCallOf(DB& db, const Context& ctx, std::span<const int64_t> session_ids, std::string_view op,
                         const std::function<void(const ToolCallSize&)>& fn);

}  // namespace kiv::db
