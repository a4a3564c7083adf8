// The sync state of a root project's repository configuration file, as config.sync.status asks
// for it and answers it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "rpc/turns/parts.h"
#include "config/sync.h"
#include "base/error.h"
#include "base/json.h"
#include "db/projects/config_sync.h"

namespace kiv::rpc {

// {"project": a project name, of which only the root (the first path segment) is used,
// "refresh" (left out when false): refresh from origin and check the file first}.
struct ConfigSyncStatusParams {
  std::string project;
  bool refresh = false;

  static Result<ConfigSyncStatusParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"root", "record" (left out when the root has none), "out_of_sync", "report" (left out when
// empty)}.
struct ConfigSyncStatusResult {
  std::string root;
  std::optional<db::ConfigSyncRecord> record;
  bool out_of_sync = false;
  std::string report;

  static Result<ConfigSyncStatusResult> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// The names of the root projects a configuration document declares, in document order; none for a
// text that does not parse or holds no project nodes.
std::vector<std::string> configDeclaredRoots(const std::string& text);

// The repository's own configuration file: checked against the install and applied.
class ConfigSync {
 public:
  struct Deps {
    db::DB* db;
    std::shared_ptr<Logger> logger;
    ConnServer& conns;
    ContextRefresh& refresh;
  };
  explicit ConfigSync(const Deps& d) : db_(d.db), logger_(d.logger), conns_(d.conns), refresh_(d.refresh) {}
  ConfigSync(const ConfigSync&) = delete;
  ConfigSync& operator=(const ConfigSync&) = delete;

  // The check of a repository's configuration file that session creation starts: at most one
  // every interval (30 min, counted from the end of the last), each limited (5 min).
  std::chrono::nanoseconds ConfigCheckInterval{0};
  std::chrono::nanoseconds ConfigCheckLimit{0};
  // ---- the repository's own configuration file (config_sync.cc) ----
  // Checks one file fetched from origin against the install and applies its context_files and
  // instructions, unless a root it declares asked for notices only.
  Result<config::SyncResult> syncConfigFile(const Context& ctx, const std::string& text, const std::string& commit,
                                            const std::string& blob);
  // Refreshes every checkout and answers the last configuration run that covers root; none when
  // no run does.
  std::optional<config::SyncResult> fetchConfigFile(const Context& ctx, const std::string& root);
  // config.sync.status: the root's sync record, and with refresh the check of origin's file.
  Result<ConfigSyncStatusResult> configSyncStatus(const Context& ctx, const ConfigSyncStatusParams& p);
  // Starts the background check of the project's repository configuration file when one is due;
  // never blocks and never fails the caller.
  void maybeCheckConfig(const std::string& project);
  // Test-only: how many session-start checks have been started.
  int64_t ConfigChecksStartedForTest() const;
  bool ConfigCheckRunningForTest() const;

 private:
  db::DB* const db_;
  const std::shared_ptr<Logger> logger_;
  ConnServer& conns_;
  ContextRefresh& refresh_;
  mutable std::mutex cfg_check_mu_;
  bool cfg_check_busy_ = false;  // guarded by cfg_check_mu_
  std::optional<std::chrono::steady_clock::time_point> cfg_check_at_;  // guarded by cfg_check_mu_
  int64_t cfg_checks_started_ = 0;                                     // guarded by cfg_check_mu_
};

}  // namespace kiv::rpc
