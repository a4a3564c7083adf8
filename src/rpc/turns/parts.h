// What the application's objects share: the objects themselves, declared, so that each one's
// header can name the others it holds a reference to without including them.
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

// What the families that only read and write the store use of the server ("catalog.",
// "credential.").
struct StoreFamily {
  db::DB* db;
  agent::Service* agent;
};

// The one place where a server-wide thread that can reach the store registers its stop. The
// server runs every stop, the last registered first, after its turns, handlers and I/O threads
// have ended; a stop returns only once its thread has ended, so the store may close right after.
// Registered after the stops ran, a stop runs at once.
class StopList {
 public:
  void OnShutdown(std::function<void()> stop);
  // Runs every stop registered so far, the last first; later ones run as they are registered.
  void RunAll();

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> stops_;  // guarded by mu_
  bool ran_ = false;                          // guarded by mu_
};

// A host's registration, as the job traffic sees it: the jobs it reports checked against those
// recorded for it. Implemented where the jobs live.
class HostJobs {
 public:
  virtual ~HostJobs() = default;
  // Starts the check on a thread of its own and returns at once.
  virtual void reconcileJobs(const Context& conn_ctx, const std::string& host, const json::Value& reported,
                             const std::vector<db::Job>& recorded) = 0;
};

// The start-up refresh of the context caches, as start-up reconciliation waits for it.
// Implemented where the refresh lives.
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
