// The job record of the runner and the pieces its operations and its loop share. Internal to the
// package.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <array>
#include <vector>

#include "jobs/jobs.h"
#include "jobs/keeper.h"
#include "jobs/osfile.h"
#include "jobs/spool.h"

namespace kiv::jobs {

// A one-way gate: released once, waited on by any number of threads.
class Latch {
 public:
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  bool Released() const {
    std::lock_guard lock(mu_);
    return released_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return released_; });
  }
  // True when released within d.
  bool WaitFor(std::chrono::milliseconds d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return released_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
};

// A descriptor shared between the loop and the operations: closing drops the job's reference,
// and the descriptor itself closes when the last user lets go, so a write under way never lands
// on a number reused by another file.
using SharedFd = std::shared_ptr<UniqueFd>;

struct Runner::Job {
  // Set before the job is shared, then fixed.
  int64_t id = 0;
  Spec spec;
  std::string dir;
  bool adopted = false;
  RunnerID owner;
  int pid = 0;
  int pgid = 0;
  uint64_t pid_start = 0;
  // The keeper that is the job's parent (0: none; the job is this process's child). Its wait
  // status of the job is read from the job's directory.
  int keeper_pid = 0;
  uint64_t keeper_start = 0;
  std::vector<std::shared_ptr<SpoolStream>> streams;
  // The streams are written by another process (the job's keeper, or the keeper of an adopted
  // job): this runner follows the spool files as they grow for the job's counters and tail.
  bool follow = false;
  bool has_finalized = true;  // adopted jobs have no finalisation
  // The spool of the job's notify FIFO, which its keeper reads into it (none: this runner reads
  // the FIFO itself, or the job has none).
  std::shared_ptr<SpoolStream> notify_spool;

  // The loop's own: the read sources of the streams (parallel to streams; null once ended), the
  // notify FIFO, the process's pidfd, the notify line being read, the wait status.
  std::vector<SharedFd> srcs;
  int readers = 0;
  SharedFd notify_f;
  UniqueFd pidfd;
  std::string notify_line;
  bool notify_overflow = false;
  int64_t notify_read = -1;  // where this runner's reading of notify_spool has got to (-1: notify_next)
  bool have_wait_status = false;
  int wait_status = 0;
  bool drain_started = false;
  std::chrono::steady_clock::time_point drain_deadline;
  bool finalize_done = false;
  // Until when an adopted job's keeper is awaited once the job is gone; unset before.
  std::optional<std::chrono::steady_clock::time_point> keeper_awaited;
  // When the leader's end was seen (Unix ms; 0 before): the job's end, whatever its descendants
  // hold open after it, unless members of its group outlive it.
  int64_t reaped_at = 0;
  // The group may have outlived the leader: it is looked at (first in the turn of the reaping),
  // and while members are found the job lasts, looked for every group_poll (the drain starts once
  // they are gone); when they were found gone (Unix ms; 0 before, and when none outlived the leader).
  bool group_wait = false;
  bool group_first_look = false;  // the look due is the first since the leader's end
  std::chrono::steady_clock::time_point next_group_look;
  int64_t group_ended_at = 0;
  // A kept job's pidfd is its keeper's once its leader has gone.
  bool keeper_pidfd = false;
  // Streams whose failed write has been reported (parallel to streams).
  std::vector<char> lost_seen;

  Latch waited;     // the leader has been reaped
  Latch drained;    // the stream reads have ended
  Latch finalized;  // the end is recorded and the files closed

