// Context files from origin: ContextRefresh re-reads each project's context-file cache through the
// tool hosts, and the records of one refresh's outcome: one pair per checkout asked (host, base and
// branch), the projects passed over with the reason, the number of caches replaced, and the runs of
// the repository configuration files found.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/sync.h"
#include "rpc/turns/parts.h"
#include "toolhost/workspace/clientprotocol.h"

namespace kiv::rpc {

// One checkout asked: what the tool host read and which caches it fed.
struct ContextRefreshPair {
  std::string host;
  std::string base;
  std::string branch;          // the branch the projects configure; left out when empty
  std::string default_branch;  // "default": the branch the host read; left out when empty
  std::vector<std::string> owners;  // the projects whose caches the checkout feeds, ascending
  int64_t files = 0;                // how many files the host returned
  std::string error;                // why the group kept its old caches; left out when empty

  json::Value ToJSON() const;
  static Result<ContextRefreshPair> FromJSON(const json::Value& v);
  bool operator==(const ContextRefreshPair&) const = default;
};

// A project listing context files that no tool host can be asked for.
struct ContextRefreshSkip {
  std::string project;
  std::string reason;

  json::Value ToJSON() const;
  static Result<ContextRefreshSkip> FromJSON(const json::Value& v);
  bool operator==(const ContextRefreshSkip&) const = default;
};

struct ContextRefreshResult {
  // The configuration file runs that completed, in group order; "ConfigRuns" on the wire, null
  // when none did. Not read back by FromJSON.
  std::vector<config::SyncResult> ConfigRuns;
  std::vector<ContextRefreshPair> pairs;   // one per group, in group order; [] when none
  std::vector<ContextRefreshSkip> skipped;  // in project-list order; [] when none
  int64_t cached = 0;                       // caches replaced over all groups

  json::Value ToJSON() const;
  static Result<ContextRefreshResult> FromJSON(const json::Value& v);
};

// Keeps every project's context-file cache true to origin: each checkout (host, base, branch) is
// read through the tool host that holds it, without moving the checkout, and the repository's own
// configuration file found there goes to ConfigSync. Request handlers run a refresh on their own
// executor thread (project.context.refresh; config.sync.status through ConfigSync); Startup starts
// the start-up refresh once from the server's thread before the first connection and gates its
// wakes on its end, so that a woken session finds fresh caches.
//
// It also owns the server's background refresh threads (the start-up walk and ConfigSync's checks
// at session creation), so that one stop, registered once with the StopList, cancels and joins
// them all before the store closes; none starts after that, and ended ones are joined as the next
// starts, so a long-running server holds only live ones.
//
// Thread-safety: every public method may be called from any thread. refresh_mu_ guards the start-up
// gate and the background threads; it is held only to record or take them, never while a refresh
// runs, a thread is joined or another object is called (under it only the leaf locks of a OneShot
// and of a new context are taken). A refresh holds none of this object's locks, so two may overlap.
class ContextRefresh : public StartupRefresh {
 public:
  struct Deps {
    db::DB* db;
    std::shared_ptr<Logger> logger;
    HostRegistry& hosts;
    Workspaces& workspaces;
    ConfigSync& configsync;
    StopList& stops;
  };
  explicit ContextRefresh(const Deps& d)
      : db_(d.db),
        logger_(d.logger),
        hosts_(d.hosts),
        workspaces_(d.workspaces),
        configsync_(d.configsync),
        stops_(d.stops) {}
  ContextRefresh(const ContextRefresh&) = delete;
  ContextRefresh& operator=(const ContextRefresh&) = delete;

  // How long the start-up refresh waits for each named tool host (120 s); start-up wakes wait as
  // long for their session's host. Set before Serve.
  std::chrono::nanoseconds StartupHostWait{0};

  // Re-reads every project's context-file cache from origin through the tool hosts, one checkout
  // (host, base, branch) at a time; each group waits up to host_wait for its named host to
  // register (zero or less: no wait). Never fails as a whole: what failed is in the result and
  // the log. Runs on the caller's thread.
  ContextRefreshResult refreshProjectContexts(const Context& ctx, std::chrono::nanoseconds host_wait);
  // Asks the host on conn for files as origin's branch (its default branch when branch is empty)
  // holds them in the checkout dir, within a minute of sending.
  Result<toolhost::ProjectContextFetchResult> fetchContextFiles(const Context& ctx, const ConnPtr& conn,
                                                                const std::string& dir,
                                                                const std::vector<std::string>& files,
                                                                const std::string& branch);

  // The start-up reconciliation's first step: starts the start-up refresh once and keeps its end
  // as the gate of the start-up wakes.
  void beginStartupRefresh(const Context& ctx) override;
  // The end of the start-up refresh; null when none was started.
  std::shared_ptr<OneShot> startupRefreshGate() const override;
  // StartupHostWait, or its default.
  std::chrono::nanoseconds startupHostWait() const override;
  // Starts a start-up refresh on a background thread of this object's (joined at shutdown),
  // without keeping it as the gate; the OneShot returned fires when the walk ends.
  std::shared_ptr<OneShot> refreshContextsAtStartup(const Context& ctx);

  // Runs body on a background thread under a context derived from parent with the limit; done
  // fires when it returns. False (nothing started) once the server has stopped.
  bool startBackground(const Context& parent, std::chrono::nanoseconds limit, std::shared_ptr<OneShot> done,
                       std::function<void(const Context&)> body);

 private:
  // One background thread: cancelled, then joined, at shutdown.
  struct BackgroundRefresh {
    std::shared_ptr<OneShot> done;  // fired as the thread's last step
    CancelFunc cancel;              // ends the thread's context
    std::jthread thread;
  };

  // Registers, once, the stop that takes every background thread and joins it; none starts after
  // it ran.
  void ownBackgroundThreads();
  // The start-up walk on a background thread, each host waited for up to startupHostWait(); done
  // fires at its end, or at once when the server has stopped.
  void startStartupWalk(const Context& ctx, const std::shared_ptr<OneShot>& done);

  // Constant after construction.
  db::DB* const db_;  // null: no store, nothing to refresh
  const std::shared_ptr<Logger> logger_;
  HostRegistry& hosts_;             // a named host waited for before its checkout is read
  Workspaces& workspaces_;          // the host's connection, and the call on it
  ConfigSync& configsync_;          // takes the configuration file found in a checkout
  StopList& stops_;                 // where the background threads' stop is registered

  std::once_flag background_once_;  // that stop is registered once, by the first background start

  // State below is guarded by refresh_mu_.
  mutable std::mutex refresh_mu_;
  std::shared_ptr<OneShot> refresh_done_;           // the start-up gate; set once, by beginStartupRefresh
  std::vector<BackgroundRefresh> refresh_threads_;  // ended ones joined at the next start
  bool background_stopped_ = false;                 // the stop ran: no thread starts any more
};

}  // namespace kiv::rpc
