#include "verbs/jobs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "base/clock.h"
#include "base/duration.h"
#include "base/format.h"
#include "rpc/supervision/activity.h"
#include "verbs/answers.h"
#include "verbs/sessions.h"

namespace kiv::verbs {

namespace {

using answers::Json;
using answers::Num;
using answers::Str;

constexpr std::string_view kOutputUsage = "job output <id> [--stream S] [--from N] [--max N]";

bool isTerminalState(std::string_view state) {
  return state == "exited" || state == "failed" || state == "killed" || state == "timed_out" || state == "lost";
}

// A strict base-10 integer: the whole word, an optional sign.
std::optional<int64_t> readInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || (s[0] == '-' && s.size() == 1)) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Milliseconds rounded to whole seconds (halves away from zero), as "1m30s" or "-12s".
std::string seconds(int64_t ms) {
  const int64_t s = ms >= 0 ? (ms + 500) / 1000 : -((-ms + 500) / 1000);
  return DurationText(std::chrono::seconds(s));
}

std::string localTime(int64_t ms) { return RFC3339(ms, true); }

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// A command longer than 60 bytes as its first 59 (never splitting a character) and "…".
std::string truncateCommand(const std::string& s) {
  if (s.size() <= 60) return s;
  size_t cut = 59;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "…";
}

std::string intList(const Json& list) {
  std::vector<int64_t> v;
  if (list.is_array()) {
    for (const auto& x : list) v.push_back(x.is_number_integer() ? x.get<int64_t>() : 0);
  }
  return fmt::format("[{}]", fmt::join(v, " "));
}

// Who extended a job, oldest first: "you" for an extension made outside a session (0), else
// the extending session.
std::string extenders(const Json& list) {
  std::vector<std::string> v;
  if (list.is_array()) {
    for (const auto& x : list) {
      const int64_t id = x.is_number_integer() ? x.get<int64_t>() : 0;
      v.push_back(id == 0 ? "you" : fmt::format("session {}", id));
    }
  }
  return fmt::format("{}", fmt::join(v, ", "));
}

}  // namespace

std::string runtimeOf(int64_t now_ms, const Json& info) {
  const Json& job = answers::Member(info, "job");
  const int64_t started = Num(job, "started_at");
  if (started == 0) return "-";
  const int64_t ended = Num(job, "ended_at");
  return seconds((ended > 0 ? ended : now_ms) - started);
}

// ---- the requests ----

Result<std::string> JobList(const Context& ctx, Caller& c, int64_t session_id, bool all) {
  auto v = answers::CallFor(ctx, c, "activity.list", rpc::ActivityListParams{session_id, all}.ToJSON());
  if (!v) return Fail(v.error());
  std::vector<Json> jobs;
  for (const auto& j : answers::Items(*v, "jobs")) jobs.push_back(j);
  if (jobs.empty()) {
    if (session_id == 0) return std::string(all ? "this server has no jobs" : "no jobs are running");
    return fmt::format("session {} has no jobs", session_id);
  }
  std::stable_sort(jobs.begin(), jobs.end(), [](const Json& a, const Json& b) {
    return Num(answers::Member(a, "job"), "id") < Num(answers::Member(b, "job"), "id");
  });
  const int64_t now = NowMs();
  std::string out = fmt::format("{:<6} {:<10} {:<8} {:<10} {:<9} {}\n", "JOB", "STATE", "SESSION", "RUNTIME", "LEFT",
                                "COMMAND");
  for (const Json& j : jobs) {
    const Json& job = answers::Member(j, "job");
    const std::string state = Str(j, "state");
    const int64_t deadline = Num(j, "deadline_at");
    const std::string left = isTerminalState(state) || deadline <= 0 ? "-" : seconds(deadline - now);
    out += fmt::format("{:<6} {:<10} {:<8} {:<10} {:<9} {}\n", Num(job, "id"), state, Num(j, "owner_session"),
                       runtimeOf(now, j), left, truncateCommand(Str(job, "command")));
  }
  return answers::DropLastNewline(std::move(out));
}

