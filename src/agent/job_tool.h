// The job tool and the watcher sessions that follow a job.
//
// A session's model runs a program as a background job on the session's tool host (start), reads
// and searches its spool, writes to its input, signals it, waits for it, moves its deadline and
// kills it; a watcher is a cheap subagent session spawned with a job to follow it, which blocks
// in keep_watching until a condition of its choice fires. Every body runs on the calling turn's
// thread under the turn's context and keeps nothing between calls: the job rows, activities and
// notices live in the store (the supervision changes the same rows meanwhile, so each step
// re-reads what it acts on), and the host is reached only through the service's Jobs hook.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "jobs/spool.h"

namespace kiv::db {
struct Job;
struct Session;
}  // namespace kiv::db

namespace kiv::agent {

class Service;
class ToolRunner;

// The job tool's verbs in the order messages name them.
inline constexpr std::array<std::string_view, 10> kJobVerbs = {"start",  "status", "output", "grep", "ps",
                                                               "input",  "signal", "wait",   "extend", "kill"};

// The pace of the blocking calls. The defaults are the production ones; tests shorten them and
// may give a clock of their own.
struct jobPollTiming {
  std::chrono::milliseconds wait_poll{200};    // job.wait re-reads the row this often
  std::chrono::milliseconds watch_poll{2000};  // keep_watching asks for vitals this often
  std::shared_ptr<Clock> clock;                // null: the system clock
};
jobPollTiming& jobTiming();
// Now on the timing's clock, in Unix ms.
int64_t jobPollNow();

// ---- the tools' bodies ----

// The job tool: dispatches by the call's verb.
Result<std::string> jobDispatch(Service& s, const Context& ctx, int64_t session_id, ToolRunner* runner,
                                const std::string& args);
// The keep_watching tool: blocks until one of the call's conditions fires for the watched job.
Result<std::string> keepWatching(Service& s, const Context& ctx, int64_t session_id, ToolRunner* runner,
                                 const std::string& args);

// Creates the watcher session of a job for parent (job_id 0: no job row to link), with its
// subagent activity due at deadline (Unix ms; earlier when the parent's own is). Writes no
// notice and wakes nobody: the start briefs the watcher once the job runs.
Result<db::Session> SpawnWatcher(Service& s, const Context& ctx, int64_t parent_id, int64_t job_id, bool may_kill,
                                 int64_t deadline_ms);

// One round of a job wait: the answer when the job has ended or news cuts the wait short, else
// nothing (state then holds the state last read).
Result<std::optional<std::string>> jobWaitPoll(Service& s, const Context& ctx, int64_t session_id, int64_t job_id,
                                               std::string* state);

// What ends a keep_watching call: thresholds (0 or less: not set), and the end of the call (Unix
// ms on the poll clock) with the reason it gives.
struct watchConditions {
  int64_t no_output_for = 0;  // seconds
  int64_t disk_over = 0;      // megabytes
  int64_t rss_over = 0;       // megabytes
  int64_t end = 0;
  std::string end_reason;  // "max_wait" or "deadline"
  std::string fail_pattern;
};
// One round of a keep_watching call: the answer when a condition fired, else nothing.
Result<std::optional<std::string>> keepWatchingRound(Service& s, const Context& ctx, int64_t session_id,
                                                     int64_t job_id, const watchConditions& c);

// ---- shared by the verbs and the watcher ----

// The job row the session may act on (its owner, or the live watcher spawned for it).
Result<db::Job> jobRecord(Service& s, const Context& ctx, int64_t session_id, int64_t job_id);
bool jobLive(std::string_view state);
// The tail of the job's failing stream (or its main one) and the stream it came from.
struct jobTailText {
  std::string text;
  std::string stream;
};
Result<jobTailText> jobTail(Service& s, const Context& ctx, int64_t session_id, int64_t job_id);
// The last 400 bytes of a stream without trailing line feeds, "…" in front when cut.
Result<std::string> tailOfStream(Service& s, const Context& ctx, int64_t session_id, int64_t job_id,
                                 const std::string& stream);
// The JSON answer of an ended job.
Result<std::string> jobEndedAnswer(Service& s, const Context& ctx, int64_t session_id, const db::Job& job);
// 512B, 1.5KB, 1.0MB, 3.0GB.
std::string humanBytes(int64_t n);
// What a job's spool did not keep, after its "N bytes spooled": the bytes dropped from the middle
// (", N of them dropped …") and the failed write ("\n  output lost: …"); empty when neither.
std::string jobSpoolLoss(int64_t dropped, const std::string& lost);

// A failure line of an ended job's spool, tagged with its stream.
struct failMatch {
  std::string stream;
  jobs::GrepMatch match;
};
// The failure lines of a failed, signalled or lost job: the failing stream first, then the main
// one; the text of the first search that failed ("" when none).
std::pair<std::vector<failMatch>, std::string> failMatches(Service& s, const Context& ctx, int64_t session_id,
                                                           int64_t job_id, const db::Job& job,
                                                           const std::string& pattern);
// The case-insensitive failure vocabulary searched when a call names no pattern.
inline constexpr std::string_view kDefaultFailPattern =
    "(?i)\\b(fail|failed|failing|failure|errors?|panic|fatal|cannot|could not|denied|refused|traceback|exception|"
    "data race)\\b";

}  // namespace kiv::agent
