// The activity supervisor's texts.
#pragma once

#include <cstdint>
#include <string>

#include "rpc/turns/parts.h"
#include "db/work/activities.h"

namespace kiv::rpc {

// The owner's checkpoint at nine tenths of an activity's span, at now (Unix milliseconds).
std::string deadlineWarningBody(const db::Activity& a, int64_t now_ms);

// A span of milliseconds in whole seconds (halves away from zero), as "27m0s" or "-3s".
std::string wholeSecondsText(int64_t ms);

// The activity supervisor: every interval, live activities are warned, poked and ended by their deadlines and heartbeats.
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
  explicit Supervisor(const Deps& d) : db_(d.db), logger_(d.logger), gate_(d.gate), drivers_(d.drivers), jobs_(d.jobs), trees_(d.trees), stops_(d.stops) {}
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The supervisor: a pass over the live activities every interval (15 s; none at start), at the
  // time the clock gives (the system clock).
  std::chrono::nanoseconds SupervisorInterval{0};
  std::function<std::chrono::system_clock::time_point()> SupervisorClock;
  // How long one kill a pass sends may take before it counts as failed (10 s).
  std::chrono::nanoseconds SupervisorKillBound{0};
  // ---- the activity supervisor (supervisor.cc) ----
  // One pass: warns owners at nine tenths of a span, ends running jobs whose heartbeats stopped,
  // pokes the owners of unattended jobs and ends what is past its deadline; then ends the
  // sessions of finished subagents.
  // The stop signal: the thread ends after its pass.
  void requestStop();
  void superviseOnce(const Context& ctx);
  // Ends a live activity in state (its owner told and woken); jobs go through their kill path.
  void terminateActivity(const Context& ctx, const db::Activity& a, const std::string& state,
                         const std::string& body);
  void terminateJob(const Context& ctx, const db::Activity& a, const std::string& state, const std::string& body);
  void noticeOwner(const Context& ctx, const db::Activity& a, const std::string& state, const std::string& body);
  void pokeOwner(const Context& ctx, const db::Activity& a);
  bool turnRunning(int64_t session_id) const;
  // The supervisor thread (supervisor.cc): started once, stopped by superStop.
  void startSupervisor();
  void supervise();
  int64_t superNowMs() const;

 private:
  db::DB* const db_;
  const std::shared_ptr<Logger> logger_;
  TurnGate& gate_;
  Drivers& drivers_;
  Jobs& jobs_;
  SessionTrees& trees_;
  StopList& stops_;
  std::once_flag super_once_;
  std::mutex super_mu_;
  std::condition_variable super_cv_;
  bool super_stop_ = false;  // guarded by super_mu_: the supervisor stop signal was given
  std::thread super_thread_;
  std::mutex poke_mu_;
  std::map<int64_t, int64_t> last_poke_;  // guarded by poke_mu_: when each activity was last poked
};

}  // namespace kiv::rpc