  mutable std::mutex mu;  // guards every field below
  SharedFd stdin_f;       // a pipe job's input, or the pty master
  bool stdin_open = false;
  std::string state;
  int exit_code = 0;
  std::string term_signal;
  int64_t started_at = 0;
  int64_t ended_at = 0;
  int64_t last_output_at = 0;
  int64_t bytes = 0;
  std::string kill_reason;
  int64_t notify_last = 0;
  bool dirty = false;
  bool ended_away = false;  // ended while no runner of its host ran (found so at adoption)
  std::string lost;         // the first failed spool write (Status::lost)
  // Where the reading of notify_spool has got to for good (Meta::notify_next): past the lines
  // handed on, not those read and still held, which a runner that comes after this one must tell.
  int64_t notify_next = 0;
  int notify_held = 0;      // notify events of the spool emitted and not yet handed on
  std::vector<std::string> notes;  // an ended_away job's unreported notify lines (Status::notes)
  int left = 0;                    // members of the group alive at the leader's end (Status::left)
  int64_t leader_ended_at = 0;     // with them: when the leader ended
  std::vector<int> escaped;        // descendants outside the group its keeper ended (Status::escaped)
  int64_t kill_started_at = 0;     // when a kill first signalled the group (Unix ms; 0: none)
  // No process of the group is left (a signal found none, or a look at the group after its
  // leader's end): the end follows from the reaping, and the group's number, which another group
  // may take from now on, is never signalled again.
  bool group_gone = false;

  // Under mu.
  jobs::Status StatusLocked() const;
  // Members the leader "left" are not told of when the kill's own signal ended them with it: only
  // a leader that ended before the kill left anything behind.
  void ForgetLeftOfAKillLocked() {
    if (left > 0 && kill_started_at > 0 && leader_ended_at >= kill_started_at) {
      left = 0;
      leader_ended_at = 0;
    }
  }
  Meta MetaLocked() const;
  bool LiveLocked() const { return IsLive(state); }
};

// A notify line is held up to this many bytes; the rest of the line is dropped.
inline constexpr size_t kNotifyLineMax = 4096;

// The runner's one thread: every job's reads, reaping, drain and end, the adopted jobs' watch,
// and the periodic events. The queue below is how other threads hand it work.
class Runner::Loop {
 public:
  explicit Loop(Runner& r);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  kiv::Status Open();
  void Run();
  // A started job: its reads, notify FIFO and process end are followed from now on.
  void Add(std::shared_ptr<Job> job);
  // An adopted job whose leader runs: it is checked every watch period.
  void Watch(std::shared_ptr<Job> job);
  // Starts the job's drain (once) and waits until its reads have ended.
  void Drain(const std::shared_ptr<Job>& job);
  bool OnLoopThread() const;
  // Ends the periodic events and the watches; returns once the loop has stopped them.
  void Stop();
  // Ends the thread and joins it; files still open are closed.
  void Shutdown();

 private:
  enum class SourceKind { kStream, kNotify, kPid };
  struct Source {
    std::shared_ptr<Job> job;
    SourceKind kind;
    size_t idx;
    int fd;
  };

  void Main();
  void Wake();
  uint64_t Register(int fd, const std::shared_ptr<Job>& job, SourceKind kind, size_t idx);
  // Takes one of the job's descriptors out of the epoll set.
  void Forget(const Job& job, SourceKind kind, size_t idx);
  void AddJob(const std::shared_ptr<Job>& job);
  void EndStream(Job& job, size_t idx);
  void Pump(Job& job, size_t idx);
  void ReadNotify(Job& job, bool last);
  // The lines the job's keeper spooled from its FIFO since the last look (all of them at the end,
  // up to a bound).
  void ReadNotifySpool(Job& job, bool last);
  // One line: emitted unless one went out within the spacing. True when it was. spool_next: the
  // notify spool's offset past the line (0: the line came from the FIFO).
  bool NotifyLine(Job& job, std::string_view line, int64_t spool_next);
  void TryReap(Job& job);
  // TryReap for a job whose parent is its keeper.
  void TryReapKept(Job& job);
  // No process of the job's group is left (job.group_gone).
  void MarkGroupGone(Job& job);
  void StartDrain(Job& job);
  // The groups of reaped leaders whose look is due, all in one look (group_wait).
  void LookAtGroups(std::chrono::steady_clock::time_point now);
  void ServiceEnds();
  void CloseStreams(Job& job);
  void Finalize(Job& job);
  void Tick(int64_t& beat);
  void WatchAdopted();
  // An adopted job's notify FIFO (held open by its keeper) is read while the job is watched.
  void WatchNotify(const std::shared_ptr<Job>& job);
  void EndNotify(Job& job);
  // The lines a keeper spools are read as its spool grows (an inotify watch), not only on the
  // tick; without inotify the tick alone reads them.
  void FollowNotifySpool(const std::shared_ptr<Job>& job);
  void UnfollowNotifySpool(const Job& job);
  void NotifySpoolsGrew();

