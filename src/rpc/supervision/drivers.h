#pragma once

#include "rpc/turns/parts.h"

namespace kiv::rpc {

// Server-driven turns. A session is woken by the agent service's Wake hook, a job's end, the
// supervisor, start-up or a subagent's completion; one driver per woken session delivers its
// notices and runs a turn on its tool host when one is due, and a finished subagent goes through
// the completion gate. Wakes coalesce: a session has at most one pending wake and one driver.
//
// Threads: wake may be called from any thread and returns at once. Drivers run on at most 64
// threads of their own (more sessions wait in a queue, still counted as driven); a driver that must
// try again later leaves its thread and is woken by the one retry thread a minute on. stopDrivers
// (the server's Stop, and the stop list once a driver started) ends and joins them all.
//
// Locks: wake_mu_ guards the wake slots and the test observer; driver_mu_ the driven sessions,
// their threads and the queue; retry_mu_ the retry timer. Each wake slot has its own mutex for its
// pending wake. Lock order: driver_mu_ before a wake slot's mutex; wake_mu_ and retry_mu_ are held
// alone (wakes that fall due are sent after retry_mu_ is released).
class Drivers {
 public:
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
  explicit Drivers(const Deps& d)
      : db_(d.db),
        agent_(d.agent),
        logger_(d.logger),
        conns_(d.conns),
        hosts_(d.hosts),
        gate_(d.gate),
        fanout_(d.fanout),
        chat_(d.chat),
        workspaces_(d.workspaces),
        toolruns_(d.toolruns),
        completion_(d.completion),
        trees_(d.trees),
        stops_(d.stops) {}
  Drivers(const Drivers&) = delete;
  Drivers& operator=(const Drivers&) = delete;

  // Leaves one pending wake for the session (wakes coalesce) and makes sure one driver runs for
  // it: the driver delivers its notices and runs a turn on its tool host when one is due. The
  // agent service's Wake hook.
  void wake(int64_t session_id);
  // Sleeps until a pending wake (consumed), ctx's end, longest (zero: no limit) or the stop.
  void waitWake(const Context& ctx, int64_t session_id, std::chrono::nanoseconds longest);
  // Whether the stored transcript asks for a model turn.
  bool respondDue(const Context& ctx, int64_t session_id);
  // Ends a still-live subagent activity as "failed" ("unstarted" when, for a spawn-level
  // failure, its session never used a token) and sends its owner a "failed" notice.
  void failSubagent(const Context& ctx, const db::Activity& activity, const Error& cause, const std::string& reason,
                    bool spawn_level);
  // The clause that tells the owner where a failed child's own tree can still be read; "" when
  // its workspace is not a tree of its own.
  std::string salvageHint(const Context& ctx, int64_t session_id);
  // The stop: no driver starts any more, waiting drivers and the retry thread are woken, and every
  // driver thread is joined (one that runs the stop itself is detached).
  void stopDrivers();

  // Test-only: every wake goes to the observer, and no driver runs.
  void SetWakeObserverForTest(std::function<void(int64_t session_id)> observer);
  // Test-only: driver threads running now (finished ones are joined first).
  size_t DriverThreadsForTest();

 private:
  struct WakeSlot;

  std::shared_ptr<WakeSlot> wakeSlot(int64_t session_id);
  // Starts the session's driver thread unless one runs.
  void ensureDriver(int64_t session_id);
  void driverThread(uint64_t key, int64_t session_id);
  // Drives one session until it has nothing to do; true when it goes back to the queue.
  bool driveSession(int64_t session_id);
  bool runDrivenTurn(const Context& ctx, int64_t session_id, const db::Activity* activity,
                     const std::function<void()>& unlock, bool* stop_note);
  std::function<void(const agent::Event&)> drivenEmit(int64_t session_id);
  void finishDrivenSession(const Context& ctx, int64_t session_id);
  // Where a driven turn's tools run: the session's pinned host, else its project's named host.
  Result<std::shared_ptr<NotifyingRunner>> drivenRunner(const Context& ctx, int64_t session_id);
  // A runner on a registered named host that passes the pins, announcing its calls to every
  // connection but except.
  Result<std::shared_ptr<NotifyingRunner>> hostRunner(const Context& ctx, const std::string& host,
                                                      const std::string& hostname, const std::string& user,
                                                      const std::string& cwd, int64_t session_id,
                                                      const ServerConn* except);
  // Unlists an idle driver, unless a wake came meanwhile (then consumed: the driver goes on).
  bool leaveIdle(int64_t session_id);
  // Wakes the session again in a minute, from the one retry thread.
  void scheduleRetry(int64_t session_id);
  void retryLoop();
  bool driversStopping() const;

  // Constant after construction.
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

  std::atomic<bool> driver_stop_{false};  // the stop was given
  std::once_flag drivers_wired_;          // the stop registered, by the first driver

  std::mutex wake_mu_;
  // State below is guarded by wake_mu_.
  std::function<void(int64_t)> wake_observer_;               // test-only
  std::map<int64_t, std::shared_ptr<WakeSlot>> wake_slots_;  // never removed

  std::mutex driver_mu_;
  // State below is guarded by driver_mu_.
  std::set<int64_t> drivers_;                       // sessions driven now
  std::map<uint64_t, std::thread> driver_threads_;  // by key
  std::vector<std::thread> finished_drivers_;       // to be joined
  std::deque<int64_t> driver_queue_;                // waiting for a thread
  uint64_t driver_next_ = 0;                        // the last thread key handed out

  std::mutex retry_mu_;
  std::condition_variable retry_cv_;
  // State below is guarded by retry_mu_.
  std::multimap<SteadyTime, int64_t> retries_;  // when to wake which session
  std::thread retry_thread_;                    // joined by stopDrivers
};

}  // namespace kiv::rpc