Result<std::string> JobShow(const Context& ctx, Caller& c, int64_t job_id) {
  auto v = answers::CallFor(ctx, c, "activity.show", rpc::ActivityJobParams{job_id}.ToJSON());
  if (!v) return Fail(v.error());
  const Json& j = *v;
  const Json& job = answers::Member(j, "job");
  const std::string state = Str(j, "state");
  const bool terminal = isTerminalState(state);
  const int64_t now = NowMs();
  std::vector<std::string> lines;
  lines.push_back(fmt::format("job {} — {}, host {}, mode {}", job_id, state, orDash(Str(job, "host")),
                              Str(job, "mode")));
  if (const std::string cmd = Str(job, "command"); !cmd.empty()) lines.push_back("  command: " + cmd);
  if (const std::string cwd = Str(job, "workspace"); !cwd.empty()) lines.push_back("  cwd: " + cwd);
  if (Num(job, "pid") > 0) lines.push_back(fmt::format("  pid {}, process group {}", Num(job, "pid"), Num(job, "pgid")));
  std::string session = fmt::format("  session {}", Num(j, "owner_session"));
  if (Num(job, "started_at") > 0) session += (terminal ? ", ran for " : ", running for ") + runtimeOf(now, j);
  if (const int64_t deadline = Num(j, "deadline_at"); deadline > 0 && !terminal) {
    session += fmt::format(", {} left of its deadline ({})", seconds(deadline - now), localTime(deadline));
  }
  lines.push_back(std::move(session));
  if (const int64_t ext = Num(j, "extended_ms"); ext > 0) {
    lines.push_back(fmt::format("  extended by {}: {} in total", extenders(answers::Member(j, "extended_by")),
                                seconds(ext)));
  }
  std::string spooled = fmt::format("  {} bytes spooled", Num(j, "bytes_produced"));
  if (const int64_t last = Num(job, "last_output_at"); last <= 0) {
    if (!terminal) spooled += ", no output yet";
  } else {
    spooled += fmt::format(", last output {} ago", seconds(now - last));
  }
  // What the spool did not keep, as the job's host says (of an ended job too, while it holds it).
  const Json& vitals = answers::Member(j, "vitals");
  if (vitals.is_object()) {
    if (const int64_t dropped = Num(vitals, "dropped"); dropped > 0) {
      spooled += fmt::format(", {} of them dropped from the middle (the spool keeps each stream's beginning and end)",
                             dropped);
    }
  }
  lines.push_back(std::move(spooled));
  if (vitals.is_object()) {
    if (const std::string lost = Str(vitals, "lost"); !lost.empty()) lines.push_back("  output lost: " + lost);
  }
  if (const std::string spool = Str(job, "spool"); !spool.empty()) lines.push_back("  spool: " + spool);
  if (const std::string sig = Str(job, "term_signal"); !sig.empty()) {
    lines.push_back(fmt::format("  ended: {} ({})", state, sig));
  } else if (state == "lost") {
    // A lost job's exit is not known: no exit code is made up for it.
    lines.push_back(Num(job, "ended_at") > 0
                        ? fmt::format("  ended: lost, exit code unknown ({})", localTime(Num(job, "ended_at")))
                        : std::string("  ended: lost, exit code unknown"));
  } else if (terminal && Num(job, "ended_at") > 0) {
    lines.push_back(fmt::format("  ended: {}, exit code {} ({})", state, Num(job, "exit_code"),
                                localTime(Num(job, "ended_at"))));
  }
  if (terminal) {
    // The host's figures of an ended job are not "now".
  } else if (vitals.is_object()) {
    std::string now_line = fmt::format("  now: rss {}, disk {}", humanBytes(Num(vitals, "rss_bytes")),
                                       humanBytes(Num(vitals, "disk_bytes")));
    if (answers::Flag(vitals, "procs_known")) {
      now_line += fmt::format(", {} process(es)", Num(vitals, "procs"));
    } else {
      now_line += ", process count unknown on this host";
    }
    lines.push_back(std::move(now_line));
  } else if (const std::string err = Str(j, "vitals_err"); !err.empty()) {
    lines.push_back("  vitals unavailable: " + err);
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

Result<std::string> JobOutput(const Context& ctx, Caller& c, int64_t job_id, const std::string& stream,
                              std::optional<int64_t> from, int64_t max) {
  auto v = answers::CallFor(ctx, c, "activity.output", rpc::ActivityOutputParams{job_id, stream, from, max}.ToJSON());
  if (!v) return Fail(v.error());
  const Json& window = answers::Member(*v, "window");
  const std::string data = Str(window, "data");
  const int64_t next = Num(window, "next");
  if (!data.empty()) {
    std::string out = data;
    if (const int64_t dropped = Num(window, "dropped"); dropped > 0) {
      out = fmt::format("[… {} bytes dropped here: the spool keeps the stream's beginning and end …]\n", dropped) + out;
    }
    if (answers::Flag(window, "truncated")) {
      out += fmt::format("\n[window cut at {} bytes; continue with job output {} --from {}]", data.size(), job_id, next);
    }
    return out;
  }
  return fmt::format("job {}, stream {}, offset {}: {}", job_id, Str(*v, "stream"), next,
                     answers::Flag(window, "at_current_end") ? "no more output (end of the spool)" : "no more output");
}

Result<std::string> JobKill(const Context& ctx, Caller& c, int64_t job_id) {
  auto v = answers::CallFor(ctx, c, "activity.kill", rpc::ActivityJobParams{job_id}.ToJSON());
  if (!v) return Fail(v.error());
  const std::string state = Str(*v, "state");
  if (const Json& survivors = answers::Member(*v, "survivors"); survivors.is_array() && !survivors.empty()) {
    return fmt::format("job {} is {}; pids {} are still alive — they left the group, or they do not die", job_id,
                       state, intList(survivors));
  }
  if (isTerminalState(state)) return fmt::format("job {} is {}", job_id, state);
  return fmt::format("job {} is still {}: the host did not report a terminal state", job_id, state);
}

Result<std::string> JobExtend(const Context& ctx, Caller& c, int64_t job_id, const std::string& duration,
                              const std::string& reason) {
  if (TrimSpace(reason).empty()) {
    return Fail(UsageError("usage: job extend <id> <duration> <reason> — a reason is required (an extension "
                           "nobody can audit is a deadline nobody can trust)"));
  }
  // A person extends: no extending session is sent.
  auto v = answers::CallFor(ctx, c, "activity.extend", rpc::ActivityExtendParams{job_id, duration, reason, 0}.ToJSON());
  if (!v) return Fail(v.error());
  return fmt::format("job {}: deadline moved to {} (+{}, reason: {})", job_id, localTime(Num(*v, "deadline_at")),
                     seconds(Num(*v, "granted_ms")), reason);
}

Result<std::string> JobRemove(const Context& ctx, Caller& c, int64_t job_id) {
  auto v = answers::CallFor(ctx, c, "activity.rm", rpc::ActivityJobParams{job_id}.ToJSON());
  if (!v) return Fail(v.error());
  if (const std::string spool = Str(*v, "spool"); !spool.empty()) {
    return fmt::format("job {} removed, spool {} reaped", job_id, spool);
  }
  return fmt::format("job {} removed", job_id);
}

// ---- the words ----

Result<JobListArgs> ParseJobArgs(const Args& words) {
  JobListArgs out;
  for (const std::string& w : words) {
    if (w == "--all" || w == "-a") {
      out.all = true;
    } else if (w.starts_with("-")) {
      return Fail(UsageError("usage: job list [session_id] [--all]"));
    } else {
      auto id = ParseSessionID(w);
      if (!id) return Fail(id.error());
      out.session_id = *id;
    }
  }
  return out;
}

Result<int64_t> ParseJobID(const Args& words, const std::string& usage) {
  if (words.size() != 1) return Fail(UsageError("usage: " + usage));
  auto id = readInt(words[0]);
  if (!id || *id <= 0) {
    return Fail(UsageError(fmt::format("{} is not a job id (job ids are the numbers `job list` prints)",
                                       Quote(words[0]))));
  }
  return *id;
}

Result<JobOutputArgs> ParseJobOutputArgs(const Args& words) {
  if (words.empty()) {
    return Fail(UsageError("usage: job output <id> [--stream stdout|stderr|pty] [--from N] [--max N]"));
  }
  JobOutputArgs out;
  auto id = ParseJobID({words[0]}, std::string(kOutputUsage));
  if (!id) return Fail(id.error());
  out.job_id = *id;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool stream = w == "--stream" || w == "-s";
    const bool from = w == "--from" || w == "-f";
    const bool max = w == "--max" || w == "-m";
    if (!stream && !from && !max) {
      return Fail(UsageError(fmt::format("job output: unexpected {} (usage: {})", Quote(w), kOutputUsage)));
    }
    if (i + 1 >= words.size()) return Fail(UsageError(fmt::format("usage: {}", kOutputUsage)));
    const std::string& value = words[++i];
    if (stream) {
      out.stream = value;  // the server knows the job's streams
    } else if (from) {
      // A negative offset counts back from the end of the spool.
      auto n = readInt(value);
      if (!n) return Fail(UsageError(fmt::format("--from {} is not a byte offset", Quote(value))));
      out.from = *n;
    } else {
      auto n = readInt(value);
      if (!n || *n <= 0) return Fail(UsageError(fmt::format("--max {} is not a positive byte count", Quote(value))));
      out.max = *n;
    }
  }
  return out;
}

Result<std::string> JobListArgsRun(const Context& ctx, Caller& c, const Args& args) {
  auto a = ParseJobArgs(args);
  if (!a) return Fail(a.error());
  return JobList(ctx, c, a->session_id, a->all);
}

Result<std::string> JobShowArgs(const Context& ctx, Caller& c, const Args& args) {
  auto id = ParseJobID(args, "job show <id>");
  if (!id) return Fail(id.error());
  return JobShow(ctx, c, *id);
}

Result<std::string> JobOutputArgsRun(const Context& ctx, Caller& c, const Args& args) {
  auto a = ParseJobOutputArgs(args);
  if (!a) return Fail(a.error());
  return JobOutput(ctx, c, a->job_id, a->stream, a->from, a->max);
}

Result<std::string> JobKillArgs(const Context& ctx, Caller& c, const Args& args) {
  auto id = ParseJobID(args, "job kill <id>");
  if (!id) return Fail(id.error());
  return JobKill(ctx, c, *id);
}

Result<std::string> JobExtendArgs(const Context& ctx, Caller& c, const Args& args) {
  constexpr std::string_view kUsage = "job extend <id> <duration> <reason...>";
  if (args.size() < 3) return Fail(UsageError(fmt::format("usage: {}", kUsage)));
  auto id = ParseJobID({args[0]}, std::string(kUsage));
  if (!id) return Fail(id.error());
  // The words are judged here, as the server would judge them, with or without a server.
  if (auto d = ParseDuration(args[1]); !d || d->count() <= 0) {
    return Fail(UsageError(fmt::format("job extend: {} is not a positive duration like \"30m\"", Quote(args[1]))));
  }
  return JobExtend(ctx, c, *id, args[1], JoinWords(args, 2));
}

Result<std::string> JobRemoveArgs(const Context& ctx, Caller& c, const Args& args) {
  auto id = ParseJobID(args, "job rm <id>");
  if (!id) return Fail(id.error());
  return JobRemove(ctx, c, *id);
}

}  // namespace kiv::verbs
