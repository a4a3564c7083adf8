// A checkout's own configuration file kept true to the install: ConfigSync, and the records of
// config.sync.status, which asks for a root project's sync state and answers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/sync.h"
#include "db/projects/config_sync.h"
#include "rpc/turns/parts.h"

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

// The repository's own configuration file, checked against the install and applied without an
// operator: each file a context refresh finds on origin comes here (on the refresh's thread), and
// its context_files and instructions are applied unless a root it declares asked for notices only.
// session.create asks for a check of the new session's project (maybeCheckConfig, on the
// handler's thread); the check runs on one of ContextRefresh's background threads, at most one at
// a time and at most once every ConfigCheckInterval, so creating sessions neither waits for origin
// nor makes the hosts read it over and over. config.sync.status reports a root's record.
//
// Thread-safety: any thread. cfg_check_mu_ guards the state of the session-start check; it is held
// only to read or record that state, and no other lock is taken and no other object called while
// it is held.
class ConfigSync {
 public:
  struct Deps {
    db::DB* db;
    std::shared_ptr<Logger> logger;
    ConnServer& conns;
    ContextRefresh& refresh;
  };
  // The refresh is constructed after this object (each refers to the other): only its reference
  // is kept here.
  explicit ConfigSync(const Deps& d) : db_(d.db), logger_(d.logger), conns_(d.conns), refresh_(d.refresh) {}
  ConfigSync(const ConfigSync&) = delete;
  ConfigSync& operator=(const ConfigSync&) = delete;

  // The check of a repository's configuration file that session creation starts: at most one
  // every interval (30 min, counted from the end of the last), each limited (5 min). Set before
  // Serve.
  std::chrono::nanoseconds ConfigCheckInterval{0};
  std::chrono::nanoseconds ConfigCheckLimit{0};

  // Checks one file fetched from origin against the install and applies its context_files and
  // instructions, unless a root it declares asked for notices only.
  Result<config::SyncResult> syncConfigFile(const Context& ctx, const std::string& text, const std::string& commit,
                                            const std::string& blob);
  // config.sync.status: the root's sync record, and with refresh the check of origin's file.
  Result<ConfigSyncStatusResult> configSyncStatus(const Context& ctx, const ConfigSyncStatusParams& p);
  // Starts the background check of the project's repository configuration file when one is due;
  // never blocks and never fails the caller.
  void maybeCheckConfig(const std::string& project);

  // Test-only: how many session-start checks have been started, and whether one runs now.
  int64_t ConfigChecksStartedForTest() const;
  bool ConfigCheckRunningForTest() const;

 private:
  // Refreshes every checkout and answers the last configuration run that covers root; none when
  // no run does.
  std::optional<config::SyncResult> fetchConfigFile(const Context& ctx, const std::string& root);

  // Constant after construction.
  db::DB* const db_;  // null: no store; a file check and config.sync.status refuse
  const std::shared_ptr<Logger> logger_;
  ConnServer& conns_;        // its base context, which the session-start check runs under
  ContextRefresh& refresh_;  // the refresh that finds the files, and the background threads

  // State below is guarded by cfg_check_mu_: the session-start check.
  mutable std::mutex cfg_check_mu_;
  bool cfg_check_busy_ = false;                                        // a check runs now
  std::optional<std::chrono::steady_clock::time_point> cfg_check_at_;  // when the last one ended
  int64_t cfg_checks_started_ = 0;
};

}  // namespace kiv::rpc
