#pragma once

#include "rpc/turns/parts.h"

namespace kiv::rpc {

// Server-driven turns: one driver per woken session delivers its notices and runs a turn on its tool host when one is due.
class Drivers {
 public:
  // guarded by wake_mu_; test-only
  // Session drivers (drivers.cc). Lock order: driver_mu_ before a wake slot's own mutex;
  // wake_mu_ is held alone.
  struct WakeSlot;
  struct Deps {
    db::DB* db;
    agent::Service* agent;
    std::shared_ptr<Logger> logger;
    ConnServer& conns;
    HostRegistry& hosts;
    TurnGate& gate;
    FanOut& fanout;
    Chat& chat;
    Workspaces& workspaces;
    ToolRuns& toolruns;
    Completion& completion;
    SessionTrees& trees;
    StopList& stops;
  };
  explicit Drivers(const Deps& d) : db_(d.db), agent_(d.agent), logger_(d.logger), conns_(d.conns), hosts_(d.hosts), gate_(d.gate), fanout_(d.fanout), chat_(d.chat), workspaces_(d.workspaces), toolruns_(d.toolruns), completion_(d.completion), trees_(d.trees), stops_(d.stops) {}
  Drivers(const Drivers&) = delete;
  Drivers& operator=(const Drivers&) = delete;

  // ---- server-driven turns (drivers.cc) ----
  // Leaves one pending wake for the session (wakes coalesce) and makes sure one driver runs for
  // it: the driver delivers its notices and runs a turn on its tool host when one is due. The
  // agent service's Wake hook.
  void wake(int64_t session_id);
  // Test-only: every wake goes to the observer, and no driver runs.
  void SetWakeObserverForTest(std::function<void(int64_t session_id)> observer);
  // Starts the session's driver thread unless one runs.
  void ensureDriver(int64_t session_id);
  // Sleeps until a pending wake (consumed), ctx's end, longest (zero: no limit) or the stop.
  void waitWake(const Context& ctx, int64_t session_id, std::chrono::nanoseconds longest);
  // Whether the stored transcript asks for a model turn.
  bool respondDue(const Context& ctx, int64_t session_id);
  // Where a driven turn's tools run: the session's pinned host, else its project's named host.
  Result<std::shared_ptr<NotifyingRunner>> drivenRunner(const Context& ctx, int64_t session_id);
  // A runner on a registered named host that passes the pins, announcing its calls to every
  // connection but except.
  Result<std::shared_ptr<NotifyingRunner>> hostRunner(const Context& ctx, const std::string& host,
                                                      const std::string& hostname, const std::string& user,
                                                      const std::string& cwd, int64_t session_id,
                                                      const ServerConn* except);
  // Ends a still-live subagent activity as "failed" ("unstarted" when, for a spawn-level
  // failure, its session never used a token) and sends its owner a "failed" notice.
  void failSubagent(const Context& ctx, const db::Activity& activity, const Error& cause, const std::string& reason,
                    bool spawn_level);
  // The clause that tells the owner where a failed child's own tree can still be read; "" when
  // its workspace is not a tree of its own.
  std::string salvageHint(const Context& ctx, int64_t session_id);
  // Test-only: driver threads running now (finished ones are joined first).
  size_t DriverThreadsForTest();
  std::shared_ptr<WakeSlot> wakeSlot(int64_t session_id);
  // Drives one session until it has nothing to do; true when it goes back to the queue.
  bool driveSession(int64_t session_id);
  void driverThread(uint64_t key, int64_t session_id);
  // Wakes the session again in a minute, from the one retry thread.
  void scheduleRetry(int64_t session_id);
  void retryLoop();
  bool runDrivenTurn(const Context& ctx, int64_t session_id, const db::Activity* activity,
                     const std::function<void()>& unlock, bool* stop_note);
  std::function<void(const agent::Event&)> drivenEmit(int64_t session_id);
  void finishDrivenSession(const Context& ctx, int64_t session_id);
  // Unlists an idle driver, unless a wake came meanwhile (then consumed: the driver goes on).
  bool leaveIdle(int64_t session_id);
  void stopDrivers();
  bool driversStopping() const;

 private:
  db::DB* const db_;
  agent::Service* const agent_;
  const std::shared_ptr<Logger> logger_;
  ConnServer& conns_;
  HostRegistry& hosts_;
  TurnGate& gate_;
  FanOut& fanout_;
  Chat& chat_;
  Workspaces& workspaces_;
  ToolRuns& toolruns_;
  Completion& completion_;
  SessionTrees& trees_;
  StopList& stops_;
  std::mutex wake_mu_;
  std::function<void(int64_t)> wake_observer_;  std::map<int64_t, std::shared_ptr<WakeSlot>> wake_slots_;  // guarded by wake_mu_; never removed
  std::mutex driver_mu_;
  std::set<int64_t> drivers_;                                 // guarded by driver_mu_: sessions driven now
  std::map<uint64_t, std::thread> driver_threads_;            // guarded by driver_mu_
  std::vector<std::thread> finished_drivers_;                 // guarded by driver_mu_: to be joined
  std::deque<int64_t> driver_queue_;                          // guarded by driver_mu_: waiting for a thread
  std::mutex retry_mu_;
  std::condition_variable retry_cv_;
  std::multimap<SteadyTime, int64_t> retries_;  // guarded by retry_mu_: when to wake which session
  std::thread retry_thread_;                    // guarded by retry_mu_; joined by stopDrivers
  uint64_t driver_next_ = 0;                                  // guarded by driver_mu_
  std::atomic<bool> driver_stop_{false};
  std::once_flag drivers_wired_;
};

}  // namespace kiv::rpc
