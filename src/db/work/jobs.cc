/*
 * Stores background-job rows and guards their state changes inside the SQL. Reads share one select
 * list and one scanner: single rows go through OneJob, listings through JobList. A row is inserted
 * as "starting", SetJobStarted gives it a process id, and a Finish call moves it to a terminal
 * state. These transitions test the old state in their WHERE clause, so a racing caller learns
 * from the returned bool whether its write took effect. Functions ending in On run through the
 * caller's Executor and can join its transaction.
 */
#include "db/work/jobs.h"

#include <fmt/core.h>

#include <cstdint>

#include "base/clock.h"
#include "base/format.h"
#include "db/work/activities.h"
#include "db/core/db.h"
#include "db/transcript/sessions.h"

namespace kiv::db {

namespace {

// ScanJob fills fields by position, so both lists must change together; neighbouring columns often
// share a type, and a swapped pair would still compile. The trailing space lets a WHERE or ORDER
// BY tail be appended directly.
constexpr std::string_view kJobSelect =
    "SELECT id, COALESCE(session_id, 0), activity_id, host, hostname, user, workspace, command, mode, state, pid, "
    "pgid, spool, exit_code, term_signal, stdin_open, stdout_read, stderr_read, started_at, ended_at, "
    "last_output_at, bytes_produced, stopped_by_session, COALESCE(watcher_session_id, 0) FROM jobs ";

// One IN test without an OR, so it can follow AND or a leading NOT without parentheses. Live and
// ended listings use the same text and so split the states alike.
constexpr std::string_view kLiveJobStates = "state IN ('starting', 'running', 'idle')";

Status ScanJob(RowScanner& row, Job& j) {
  return row.Scan({&j.ID,
                   &j.SessionID,
                   &j.ActivityID,
                   &j.Host,
                   &j.Hostname,
                   &j.User,
                   &j.Workspace,
                   &j.Command,
                   &j.Mode,
                   &j.State,
                   &j.PID,
                   &j.PGID,
                   &j.Spool,
                   &j.ExitCode,
                   &j.TermSignal,
                   &j.StdinOpen,
                   &j.StdoutRead,
                   &j.StderrRead,
                   &j.StartedAt,
                   &j.EndedAt,
                   &j.LastOutputAt,
                   &j.BytesProduced,
                   &j.StoppedBySession,
                   &j.WatcherSessionID});
}

// One job under a condition; ErrJobNotFound when none matches, other failures wrapped as op.
Result<Job> OneJob(Executor& ex, const Context& ctx, std::string_view where, int64_t arg, const std::string& op) {
  Job j;
  auto row = ex.QueryRow(ctx, std::string(kJobSelect) + std::string(where), arg);
  if (auto st = ScanJob(row, j); !st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrJobNotFound);
    return Fail(Wrap(op, st.error()));
  }
  return j;
}

// A listing; the query's failure is wrapped as op, a failing row or iteration is returned as is.
Result<std::vector<Job>> JobList(DB& db, const Context& ctx, std::string_view tail, std::span<const Arg> args,
                                 const std::string& op) {
  auto rows = db.conn().QueryArgs(ctx, std::string(kJobSelect) + std::string(tail), args);
  if (!rows) return Fail(Wrap(op, rows.error()));
  std::vector<Job> out;
  while (rows->Next()) {
    Job j;
    if (auto st = ScanJob(*rows, j); !st) return Fail(st.error());
    out.push_back(std::move(j));
  }
  // Next also returns false when the iteration breaks; without this test a cut-off list would look
  // complete.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// Drops the row count, so a write that matched nothing looks like one that worked. Writers that
// must tell the two apart read rows_affected themselves.
Status JobWrapped(const Result<ExecResult>& r, const std::string& op) {
  if (!r) return Fail(Wrap(op, r.error()));
  return Ok();
}

}  // namespace

// Builds the inside of an IN list whose values are bound, not pasted into the SQL: 3 gives "?, ?,
// ?" and 0 gives an empty string.
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Turns a requested name into one that SetJobReadOffset accepts; "merged" is valid as a request
// here but is refused there. An empty request means "pty" for a pty job and "stdout" otherwise. A
// mode other than "pty" is handled as a pipe job.
Result<std::string> Job::SpoolStream(std::string_view requested) const {
  if (Mode == "pty") {
    if (requested.empty() || requested == "pty" || requested == "merged" || requested == "stdout") {
      return std::string("pty");
    }
    if (requested == "stderr") {
      return Fail(fmt::format("job {} runs on a terminal: its output is one stream, read it as {}", ID, Quote("pty")));
    }
    return Fail(fmt::format("job {} has no stream {} (a pty job's stream is {})", ID, Quote(requested), Quote("pty")));
  }
  if (requested.empty() || requested == "stdout") return std::string("stdout");
  if (requested == "stderr") return std::string("stderr");
  if (requested == "pty" || requested == "merged") {
    return Fail(fmt::format(
        "job {} is a pipe job: there is no merged stream. Read stdout and stderr separately, or start the job with "
        "mode {} to get one",
        ID, Quote("pty")));
  }
  return Fail(fmt::format("job {} has no stream {} (it has stdout and stderr)", ID, Quote(requested)));
}

int64_t Job::ReadCursor(std::string_view stream) const { return stream == "stderr" ? StderrRead : StdoutRead; }

std::string Job::FailingStream() const {
  if (State != "failed" || !TermSignal.empty() || ExitCode == 0) return "";
  return Mode == "pty" ? "pty" : "stderr";
}

// The INSERT names ten columns, so other fields set in j, such as PID or Spool, are not stored.
// Reading the row back by its new id returns what the table really holds.
Result<Job> CreateJob(DB& db, const Context& ctx, Job j) {
  if (j.State.empty()) j.State = "starting";
  if (j.Mode.empty()) j.Mode = "pipe";
  auto r = db.Exec(ctx,
                   "INSERT INTO jobs (session_id, activity_id, host, hostname, user, workspace, command, mode, state, "
                   "stdin_open) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   j.SessionID, j.ActivityID, j.Host, j.Hostname, j.User, j.Workspace, j.Command, j.Mode, j.State,
                   j.StdinOpen);
  if (!r) return Fail(Wrap("create job", r.error()));
  return GetJob(db, ctx, r->last_insert_id);
}

Result<Job> GetJob(DB& db, const Context& ctx, int64_t id) { return GetJobOn(db.conn(), ctx, id); }

Result<Job> GetJobOn(Executor& ex, const Context& ctx, int64_t id) {
  return OneJob(ex, ctx, "WHERE id = ?", id, fmt::format("job {}", id));
}

Result<Job> JobByActivity(DB& db, const Context& ctx, int64_t activity_id) {
  return OneJob(db.conn(), ctx, "WHERE activity_id = ? ORDER BY id LIMIT 1", activity_id,
                fmt::format("job of activity {}", activity_id));
}

Result<Job> JobWatchedBy(DB& db, const Context& ctx, int64_t session_id) {
  return OneJob(db.conn(), ctx, "WHERE watcher_session_id = ? ORDER BY id LIMIT 1", session_id,
                fmt::format("job watched by session {}", session_id));
}

// Needs a non-zero owner: a session without a parent compares as 0 here, and JobForSession and
// JobWatcherLive turn away ownerless jobs before asking. Read failures other than ErrNotFound are
// passed on, so they are not mistaken for a no.
Result<bool> watcherOf(DB& db, const Context& ctx, int64_t session_id, int64_t owner) {
  auto s = GetSession(db, ctx, session_id);
  if (!s) {
    if (Is(s.error(), ErrNotFound)) return false;
    return Fail(s.error());
  }
  return s->ParentID.value_or(0) == owner && s->EndedAt == 0 && s->Purpose == "monitor";
}

// Say job 7 belongs to session 3 and is watched by session 9. Session 3 gets it at once, and 9
// gets it while it is a live monitor child of 3. Another live monitor child of 3 is told it was
// not spawned for this job; other sessions are told who owns it.
Result<Job> JobForSession(DB& db, const Context& ctx, int64_t session_id, int64_t job_id) {
  auto j = GetJob(db, ctx, job_id);
  if (!j) return Fail(j.error());
  // Must come before the owner test, where a session_id of 0 would equal the missing owner. It
  // also ends the watcher's access once the owner is gone.
  if (j->SessionID == 0) {
    return Fail(fmt::format("job {} has no owner: the session it belonged to is gone", job_id));
  }
  if (j->SessionID == session_id) return j;
  auto watcher = watcherOf(db, ctx, session_id, j->SessionID);
  if (!watcher) return Fail(watcher.error());
  if (*watcher) {
    if (j->WatcherSessionID == session_id) return j;
    return Fail(fmt::format("job {} is not the job session {} was spawned to watch", job_id, session_id));
  }
  return Fail(fmt::format("job {} belongs to session {}, not to this session", job_id, j->SessionID));
}

// Two records must agree: the watcher's session is an open monitor of the job's owner, and that
// session's activity is in a live state. A missing activity counts as not live.
Result<bool> JobWatcherLive(DB& db, const Context& ctx, const Job* job) {
  if (job == nullptr || job->WatcherSessionID == 0 || job->SessionID == 0) return false;
  auto watcher = watcherOf(db, ctx, job->WatcherSessionID, job->SessionID);
  if (!watcher) return Fail(watcher.error());
  if (!*watcher) return false;
  auto a = ActivityBySession(db, ctx, job->WatcherSessionID);
  if (!a) {
    if (Is(a.error(), ErrNotFound)) return false;
    return Fail(a.error());
  }
  return IsActivityLive(a->State);
}

Result<std::vector<Job>> JobsBySession(DB& db, const Context& ctx, int64_t session_id, int64_t limit) {
  if (limit <= 0) limit = 20;
  const Arg args[] = {session_id, limit};
  return JobList(db, ctx, "WHERE session_id = ? ORDER BY id DESC LIMIT ?", args,
                 fmt::format("jobs of session {}", session_id));
}

Result<std::vector<Job>> JobsBySessionBefore(DB& db, const Context& ctx, int64_t session_id, int64_t before_id,
                                             int64_t limit) {
  if (limit <= 0) limit = 100;
  // Lets the first page use the same query as later ones. With ids 12, 9 and 5 and a limit of 2,
  // the first call gives 12 and 9, and passing 9 as before_id gives 5.
  if (before_id <= 0) before_id = INT64_MAX;
  const Arg args[] = {session_id, before_id, limit};
  return JobList(db, ctx, "WHERE session_id = ? AND id < ? ORDER BY id DESC LIMIT ?", args,
                 fmt::format("jobs of session {}", session_id));
}

Result<std::vector<Job>> RecentJobs(DB& db, const Context& ctx, int64_t limit) {
  if (limit <= 0) limit = 50;
  const Arg args[] = {limit};
  return JobList(db, ctx, "ORDER BY id DESC LIMIT ?", args, "recent jobs");
}

// Pages upward, unlike the session listings: the last id received becomes the next after_id, and
// the strict comparison keeps that row from coming back.
Result<std::vector<Job>> EndedJobsWithoutSession(DB& db, const Context& ctx, int64_t after_id, int64_t limit) {
  if (limit <= 0) limit = 100;
  const Arg args[] = {after_id, limit};
  return JobList(db, ctx,
                 fmt::format("WHERE session_id IS NULL AND NOT {} AND id > ? ORDER BY id LIMIT ?", kLiveJobStates),
                 args, "ended jobs without a session");
}

Result<std::vector<Job>> LiveJobs(DB& db, const Context& ctx) {
  return JobList(db, ctx, fmt::format("WHERE {} ORDER BY id", kLiveJobStates), {}, "live jobs");
}

Result<std::vector<Job>> LiveJobsBySession(DB& db, const Context& ctx, int64_t session_id) {
  const Arg args[] = {session_id};
  return JobList(db, ctx, fmt::format("WHERE session_id = ? AND {} ORDER BY id", kLiveJobStates), args,
                 fmt::format("live jobs of session {}", session_id));
}

Result<std::vector<Job>> LiveJobsByHost(DB& db, const Context& ctx, std::string_view host) {
  const Arg args[] = {host};
  return JobList(db, ctx, fmt::format("WHERE host = ? AND {} ORDER BY id", kLiveJobStates), args,
                 fmt::format("live jobs of host {}", host));
}

// Has no cursor: a repeated call starts again at the lowest id, so a caller moves on as the
// returned rows are deleted. An end exactly at cutoff is left out, as are rows without an end
// time.
Result<std::vector<Job>> TerminalJobsBefore(DB& db, const Context& ctx, int64_t cutoff, int64_t limit) {
  if (limit <= 0) limit = 100;
  const Arg args[] = {cutoff, limit};
  return JobList(db, ctx,
                 fmt::format("WHERE ended_at > 0 AND ended_at < ? AND NOT {} ORDER BY id LIMIT ?", kLiveJobStates),
                 args, fmt::format("terminal jobs before {}", cutoff));
}

Status SetJobActivity(DB& db, const Context& ctx, int64_t job_id, int64_t activity_id) {
  return JobWrapped(db.Exec(ctx, "UPDATE jobs SET activity_id = ? WHERE id = ?", activity_id, job_id),
                 fmt::format("link job {} to activity {}", job_id, activity_id));
}

// A row that is already running matches too and takes the new process ids, spool and start time.
// False means that the job had ended other than as "lost", or that no row has this id.
Result<bool> SetJobStarted(DB& db, const Context& ctx, int64_t job_id, int64_t pid, int64_t pgid,
                           std::string_view spool, int64_t started_at) {
  if (started_at == 0) started_at = NowMs();
  // Every terminal state but "lost" is final: a late start report must not revive such a row.
  std::vector<Arg> args = {pid, pgid, spool, started_at, job_id};
  for (auto s : terminalActivityStates) {
    if (s != "lost") args.emplace_back(s);
  }
  // Five fixed values lead args, four for SET and then the id; the excluded states follow, hence
  // the minus 5, which must change if another value is bound. Clearing the end fields keeps a job
  // that returns from "lost" from carrying its old end.
  auto r = db.conn().ExecArgs(
      ctx,
      fmt::format("UPDATE jobs SET state = 'running', pid = ?, pgid = ?, spool = ?, started_at = ?, ended_at = 0, "
                  "exit_code = 0, term_signal = '' WHERE id = ? AND state NOT IN ({})",
                  placeholders(args.size() - 5)),
      args);
  if (!r) return Fail(Wrap(fmt::format("set job {} started", job_id), r.error()));
  return r->rows_affected > 0;
}

Result<bool> FinishJob(DB& db, const Context& ctx, int64_t job_id, std::string_view state, int64_t exit_code,
                       std::string_view term_signal, int64_t ended_at) {
  return FinishJobOn(db.conn(), ctx, job_id, state, exit_code, term_signal, ended_at);
}

// Test and write are one statement, so of two reported ends the first stores its exit code and
// gets true, while the second changes nothing and gets false. A "lost" row refuses a later end
// too, until SetJobStarted has made it running again.
Result<bool> FinishJobOn(Executor& ex, const Context& ctx, int64_t job_id, std::string_view state, int64_t exit_code,
                         std::string_view term_signal, int64_t ended_at) {
  if (!terminalActivity(state)) {
    return Fail(fmt::format("finish job {}: {} is not a terminal state", job_id, Quote(state)));
  }
  if (ended_at == 0) ended_at = NowMs();
  std::vector<Arg> args = {state, exit_code, term_signal, ended_at, job_id};
  for (auto s : terminalActivityStates) args.emplace_back(s);
  auto r = ex.ExecArgs(ctx,
                              fmt::format("UPDATE jobs SET state = ?, exit_code = ?, term_signal = ?, ended_at = ? "
                                          "WHERE id = ? AND state NOT IN ({})",
                                          placeholders(terminalActivityStates.size())),
                              args);
  if (!r) return Fail(Wrap(fmt::format("finish job {}", job_id), r.error()));
  return r->rows_affected > 0;
}

Result<bool> FinishJobUnaddressed(DB& db, const Context& ctx, int64_t job_id, std::string_view state,
                                  int64_t ended_at) {
  return FinishJobUnaddressedOn(db.conn(), ctx, job_id, state, ended_at);
}

// Differs from FinishJobOn by the pid = 0 test. If a start report stores a process id after the
// caller judged the job unstarted but before this write, nothing matches and the running job is
// kept.
Result<bool> FinishJobUnaddressedOn(Executor& ex, const Context& ctx, int64_t job_id, std::string_view state,
                                    int64_t ended_at) {
  // The state is checked but not bound, as the SQL writes 'lost' itself. That is the one end
  // SetJobStarted can undo, so a late start report may still revive the row.
  if (state != "lost") {
    return Fail(fmt::format("finish job {} unaddressed: {} is not a state a row without an address can take", job_id,
                            Quote(state)));
  }
  if (ended_at == 0) ended_at = NowMs();
  std::vector<Arg> args = {ended_at, job_id};
  for (auto s : terminalActivityStates) args.emplace_back(s);
  auto r = ex.ExecArgs(ctx,
                              fmt::format("UPDATE jobs SET state = 'lost', exit_code = 0, term_signal = '', "
                                          "ended_at = ? WHERE id = ? AND pid = 0 AND state NOT IN ({})",
                                          placeholders(terminalActivityStates.size())),
                              args);
  if (!r) return Fail(Wrap(fmt::format("finish job {} unaddressed", job_id), r.error()));
  return r->rows_affected > 0;
}

// The subselect reads the job's state within the same statement, so a job that has ended meanwhile
// leaves the activity alone. The kind and ref_id tests make a mismatched pair of ids change
// nothing.
Result<bool> SetJobActivityRunning(DB& db, const Context& ctx, int64_t activity_id, int64_t job_id) {
  auto r = db.Exec(ctx,
                   "UPDATE activities SET state = 'running', finished_at = NULL WHERE id = ? AND kind = 'job' AND "
                   "ref_id = ? AND state IN ('starting', 'lost') AND (SELECT state FROM jobs WHERE id = ?) = "
                   "'running'",
                   activity_id, job_id, job_id);
  if (!r) return Fail(Wrap(fmt::format("set job activity {} running", activity_id), r.error()));
  return r->rows_affected > 0;
}

Status StopJobBySession(DB& db, const Context& ctx, int64_t job_id) {
  return JobWrapped(db.Exec(ctx, "UPDATE jobs SET stopped_by_session = 1 WHERE id = ?", job_id),
                 fmt::format("stop job {} by session", job_id));
}

Status SetJobWatcher(DB& db, const Context& ctx, int64_t job_id, int64_t watcher_session_id) {
  const std::string op = fmt::format("set job {} watcher", job_id);
  auto r = db.Exec(ctx, "UPDATE jobs SET watcher_session_id = ? WHERE id = ?", watcher_session_id, job_id);
  if (!r) return Fail(Wrap(op, r.error()));
  // An UPDATE that matches no row still succeeds in SQL, so the count is what reveals a missing
  // job.
  if (r->rows_affected == 0) return Fail(Wrap(op, Error(ErrJobNotFound)));
  return Ok();
}

Status SetJobProgress(DB& db, const Context& ctx, int64_t job_id, int64_t bytes, int64_t last_output_at) {
  return SetJobProgressOn(db.conn(), ctx, job_id, bytes, last_output_at);
}

// Two-argument MAX keeps the larger value, so reports may arrive late or twice: with 500 bytes
// stored, a report of 300 leaves 500. Each column is raised on its own.
Status SetJobProgressOn(Executor& ex, const Context& ctx, int64_t job_id, int64_t bytes, int64_t last_output_at) {
  return JobWrapped(ex.Exec(ctx,
                         "UPDATE jobs SET bytes_produced = MAX(bytes_produced, ?), last_output_at = "
                         "MAX(last_output_at, ?) WHERE id = ?",
                         bytes, last_output_at, job_id),
                 fmt::format("set job {} progress", job_id));
}

// A column name cannot be bound as a parameter, so it is formatted into the SQL; it comes from the
// two literals below, never from the caller's text. "pty" shares stdout_read with "stdout",
// matching ReadCursor. After 900 is stored, an offset of 200 changes nothing.
Status SetJobReadOffset(DB& db, const Context& ctx, int64_t job_id, std::string_view stream, int64_t offset) {
  std::string_view column;
  if (stream == "stdout" || stream == "pty") {
    column = "stdout_read";
  } else if (stream == "stderr") {
    column = "stderr_read";
  } else {
    return Fail(fmt::format("set job {} read offset: unknown stream {}", job_id, Quote(stream)));
  }
  if (offset < 0) return Fail(fmt::format("set job {} read offset: negative offset {}", job_id, offset));
  return JobWrapped(db.Exec(ctx, fmt::format("UPDATE jobs SET {0} = MAX({0}, ?) WHERE id = ?", column), offset, job_id),
                 fmt::format("set job {} read offset", job_id));
}

Status SetJobStdin(DB& db, const Context& ctx, int64_t job_id, bool open) {
  return JobWrapped(db.Exec(ctx, "UPDATE jobs SET stdin_open = ? WHERE id = ?", open, job_id),
                 fmt::format("set job {} stdin", job_id));
}

// Has no state test, so a live row is deleted as well; a later Finish call then matches nothing
// and returns false.
Status DeleteJob(DB& db, const Context& ctx, int64_t job_id) {
  return JobWrapped(db.Exec(ctx, "DELETE FROM jobs WHERE id = ?", job_id), fmt::format("delete job {}", job_id));
}

}  // namespace kiv::db
