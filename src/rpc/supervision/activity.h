// The "activity." methods: a person's view of the server's background jobs (list, show with what
// the host measures now, read output, kill, move the deadline, remove a finished one). A job is
// addressed by its row id; the row outlives its session and its activity carries the deadline.
//
// The records below are the methods' params and results. ToJSON writes the keys in the order
// listed and leaves out the ones marked optional when they are zero or empty; FromJSON reads a
// peer's record leniently (unknown keys ignored, absent keys zero, a wrong type an error).
#pragma once

#include <functional>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/work/jobs.h"
#include "jobs/jobs.h"
#include "jobs/spool.h"
#include "rpc/turns/parts.h"

namespace kiv::rpc {

// A job row as the activity methods show it; term_signal, stopped_by_session and
// watcher_session_id are left out when empty, false or 0.
json::Value JobRowJSON(const db::Job& row);

// One job with its supervised activity.
struct ActivityInfo {
  db::Job Job;
  std::string Kind;                  // "" when the job has no readable activity (always written)
  std::string State;                 // the activity's state, else the row's
  int64_t DeadlineAt = 0;            // this and the rest: left out when 0 or empty
  int64_t OriginalDurationMs = 0;
  int64_t HeartbeatIntervalMs = 0;
  int64_t LastHeartbeatAt = 0;
  int64_t BytesProduced = 0;         // the row's
  int64_t OwnerSession = 0;          // the row's
  std::vector<int64_t> ExtendedBy;   // oldest first; 0 for a person
  int64_t ExtendedMs = 0;

  json::Value ToJSON() const;
};

// {"session_id" (opt.), "all" (opt.)}
struct ActivityListParams {
  int64_t session_id = 0;
  bool all = false;
  json::Value ToJSON() const;
  static Result<ActivityListParams> FromJSON(const json::Value& v);
};

// {"job_id"}: activity.show, activity.kill and activity.rm.
struct ActivityJobParams {
  int64_t job_id = 0;
  json::Value ToJSON() const;
  static Result<ActivityJobParams> FromJSON(const json::Value& v);
};

// {"job_id", "stream" (opt.), "from" (opt.; absent: the stored cursor), "max_bytes" (opt.)}
struct ActivityOutputParams {
  int64_t job_id = 0;
  std::string stream;
  std::optional<int64_t> from;
  int64_t max_bytes = 0;
  json::Value ToJSON() const;
  static Result<ActivityOutputParams> FromJSON(const json::Value& v);
};

// {"job_id", "duration", "reason", "by_session" (opt.)}
struct ActivityExtendParams {
  int64_t job_id = 0;
  std::string duration;
  std::string reason;
  int64_t by_session = 0;
  json::Value ToJSON() const;
  static Result<ActivityExtendParams> FromJSON(const json::Value& v);
};

// The info's keys at the top level, then "vitals" (opt.) and "vitals_err" (opt.).
struct ActivityShowResult {
  ActivityInfo info;
  std::optional<jobs::Vitals> vitals;
  std::string vitals_err;
  json::Value ToJSON() const;
};

// {"stream", "window"}
struct ActivityOutputResult {
  std::string stream;
  jobs::Window window;
  json::Value ToJSON() const;
};

// {"state", "survivors" (opt.)}
struct ActivityKillResult {
  std::string state;
  std::vector<int> survivors;
  json::Value ToJSON() const;
};

// {"deadline_at", "granted_ms"}
struct ActivityExtendResult {
  int64_t deadline_at = 0;
  int64_t granted_ms = 0;
  json::Value ToJSON() const;
};

// {"removed", "spool" (opt.)}
struct ActivityRemoveResult {
  bool removed = false;
  std::string spool;
  json::Value ToJSON() const;
};

// The "activity." methods, routed here by the server. A job is addressed by its row id; what the
// host measures, a job's output and its survivors are asked of the job's host, kills and removals
// go through the job operations (Jobs).
//
// Threads: each method runs on the request's executor. It holds no state and no lock of its own.
class ActivityFamily {
 public:
  struct Deps {
    db::DB* db;
    std::shared_ptr<Logger> logger;
    Jobs& jobs;
    // Tells the supervisor of a warning or deadline it must not wait a whole interval for (Unix ms).
    std::function<void(int64_t at_ms)> activity_due;
  };
  explicit ActivityFamily(const Deps& d)
      : db_(d.db), logger_(d.logger), jobs_(d.jobs), activity_due_(d.activity_due) {}
  ActivityFamily(const ActivityFamily&) = delete;
  ActivityFamily& operator=(const ActivityFamily&) = delete;

  // The router's entry for an "activity." request; an unknown method is answered "method not
  // found".
  std::optional<Response> dispatchActivity(const Call& call);

 private:
  Result<std::vector<ActivityInfo>> activityList(const Context& ctx, int64_t session_id, bool all);
  Result<ActivityShowResult> activityShow(const Context& ctx, int64_t job_id);
  Result<ActivityOutputResult> activityOutput(const Context& ctx, int64_t job_id, const std::string& stream,
                                              std::optional<int64_t> from, int64_t max_bytes);
  Result<ActivityKillResult> activityKill(const Context& ctx, int64_t job_id);
  Result<ActivityExtendResult> activityExtend(const Context& ctx, int64_t job_id, const std::string& duration,
                                              const std::string& reason, int64_t by_session);
  Result<ActivityRemoveResult> activityRemove(const Context& ctx, int64_t job_id);
  // One job row with its activity (fields of an unreadable activity left empty).
  ActivityInfo activityInfo(const Context& ctx, const db::Job& row);
  // The process ids of the job's group still alive on its host, zombies left out; none when the
  // host cannot be asked.
  std::vector<int> survivorsOnHost(const Context& ctx, const db::Job& row);

  // Constant after construction.
  db::DB* const db_;
  const std::shared_ptr<Logger> logger_;
  Jobs& jobs_;
  const std::function<void(int64_t)> activity_due_;
};

}  // namespace kiv::rpc
