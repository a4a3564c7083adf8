// The store side of retention: unpinned raw API log rows older than 7 days and sessions that
// ended more than 30 days ago are due for deletion. A scan counts what is due; the API log is
// pruned in bounded batches, oldest rows first, each batch a statement that commits by itself so
// the statements of running turns get the connection between two batches; ended sessions are
// listed oldest end first; a session with a live descendant is found so its deletion can wait.
// The pass that deletes (its timer, its one-at-a-time lock, the deletion of a session with its
// workspace and jobs) belongs to the supervision, which takes the same ages from here.
//
// No thread or lock of its own; every statement runs on the store's one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;

// Fixed spans, not calendar days.
inline constexpr std::chrono::hours kAPILogRetention{168};
inline constexpr std::chrono::hours kEndedSessionRetention{720};
// Rows per delete statement, and the rows one prune call deletes when the caller names no maximum.
inline constexpr int64_t kPruneAPILogBatch = 5000;
inline constexpr int64_t kPruneAPILogDefaultMax = 200000;
// The pause between two batches, so statements waiting for the connection get it.
inline constexpr std::chrono::milliseconds kPruneAPILogPause{1};
// Ended sessions listed when the caller names no limit.
inline constexpr int64_t kEndedSessionsDefaultLimit = 100;

// What a retention pass would delete.
struct RetentionScan {
  int64_t RawLogRows = 0;   // unpinned API log rows created more than 7 days before the scan time
  int64_t RawLogBytes = 0;  // the sum of their bytes
  int64_t EndedSessions = 0;  // sessions that ended more than 30 days before the scan time
  int64_t OldestEnded = 0;    // the earliest of their end times (Unix ms); 0 when none

  nlohmann::ordered_json ToJSON() const;
};

// Counts what is due at now; a row or session exactly at a cutoff is not. Reads only; the figures
// are not to be used when an error comes back.
Result<RetentionScan> GetRetentionScan(DB& db, const Context& ctx, std::chrono::system_clock::time_point now);

// The Unix ms of now less an age, as the scan computes its cutoffs; for callers that prune or
// list with the same ages.
int64_t RetentionCutoff(std::chrono::system_clock::time_point now, std::chrono::hours age);

struct PrunedAPILog {
  int64_t Rows = 0;
  int64_t Bytes = 0;
};

// Deletes unpinned API log rows created before cutoff (Unix ms), smallest ids first, in batches of
// kPruneAPILogBatch, at most max_rows rows (kPruneAPILogDefaultMax when max_rows <= 0). Returns the
// rows and bytes deleted in pruned; on a failure pruned still counts the batches deleted before it
// (each batch commits by itself) and the error comes back.
Status PruneAPILogBefore(DB& db, const Context& ctx, int64_t cutoff, int64_t max_rows, PrunedAPILog& pruned);

// The same loop, telling on_batch after each batch (its connection already released) the rows it
// asked for and the rows it deleted. For tests and progress reports.
Status pruneAPILogBatches(DB& db, const Context& ctx, int64_t cutoff, int64_t max_rows, PrunedAPILog& pruned,
                          const std::function<void(int64_t asked, int64_t deleted)>& on_batch);

// Fills ids with the sessions that ended before cutoff (Unix ms), oldest end first (ties in no
// set order), at most limit of them (kEndedSessionsDefaultLimit when limit < 1), leaving out
// every id of exclude, however many. A failing query or row read clears ids; a failure that ends
// the iteration comes back as it is, with the ids read until then.
Status EndedSessionsBefore(DB& db, const Context& ctx, int64_t cutoff, int64_t limit, std::span<const int64_t> exclude,
                           std::vector<int64_t>& ids);

// The id of a live session below session_id at any depth, searched depth first in id order (a
// live grandchild under an earlier child comes before a live later child); 0 when none.
Result<int64_t> HasLiveDescendant(DB& db, const Context& ctx, int64_t session_id);

}  // namespace kiv::db
