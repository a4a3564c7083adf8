// Retention: once an hour, unpinned raw API log rows older than 7 days are pruned and sessions
// that ended more than 30 days ago are deleted with everything they own, at most 100 a pass. A
// session waits while one of its descendants is live or while its workspace holds work nobody
// committed; it is tried again at the next pass. Ended jobs whose session is gone lose their
// spools and rows, at most 500 a pass. session.gc runs the same pass on request.
#include "rpc/supervision/retention.h"

#include <fmt/format.h>

#include "db/core/db.h"
#include "db/transcript/sessions.h"
#include "db/work/retention.h"
#include "rpc/supervision/jobs.h"
#include "rpc/supervision/trees.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/workspaces.h"

namespace kiv::rpc {

namespace {

constexpr std::chrono::hours kRetentionInterval{1};
constexpr int64_t kRetentionSessionBudget = 100;
constexpr int64_t kRetentionJobBudget = 500;

}  // namespace

json::Value SessionGCReport::ToJSON() const {
  json::Value v = json::Value::object();
  v["dry_run"] = dry_run;
  v["raw_log_rows"] = raw_log_rows;
  v["raw_log_bytes"] = raw_log_bytes;
  if (!deleted.empty()) v["deleted"] = deleted;
  if (!deferred.empty()) {
    json::Value list = json::Value::array();
    for (const auto& d : deferred) list.push_back(json::Value{{"session_id", d.session_id}, {"reason", d.reason}});
    v["deferred"] = std::move(list);
  }
  if (ended_sessions != 0) v["ended_sessions"] = ended_sessions;
  if (oldest_ended != 0) v["oldest_ended"] = oldest_ended;
  return v;
}

std::string LiveDescendantReason(int64_t descendant) {
  return fmt::format("live descendant {} — cancel or end it first", descendant);
}

void Retention::startRetention() {
  if (db_ == nullptr) return;
  std::call_once(retention_once_, [this] {
    retention_thread_ = std::jthread([this](std::stop_token stop) { retentionLoop(stop); });
    stops_.OnShutdown([this] {
      retention_thread_.request_stop();
      if (retention_thread_.joinable()) retention_thread_.join();
    });
  });
}

void Retention::retentionLoop(std::stop_token stop) {
  const auto interval = RetentionInterval > std::chrono::nanoseconds::zero()
                            ? RetentionInterval
                            : std::chrono::duration_cast<std::chrono::nanoseconds>(kRetentionInterval);
  auto next = std::chrono::steady_clock::now() + interval;
  while (!stop.stop_requested()) {
    {
      std::unique_lock<std::mutex> lk(retention_wait_mu_);
      // Woken only by the stop; the deadline is the tick.
      retention_cv_.wait_until(lk, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    next += interval;
    // A pass that outlasted its interval does not queue a burst of passes behind it.
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + interval;
    const auto when = RetentionClock ? RetentionClock() : std::chrono::system_clock::now();
    auto report = retentionPass(conns_.BaseContext(), false, when);
    if (!report) {
      logger_->Warn("retention pass failed", {{"err", report.error()}});
      continue;
    }
    if (report->raw_log_rows > 0 || !report->deleted.empty() || !report->deferred.empty()) {
      logger_->Info("retention pass", {{"raw_log_rows", report->raw_log_rows},
                                       {"raw_log_bytes", report->raw_log_bytes},
                                       {"sessions_deleted", static_cast<int64_t>(report->deleted.size())},
                                       {"sessions_deferred", static_cast<int64_t>(report->deferred.size())}});
    }
  }
}

Status Retention::liveDescendantDeferral(const Context& ctx, int64_t session_id, int64_t& live, std::string& reason) {
  live = 0;
  reason.clear();
  auto found = db::HasLiveDescendant(*db_, ctx, session_id);
  if (!found) {
    return Fail(WrapText(fmt::format("session {}: live descendant: {}", session_id, found.error().message()),
                         found.error()));
  }
  live = *found;
  if (live != 0) reason = LiveDescendantReason(live);
  return Ok();
}

Status Retention::gcOneSession(const Context& ctx, int64_t session_id) {
  trees_.terminateSessionTree(ctx, session_id);
  jobs_.reapSessionJobs(ctx, session_id);
  if (auto st = workspaces_.destroySessionWorkspace(ctx, nullptr, nullptr, session_id, false); !st) {
    return Fail(WrapText(fmt::format("session {}: {}", session_id, st.error().message()), st.error()));
  }
  return db::DeleteSession(*db_, ctx, session_id);
}

Result<SessionGCReport> Retention::retentionPass(const Context& ctx, bool dry_run,
                                              std::chrono::system_clock::time_point now) {
  if (db_ == nullptr) return Fail(std::string("retention: the server has no store"));
  if (RetentionObserverForTest) RetentionObserverForTest(dry_run, false);
  std::lock_guard<std::mutex> pass(retention_mu_);
  if (RetentionObserverForTest) RetentionObserverForTest(dry_run, true);

  auto scan = db::GetRetentionScan(*db_, ctx, now);
  if (!scan) return Fail(scan.error());
  SessionGCReport report;
  report.dry_run = dry_run;
  report.raw_log_rows = scan->RawLogRows;
  report.raw_log_bytes = scan->RawLogBytes;
  report.ended_sessions = scan->EndedSessions;
  report.oldest_ended = scan->OldestEnded;
  const int64_t cutoff = db::RetentionCutoff(now, db::kEndedSessionRetention);
  auto listFailed = [cutoff](const Error& err) {
    return WrapText(fmt::format("ended sessions before {}: {}", cutoff, err.message()), err);
  };

  if (dry_run) {
    std::vector<int64_t> ids;
    if (auto st = db::EndedSessionsBefore(*db_, ctx, cutoff, 0, {}, ids); !st) return Fail(listFailed(st.error()));
    for (int64_t id : ids) {
      int64_t live = 0;
      std::string reason;
      if (auto st = liveDescendantDeferral(ctx, id, live, reason); !st) return Fail(st.error());
      if (live != 0) report.deferred.push_back({id, std::move(reason)});
    }
    return report;
  }

  if (scan->RawLogRows > 0) {
    db::PrunedAPILog pruned;
    const auto st = db::PruneAPILogBefore(*db_, ctx, db::RetentionCutoff(now, db::kAPILogRetention), 0, pruned);
    if (!st) return Fail(WrapText(fmt::format("prune api log: {}", st.error().message()), st.error()));
    report.raw_log_rows = pruned.Rows;
    report.raw_log_bytes = pruned.Bytes;
  }

  // Jobs whose session went without them (a spool its host kept then, or an older build's reaping
  // of the newest 20 only): their spools and rows, a bounded number a pass.
  if (const int64_t reaped = jobs_.reapSessionlessJobs(ctx, kRetentionJobBudget); reaped > 0) {
    logger_->Info("retention: reaped jobs whose session is gone", {{"jobs", reaped}});
  }

  int64_t budget = kRetentionSessionBudget;
  std::vector<int64_t> skip;
  while (budget > 0) {
    std::vector<int64_t> ids;
    if (auto st = db::EndedSessionsBefore(*db_, ctx, cutoff, budget, skip, ids); !st) {
      return Fail(listFailed(st.error()));
    }
    if (ids.empty()) break;
    bool progressed = false;
    for (int64_t id : ids) {
      int64_t live = 0;
      std::string reason;
      if (auto st = liveDescendantDeferral(ctx, id, live, reason); !st) return Fail(st.error());
      if (live != 0) {
        report.deferred.push_back({id, std::move(reason)});
        skip.push_back(id);
        progressed = true;
        continue;
      }
      auto st = gcOneSession(ctx, id);
      if (st) {
        report.deleted.push_back(id);
        --budget;
        continue;
      }
      if (Is(st.error(), ErrWorkspaceDirty)) {
        // The refusal itself, without the session prefix gcOneSession put before it.
        std::string text = st.error().message();
        const std::string prefix = fmt::format("session {}: ", id);
        if (text.starts_with(prefix)) text.erase(0, prefix.size());
        report.deferred.push_back({id, std::move(text)});
        skip.push_back(id);
        progressed = true;
        continue;
      }
      if (Is(st.error(), db::ErrNotFound)) {  // gone meanwhile
        progressed = true;
        continue;
      }
      return Fail(st.error());
    }
    if (!progressed) break;
  }
  return report;
}

void Retention::requestStop() { retention_thread_.request_stop(); }

}  // namespace kiv::rpc
