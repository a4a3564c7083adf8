// What the application's objects share: the objects themselves, declared, so that each one's
// header can name the others it holds a reference to without including them; the stop list every
// area registers its threads' stops with; and the interfaces through which an object of a lower
// area calls one of a higher area (includes run one way only: transport -> turns -> supervision ->
// admin), each implemented by that higher object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "rpc/transport/conn.h"
#include "rpc/transport/dispatch.h"
#include "rpc/transport/protocol.h"

namespace kiv::db {
class DB;
struct Activity;
struct Job;
struct Project;
struct Session;
struct WorkspaceSnapshot;
}  // namespace kiv::db
namespace kiv::agent {
class Service;
class SkillScanner;
class ToolRunner;
struct Event;
}  // namespace kiv::agent

namespace kiv::rpc {

class ConnServer;
class HostRegistry;
class AttachRegistry;
class StopList;
class TurnGate;
class FanOut;
class Workspaces;
class ToolRuns;
class Chat;
class HostJobs;
class Drivers;
class Completion;
class SessionTrees;
class Jobs;
class Supervisor;
class Retention;
class StartupRefresh;
class ConfigSync;
class ContextRefresh;
class ToolOutputQueue;
class OneShot;
class TurnRunner;
class NotifyingRunner;
class ReconcileThreads;
class SubscriptionEngine;
struct SessionGCReport;

// The one place where a server-wide thread that can reach the store registers its stop, so that
// Shutdown can end them all before the store closes. The objects that start such threads (the
// session drivers, the supervisor, retention, start-up's held wakes, the job reconciliations,
// the background refreshes, the subscription engine) register one stop when they start their
// first, from whatever thread that is. The server runs every stop, the last registered first,
// after its turns, handlers and I/O threads have ended; a stop returns only once its thread has
// ended, so the store may close right after. Registered after the stops ran, a stop runs at once.
//
// mu_ guards the list; no stop runs under it, so a stop may register another.
class StopList {
 public:
  // From any thread.
  void OnShutdown(std::function<void()> stop);
  // Runs every stop registered so far, the last first; later ones run as they are registered.
  // Shutdown's last step.
  void RunAll();

 private:
  // State below is guarded by mu_.
  std::mutex mu_;
  std::vector<std::function<void()>> stops_;
  bool ran_ = false;  // RunAll has taken the list
};

// What a tool host's registration (ToolHostFamily, in this area) needs of the background jobs:
// the jobs the host reports checked against those the store records for it. Jobs implements it.
// Jobs lives in the supervision area, above this one, because an ended job wakes its session
// through the session drivers; so the registration reaches it through this interface instead of
// including it.
class HostJobs {
 public:
  virtual ~HostJobs() = default;
  // Starts the check on a thread of its own and returns at once (called on the registering
  // connection's executor).
  virtual void reconcileJobs(const Context& conn_ctx, const std::string& host, const json::Value& reported,
                             const std::vector<db::Job>& recorded) = 0;
};

// What start-up reconciliation (Startup, supervision area) needs of the start-up refresh of the
// context caches: it starts the refresh, and holds the sessions it wakes until the refresh has
// ended, so that none runs before its project's context cache has been re-read. ContextRefresh
// implements it. ContextRefresh lives in the admin area, above supervision; so Startup reaches it
// through this interface instead of including it.
class StartupRefresh {
 public:
  virtual ~StartupRefresh() = default;
  // Starts the start-up refresh once and keeps its end as the gate of the start-up wakes.
  virtual void beginStartupRefresh(const Context& ctx) = 0;
  // The end of the start-up refresh; null when none was started.
  virtual std::shared_ptr<OneShot> startupRefreshGate() const = 0;
  // How long a start-up wake waits for its session's host (120 s by default).
  virtual std::chrono::nanoseconds startupHostWait() const = 0;
};

}  // namespace kiv::rpc
