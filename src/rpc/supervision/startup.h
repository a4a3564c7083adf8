#pragma once

#include "rpc/turns/parts.h"

namespace kiv::rpc {

// Start-up: the agent service's hooks wired to the server's objects, and the reconciliation of
// what a previous process left behind: subagents whose driver died mid-turn are lost, the others
// and the sessions with undelivered notices are woken, finished subagents ended, restart wakes
// delivered; then the supervisor and retention threads start. A start-up wake is held back until
// the start-up context refresh has ended and the session's host has registered (at most
// StartupHostWait), so that the turn it may start finds both.
//
// Threads: wireSupervision runs on the thread that starts serving, before the first connection;
// the hooks it installs run on the agent service's threads. Held wakes wait on the one start-up
// waiter thread, started with the first held wake and ended by its stop on the stop list.
//
// Locks: held_mu_ guards the held wakes and the waiter. Lock order: held_mu_ before the host
// registry's lock (the waiter asks it which hosts are registered) and the stop list's (the
// waiter's stop is registered under it); wakes are sent after held_mu_ is released.
class Startup {
 public:
  struct Deps {
    db::DB* db;
    agent::Service* agent;
    std::shared_ptr<Logger> logger;
    ConnServer& conns;
    HostRegistry& hosts;
    TurnGate& gate;
    Drivers& drivers;
    Workspaces& workspaces;
    Supervisor& supervisor;
    Retention& retention;
    SessionTrees& trees;
    Jobs& jobs;
    StartupRefresh& refresh;
    StopList& stops;
  };
  explicit Startup(const Deps& d)
      : db_(d.db),
        agent_(d.agent),
        logger_(d.logger),
        conns_(d.conns),
        hosts_(d.hosts),
        gate_(d.gate),
        drivers_(d.drivers),
        workspaces_(d.workspaces),
        supervisor_(d.supervisor),
        retention_(d.retention),
        trees_(d.trees),
        jobs_(d.jobs),
        refresh_(d.refresh),
        stops_(d.stops) {}
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  // Installs the agent service's hooks (when there is one) and, once per server, does the
  // start-up work: reconciliation, then the supervisor and the retention thread.
  void wireSupervision();
  // The named tool host the session is pinned to, or "".
  std::string sessionHostPin(const Context& ctx, int64_t session_id);
  // True as soon as a host of that name is registered; false when the bound ran out first.
  bool waitHostRegistered(const std::string& host, std::chrono::nanoseconds bound);

 private:
  struct HeldWake {
    int64_t session_id = 0;
    std::string pin;
    std::shared_ptr<OneShot> gate;
    SteadyTime deadline;
    std::chrono::nanoseconds bound{0};
  };

  void wireAgentHooks();
  // What a previous process left behind: subagents whose driver died mid-turn are lost, the
  // others and the sessions with undelivered notices are woken (once the context refresh ended
  // and their host registered, within StartupHostWait), finished subagents ended, restart wakes
  // delivered.
  void reconcile(const Context& ctx);
  void deliverRestartWakes(const Context& ctx);
  // A wake held back until the start-up refresh ended and the session's host registered, at
  // most StartupHostWait (120 s) from now; waits in the one start-up waiter.
  void startupWake(const Context& ctx, int64_t session_id);
  // The waiter thread's loop.
  void startupWaiter();

  // Constant after construction.
  db::DB* const db_;
  agent::Service* const agent_;
  const std::shared_ptr<Logger> logger_;
  ConnServer& conns_;
  HostRegistry& hosts_;
  TurnGate& gate_;
  Drivers& drivers_;
  Workspaces& workspaces_;
  Supervisor& supervisor_;
  Retention& retention_;
  SessionTrees& trees_;
  Jobs& jobs_;
  StartupRefresh& refresh_;
  StopList& stops_;

  std::once_flag startup_once_;  // the start-up work

  std::mutex held_mu_;
  std::condition_variable held_cv_;
  // State below is guarded by held_mu_.
  std::vector<HeldWake> held_wakes_;
  bool held_stop_ = false;
  std::thread held_thread_;  // started with the first held wake
};

}  // namespace kiv::rpc
