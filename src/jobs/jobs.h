// The background-job runner of a tool host.
//
// A Runner starts jobs (long commands that outlive the tool call that started them) in spool
// directories of its own under a root, one per job id, and keeps their output in framed spool
// files that outlive the process, so that a later runner of the same host name can adopt the
// jobs still running when it starts. It reports what happens through Event records handed to
// one callback: "output" and "heartbeat" from its loop, "notify" lines a job writes to its FIFO,
// and one "exit" per job.
//
//   auto r = jobs::Runner::New("laptop", root, log);
//   (*r)->OnEvent([](const jobs::Event& ev) { ... });
//   auto st = (*r)->Start(spec);
//   auto w = (*r)->Read(spec.id, "stdout", 0, 0);
//
// Threads: every operation may be called from any thread at any time. The runner owns exactly
// one thread, its loop, however many jobs it holds: the loop reads the output pipes or terminal of
// every job it runs itself, its notify FIFO and its process's end (all woken by epoll), drains and
// finalises ended jobs, watches adopted ones and sends the periodic events. A job started under a
// keeper (RunnerOptions::keeper, as a tool host starts them) has its output read by the keeper for
// its whole life; the loop follows that job's spool files as they grow. Waits of an operation (a kill's
// grace, an input's settle time) run on the caller's thread. The event callback runs with no lock
// of the runner held, on the loop thread or on the thread of a Kill of an adopted job, of OnEvent
// or of HoldEvents, and must be safe to call from several threads. It should hand the event on
// and return: a callback that blocks holds up every job's output, and one that calls Kill or
// Close on the loop thread waits for work that only the loop itself can do (the end is then
// recorded after the call returns).
//
// Locks: the runner's table mutex, the event mutex, one mutex per job and one per spool stream;
// a job's mutex is taken before a stream's, and no other two are held together. Events go to
// the callback one at a time and in their order, by one thread at a time; one the callback
// itself causes goes after it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "jobs/proc_linux.h"
#include "jobs/spool.h"

namespace kiv::jobs {

// Starting an id whose spool directory already exists.
inline const ErrorKind ErrSpoolExists{"spool directory already exists"};

// Job states. A job is live while starting or running.
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kExited = "exited";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kKilled = "killed";
inline constexpr std::string_view kTimedOut = "timed_out";
inline constexpr std::string_view kLost = "lost";
bool IsLive(std::string_view state);

// The public state of one job.
struct Status {
  int64_t id = 0;
  std::string state;
  int pid = 0;
  int pgid = 0;
  int exit_code = 0;         // left out of the JSON when 0
  std::string term_signal;   // left out when empty
  int64_t started_at = 0;    // Unix ms; this and the two below left out when 0
  int64_t ended_at = 0;
  int64_t last_output_at = 0;
  int64_t bytes = 0;         // left out when 0
  std::string spool;         // the job's directory
  std::string mode;
  bool adopted = false;      // left out when false
  bool orphan = false;       // left out when false; the runner never sets it
  // The job ended while no runner of its host ran, and the runner that adopted it found it ended;
  // left out when false.
  bool ended_away = false;
  // Payload bytes dropped from the middle of the job's streams to hold each spool to its bound;
  // left out when 0.
  int64_t dropped = 0;
  // The first spool write that failed, as "<stream> from offset <n>: <cause>": the stream's
  // output from there on was lost. Left out when empty.
  std::string lost;
  // A job found ended at its adoption (ended_away) carries what its end notice needs, since no
  // exit event tells it: the tail and its stream, and the last lines it wrote to its notify FIFO
  // that no runner reported. Each left out when empty.
  std::string tail;
  std::string tail_stream;
  std::vector<std::string> notes;
  // Members of the job's process group that were alive when its leader ended: the job lasted
  // until the last of them was gone (or killed). With them, when the leader ended (Unix ms).
  // Each left out when 0.
  int left = 0;
  int64_t leader_ended_at = 0;
  // Descendants that had left the job's group (a session of their own): ended with the job by its
  // keeper, their pids named here. Left out when empty.
  std::vector<int> escaped;

