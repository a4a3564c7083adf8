// The activity supervisor (Supervisor) and its texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "db/work/activities.h"
#include "rpc/turns/parts.h"

namespace kiv::rpc {

// The owner's checkpoint at nine tenths of an activity's span, at now (Unix milliseconds).
std::string deadlineWarningBody(const db::Activity& a, int64_t now_ms);

// A span of milliseconds in whole seconds (halves away from zero), as "27m0s" or "-3s".
std::string wholeSecondsText(int64_t ms);

// The activity supervisor: every interval, the live activities are looked at by their deadlines
// and heartbeats. Owners are warned at nine tenths of a span and poked about unattended jobs;
// running jobs whose heartbeats stopped, and whatever is past its deadline, are ended (jobs
// through their kill path, Jobs), their owners told and woken; then the sessions of finished
// subagents are ended.
//
// Threads: the passes run on the supervisor's own thread, started once by start-up
// (startSupervisor) and ended by its stop on the stop list (requestStop only signals it; the
// thread ends after its pass). Start-up also ends activities here, on the serving thread; tests
// and benchmarks run single passes on theirs.
//
// Locks: super_mu_ guards the stop signal, poke_mu_ the poke times. Each is held alone and briefly:
// this object takes no other object's lock while holding its own.
class Supervisor {
 public:
  struct Deps {
    db::DB* db;
    std::shared_ptr<Logger> logger;
    TurnGate& gate;
    Drivers& drivers;
    Jobs& jobs;
    SessionTrees& trees;
    StopList& stops;
  };
  explicit Supervisor(const Deps& d)
      : db_(d.db),
        logger_(d.logger),
        gate_(d.gate),
        drivers_(d.drivers),
        jobs_(d.jobs),
        trees_(d.trees),
        stops_(d.stops) {}
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Tunables, set before Serve. A pass over the live activities every interval (15 s; none at
  // start), at the time the clock gives (the system clock).
  std::chrono::nanoseconds SupervisorInterval{0};
  std::function<std::chrono::system_clock::time_point()> SupervisorClock;
  // How long one kill a pass sends may take before it counts as failed (10 s).
  std::chrono::nanoseconds SupervisorKillBound{0};
  // When this server started (Unix milliseconds, by SupervisorClock): a running job never heard
  // from counts its lost window from the later of its start and this. Taken by startSupervisor
  // when zero; zero counts from the job's start alone.
  std::atomic<int64_t> ServerStartedAt{0};

  // The supervisor thread: started once (without a store, never), stopped from the stop list.
  void startSupervisor();
  // The stop signal: the thread ends after its pass.
  void requestStop();
  // An activity has a warning or deadline at at_ms (Unix ms, by the pass's clock): the thread's
  // next pass comes no later than then.
  void activityDue(int64_t at_ms);
  // One pass: warns owners at nine tenths of a span, ends running jobs whose heartbeats stopped,
  // pokes the owners of unattended jobs and ends what is past its deadline; then ends the
  // sessions of finished subagents.
  void superviseOnce(const Context& ctx);
  // Ends a live activity in state (its owner told and woken); jobs go through their kill path.
  void terminateActivity(const Context& ctx, const db::Activity& a, const std::string& state, const std::string& body);
  // Ends the session's subagent activity "timed_out", as a pass would, when it is live and past
  // its deadline; for the session's own turn, which met the deadline before the next pass. True
  // when the activity has ended (now or before).
  bool timeOutAtDeadline(const Context& ctx, int64_t session_id);
  // Now, by SupervisorClock (else the system clock), in Unix milliseconds.
  int64_t superNowMs() const;

 private:
  // The thread's loop: a pass every interval until the stop.
  void supervise();
  void terminateJob(const Context& ctx, const db::Activity& a, const std::string& state, const std::string& body);
  void noticeOwner(const Context& ctx, const db::Activity& a, const std::string& state, const std::string& body);
  void pokeOwner(const Context& ctx, const db::Activity& a);
  bool turnRunning(int64_t session_id) const;
  // Since when a running job's runner has been silent: its last heartbeat, or, when none reached
  // the store, the later of its start and this server's start.
  int64_t heardFrom(const Context& ctx, const db::Activity& a) const;

  // Constant after construction.
  db::DB* const db_;
  const std::shared_ptr<Logger> logger_;
  TurnGate& gate_;
  Drivers& drivers_;
  Jobs& jobs_;
  SessionTrees& trees_;
  StopList& stops_;

  std::mutex super_mu_;
  std::condition_variable super_cv_;
  // State below is guarded by super_mu_.
  bool super_stop_ = false;  // the stop signal was given

  // The earliest warning or deadline the last pass saw ahead (Unix ms by the pass's clock; 0:
  // none): the thread's next pass comes no later, so a span shorter than the interval is warned
  // and ended on time. Written by the pass, read by the thread after it.
  std::atomic<int64_t> next_due_ms_{0};
  bool due_changed_ = false;  // guarded by super_mu_: next_due_ms_ moved earlier since the wait began

  std::mutex poke_mu_;
  // State below is guarded by poke_mu_.
  std::map<int64_t, int64_t> last_poke_;  // when each activity was last poked

  std::once_flag super_once_;
  std::thread super_thread_;  // started under super_once_; joined by the stop
};

}  // namespace kiv::rpc
