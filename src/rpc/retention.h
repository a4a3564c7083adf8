// The report of a retention pass, also the answer of session.gc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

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

}  // namespace kiv::rpc