  json::Value ToJSON() const;
  bool operator==(const Status&) const = default;
};

// What the runner reports. Each kind fills only its own fields: "output" (job_id, bytes,
// last_output_at), "heartbeat" (jobs), "notify" (job_id, message), "exit" (job_id, state and, when
// the runner knows them, bytes, last_output_at, exit_code, term_signal, tail, tail_stream, dropped,
// lost, ended_at).
struct Event {
  std::string kind;
  int64_t job_id = 0;
  int64_t bytes = 0;
  int64_t last_output_at = 0;
  std::string state;
  int exit_code = 0;
  std::string term_signal;
  std::string tail;
  std::string tail_stream;
  std::string message;
  std::vector<Status> jobs;
  int64_t dropped = 0;   // as in Status
  std::string lost;      // as in Status
  int64_t ended_at = 0;  // "exit": when the job ended (its leader, or the last of its group), Unix ms
  int left = 0;                 // "exit": as in Status
  int64_t leader_ended_at = 0;  // "exit": as in Status
  std::vector<int> escaped;     // "exit": as in Status
  // "notify" of a line read from a keeper's spool: the spool offset past it, which the runner
  // keeps for the next one once the event has been handed on (0: none). Not for the callback.
  int64_t notify_next = 0;
};

// The answer of Write: the output of the job's main stream from just before the input.
struct InputResult {
  std::string output;
  int64_t next = 0;
  std::string tail;
  bool eof = false;  // "at_current_end"
  bool truncated = false;
  int64_t dropped = 0;  // as in Window; left out when 0
  // The bytes of the input the job's stdin took, and those it did not take before the write's
  // bound (kInputWriteWait, or the settle time when longer): a job that does not read fills its
  // pipe and the rest is not sent. Both left out when 0.
  int64_t taken = 0;
  int64_t not_taken = 0;

  json::Value ToJSON() const;
};

// The longest a write to a job's input waits for the job to take it, when the settle time is
// shorter; what is not taken by then is answered as not taken.
inline constexpr std::chrono::milliseconds kInputWriteWait{2000};

// The answer of Kill: the job's status and the pids of its group still alive when the kill gave
// up waiting.
struct KillResult {
  Status status;
  std::vector<int> survivors;  // left out of the JSON when empty

  json::Value ToJSON() const;  // the status's keys, then "survivors"
};

// The answer of Vitals.
struct Vitals {
  Status status;
  int64_t elapsed_ms = 0;
  int64_t rss_bytes = 0;
  int64_t disk_bytes = 0;
  int procs = 0;
  bool procs_known = false;

  json::Value ToJSON() const;  // the status's keys, then the five above
};

// The answer of Signal: delivered is always true without an error; gone lists the group's pids
// that were there before the signal and not after it.
struct SignalResult {
  bool delivered = false;
  std::vector<int> gone;
};

// A process named by its pid and its start time (clock ticks after boot; 0 when unreadable): the
// pair tells a live process from one that merely reuses the pid.
struct RunnerID {
  int pid = 0;
  uint64_t start = 0;
  // The process still runs with that start time; false for a pid of 0 or a start of 0.
  bool Alive() const;
};
RunnerID SelfRunnerID();

// The bytes each stream's spool file keeps on disk by default: its first quarter holds the
// stream's beginning, the rest its end (see SpoolStream::SetBound).
inline constexpr int64_t kDefaultSpoolBound = int64_t{1} << 30;
// The notify lines of a job found ended at its adoption that its status carries (the last ones).
inline constexpr size_t kMaxAdoptedNotes = 5;

// The timings of a runner. The defaults are the production ones; tests shrink them.
struct RunnerOptions {
  // The clock of every recorded time and of the notify spacing and heartbeat schedule.
  std::shared_ptr<Clock> clock;
  // The loop's tick: output events and heartbeats.
  std::chrono::milliseconds loop_period{2000};
  // Heartbeats go out at a third of the shortest interval asked for, never closer than this.
  std::chrono::milliseconds heartbeat_floor{2000};
  // How often the leader of an adopted job is checked.
  std::chrono::milliseconds watch_period{5000};
  // At most one notify event per job per this much (on the clock above).
  std::chrono::milliseconds notify_spacing{10000};
  // How long an ended job's output may stay open before it is cut.
  std::chrono::milliseconds drain_grace{2000};
  // How often the rest of a job's group is looked for once its leader has ended.
  std::chrono::milliseconds group_poll{200};
  // Kill: the group is listed at most this often while waiting, the leader of an adopted job
  // checked at this often, and the waits after SIGKILL and for the end to be recorded.
  std::chrono::milliseconds kill_poll{20};
  std::chrono::milliseconds adopted_kill_poll{50};
  std::chrono::milliseconds after_sigkill{5000};
  std::chrono::milliseconds finalize_wait{5000};
  // A job's grace when its spec gives none, and the cap of any grace.
  std::chrono::milliseconds default_grace{10000};
  std::chrono::milliseconds max_grace{300000};
  // The grace Close gives each live job.
  std::chrono::milliseconds close_grace{10000};
  // The longest settle time of Write.
  std::chrono::milliseconds max_settle{60000};
  // The program words of the job keeper (see keeper.h), e.g. {"/proc/self/exe", "job-keeper"}:
  // each job then runs as the keeper's child, its output read into the spool by the keeper, and
  // leaves how it ended in its directory, so that the job outlives this process whole and a runner
  // that adopts it after a restart records its real end. Empty: jobs are this process's children,
  // their output dies with it, and an adopted job's end is recorded as lost.
  std::vector<std::string> keeper;
  // How long a start waits for the keeper's report, and how long the keeper of an adopted job
  // that has gone is given to leave its status (the job is then recorded as lost).
  std::chrono::milliseconds keeper_report_wait{10000};
  std::chrono::milliseconds keeper_wait{5000};
  // The bytes each spool file of a job keeps on disk (0: no bound).
  int64_t spool_bound = kDefaultSpoolBound;
  // Test hook: called on the loop thread after each tick.
  std::function<void()> on_tick;
};

class Runner {
 public:
  using Callback = std::function<void(const Event&)>;

