/*
 * Reads and writes the rows of the activities and activity_extensions tables. Full reads put a
 * WHERE tail behind one shared SELECT and one scan helper, while the short topic rows and the
 * single integers have queries of their own. Nothing is cached between calls, so the table is the
 * state that callers share. The plain setters write without looking at the old state; the
 * ...IfLive forms put that test into the UPDATE itself and tell from the affected row count
 * whether they changed the activity. State setters stamp the finish time from the clock when the
 * new state is not a live one.
 */
#include "db/work/activities.h"

#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "db/core/db.h"
#include "db/transcript/repair.h"

namespace kiv::db {

namespace {

// The column order must match the scan list in ScanActivity. A NULL owner or reason is turned into
// 0 or '' because those fields cannot hold NULL; finished_at stays nullable for its optional
// field. The trailing space lets a tail such as "WHERE id = ?" be appended directly.
constexpr std::string_view kActivitySelect =
    "SELECT id, kind, ref_id, COALESCE(owner_session, 0), state, deadline_at, original_duration_ms, "
    "heartbeat_interval_ms, last_heartbeat_at, last_output_at, bytes_produced, warning_sent, created_at, "
    "finished_at, COALESCE(reason, '') FROM activities ";

// Fills the fields by position, so a column added to kActivitySelect needs its field at the same
// place here. Serves both the single-row and the multi-row reads.
Status ScanActivity(RowScanner& row, Activity& a) {
  return row.Scan({&a.ID, &a.Kind, &a.RefID, &a.OwnerSession, &a.State, &a.DeadlineAt, &a.OriginalDurationMs,
                   &a.HeartbeatInterval, &a.LastHeartbeatAt, &a.LastOutputAt, &a.BytesProduced, &a.WarningSent,
                   &a.CreatedAt, &a.FinishedAt, &a.Reason});
}

// One activity under a condition; ErrNotFound when none matches.
Result<Activity> OneActivity(DB& db, const Context& ctx, std::string_view tail, int64_t arg) {
  Activity a;
  auto row = db.QueryRow(ctx, std::string(kActivitySelect) + std::string(tail), arg);
  if (auto st = ScanActivity(row, a); !st) {
    // Callers test for ErrNotFound, so the store's no-row error is translated here; other errors
    // pass through unwrapped.
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  return a;
}

// A single-column integer of one activity; ErrNotFound when no row has id, other failures
// wrapped with op.
Result<int64_t> ActivityInt(DB& db, const Context& ctx, std::string_view column, int64_t id, std::string_view op) {
  // A column name cannot be bound as a parameter, so it is formatted into the SQL text. Pass a
  // fixed name from this code, as both callers do; the id is still bound.
  int64_t v = 0;
  auto st = db.QueryRow(ctx, fmt::format("SELECT {} FROM activities WHERE id = ?", column), id).Scan({&v});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(Wrap(op, st.error()));
  }
  return v;
}

// Reduces a write to success or a wrapped error. The affected row count is dropped, so an UPDATE
// that matches no row comes back as Ok.
Status Wrapped(const Result<ExecResult>& r, std::string_view op) {
  if (!r) return Fail(Wrap(op, r.error()));
  return Ok();
}

}  // namespace

const std::string& liveActivityStatesSQL() {
  // Built once, on the first call, which also makes it usable from the static query strings below
  // whatever the initialization order. The states are quoted without escaping, so a state word
  // must not contain a single quote.
  static const std::string list = [] {
    std::string out = "(";
    for (size_t i = 0; i < kLiveActivityStates.size(); ++i) {
      if (i > 0) out += ", ";
      out += "'" + std::string(kLiveActivityStates[i]) + "'";
    }
    return out + ")";
  }();
  return list;
}

// A word in neither state table counts as not live here, so the state setters treat it as an end
// and stamp finished_at.
bool IsActivityLive(std::string_view state) {
  return std::ranges::find(kLiveActivityStates, state) != kLiveActivityStates.end();
}

// Not the negation of IsActivityLive: an unknown word gives false in both.
bool terminalActivity(std::string_view state) {
  return std::ranges::find(terminalActivityStates, state) != terminalActivityStates.end();
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the keys in the output.
nlohmann::ordered_json ActivityRow::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["kind"] = Kind;
  j["owner_session"] = OwnerSession;
  j["state"] = State;
  j["started_at"] = StartedAt;
  return j;
}

Result<ActivitiesFilter> ActivitiesFilter::FromJSON(const nlohmann::ordered_json& j) {
  ActivitiesFilter f;
  // A null filter means the defaults: any owner, live or not. A missing or null member likewise
  // keeps its default, and members with other names are ignored.
  if (j.is_null()) return f;
  if (!j.is_object()) return Fail(Error("activities filter: want an object"));
  if (auto it = j.find("session_id"); it != j.end() && !it->is_null()) {
    // A number written with a fraction, such as 3.0, is parsed as a float and refused here.
    if (!it->is_number_integer()) return Fail(Error("activities filter session_id: want an integer"));
    f.SessionID = it->get<int64_t>();
  }
  if (auto it = j.find("live"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(Error("activities filter live: want a boolean"));
    f.Live = it->get<bool>();
  }
  return f;
}

Result<std::vector<Activity>> activitiesWhere(DB& db, const Context& ctx, std::string_view tail,
                                              std::span<const Arg> args) {
  // Arguments bind by position, so args must follow the order of the placeholders in tail.
  auto rows = db.conn().QueryArgs(ctx, std::string(kActivitySelect) + std::string(tail), args);
  if (!rows) return Fail(rows.error());
  std::vector<Activity> out;
  while (rows->Next()) {
    Activity a;
    if (auto st = ScanActivity(*rows, a); !st) return Fail(st.error());
    out.push_back(std::move(a));
  }
  // Next() ends the loop on a failure as well as after the last row, so without this check a
  // broken read would pass for a complete, shorter list. No match gives an empty vector, not an
  // error.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<Activity> CreateActivity(DB& db, const Context& ctx, Activity a) {
  // 0 stands for "not set"; any other time is stored as the caller gave it.
  if (a.CreatedAt == 0) a.CreatedAt = NowMs();
  auto r = db.Exec(ctx,
                   "INSERT INTO activities (kind, ref_id, owner_session, state, deadline_at, original_duration_ms, "
                   "heartbeat_interval_ms, last_heartbeat_at, last_output_at, bytes_produced, warning_sent, "
                   "created_at, finished_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   a.Kind, a.RefID, a.OwnerSession, a.State, a.DeadlineAt, a.OriginalDurationMs, a.HeartbeatInterval,
                   a.LastHeartbeatAt, a.LastOutputAt, a.BytesProduced, a.WarningSent, a.CreatedAt, a.FinishedAt);
  if (!r) return Fail(Wrap("create activity", r.error()));
  // The id exists only after the insert. The returned record is the caller's copy with ID and
  // CreatedAt filled in, not a row read back.
  a.ID = r->last_insert_id;
  return a;
}

Result<Activity> ActivityByID(DB& db, const Context& ctx, int64_t id) {
  return OneActivity(db, ctx, "WHERE id = ?", id);
}

Result<Activity> ActivityBySession(DB& db, const Context& ctx, int64_t session_id) {
  // The kind test matters because ref_id of a job is a job row, whose number may equal a session
  // id. If several subagent rows refer to the session, the one with the lowest id is returned.
  return OneActivity(db, ctx, "WHERE kind = 'subagent' AND ref_id = ? ORDER BY id LIMIT 1", session_id);
}

Result<std::vector<Activity>> LiveActivitiesByOwner(DB& db, const Context& ctx, int64_t owner) {
  // The text is the same for any owner, so it is built once and the owner is bound as a parameter.
  static const std::string where = "WHERE owner_session = ? AND state IN " + liveActivityStatesSQL() + " ORDER BY id";
  const Arg args[] = {owner};
  return activitiesWhere(db, ctx, where, args);
}

Result<std::vector<Activity>> WaitableSubagentActivitiesByOwner(DB& db, const Context& ctx, int64_t owner) {
  const Arg args[] = {owner};
  // The parentheses around the OR are needed: AND binds tighter in SQL, so without them unreported
  // activities of other owners and other kinds would match too. A subagent that has ended stays in
  // the result until MarkActivityOutcomeReported stores a session id other than 0.
  static const std::string where = "WHERE owner_session = ? AND kind = 'subagent' AND (state IN " +
                                   liveActivityStatesSQL() + " OR outcome_reported_to = 0) ORDER BY id";
  return activitiesWhere(db, ctx, where, args);
}

Result<std::vector<Activity>> LiveActivities(DB& db, const Context& ctx) {
  static const std::string where = "WHERE state IN " + liveActivityStatesSQL() + " ORDER BY id";
  return activitiesWhere(db, ctx, where, {});
}

Result<std::vector<ActivityExtension>> ActivityExtensions(DB& db, const Context& ctx, int64_t activity_id) {
  // Ordered by id, and an activity without extensions, or an unknown id, gives an empty list.
  auto rows = db.Query(ctx,
                       "SELECT id, activity_id, by_session, duration_ms, reason, created_at FROM activity_extensions "
                       "WHERE activity_id = ? ORDER BY id",
                       activity_id);
  if (!rows) return Fail(rows.error());
  std::vector<ActivityExtension> out;
  while (rows->Next()) {
    ActivityExtension e;
    if (auto st = rows->Scan({&e.ID, &e.ActivityID, &e.BySession, &e.DurationMs, &e.Reason, &e.CreatedAt}); !st) {
      return Fail(st.error());
    }
    out.push_back(std::move(e));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<std::vector<ActivityRow>> ActivityRows(DB& db, const Context& ctx,
                                              const std::optional<ActivitiesFilter>& filter) {
  // Conditions and arguments grow side by side, and each condition must add its arguments in
  // placeholder order. With SessionID 7 and Live set, the query ends in "WHERE owner_session = ?
  // AND state IN (?, ?, ?) ORDER BY id" and the arguments are 7, starting, running, idle.
  std::vector<std::string> conds;
  std::vector<Arg> args;
  // An owner of 0 or less adds no condition, so this filter cannot be used to pick out activities
  // whose owner is gone.
  if (filter && filter->SessionID > 0) {
    conds.emplace_back("owner_session = ?");
    args.emplace_back(filter->SessionID);
  }
  if (filter && filter->Live) {
    // The number of placeholders must equal the size of kLiveActivityStates, because the next line
    // binds one argument per state.
    conds.emplace_back("state IN (?, ?, ?)");
    for (auto s : kLiveActivityStates) args.emplace_back(s);
  }
  std::string sql = "SELECT id, kind, COALESCE(owner_session, 0), state, created_at FROM activities";
  for (size_t i = 0; i < conds.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conds[i];
  sql += " ORDER BY id";
  auto rows = db.conn().QueryArgs(ctx, sql, args);
  if (!rows) return Fail(Wrap("activity rows", rows.error()));
  std::vector<ActivityRow> out;
  while (rows->Next()) {
    // created_at is what lands in StartedAt; the scan order follows the SELECT above.
    ActivityRow r;
    if (auto st = rows->Scan({&r.ID, &r.Kind, &r.OwnerSession, &r.State, &r.StartedAt}); !st) return Fail(st.error());
    out.push_back(std::move(r));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// Runs on the handle's own connection; use the ...On form to make the write part of a transaction.
Status SetActivityState(DB& db, const Context& ctx, int64_t id, std::string_view state) {
  return SetActivityStateOn(db.conn(), ctx, id, state);
}

Status SetActivityStateOn(Executor& ex, const Context& ctx, int64_t id, std::string_view state) {
  // A live state leaves finished_at as it is, so moving an ended row back to a live state keeps
  // its earlier finish time. The old state is not checked; SetActivityStateIfLive does that.
  if (IsActivityLive(state)) {
    return Wrapped(ex.Exec(ctx, "UPDATE activities SET state = ? WHERE id = ?", state, id), "set activity state");
  }
  return Wrapped(ex.Exec(ctx, "UPDATE activities SET state = ?, finished_at = ? WHERE id = ?", state, NowMs(), id),
                 "set activity state");
}

Result<bool> SetActivityStateIfLive(DB& db, const Context& ctx, int64_t id, std::string_view state) {
  // Test and write are one statement, so no other writer can end the activity between them, as
  // could happen with a read followed by an UPDATE. Two texts are kept because the second has one
  // more placeholder, for the finish time.
  static const std::string live = "UPDATE activities SET state = ? WHERE id = ? AND state IN " + liveActivityStatesSQL();
  static const std::string ended = "UPDATE activities SET state = ?, finished_at = ? WHERE id = ? AND state IN " +
                                   liveActivityStatesSQL();
  auto r = IsActivityLive(state) ? db.Exec(ctx, live, state, id) : db.Exec(ctx, ended, state, NowMs(), id);
  if (!r) return Fail(Wrap("set activity state", r.error()));
  // False covers an unknown id as well as an activity that had already ended.
  return r->rows_affected > 0;
}

Status SetActivityFailure(DB& db, const Context& ctx, int64_t id, std::string_view state, std::string_view reason) {
  // Unlike SetActivityState this stamps finished_at without testing the state, so passing a live
  // state would leave a live row with a finish time.
  return Wrapped(db.Exec(ctx, "UPDATE activities SET state = ?, reason = ?, finished_at = ? WHERE id = ?", state,
                         reason, NowMs(), id),
                 "set activity failure");
}

Result<bool> SetActivityFailureIfLive(DB& db, const Context& ctx, int64_t id, std::string_view state,
                                      std::string_view reason) {
  // The arguments bind in the order state, reason, time, id; the live states are literals in the
  // text and take no argument.
  static const std::string sql =
      "UPDATE activities SET state = ?, reason = ?, finished_at = ? WHERE id = ? AND state IN " +
      liveActivityStatesSQL();
  auto r = db.Exec(ctx, sql, state, reason, NowMs(), id);
  if (!r) return Fail(Wrap("set activity failure", r.error()));
  return r->rows_affected > 0;
}

Status TouchActivityHeartbeat(DB& db, const Context& ctx, int64_t id) {
  return TouchActivityHeartbeatOn(db.conn(), ctx, id);
}

Status TouchActivityHeartbeatOn(Executor& ex, const Context& ctx, int64_t id) {
  // Touches the heartbeat time alone; output has its own time, set by SetActivityOutputOn.
  return Wrapped(ex.Exec(ctx, "UPDATE activities SET last_heartbeat_at = ? WHERE id = ?", NowMs(), id),
                 "touch activity heartbeat");
}

Status SetActivityOutput(DB& db, const Context& ctx, int64_t id, int64_t bytes) {
  return SetActivityOutputOn(db.conn(), ctx, id, bytes);
}

Status SetActivityOutputOn(Executor& ex, const Context& ctx, int64_t id, int64_t bytes) {
  // The output time moves only when output came: a heartbeat repeating the same count is no output.
  return Wrapped(ex.Exec(ctx,
                         "UPDATE activities SET last_output_at = CASE WHEN ? > bytes_produced THEN ? ELSE "
                         "last_output_at END, bytes_produced = ? WHERE id = ?",
                         bytes, NowMs(), bytes, id),
                 "set activity output");
}

Status MarkActivityWarningSent(DB& db, const Context& ctx, int64_t id) {
  // The flag stays set until ExtendActivityDeadline clears it. The error is returned without an
  // operation name.
  auto r = db.Exec(ctx, "UPDATE activities SET warning_sent = 1 WHERE id = ?", id);
  if (!r) return Fail(r.error());
  return Ok();
}

Status ExtendActivityDeadline(DB& db, const Context& ctx, int64_t id, int64_t deadline_at) {
  // Deadline and flag change in one statement, so a reader cannot see the new deadline with the
  // old warning flag. This adds no history row; AddActivityExtension does that separately.
  return Wrapped(db.Exec(ctx, "UPDATE activities SET deadline_at = ?, warning_sent = 0 WHERE id = ?", deadline_at, id),
                 "extend activity deadline");
}

Status AddActivityExtension(DB& db, const Context& ctx, int64_t activity_id, int64_t by_session, int64_t duration_ms,
                            std::string_view reason) {
  // Records the extension only; the activity's deadline is left alone.
  return Wrapped(db.Exec(ctx,
                         "INSERT INTO activity_extensions (activity_id, by_session, duration_ms, reason, created_at) "
                         "VALUES (?, ?, ?, ?, ?)",
                         activity_id, by_session, duration_ms, reason, NowMs()),
                 "add activity extension");
}

Result<int64_t> IncrementActivityCleanupTurns(DB& db, const Context& ctx, int64_t id) {
  // The addition happens in the database, so concurrent increments are not lost. An unknown id
  // changes no row and is no error at this point; the read that follows reports it.
  auto r = db.Exec(ctx, "UPDATE activities SET cleanup_turns = cleanup_turns + 1 WHERE id = ?", id);
  if (!r) return Fail(Wrap("increment activity cleanup turns", r.error()));
  return ActivityCleanupTurns(db, ctx, id);
}

Result<int64_t> ActivityCleanupTurns(DB& db, const Context& ctx, int64_t id) {
  int64_t n = 0;
  auto st = db.QueryRow(ctx, "SELECT cleanup_turns FROM activities WHERE id = ?", id).Scan({&n});
  // An unknown id is reported with the store's own no-row error, not ErrNotFound.
  if (!st) return Fail(Wrap("activity cleanup turns", st.error()));
  return n;
}

Status MarkActivityOutcomeReported(DB& db, const Context& ctx, int64_t id, int64_t session_id) {
  // 0 means "not reported", so session_id must not be 0, or the activity stays in the waitable
  // list.
  return Wrapped(db.Exec(ctx, "UPDATE activities SET outcome_reported_to = ? WHERE id = ?", session_id, id),
                 "mark activity outcome reported");
}

Result<int64_t> ActivityOutcomeReportedTo(DB& db, const Context& ctx, int64_t id) {
  return ActivityInt(db, ctx, "outcome_reported_to", id, "activity outcome reported to");
}

Result<bool> RecordActivityAnswer(DB& db, const Context& ctx, int64_t session_id, int64_t message_id) {
  // The lock is held until the function returns, so it covers the whole UPDATE.
  SharedRepairLock guard(db);
  // The condition makes the first answer win when turns race to record one.
  auto r = db.Exec(ctx,
                   "UPDATE activities SET answer_message_id = ? WHERE kind = 'subagent' AND ref_id = ? AND "
                   "answer_message_id = 0",
                   message_id, session_id);
  if (!r) return Fail(Wrap("record activity answer", r.error()));
  // False means that an answer was already there or that no subagent row refers to the session;
  // the two are not told apart.
  return r->rows_affected > 0;
}

Result<int64_t> ActivityAnswerMessage(DB& db, const Context& ctx, int64_t id) {
  return ActivityInt(db, ctx, "answer_message_id", id, "activity answer message");
}

Status ClearActivityAnswer(DB& db, const Context& ctx, int64_t id) {
  // Back at 0, the row again meets the condition in RecordActivityAnswer, so the next answer can
  // be recorded.
  return Wrapped(db.Exec(ctx, "UPDATE activities SET answer_message_id = 0 WHERE id = ?", id), "clear activity answer");
}

}  // namespace kiv::db
