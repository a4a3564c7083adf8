// The outcome of one refresh of the project context caches from origin through the tool hosts:
// one pair per checkout asked (host, base and branch), the projects passed over with the reason,
// the number of caches replaced, and the runs of the repository configuration files found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace kiv::rpc
