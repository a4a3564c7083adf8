#include "db/work/retention.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/json.h"
#include "db/core/db.h"
#include "db/transcript/apilog.h"
#include "db/transcript/sessions.h"
#include "db/work/notices.h"

namespace kiv::db {

nlohmann::ordered_json RetentionScan::ToJSON() const {
  nlohmann::ordered_json j;
  j["raw_log_rows"] = RawLogRows;
  j["raw_log_bytes"] = RawLogBytes;
  j["ended_sessions"] = EndedSessions;
  j["oldest_ended"] = OldestEnded;
  return j;
}

int64_t RetentionCutoff(std::chrono::system_clock::time_point now, std::chrono::hours age) {
  return std::chrono::floor<std::chrono::milliseconds>(now - age).time_since_epoch().count();
}

Result<RetentionScan> GetRetentionScan(DB& db, const Context& ctx, std::chrono::system_clock::time_point now) {
  RetentionScan s;
  if (auto st = db.QueryRow(ctx, "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM api_log WHERE pinned = 0 AND created_at < ?",
                            RetentionCutoff(now, kAPILogRetention))
                    .Scan({&s.RawLogRows, &s.RawLogBytes});
      !st) {
    return Fail(Wrap("retention scan: raw log", st.error()));
  }
  if (auto st = db.QueryRow(ctx,
                            "SELECT COUNT(*), COALESCE(MIN(ended_at), 0) FROM sessions WHERE ended_at > 0 AND ended_at < ?",
                            RetentionCutoff(now, kEndedSessionRetention))
                    .Scan({&s.EndedSessions, &s.OldestEnded});
      !st) {
    return Fail(Wrap("retention scan: sessions", st.error()));
  }
  return s;
}

Status pruneAPILogBatches(DB& db, const Context& ctx, int64_t cutoff, int64_t max_rows, PrunedAPILog& pruned,
                          const std::function<void(int64_t asked, int64_t deleted)>& on_batch) {
  pruned = {};
  if (max_rows <= 0) max_rows = kPruneAPILogDefaultMax;
  for (;;) {
    const int64_t batch = std::min(kPruneAPILogBatch, max_rows - pruned.Rows);
    // DELETE ... LIMIT needs a compile option not every SQLite has: the batch is chosen by id.
    auto rows = db.Query(ctx,
                         "DELETE FROM api_log WHERE id IN (SELECT id FROM api_log WHERE pinned = 0 AND created_at < ? "
                         "ORDER BY id LIMIT ?) RETURNING bytes",
                         cutoff, batch);
    if (!rows) return Fail(Wrap("prune api log", rows.error()));
    int64_t deleted = 0;
    while (rows->Next()) {
      int64_t bytes = 0;
      if (auto st = rows->Scan({&bytes}); !st) return Fail(Wrap("prune api log: scan", st.error()));
      ++deleted;
      ++pruned.Rows;
      pruned.Bytes += bytes;
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap("prune api log: rows", st.error()));
    rows->Close();
    if (on_batch) on_batch(batch, deleted);
    if (deleted < batch || pruned.Rows >= max_rows) {
      if (pruned.Rows == 0) return Ok();
      if (auto st = SweepAPILogBodies(db, ctx, std::nullopt); !st) return Fail(Wrap("prune api log", st.error()));
      return Ok();
    }
    // The connection goes to whoever asks first once it is free, and this loop asks again at
    // once: without a pause a turn's statement can wait out the whole prune.
    std::this_thread::sleep_for(kPruneAPILogPause);
  }
}

Status PruneAPILogBefore(DB& db, const Context& ctx, int64_t cutoff, int64_t max_rows, PrunedAPILog& pruned) {
  return pruneAPILogBatches(db, ctx, cutoff, max_rows, pruned, {});
}

Status EndedSessionsBefore(DB& db, const Context& ctx, int64_t cutoff, int64_t limit, std::span<const int64_t> exclude,
                           std::vector<int64_t>& ids) {
  ids.clear();
  if (limit < 1) limit = kEndedSessionsDefaultLimit;
  // The exclusions go in as one JSON array, so no list length meets the statement's limit on
  // bound parameters.
  auto list = nlohmann::ordered_json::array();
  for (int64_t id : exclude) list.push_back(id);
  auto rows = db.Query(ctx,
                       "SELECT id FROM sessions WHERE ended_at > 0 AND ended_at < ? "
                       "AND id NOT IN (SELECT value FROM json_each(?)) ORDER BY ended_at LIMIT ?",
                       cutoff, json::Encode(list), limit);
  auto failed = [&](const Error& err) {
    ids.clear();
    return Fail(WrapText(fmt::format("ended sessions before {}: {}", cutoff, err.message()), err));
  };
  if (!rows) return failed(rows.error());
  while (rows->Next()) {
    int64_t id = 0;
    if (auto st = rows->Scan({&id}); !st) return failed(st.error());
    ids.push_back(id);
  }
  return rows->Err();
}

Result<int64_t> HasLiveDescendant(DB& db, const Context& ctx, int64_t session_id) {
  // Depth first with a stack of its own: each level holds a session's children and the next one
  // to look at. A session is entered once, so a corrupt cycle of parent links ends the search.
  struct Level {
    std::vector<Session> children;
    size_t next = 0;
  };
  std::vector<Level> stack;
  std::set<int64_t> entered{session_id};
  auto enter = [&](int64_t id) -> Status {
    auto children = ChildrenSessions(db, ctx, id);
    if (!children) {
      return Fail(WrapText(fmt::format("live descendant of session {}: {}", id, children.error().message()),
                           children.error()));
    }
    stack.push_back({std::move(*children), 0});
    return Ok();
  };
  if (auto st = enter(session_id); !st) return Fail(st.error());
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      stack.pop_back();
      continue;
    }
    const Session& child = level.children[level.next++];
    if (child.EndedAt == 0) return child.ID;
    if (!entered.insert(child.ID).second) continue;
    if (auto st = enter(child.ID); !st) return Fail(st.error());
  }
  return int64_t{0};
}

}  // namespace kiv::db