  // Creates the spool root (0700), adopts the jobs a dead runner of the same host left in it,
  // and starts the loop. A null log takes the process's default logger.
  static Result<std::unique_ptr<Runner>> New(std::string host, std::string root,
                                             std::shared_ptr<Logger> log,
                                             RunnerOptions opts = {});
  // Close, then ends the loop thread. Jobs left running keep running; their files are closed.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  const std::string& Host() const { return host_; }
  const std::string& Root() const { return root_; }
  const std::shared_ptr<Logger>& Log() const { return log_; }

  // Installs the event callback, replacing an earlier one. Events that came while there was none
  // (an adoption reads what the keepers spooled while no runner ran) are handed to it first.
  void OnEvent(Callback cb);
  // While held, events are kept (up to kMaxHeldEvents, the oldest that is not an exit making room;
  // output counts and heartbeats, which the next ones restate, are not kept) instead of being
  // handed on; releasing hands the kept ones on. A
  // tool host holds them from a lost connection until the next one has registered, since a
  // server takes no job event from a host it does not know.
  void HoldEvents(bool hold);
  static constexpr size_t kMaxHeldEvents = 4096;
  // Stops the periodic events and the watches, then kills every live job (grace 10 s). The
  // table and the spool stay. A second Close only repeats the kills of jobs still live.
  void Close();

  // What confines a job: called once the job's directory and files are made and before the job
  // starts, with that directory; answers the Landlock ruleset descriptor (landlock::Ruleset::fd)
  // the job restricts itself to (-1 for none) and the private view of the file system it takes
  // before (nullptr for none). Both stay valid until Start returns. A kept job's keeper is not
  // confined (it writes the spool), only the job it starts.
  struct Confinement {
    int landlock = -1;
    const process::MountPlan* mounts = nullptr;
  };
  using Confine = std::function<Result<Confinement>(const std::string& dir)>;
  // Starts a job, confined by confine when one is given (its failure refuses the start). A refused
  // start leaves no directory, no table entry and no open file.
  Result<jobs::Status> Start(const Spec& spec, const Confine& confine = nullptr);

