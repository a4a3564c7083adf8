/*
 * Queues notices for sessions and answers queries about sessions and their subagents. A notice is
 * pending while delivered_at is NULL, and the stamping updates repeat that test, so the first
 * delivery time is kept. Consume functions read and stamp the oldest pending notice of one kind
 * within a transaction, while UndeliveredNotices and PendingSteerNotices read without stamping.
 * Functions ending in On use the caller's Executor and leave beginning and committing to the
 * caller.
 */
#include "db/work/notices.h"

#include <algorithm>

#include "base/clock.h"
#include "db/work/activities.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"

namespace kiv::db {

namespace {

// The column order must match ScanNotice, which fills the fields by position. The trailing space
// lets a WHERE clause be appended.
constexpr std::string_view kNoticeSelect =
    "SELECT id, session_id, kind, activity_id, body, created_at, delivered_at FROM notices ";

Status ScanNotice(RowScanner& row, Notice& n) {
  return row.Scan({&n.ID, &n.SessionID, &n.Kind, &n.ActivityID, &n.Body, &n.CreatedAt, &n.DeliveredAt});
}

bool Contains(std::span<const std::string_view> kinds, std::string_view kind) {
  return std::ranges::find(kinds, kind) != kinds.end();
}

// The oldest undelivered notice of one kind, read and stamped through ex; the caller's
// transaction makes the two one step.
Result<Notice> consumeNoticeOn(Executor& ex, const Context& ctx, int64_t session_id, std::string_view kind) {
  Notice n;
  auto row = ex.QueryRow(
      ctx,
      std::string(kNoticeSelect) + "WHERE session_id = ? AND kind = ? AND delivered_at IS NULL ORDER BY id LIMIT 1",
      session_id, kind);
  if (auto st = ScanNotice(row, n); !st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  // The changed-row count is not read, so handing a notice to a single consumer depends on the
  // transaction keeping other writers out from the read onward. n was filled before the stamp, so
  // its DeliveredAt does not show the delivery.
  auto r = ex.Exec(ctx, "UPDATE notices SET delivered_at = ? WHERE id = ? AND delivered_at IS NULL", NowMs(), n.ID);
  if (!r) return Fail(r.error());
  return n;
}

// The same in a transaction of its own so that two consumers never both get it.
Result<Notice> ConsumeNotice(DB& db, const Context& ctx, int64_t session_id, std::string_view kind) {
  // Immediate mode takes the write lock before the read. Otherwise two consumers could both read
  // notice 5 as pending before either had stamped it.
  auto tx = db.Begin(ctx, DB::TxMode::kImmediate);
  if (!tx) return Fail(tx.error());
  auto n = consumeNoticeOn(**tx, ctx, session_id, kind);
  if (!n) return Fail(n.error());
  // The notice is handed out after a successful commit; if that fails, the caller gets the error
  // instead.
  if (auto st = (*tx)->Commit(); !st) return Fail(st.error());
  return n;
}

Result<std::vector<int64_t>> IDList(DB& db, const Context& ctx, std::string_view sql) {
  auto rows = db.Query(ctx, sql);
  if (!rows) return Fail(rows.error());
  return ColumnValues<int64_t>(*rows);
}

}  // namespace

bool containsKind(std::span<const std::string_view> kinds, std::string_view kind) { return Contains(kinds, kind); }

bool IsInputNoticeKind(std::string_view kind) { return containsKind(inputNoticeKinds, kind); }
bool IsNewsNoticeKind(std::string_view kind) { return containsKind(newsNoticeKinds, kind); }
bool IsOutcomeNoticeKind(std::string_view kind) { return Contains(kOutcomeNoticeKinds, kind); }

Result<Notice> AddNotice(DB& db, const Context& ctx, Notice n) { return AddNoticeOn(db.conn(), ctx, std::move(n)); }

// Returns the caller's value with ID and CreatedAt filled in, not a re-read row. DeliveredAt is
// not part of the INSERT, so a value set there is not stored. A non-zero CreatedAt is kept.
Result<Notice> AddNoticeOn(Executor& ex, const Context& ctx, Notice n) {
  if (n.CreatedAt == 0) n.CreatedAt = NowMs();
  auto r = ex.Exec(ctx, "INSERT INTO notices (session_id, kind, activity_id, body, created_at) VALUES (?, ?, ?, ?, ?)",
                   n.SessionID, n.Kind, n.ActivityID, n.Body, n.CreatedAt);
  if (!r) return Fail(Wrap("add notice", r.error()));
  n.ID = r->last_insert_id;
  return n;
}

Result<std::vector<Notice>> UndeliveredNotices(DB& db, const Context& ctx, int64_t session_id) {
  auto rows = db.Query(ctx, std::string(kNoticeSelect) + "WHERE session_id = ? AND delivered_at IS NULL ORDER BY id",
                       session_id);
  if (!rows) return Fail(rows.error());
  std::vector<Notice> out;
  while (rows->Next()) {
    Notice n;
    if (auto st = ScanNotice(*rows, n); !st) return Fail(st.error());
    out.push_back(std::move(n));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// Marking a notice twice, or an id that does not exist, succeeds and changes nothing.
Status MarkNoticeDelivered(DB& db, const Context& ctx, int64_t notice_id) {
  auto r =
      db.Exec(ctx, "UPDATE notices SET delivered_at = ? WHERE id = ? AND delivered_at IS NULL", NowMs(), notice_id);
  if (!r) return Fail(Wrap("mark notice delivered", r.error()));
  return Ok();
}

Status MarkActivityNoticesDelivered(DB& db, const Context& ctx, int64_t session_id, int64_t activity_id) {
  // Pending notices of kinds outside kOutcomeNoticeKinds stay pending. The marks and indexed
  // arguments are written out by hand, so a seventh kind stops the build at the static_assert
  // until both are extended.
  auto r = db.Exec(ctx,
                   "UPDATE notices SET delivered_at = ? WHERE session_id = ? AND activity_id = ? AND "
                   "delivered_at IS NULL AND kind IN (?, ?, ?, ?, ?, ?)",
                   NowMs(), session_id, activity_id, kOutcomeNoticeKinds[0], kOutcomeNoticeKinds[1],
                   kOutcomeNoticeKinds[2], kOutcomeNoticeKinds[3], kOutcomeNoticeKinds[4], kOutcomeNoticeKinds[5]);
  static_assert(kOutcomeNoticeKinds.size() == 6, "one placeholder per outcome kind");
  if (!r) return Fail(Wrap("mark activity notices delivered", r.error()));
  return Ok();
}

Result<Notice> ConsumeInputNotice(DB& db, const Context& ctx, int64_t session_id) {
  return ConsumeNotice(db, ctx, session_id, "input");
}

Result<Notice> ConsumeSteerNotice(DB& db, const Context& ctx, int64_t session_id) {
  return ConsumeNotice(db, ctx, session_id, "steer");
}

// For a caller that takes the notice together with other writes: its transaction should hold the
// write lock before this read, as in ConsumeNotice.
Result<Notice> consumeInputNoticeOn(Executor& ex, const Context& ctx, int64_t session_id) {
  return consumeNoticeOn(ex, ctx, session_id, "input");
}

Result<Notice> consumeSteerNoticeOn(Executor& ex, const Context& ctx, int64_t session_id) {
  return consumeNoticeOn(ex, ctx, session_id, "steer");
}

// True for the call that stamped the notice; false when it was already delivered or does not
// exist.
Result<bool> markNoticeDeliveredOn(Executor& ex, const Context& ctx, int64_t notice_id) {
  auto r =
      ex.Exec(ctx, "UPDATE notices SET delivered_at = ? WHERE id = ? AND delivered_at IS NULL", NowMs(), notice_id);
  if (!r) return Fail(Wrap("mark notice delivered", r.error()));
  return r->rows_affected > 0;
}

Result<std::vector<std::string>> PendingSteerNotices(DB& db, const Context& ctx, int64_t session_id) {
  auto rows = db.Query(
      ctx, "SELECT body FROM notices WHERE session_id = ? AND kind = 'steer' AND delivered_at IS NULL ORDER BY id",
      session_id);
  if (!rows) return Fail(rows.error());
  return ColumnValues<std::string>(*rows);
}

// Removes the oldest first: with 4, 6 and 9 pending, a count of 2 deletes 4 and 6. The result is
// lower than count when fewer are pending.
Result<int64_t> RetractSteerNotices(DB& db, const Context& ctx, int64_t session_id, int64_t count) {
  // In SQLite a negative LIMIT means no limit, which would delete the session's whole pending
  // steer queue.
  if (count <= 0) return int64_t{0};
  auto r = db.Exec(ctx,
                   "DELETE FROM notices WHERE id IN (SELECT id FROM notices WHERE session_id = ? AND kind = 'steer' "
                   "AND delivered_at IS NULL ORDER BY id LIMIT ?)",
                   session_id, count);
  if (!r) return Fail(Wrap("retract steer notices", r.error()));
  return r->rows_affected;
}

// Moves the text in sessions.restart_wake into a "restart" notice. A missing or ended session, or
// an empty text, gives an empty string and false with nothing written.
Result<std::pair<std::string, bool>> DeliverRestartWake(DB& db, const Context& ctx, int64_t session_id) {
  auto tx = db.Begin(ctx, DB::TxMode::kImmediate);
  if (!tx) return Fail(tx.error());
  std::string text;
  auto st =
      (*tx)->QueryRow(ctx, "SELECT restart_wake FROM sessions WHERE id = ? AND ended_at = 0", session_id).Scan({&text});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return std::pair<std::string, bool>{"", false};
    return Fail(st.error());
  }
  if (text.empty()) return std::pair<std::string, bool>{"", false};
  auto ins = (*tx)->Exec(ctx,
                         "INSERT INTO notices (session_id, kind, activity_id, body, created_at) "
                         "VALUES (?, 'restart', 0, ?, ?)",
                         session_id, text, NowMs());
  if (!ins) return Fail(ins.error());
  // Clearing in the same transaction as the insert makes the move happen once: a later call finds
  // no text. As separate steps, a failure between them would leave the text to be queued again.
  auto clr = (*tx)->Exec(ctx, "UPDATE sessions SET restart_wake = '' WHERE id = ?", session_id);
  if (!clr) return Fail(clr.error());
  if (auto c = (*tx)->Commit(); !c) return Fail(c.error());
  return std::pair<std::string, bool>{std::move(text), true};
}

// Compares the session with the one recorded as having received the activity's outcome. An outcome
// reported to another session is no duplicate here, and neither is one whose activity is missing.
Result<bool> OutcomeNoticeIsDuplicate(DB& db, const Context& ctx, int64_t session_id, const Notice& n) {
  if (!IsOutcomeNoticeKind(n.Kind) || n.ActivityID == 0) return false;
  auto to = ActivityOutcomeReportedTo(db, ctx, n.ActivityID);
  if (!to) {
    if (Is(to.error(), ErrNotFound)) return false;
    return Fail(to.error());
  }
  return *to == session_id;
}

Result<std::vector<int64_t>> SessionsWithUndeliveredNotices(DB& db, const Context& ctx) {
  return IDList(db, ctx, "SELECT DISTINCT session_id FROM notices WHERE delivered_at IS NULL ORDER BY session_id");
}

// Finds sessions still open although a subagent activity of theirs is no longer live. DISTINCT is
// needed because the join yields one row per matching activity. liveActivityStatesSQL must bring
// its own parentheses, as none are added here.
Result<std::vector<int64_t>> FinishedSubagentSessions(DB& db, const Context& ctx) {
  static const std::string sql =
      "SELECT DISTINCT s.id FROM sessions s JOIN activities a ON a.kind = 'subagent' AND a.ref_id = s.id "
      "WHERE s.ended_at = 0 AND a.state NOT IN " + liveActivityStatesSQL() + " ORDER BY s.id";
  return IDList(db, ctx, sql);
}

Result<int64_t> LiveChildCount(DB& db, const Context& ctx, int64_t parent_id) {
  int64_t n = 0;
  static const std::string sql =
      "SELECT COUNT(*) FROM activities a JOIN sessions s ON s.id = a.ref_id WHERE a.kind = 'subagent' AND a.state IN " +
      liveActivityStatesSQL() + " AND s.parent_id = ?";
  // COUNT yields a row even when nothing matches, so a parent without live children gives 0 and
  // not ErrNoRows.
  auto st = db.QueryRow(ctx, sql, parent_id).Scan({&n});
  if (!st) return Fail(st.error());
  return n;
}

// Matches name against the session title. The result is 0 when no live child has it, and the
// lowest session id when several do.
Result<int64_t> LiveChildByName(DB& db, const Context& ctx, int64_t parent_id, std::string_view name) {
  int64_t id = 0;
  static const std::string sql =
      "SELECT s.id FROM sessions s JOIN activities a ON a.kind = 'subagent' AND a.ref_id = s.id "
      "WHERE s.parent_id = ? AND s.title = ? AND a.state IN " + liveActivityStatesSQL() + " ORDER BY s.id LIMIT 1";
  auto st = db.QueryRow(ctx, sql, parent_id, name).Scan({&id});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return int64_t{0};
    return Fail(Wrap("live child by name", st.error()));
  }
  return id;
}

// Ended children are included, as no state or end time is tested. The WHERE clause relies on
// sessionSelect naming the sessions table s.
Result<std::vector<Session>> ChildrenSessions(DB& db, const Context& ctx, int64_t parent_id) {
  static const std::string sql = sessionSelect({}) + "WHERE s.parent_id = ? ORDER BY s.id";
  const Arg args[] = {Arg(parent_id)};
  return readSessionsOn(db.conn(), ctx, sql, args);
}

}  // namespace kiv::db
