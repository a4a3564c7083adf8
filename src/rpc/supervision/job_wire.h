// The wire records of background-job traffic between the server and a tool host: the params and
// results of the ten "job." requests, and the params of the "job.event" and "job.heartbeat"
// notifications a host sends back.
//
// ToJSON writes the keys in the order the records list them and leaves out the keys that are
// left out when zero, so the canonical encoder gives the exact bytes peers compare. FromJSON
// reads what a peer sent: any key order, unknown keys ignored, a missing key zero, a value of the
// wrong type (or an integer out of its range) an error naming the key. The job runner's records
// travel in their own JSON forms; the readers of those forms live here too, since only the wire
// needs them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "jobs/jobs.h"
#include "jobs/proc_linux.h"
#include "jobs/spool.h"

namespace kiv::rpc {

// ---- the runner's records read back ----
Result<jobs::Status> JobStatusFromJSON(const json::Value& v);
Result<jobs::Window> JobWindowFromJSON(const json::Value& v);
Result<jobs::GrepResult> JobGrepResultFromJSON(const json::Value& v);
Result<jobs::InputResult> JobInputResultFromJSON(const json::Value& v);
Result<jobs::KillResult> JobKillResultFromJSON(const json::Value& v);
Result<jobs::Vitals> JobVitalsFromJSON(const json::Value& v);
Result<jobs::Proc> JobProcFromJSON(const json::Value& v);
// A list of statuses; null reads as none.
Result<std::vector<jobs::Status>> JobStatusesFromJSON(const json::Value& v);

// ---- job.start ----
struct JobStartParams {
  jobs::Spec spec;
  int64_t session_id = 0;                // left out when 0
  std::vector<std::string> project_env;  // left out when empty
  // The session's write level and its checkout's ended trees: the job runs in the Landlock domain
  // a shell command of the session would. Each left out when empty.
  std::string write_level;
  std::vector<std::string> dead_trees;
  json::Value ToJSON() const;
  static Result<JobStartParams> FromJSON(const json::Value& v);
};
struct JobStartResult {
  jobs::Status status;
  json::Value ToJSON() const;
  static Result<JobStartResult> FromJSON(const json::Value& v);
};

// ---- job.output ----
struct JobOutputParams {
  int64_t job_id = 0;
  std::string stream;
  int64_t from = 0;
  int64_t max_bytes = 0;  // left out when 0
  json::Value ToJSON() const;
  static Result<JobOutputParams> FromJSON(const json::Value& v);
};
struct JobOutputResult {
  jobs::Window window;
  json::Value ToJSON() const;
  static Result<JobOutputResult> FromJSON(const json::Value& v);
};

// ---- job.grep ----
struct JobGrepParams {
  int64_t job_id = 0;
  std::string stream;
  std::string pattern;
  int64_t before = 0;  // this and the two below left out when 0
  int64_t after = 0;
  int64_t max = 0;
  json::Value ToJSON() const;
  static Result<JobGrepParams> FromJSON(const json::Value& v);
};
struct JobGrepResult {
  jobs::GrepResult result;
  json::Value ToJSON() const;
  static Result<JobGrepResult> FromJSON(const json::Value& v);
};

// ---- job.input ----
struct JobInputParams {
  int64_t job_id = 0;
  std::string data;
  int64_t settle_ms = 0;  // left out when 0
  bool close = false;     // left out when false
  json::Value ToJSON() const;
  static Result<JobInputParams> FromJSON(const json::Value& v);
};
struct JobInputResult {
  jobs::InputResult result;
  json::Value ToJSON() const;
  static Result<JobInputResult> FromJSON(const json::Value& v);
};

// ---- job.signal ----
struct JobSignalParams {
  int64_t job_id = 0;
  std::string signal;
  bool group = false;
  json::Value ToJSON() const;
  static Result<JobSignalParams> FromJSON(const json::Value& v);
};
struct JobSignalResult {
  bool delivered = false;
  std::vector<int> missing;  // left out when empty
  json::Value ToJSON() const;
  static Result<JobSignalResult> FromJSON(const json::Value& v);
};

// ---- job.kill ----
struct JobKillParams {
  int64_t job_id = 0;
  int64_t grace_ms = 0;
  std::string reason;
  // The host answers at once, with the job's status as the kill starts; the end comes as the job's
  // exit event (left out when false). The server's deadline kills ask so, so that many are under
  // way at once.
  bool detach = false;
  json::Value ToJSON() const;
  static Result<JobKillParams> FromJSON(const json::Value& v);
};
struct JobKillResult {
  jobs::KillResult result;
  json::Value ToJSON() const;
  static Result<JobKillResult> FromJSON(const json::Value& v);
};

// ---- job.kills ----
// Many detached kills in one request, each with the job's own grace: the server's deadline and
// lost kills to one host, so that a host signals every job due at once without a round trip each.
struct JobKillsParams {
  struct Kill {
    int64_t job_id = 0;
    std::string reason;
  };
  std::vector<Kill> kills;
  // The most one request carries; a host refuses more.
  static constexpr size_t kMaxKills = 1000;
  json::Value ToJSON() const;
  static Result<JobKillsParams> FromJSON(const json::Value& v);
};
struct JobKillsResult {
  // One per kill asked for, in order: the kill's answer, or why it was refused.
  struct Outcome {
    int64_t job_id = 0;
    std::optional<jobs::KillResult> result;
    std::string error;
  };
  std::vector<Outcome> results;
  json::Value ToJSON() const;
  static Result<JobKillsResult> FromJSON(const json::Value& v);
};

// ---- job.ps ----
struct JobPSParams {
  int64_t job_id = 0;
  json::Value ToJSON() const;
  static Result<JobPSParams> FromJSON(const json::Value& v);
};
struct JobPSResult {
  std::vector<jobs::Proc> procs;
  json::Value ToJSON() const;
  static Result<JobPSResult> FromJSON(const json::Value& v);
};

// ---- job.vitals ----
struct JobVitalsParams {
  int64_t job_id = 0;
  json::Value ToJSON() const;
  static Result<JobVitalsParams> FromJSON(const json::Value& v);
};
struct JobVitalsResult {
  jobs::Vitals vitals;
  json::Value ToJSON() const;
  static Result<JobVitalsResult> FromJSON(const json::Value& v);
};

// ---- job.remove ----
struct JobRemoveParams {
  int64_t job_id = 0;
  json::Value ToJSON() const;
  static Result<JobRemoveParams> FromJSON(const json::Value& v);
};
struct JobRemoveResult {
  bool removed = false;
  json::Value ToJSON() const;
  static Result<JobRemoveResult> FromJSON(const json::Value& v);
};

// ---- job.list ----
struct JobListParams {
  int64_t job_id = 0;      // left out when 0
  int64_t session_id = 0;  // left out when 0
  json::Value ToJSON() const;
  static Result<JobListParams> FromJSON(const json::Value& v);
};
struct JobListResult {
  std::vector<jobs::Status> jobs;
  std::string root;
  json::Value ToJSON() const;
  static Result<JobListResult> FromJSON(const json::Value& v);
};

// ---- notifications from the host ----

// "job.event": job_id and kind always; every other key left out when zero or empty.
struct JobEventParams {
  int64_t job_id = 0;
  std::string kind;  // "output", "notify" or "exit"
  int64_t bytes = 0;
  int64_t last_output_at = 0;
  std::string state;
  int64_t exit_code = 0;
  std::string term_signal;
  std::string tail;
  std::string tail_stream;
  std::string message;
  int64_t dropped = 0;  // this, lost, ended_at, left and leader_ended_at left out when zero
  std::string lost;
  int64_t ended_at = 0;
  int64_t left = 0;  // members of the job's group its leader left behind (jobs::Status::left)
  int64_t leader_ended_at = 0;
  std::vector<int> escaped;  // descendants outside the group ended with the job (left out when empty)
  json::Value ToJSON() const;
  static Result<JobEventParams> FromJSON(const json::Value& v);
  // The event's fields of a runner event (any kind but "heartbeat").
  static JobEventParams Of(const jobs::Event& ev);
};

// "job.heartbeat": the host's name (not trusted by the server) and its live jobs.
struct JobHeartbeatParams {
  std::string host;
  std::vector<jobs::Status> jobs;
  json::Value ToJSON() const;
  static Result<JobHeartbeatParams> FromJSON(const json::Value& v);
};

}  // namespace kiv::rpc
