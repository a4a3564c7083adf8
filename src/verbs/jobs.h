// The job verbs: a person's view of background jobs through the "activity." methods (list, show,
// read output, kill, move the deadline, remove a finished one). Each verb sends one request and
// turns the answer into a short report; the verbs never talk to a tool host themselves.
//
// Times print as local RFC 3339 to the second, durations rounded to whole seconds ("1m30s").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

// session_id 0: every live job of the server; all adds a session's finished jobs.
Result<std::string> JobList(const Context& ctx, Caller& c, int64_t session_id, bool all);
Result<std::string> JobShow(const Context& ctx, Caller& c, int64_t job_id);
// stream may be empty (the job's default); from absent continues from the stored cursor; max 0
// leaves the window size to the server.
Result<std::string> JobOutput(const Context& ctx, Caller& c, int64_t job_id, const std::string& stream,
                              std::optional<int64_t> from, int64_t max);
Result<std::string> JobKill(const Context& ctx, Caller& c, int64_t job_id);
// A reason that is blank once trimmed is refused before anything is sent.
Result<std::string> JobExtend(const Context& ctx, Caller& c, int64_t job_id, const std::string& duration,
                              const std::string& reason);
Result<std::string> JobRemove(const Context& ctx, Caller& c, int64_t job_id);

// The words of "job list": a session id (the last one counts) and -a/--all.
struct JobListArgs {
  int64_t session_id = 0;
  bool all = false;
};
Result<JobListArgs> ParseJobArgs(const Args& words);
// Exactly one word, a positive base-10 job id; usage is the usage line without "usage: ".
Result<int64_t> ParseJobID(const Args& words, const std::string& usage);
struct JobOutputArgs {
  int64_t job_id = 0;
  std::string stream;
  std::optional<int64_t> from;
  int64_t max = 0;
};
Result<JobOutputArgs> ParseJobOutputArgs(const Args& words);

// The run operations of the "job" rows.
Result<std::string> JobListArgsRun(const Context& ctx, Caller& c, const Args& args);
Result<std::string> JobShowArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> JobOutputArgsRun(const Context& ctx, Caller& c, const Args& args);
Result<std::string> JobKillArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> JobExtendArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> JobRemoveArgs(const Context& ctx, Caller& c, const Args& args);

// How long a job has run at now_ms: "-" before it started, else to its end (or now) in whole
// seconds. info is one job of an activity answer.
std::string runtimeOf(int64_t now_ms, const nlohmann::ordered_json& info);

}  // namespace kiv::verbs
