// The outcome of one refresh of the project context caches from origin through the tool hosts:
// one pair per checkout asked (host, base and branch), the projects passed over with the reason,
// the number of caches replaced, and the runs of the repository configuration files found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rpc/turns/parts.h"
#include "toolhost/clientprotocol.h"
#include "base/error.h"
#include "base/json.h"
#include "config/sync.h"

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

// Context files from origin: each project's cache re-read through its tool host, at start-up and on request.
class ContextRefresh : public StartupRefresh {
 public:
  // How long the start-up refresh of the context caches waits for each named tool host (120 s);
  // start-up wakes wait as long for their session's host. Set before Serve.
  std::chrono::nanoseconds StartupHostWait{0};
  std::chrono::nanoseconds startupHostWait() const override;
  // guarded by refresh_mu_; set once
  struct BackgroundRefresh {
    std::shared_ptr<OneShot> done;  // fired as the thread's last step
    CancelFunc cancel;
    std::jthread thread;
  };
  struct Deps {
    db::DB* db;
    std::shared_ptr<Logger> logger;
    ConnServer& conns;
    HostRegistry& hosts;
    Workspaces& workspaces;
    ConfigSync& configsync;
    StopList& stops;
  };
  explicit ContextRefresh(const Deps& d) : db_(d.db), logger_(d.logger), conns_(d.conns), hosts_(d.hosts), workspaces_(d.workspaces), configsync_(d.configsync), stops_(d.stops) {}
  ContextRefresh(const ContextRefresh&) = delete;
  ContextRefresh& operator=(const ContextRefresh&) = delete;

  // ---- context files from origin ----
  // Asks the host on conn for files as origin's branch (its default branch when branch is empty)
  // holds them in the checkout dir, within a minute of sending.
  Result<toolhost::ProjectContextFetchResult> fetchContextFiles(const Context& ctx, const ConnPtr& conn,
                                                                const std::string& dir,
                                                                const std::vector<std::string>& files,
                                                                const std::string& branch);
  // Re-reads every project's context-file cache from origin through the tool hosts, one checkout
  // (host, base, branch) at a time; each group waits up to host_wait for its named host to
  // register (zero or less: no wait). Never fails as a whole: what failed is in the result and
  // the log. Runs on the caller's thread.
  ContextRefreshResult refreshProjectContexts(const Context& ctx, std::chrono::nanoseconds host_wait);
  // Starts the start-up refresh on a thread the server owns and joins at Shutdown; the answer
  // fires when the walk ends.
  std::shared_ptr<OneShot> refreshContextsAtStartup(const Context& ctx);
  // The start-up reconciliation's first step: starts the start-up refresh once and keeps its end
  // as the gate of the start-up wakes.
  void beginStartupRefresh(const Context& ctx) override;
  // The end of the start-up refresh; null when none was started.
  std::shared_ptr<OneShot> startupRefreshGate() const override;
  // The background refreshes (context_refresh.cc, config_sync.cc): each thread is taken and joined
  // by the stop registered once with OnShutdown; none starts after it ran.
  void ownBackgroundThreads();
  // Runs body on a background thread under a context derived from parent with the limit; done
  // fires when it returns. False (nothing started) once the server has stopped.
  void startStartupWalk(const Context& ctx, const std::shared_ptr<OneShot>& done);
  bool startBackground(const Context& parent, std::chrono::nanoseconds limit, std::shared_ptr<OneShot> done,
                       std::function<void(const Context&)> body);

 private:
  db::DB* const db_;
  const std::shared_ptr<Logger> logger_;
  ConnServer& conns_;
  HostRegistry& hosts_;
  Workspaces& workspaces_;
  ConfigSync& configsync_;
  StopList& stops_;
  std::once_flag background_once_;
  mutable std::mutex refresh_mu_;
  std::shared_ptr<OneShot> refresh_done_;  std::vector<BackgroundRefresh> refresh_threads_;  // guarded by refresh_mu_; ended ones joined at the next start
  bool background_stopped_ = false;                 // guarded by refresh_mu_
};

}  // namespace kiv::rpc
