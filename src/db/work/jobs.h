// Background-job rows: one row per command a session runs on a tool host past the call that
// started it.
//
// Several parties report on one job at once (the job tool, the host's job events and heartbeats,
// the supervisor, the stop of a session). Every write is one statement; the state changes that
// race are guarded inside their statement and report whether the row changed, so exactly one
// reporter wins an end, a start report cannot undo an end other than "lost", and counters only
// grow. Thread-safe as the handle is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;
class Executor;

// "job not found": the job look-ups' own sentinel; it does not wrap ErrNotFound.
inline const ErrorKind ErrJobNotFound{"job not found"};

struct Job {
  int64_t ID = 0;
  int64_t SessionID = 0;   // 0 when the owning session is gone
  int64_t ActivityID = 0;  // 0 until linked
  std::string Host;
  std::string Hostname;
  std::string User;
  std::string Workspace;
  std::string Command;
  std::string Mode;  // "pipe" or "pty"
  std::string State;
  int64_t PID = 0;  // 0 until the host reports a process: such a row has no address
  int64_t PGID = 0;
  std::string Spool;
  int64_t ExitCode = 0;
  std::string TermSignal;
  bool StdinOpen = true;
  int64_t StdoutRead = 0;  // also the offset in a pty job's one stream
  int64_t StderrRead = 0;
  int64_t StartedAt = 0;
  int64_t EndedAt = 0;
  int64_t LastOutputAt = 0;
  int64_t BytesProduced = 0;
  bool StoppedBySession = false;
  int64_t WatcherSessionID = 0;

  // The spool stream to read for a requested stream name, or a refusal naming the valid ones.
  Result<std::string> SpoolStream(std::string_view requested) const;
  // StderrRead for "stderr", StdoutRead for any other stream.
  int64_t ReadCursor(std::string_view stream) const;
  // Where a failed job's error output is: "stderr" (or "pty") for a failed job with a non-zero
  // exit code and no signal; empty otherwise.
  std::string FailingStream() const;
};

// n parameter marks "?" joined by ", ".
std::string placeholders(size_t n);

// ---- creating and reading ----

// Inserts the row (empty State becomes "starting", empty Mode "pipe") and returns it as re-read.
Result<Job> CreateJob(DB& db, const Context& ctx, Job j);
// ErrJobNotFound when no row has id.
Result<Job> GetJob(DB& db, const Context& ctx, int64_t id);
// GetJob through a caller's transaction (one heartbeat's reads and writes run in one).
Result<Job> GetJobOn(Executor& ex, const Context& ctx, int64_t id);
Result<Job> JobByActivity(DB& db, const Context& ctx, int64_t activity_id);
Result<Job> JobWatchedBy(DB& db, const Context& ctx, int64_t session_id);
// The job when the session may act on it: its owner, or the watcher spawned to watch it.
Result<Job> JobForSession(DB& db, const Context& ctx, int64_t session_id, int64_t job_id);
// Whether the job (may be null) has a watcher session that is live and still watching.
Result<bool> JobWatcherLive(DB& db, const Context& ctx, const Job* job);
// Newest first; limit 0 or less means 20.
Result<std::vector<Job>> JobsBySession(DB& db, const Context& ctx, int64_t session_id, int64_t limit);
// One page of all the session's jobs, newest first: those with an id below before_id (0: from the
// newest), at most limit (0 or less: 100). Reaping walks a session's whole list this way.
Result<std::vector<Job>> JobsBySessionBefore(DB& db, const Context& ctx, int64_t session_id, int64_t before_id,
                                             int64_t limit);
// Jobs of every session, newest first; limit 0 or less means 50.
Result<std::vector<Job>> RecentJobs(DB& db, const Context& ctx, int64_t limit);
// Ended jobs whose session is gone (deleted with the job left behind), by id above after_id; limit
// 0 or less means 100.
Result<std::vector<Job>> EndedJobsWithoutSession(DB& db, const Context& ctx, int64_t after_id, int64_t limit);
Result<std::vector<Job>> LiveJobs(DB& db, const Context& ctx);
Result<std::vector<Job>> LiveJobsBySession(DB& db, const Context& ctx, int64_t session_id);
Result<std::vector<Job>> LiveJobsByHost(DB& db, const Context& ctx, std::string_view host);
// Ended rows in a non-live state whose end is before cutoff, by id; limit 0 or less means 100.
Result<std::vector<Job>> TerminalJobsBefore(DB& db, const Context& ctx, int64_t cutoff, int64_t limit);

// ---- writing ----
// A time argument of 0 means now. A write matching no row is no error and reports false, except
// SetJobWatcher.

Status SetJobActivity(DB& db, const Context& ctx, int64_t job_id, int64_t activity_id);
// Makes the row running unless it ended other than "lost"; true when it changed.
Result<bool> SetJobStarted(DB& db, const Context& ctx, int64_t job_id, int64_t pid, int64_t pgid,
                           std::string_view spool, int64_t started_at);
// The first end wins: true only for the call that ended a live row.
Result<bool> FinishJob(DB& db, const Context& ctx, int64_t job_id, std::string_view state, int64_t exit_code,
                       std::string_view term_signal, int64_t ended_at);
// The end of a row that never got a process id: only "lost" is accepted.
Result<bool> FinishJobUnaddressed(DB& db, const Context& ctx, int64_t job_id, std::string_view state, int64_t ended_at);
// The two above through a caller's transaction (a job's end is stored with its activity and notice).
Result<bool> FinishJobOn(Executor& ex, const Context& ctx, int64_t job_id, std::string_view state, int64_t exit_code,
                         std::string_view term_signal, int64_t ended_at);
Result<bool> FinishJobUnaddressedOn(Executor& ex, const Context& ctx, int64_t job_id, std::string_view state,
                                    int64_t ended_at);
// Returns a "starting" or "lost" job activity to "running" while its job row runs.
Result<bool> SetJobActivityRunning(DB& db, const Context& ctx, int64_t activity_id, int64_t job_id);
Status StopJobBySession(DB& db, const Context& ctx, int64_t job_id);
// Wraps ErrJobNotFound when no row has job_id.
Status SetJobWatcher(DB& db, const Context& ctx, int64_t job_id, int64_t watcher_session_id);
// Raises bytes and the last output time; neither ever goes down.
Status SetJobProgress(DB& db, const Context& ctx, int64_t job_id, int64_t bytes, int64_t last_output_at);
Status SetJobProgressOn(Executor& ex, const Context& ctx, int64_t job_id, int64_t bytes, int64_t last_output_at);
// Raises the read offset of "stdout"/"pty" or "stderr"; never lowers it.
Status SetJobReadOffset(DB& db, const Context& ctx, int64_t job_id, std::string_view stream, int64_t offset);
Status SetJobStdin(DB& db, const Context& ctx, int64_t job_id, bool open);
// The job's activity row stays.
Status DeleteJob(DB& db, const Context& ctx, int64_t job_id);

// Whether session is a live watcher ("monitor" purpose) spawned by owner; a missing session is
// no watcher.
Result<bool> watcherOf(DB& db, const Context& ctx, int64_t session_id, int64_t owner);

}  // namespace kiv::db
