// Activity records: supervised pieces of background work (subagents, watchers, background jobs),
// each owned by a session.
//
// The store writes states as its callers pass them: callers decide the transitions and test
// IsActivityLive before they change a row. The only rules kept here are those of the finish time
// and the guarded recording of a subagent's final answer (the first answer wins). Every operation
// is one statement on the handle's connection (or, for the ...On forms, on a caller's
// transaction); none opens a transaction. Thread-safe as the handle is.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/transcript/repair.h"
#include "db/core/sql.h"

namespace kiv::db {

class DB;

// The live states of supervised work; every other state is final for the callers.
inline constexpr std::array<std::string_view, 3> kLiveActivityStates = {"starting", "running", "idle"};

// The terminal states the system writes, in this order.
inline constexpr std::array<std::string_view, 6> terminalActivityStates = {"exited", "failed",    "unstarted",
                                                                           "killed", "timed_out", "lost"};

// kLiveActivityStates as an SQL list for state IN / NOT IN: "('starting', 'running', 'idle')".
const std::string& liveActivityStatesSQL();

// True exactly for "starting", "running" and "idle" (case-sensitive).
bool IsActivityLive(std::string_view state);
// True for one of terminalActivityStates.
bool terminalActivity(std::string_view state);

struct Activity {
  int64_t ID = 0;
  std::string Kind;          // "subagent" or "job"
  int64_t RefID = 0;         // the child (or watcher) session, or the job row
  int64_t OwnerSession = 0;  // 0 when the owner is gone (NULL)
  std::string State;
  int64_t DeadlineAt = 0;
  int64_t OriginalDurationMs = 0;
  int64_t HeartbeatInterval = 0;  // ms
  int64_t LastHeartbeatAt = 0;
  int64_t LastOutputAt = 0;
  int64_t BytesProduced = 0;
  bool WarningSent = false;
  int64_t CreatedAt = 0;
  std::optional<int64_t> FinishedAt;  // absent while the work has not left the live states
  std::string Reason;
};

// One granted extension of an activity's deadline.
struct ActivityExtension {
  int64_t ID = 0;
  int64_t ActivityID = 0;
  int64_t BySession = 0;
  int64_t DurationMs = 0;
  std::string Reason;
  int64_t CreatedAt = 0;
};

// The short row of the activities subscription topic.
struct ActivityRow {
  int64_t ID = 0;
  std::string Kind;
  int64_t OwnerSession = 0;
  std::string State;
  int64_t StartedAt = 0;  // the creation time

  nlohmann::ordered_json ToJSON() const;
};

// The filter of the activities topic.
struct ActivitiesFilter {
  int64_t SessionID = 0;  // 0 or less: any owner
  bool Live = false;

  // Reads "session_id" and "live"; a value of the wrong type is an error.
  static Result<ActivitiesFilter> FromJSON(const nlohmann::ordered_json& j);
};

// ---- creating and reading ----

// Inserts the record (CreatedAt 0 becomes now) and returns it with its ID set. An owner of 0 is
// written as it is, so the sessions reference refuses it.
Result<Activity> CreateActivity(DB& db, const Context& ctx, Activity a);
// ErrNotFound when no row has id.
Result<Activity> ActivityByID(DB& db, const Context& ctx, int64_t id);
// The subagent activity about session_id (its own activity, for a child or watcher session).
Result<Activity> ActivityBySession(DB& db, const Context& ctx, int64_t session_id);
Result<std::vector<Activity>> LiveActivitiesByOwner(DB& db, const Context& ctx, int64_t owner);
// The subagents a wait of the owner still has to account for: live, or outcome not reported.
Result<std::vector<Activity>> WaitableSubagentActivitiesByOwner(DB& db, const Context& ctx, int64_t owner);
Result<std::vector<Activity>> LiveActivities(DB& db, const Context& ctx);
Result<std::vector<ActivityExtension>> ActivityExtensions(DB& db, const Context& ctx, int64_t activity_id);
// The rows of the activities topic, by id; no filter selects every activity.
Result<std::vector<ActivityRow>> ActivityRows(DB& db, const Context& ctx,
                                              const std::optional<ActivitiesFilter>& filter);

// The rows matching tail, a WHERE/ORDER BY clause written in this program's own code (never
// outside text), with its positional arguments. Failures are returned unwrapped.
Result<std::vector<Activity>> activitiesWhere(DB& db, const Context& ctx, std::string_view tail,
                                              std::span<const Arg> args);

// ---- writing ----

// A live state keeps finished_at; any other state stamps it now. An unknown id is no error.
Status SetActivityState(DB& db, const Context& ctx, int64_t id, std::string_view state);
Status SetActivityStateOn(Executor& ex, const Context& ctx, int64_t id, std::string_view state);
// The same write, made only while the activity is still live: false when another writer (a
// timeout, a kill) ended it first, so an outcome already reported is never overwritten.
Result<bool> SetActivityStateIfLive(DB& db, const Context& ctx, int64_t id, std::string_view state);
// Writes state and reason and stamps finished_at now, whatever the state.
Status SetActivityFailure(DB& db, const Context& ctx, int64_t id, std::string_view state, std::string_view reason);
// The same write, made only while the activity is still live: false when another writer ended it
// first.
Result<bool> SetActivityFailureIfLive(DB& db, const Context& ctx, int64_t id, std::string_view state,
                                      std::string_view reason);
Status TouchActivityHeartbeat(DB& db, const Context& ctx, int64_t id);
// Sets the byte count as given (it may go down), and last_output_at to now when the count grew.
Status SetActivityOutput(DB& db, const Context& ctx, int64_t id, int64_t bytes);
// The two above through a caller's transaction (a job heartbeat applies all its jobs in one).
Status TouchActivityHeartbeatOn(Executor& ex, const Context& ctx, int64_t id);
Status SetActivityOutputOn(Executor& ex, const Context& ctx, int64_t id, int64_t bytes);
Status MarkActivityWarningSent(DB& db, const Context& ctx, int64_t id);
// Moves the deadline and re-arms the warning.
Status ExtendActivityDeadline(DB& db, const Context& ctx, int64_t id, int64_t deadline_at);
Status AddActivityExtension(DB& db, const Context& ctx, int64_t activity_id, int64_t by_session, int64_t duration_ms,
                            std::string_view reason);
// Adds one and returns the new count.
Result<int64_t> IncrementActivityCleanupTurns(DB& db, const Context& ctx, int64_t id);
Result<int64_t> ActivityCleanupTurns(DB& db, const Context& ctx, int64_t id);
Status MarkActivityOutcomeReported(DB& db, const Context& ctx, int64_t id, int64_t session_id);
// 0 = not reported; ErrNotFound when no row has id.
Result<int64_t> ActivityOutcomeReportedTo(DB& db, const Context& ctx, int64_t id);
// Records the final answer of the subagent session only while none is recorded; true when a row
// changed.
Result<bool> RecordActivityAnswer(DB& db, const Context& ctx, int64_t session_id, int64_t message_id);
// 0 = none; ErrNotFound when no row has id.
Result<int64_t> ActivityAnswerMessage(DB& db, const Context& ctx, int64_t id);
Status ClearActivityAnswer(DB& db, const Context& ctx, int64_t id);

}  // namespace kiv::db