  // Sends data to the job's input (waiting at most kInputWriteWait, or settle_ms when longer, for
  // the job to take it, and answering how much it took), waits settle_ms (at most 60 s; only a
  // closing runner cuts it short) and answers the main stream's output since just before the write.
  // A job that closed its input is refused with how much of the data it took first.
  Result<InputResult> Write(int64_t id, std::string_view data, int64_t settle_ms);
  // Closes a pipe job's input for good.
  kiv::Status CloseStdin(int64_t id);
  // Sends a signal by name to the leader, or to the whole group.
  Result<SignalResult> Signal(int64_t id, std::string_view name, bool group);
  // SIGTERM to the group, SIGKILL when it outlives the grace (0 or less: the job's own; at most
  // 5 minutes). reason is "killed" or "timed_out" (anything else: "killed").
  Result<KillResult> Kill(int64_t id, std::chrono::milliseconds grace, std::string_view reason);
  // The same kill without waiting for it: SIGTERM to the group now (the reason recorded), then
  // SIGKILL when the group outlives the grace, sent by the runner's one escalation thread, which
  // waits for every such kill at once. Answers the job's status as it stands; the end is told by
  // the job's exit event. A kill of the job already under way this way is not started again.
  Result<KillResult> KillDetached(int64_t id, std::chrono::milliseconds grace, std::string_view reason);
  Result<jobs::Status> Status(int64_t id);
  // Every job in the table, lowest id first.
  std::vector<jobs::Status> List();
  Result<std::vector<Proc>> PS(int64_t id);
  Result<jobs::Vitals> Vitals(int64_t id);
  // Forgets an ended job and deletes its directory; the id can then start again.
  kiv::Status Remove(int64_t id);
  // Whole frames of a stream from a file offset (see SpoolStream::ReadWindow).
  Result<Window> Read(int64_t id, std::string_view stream, int64_t from, int64_t max);
  // The lines of a stream that match an RE2 pattern (see SpoolStream::Grep).
  Result<GrepResult> Grep(int64_t id, std::string_view stream, std::string_view pattern,
                          int before, int after, int max);

  struct Job;  // the job record (job.h)

 private:
  class Loop;
  Runner(std::string host, std::string root, std::shared_ptr<Logger> log, RunnerOptions opts);

  void Emit(const Event& ev);
  // A notify event of a keeper's spool has left the hold: handed on (told), so the spool's reading
  // moves past its line for good, or dropped. emit_mu_ not held.
  void NotifySettled(const Event& ev, bool told);
  Result<std::shared_ptr<Job>> Lookup(int64_t id);
  std::vector<std::shared_ptr<Job>> Snapshot();
  void Reconcile();
  Result<KillResult> KillAdopted(const std::shared_ptr<Job>& job, std::chrono::milliseconds grace,
                                 std::string reason);
  // The end of a kill of an adopted job: recorded (and told) when the job is gone, else the job
  // stays running and its survivors are answered.
  KillResult FinishAdoptedKill(const std::shared_ptr<Job>& job, const std::string& reason, bool gone);
  // The escalation thread of KillDetached, and its stop (joined).
  struct PendingKill;
  void EscalateKills();
  void StopEscalation();
  bool AwaitGroupGone(Job& job, std::chrono::milliseconds d);
  void WriteMetaLogged(Job& job);

  const std::string host_;
  const std::string root_;
  const std::shared_ptr<Logger> log_;
  const RunnerOptions opts_;
  const RunnerID self_;

  std::mutex mu_;  // guards jobs_
  std::map<int64_t, std::shared_ptr<Job>> jobs_;

  // Hands the queued events to the callback one at a time, in order, with emit_mu_ (held on entry
  // and on return) released while it runs; one thread at a time does so, and a call from another
  // returns once the events queued before it have been handed on (or are held).
  void deliverLocked(std::unique_lock<std::mutex>& lock);

  std::mutex emit_mu_;  // guards emit_, hold_, pending_ and deliverer_
  std::condition_variable deliver_cv_;  // wakes threads waiting for the deliverer to finish
  Callback emit_;
  bool hold_ = false;
  std::deque<Event> pending_;  // events not yet handed on: queued, or kept while held
  std::thread::id deliverer_;   // the thread handing events on, if any

  std::mutex stop_mu_;  // guards stopped_; stop_cv_ wakes waits cut short by Close
  std::condition_variable stop_cv_;
  bool stopped_ = false;

  // Kills under way without a waiting caller (KillDetached). Lock order: kills_mu_ before a job's
  // mutex; the thread holds neither while it signals or looks at /proc.
  std::mutex kills_mu_;  // guards pending_kills_, kills_stop_ and the start of escalator_
  std::condition_variable kills_cv_;
  std::vector<std::unique_ptr<PendingKill>> pending_kills_;
  bool kills_stop_ = false;
  std::thread escalator_;  // started by the first KillDetached; joined by the destructor

  std::unique_ptr<Loop> loop_;
};

}  // namespace kiv::jobs
