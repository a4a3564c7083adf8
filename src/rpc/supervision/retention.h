// Retention (Retention), and the report of a retention pass, also the answer of session.gc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rpc/turns/parts.h"

namespace kiv::rpc {

// A candidate left in place, and why.
struct SessionGCDeferred {
  int64_t session_id = 0;
  std::string reason;
};

struct SessionGCReport {
  bool dry_run = false;
  // A real pass that pruned: the API log rows and bytes deleted; otherwise what the scan found due.
  int64_t raw_log_rows = 0;
  int64_t raw_log_bytes = 0;
  std::vector<int64_t> deleted;             // in the order of deletion; empty in a dry run
  std::vector<SessionGCDeferred> deferred;  // in the order met
  int64_t ended_sessions = 0;               // due at the start of the pass
  int64_t oldest_ended = 0;                 // Unix ms; 0 when none

  json::Value ToJSON() const;
  static Result<SessionGCReport> FromJSON(const json::Value& v);
};

// The reason a candidate with a live descendant waits.
std::string LiveDescendantReason(int64_t descendant);

// Retention: ended sessions past their keep are deleted with their spools and workspaces (a
// candidate with a live descendant waits), and the API log is pruned, one pass at a time.
//
// Threads: the passes run on the retention thread, started once by start-up (startRetention) and
// ended by its stop on the stop list; "session.gc" runs one on its request's executor.
//
// Locks: retention_mu_ is held for a whole pass, so passes run one at a time; under it the pass
// calls into the store, the jobs, the session trees and the workspaces (and takes their locks),
// none of which calls back here. retention_wait_mu_ only serves the thread's wait between passes.
class Retention {
 public:
  struct Deps {
    db::DB* db;
    std::shared_ptr<Logger> logger;
    ConnServer& conns;
    Jobs& jobs;
    SessionTrees& trees;
    Workspaces& workspaces;
    StopList& stops;
  };
  explicit Retention(const Deps& d)
      : db_(d.db),
        logger_(d.logger),
        conns_(d.conns),
        jobs_(d.jobs),
        trees_(d.trees),
        workspaces_(d.workspaces),
        stops_(d.stops) {}
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

  // Tunables, set before Serve. A pass every interval (1 h; none at start) at the time the clock
  // gives (the system clock).
  std::chrono::nanoseconds RetentionInterval{0};
  std::function<std::chrono::system_clock::time_point()> RetentionClock;
  // Test-only: told by every retention pass when it reaches the pass lock (holding false) and
  // once it holds it (holding true), with the pass's dry-run flag.
  std::function<void(bool dry_run, bool holding)> RetentionObserverForTest;

  // The retention thread: starts once (without a store, never), with the first wireSupervision.
  void startRetention();
  // The stop signal: the thread ends after its pass.
  void requestStop();
  // One retention pass at now; passes run one at a time.
  Result<SessionGCReport> retentionPass(const Context& ctx, bool dry_run, std::chrono::system_clock::time_point now);

 private:
  // The thread's loop: a pass every interval until the stop.
  void retentionLoop(std::stop_token stop);
  // The first live descendant of a session (0 when none) and the deferral reason it gives.
  Status liveDescendantDeferral(const Context& ctx, int64_t session_id, int64_t& live, std::string& reason);
  Status gcOneSession(const Context& ctx, int64_t session_id);

  // Constant after construction.
  db::DB* const db_;
  const std::shared_ptr<Logger> logger_;
  ConnServer& conns_;
  Jobs& jobs_;
  SessionTrees& trees_;
  Workspaces& workspaces_;
  StopList& stops_;

  std::mutex retention_mu_;  // held for a whole retention pass

  std::mutex retention_wait_mu_;  // the thread's wait between passes; guards nothing else
  std::condition_variable_any retention_cv_;
  std::once_flag retention_once_;
  // Started under retention_once_; stopped and joined by the stop. Last, so that it is joined
  // before what its loop uses goes.
  std::jthread retention_thread_;
};

}  // namespace kiv::rpc