  Runner& r_;
  UniqueFd ep_;
  UniqueFd wake_;
  UniqueFd spool_watch_;  // inotify: the notify spools of kept jobs (invalid: none)
  std::thread thread_;
  Latch loop_done_;

  std::mutex mu_;  // guards the queues and flags below
  std::vector<std::shared_ptr<Job>> add_q_, watch_q_, drain_q_;
  bool stop_ = false;
  bool shutdown_ = false;

  // The loop thread's own.
  std::unordered_map<uint64_t, Source> sources_;
  uint64_t next_token_ = 1;
  std::vector<std::shared_ptr<Job>> active_;   // started jobs not yet finalised
  std::vector<std::shared_ptr<Job>> watched_;  // adopted jobs whose leader runs
  std::unordered_map<int, std::shared_ptr<Job>> spool_watches_;  // by inotify watch descriptor
  std::array<char, 65536> buf_{};
};

// The read a name means: pty, stdout and the empty name of a pty job are its terminal; only the
// names stdout, stderr and pty are looked for at all.
Result<std::shared_ptr<SpoolStream>> JobStream(const Runner::Job& job, std::string_view name);

// The final state of an ended process from its wait status (when there is one) and the kill
// reason.
struct ExitOutcome {
  std::string state;
  int exit_code = 0;
  std::string term_signal;
};
ExitOutcome ExitState(bool have_status, int wait_status, std::string_view kill_reason);

// The end of an adopted job whose leader is gone: the state, exit code, signal and end time of
// the status its keeper left, or lost at now without one. Job's mutex held (or the job not yet
// shared).
void RecordAdoptedEndLocked(Runner::Job& job, const KeptEnd& end, int64_t now);

// For a job whose streams another process writes: takes in the frames appended since the last
// look, updating the job's bytes, last output time and dirty mark, and the failed writes its
// keeper recorded (TakeLostWrites). No lock held. True when a failed write was new.
bool FollowStreams(Runner::Job& job, Logger& log);
// FollowStreams, then the tails of the streams read from their files, for the end of such a job.
bool FollowToTheEnd(Runner::Job& job, Logger& log);
// Failed spool writes not yet reported, of streams this runner writes or another process's
// records: each logged once (ERROR "jobs: spool write"), the first kept as the job's lost. True
// when there was a new one. No lock held.
bool TakeLostWrites(Runner::Job& job, Logger& log);

// Cuts bytes read from a notify FIFO into lines: each line (without its line feed) goes to emit
// once its line feed comes; a line is held up to kNotifyLineMax bytes and the rest of it dropped.
// line and overflow carry a line that is not finished yet.
void SplitNotifyLines(std::string& line, bool& overflow, std::string_view bytes,
                      const std::function<void(const std::string&)>& emit);
// The notify lines an ended_away job wrote that no runner reported: read from its notify spool
// from notify_next, the last kMaxAdoptedNotes of them. Job not yet shared.
std::vector<std::string> UnreportedNotes(const Runner::Job& job);

// The tail the exit event carries, and its stream's name. Job's mutex held.
std::pair<std::string, std::string> TailLocked(const Runner::Job& job);
// The exit event of a job whose end is recorded: how it ended, what its spool dropped or lost,
// what its leader left, and with_output its counts and tail. Job's mutex held.
Event ExitEventLocked(const Runner::Job& job, bool with_output);

// The job's environment: the host's own entries without the keys Env names, then Env, then
// KIV_JOB_NOTIFY; of a key given more than once only the last entry is kept.
std::vector<std::string> JobEnv(const Spec& spec, const std::string& dir,
                                const std::vector<std::string>& host_env);

// The refusal of a spec that cannot run, or Ok.
kiv::Status ValidateSpec(const Spec& spec);

}  // namespace kiv::jobs
