// The job tool's verbs after a start: status blocks, reading and searching the spool, the
// process list, input, signals, waits, deadline extensions and kills, with the access rule they
// share and the answers of an ended job.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "agent/job_tool.h"
#include "agent/service.h"
#include "agent/subagents.h"
#include "agent/tools.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "db/work/notices.h"
#include "jobs/signal.h"

namespace kiv::agent {

namespace {

using std::chrono::milliseconds;

constexpr int64_t kMaxListedJobs = 20;
constexpr milliseconds kDefaultWaitSpan{300000};
constexpr milliseconds kMaxWaitSpan{3600000};
constexpr milliseconds kDefaultSettle{1000};
constexpr int64_t kTailReadBytes = 4096;
constexpr size_t kTailBytes = 400;

// Local time of day, 24-hour.
std::string timeOfDay(int64_t unix_ms) {
  std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string intList(const std::vector<int>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

Error noHook(std::string_view label) { return Errorf("{}: this server has no job dispatch wired", label); }

// The rows status lists: the session's newest jobs, or the one job id.
Result<std::vector<db::Job>> jobRows(Service& s, const Context& ctx, int64_t session_id, int64_t job_id) {
  if (job_id == 0) return db::JobsBySession(s.DB, ctx, session_id, kMaxListedJobs);
  auto j = jobRecord(s, ctx, session_id, job_id);
  if (!j) return Fail(j.error());
  return std::vector<db::Job>{std::move(*j)};
}

// ask_ended: an ended job's host is asked too (for one job's status, not a list's).
void writeJobStatus(Service& s, const Context& ctx, std::string& out, int64_t session_id, const db::Job& j,
                    int64_t now, bool ask_ended) {
  out += fmt::format("job {} — {}, on host {}, mode {}, cwd {}", j.ID, j.State, Quote(j.Host), j.Mode,
                     j.Workspace.empty() ? "-" : j.Workspace);
  if (!j.Command.empty()) out += fmt::format("\n  command: {}", j.Command);
  if (j.StartedAt > 0) {
    out += fmt::format("\n  {} {}", jobLive(j.State) ? "running for" : "ran for",
                       secondsText((j.EndedAt > 0 ? j.EndedAt : now) - j.StartedAt));
  }
  if (auto act = db::ActivityByID(s.DB, ctx, j.ActivityID); act) {
    if (db::IsActivityLive(act->State)) {
      out += fmt::format("; {} left of its deadline ({})", secondsText(act->DeadlineAt - now),
                         timeOfDay(act->DeadlineAt));
    } else if (act->State != j.State) {
      out += fmt::format("; its activity says {}", act->State);
    }
  }
  if (j.PID > 0) out += fmt::format("\n  pid {}, process group {}", j.PID, j.PGID);
  // What the host holds of the job (an ended one too, while its host keeps it): what its spool
  // dropped or lost is known there alone.
  const bool live = jobLive(j.State);
  Result<jobs::Vitals> v = Fail(Error("no host"));
  if (s.Jobs && (live || (ask_ended && !j.Host.empty() && j.PID > 0))) v = s.Jobs->JobVitals(ctx, session_id, j.ID);
  out += fmt::format("\n  {} bytes spooled", j.BytesProduced);
  if (j.LastOutputAt > 0) out += fmt::format(", last output {} ago", secondsText(now - j.LastOutputAt));
  if (v) out += jobSpoolLoss(v->status.dropped, v->status.lost);
  if (!j.Spool.empty()) out += fmt::format("\n  spool: {}", j.Spool);
  if (!j.TermSignal.empty()) {
    out += fmt::format("\n  ended: {} ({})", j.State, j.TermSignal);
  } else if (j.State == "lost") {
    out += "\n  ended: lost, exit code unknown";
  } else if (!live) {
    out += fmt::format("\n  ended: {}, exit code {}", j.State, j.ExitCode);
  }
  if (live && s.Jobs) {
    if (!v) {
      out += fmt::format("\n  vitals unavailable: {}", v.error().message());
    } else {
      out += fmt::format("\n  now: rss {}, disk {}", humanBytes(v->rss_bytes), humanBytes(v->disk_bytes));
      out += v->procs_known ? fmt::format(", {} process(es)", v->procs) : ", process count unknown on this host";
    }
  }
  out += '\n';
}

// The job's end counts as handed to the caller: its notices are not told again, and no turn is
// run for them.
Status markEndReported(Service& s, const Context& ctx, int64_t session_id, const db::Job& j) {
  if (j.ActivityID != 0) {
    if (auto st = db::MarkActivityOutcomeReported(s.DB, ctx, j.ActivityID, session_id); !st) return Fail(st.error());
  }
  if (j.WatcherSessionID != 0) {
    auto wa = db::ActivityBySession(s.DB, ctx, j.WatcherSessionID);
    if (wa) {
      if (auto st = db::MarkActivityOutcomeReported(s.DB, ctx, wa->ID, session_id); !st) return Fail(st.error());
    } else if (!Is(wa.error(), db::ErrNotFound)) {
      return Fail(wa.error());
    }
  }
  if (j.ActivityID != 0) {
    if (auto st = db::MarkActivityNoticesDelivered(s.DB, ctx, session_id, j.ActivityID); !st) return Fail(st.error());
  }
  return Ok();
}

// The ended job's answer after its outcome counts as handed to the caller.
Result<std::string> jobWaitAnswer(Service& s, const Context& ctx, int64_t session_id, const db::Job& j) {
  if (auto st = markEndReported(s, ctx, session_id, j); !st) return Fail(st.error());
  return jobEndedAnswer(s, ctx, session_id, j);
}

Result<std::string> jobResultDrained(Service& s, const Context& ctx, int64_t session_id, const db::Job& j) {
  auto out = jobWaitAnswer(s, ctx, session_id, j);
  if (!out) return out;
  return takeQueuedDuplicates(s, ctx, session_id, std::move(*out));
}

// The id check, the access rule and the hook check every host verb starts with.
Result<db::Job> hostVerbJob(Service& s, const Context& ctx, int64_t session_id, int64_t id, std::string_view label) {
  if (id == 0) return Fail(Errorf("{}: id is required", label));
  auto j = jobRecord(s, ctx, session_id, id);
  if (!j) return Fail(j.error());
  if (!s.Jobs) return Fail(noHook(label));
  return j;
}

}  // namespace

std::string jobSpoolLoss(int64_t dropped, const std::string& lost) {
  std::string out;
  if (dropped > 0) {
    out += fmt::format(", {} of them dropped from the middle (the spool keeps each stream's beginning and end)",
                       dropped);
  }
  if (!lost.empty()) out += fmt::format("\n  output lost: {}", lost);
  return out;
}

bool jobLive(std::string_view state) { return state == "starting" || state == "running" || state == "idle"; }

// Powers of 1024, named as such.
std::string humanBytes(int64_t n) {
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (n >= static_cast<int64_t>(kGiB)) return fmt::format("{:.1f}GiB", static_cast<double>(n) / kGiB);
  if (n >= static_cast<int64_t>(kMiB)) return fmt::format("{:.1f}MiB", static_cast<double>(n) / kMiB);
  if (n < 1024) return fmt::format("{}B", n);
  return fmt::format("{:.1f}KiB", static_cast<double>(n) / kKiB);
}

Result<db::Job> jobRecord(Service& s, const Context& ctx, int64_t session_id, int64_t job_id) {
  auto j = db::JobForSession(s.DB, ctx, session_id, job_id);
  if (!j && Is(j.error(), db::ErrJobNotFound)) {
    return Fail(WrapText(fmt::format("no job {} (it may have been reaped; jobs appear in the standing block and in "
                                     "the notices that reported them)",
                                     job_id),
                         j.error()));
  }
  return j;
}

Result<std::string> tailOfStream(Service& s, const Context& ctx, int64_t session_id, int64_t job_id,
                                 const std::string& stream) {
  // A read counted back starts at the frame holding that byte: room for it and the frames after.
  auto w = s.Jobs->JobOutput(ctx, session_id, job_id, stream, -kTailReadBytes, 2 * kTailReadBytes);
  if (!w) return Fail(w.error());
  std::string_view data = w->data;
  while (!data.empty() && data.back() == '\n') data.remove_suffix(1);
  if (data.size() > kTailBytes) return "…" + std::string(data.substr(data.size() - kTailBytes));
  return std::string(data);
}

Result<jobTailText> jobTail(Service& s, const Context& ctx, int64_t session_id, int64_t job_id) {
  auto j = jobRecord(s, ctx, session_id, job_id);
  if (!j) return Fail(j.error());
  auto main = j->SpoolStream("");
  if (!main) return Fail(main.error());
  std::string failing = j->FailingStream();
  if (!failing.empty() && failing != *main) {
    auto t = tailOfStream(s, ctx, session_id, job_id, failing);
    if (!t) return Fail(t.error());
    if (!t->empty()) return jobTailText{std::move(*t), failing};
  }
  auto t = tailOfStream(s, ctx, session_id, job_id, *main);
  if (!t) return Fail(t.error());
  return jobTailText{std::move(*t), *main};
}

Result<std::string> jobEndedAnswer(Service& s, const Context& ctx, int64_t session_id, const db::Job& j) {
  json::Sorted v = json::Sorted::object();
  v["bytes"] = j.BytesProduced;
  v["ended_at"] = j.EndedAt;
  v["exit_code"] = j.ExitCode;
  v["job"] = j.ID;
  v["signal"] = j.TermSignal;
  v["state"] = j.State;
  if (j.State == "failed" && j.ExitCode != 0 && j.TermSignal.empty() && s.Jobs) {
    auto t = jobTail(s, ctx, session_id, j.ID);
    if (!t) {
      v["tail_error"] = t.error().message();
    } else if (!t->text.empty()) {
      v["tail"] = t->text;
      v["tail_stream"] = t->stream;
    }
  }
  return json::Encode(v);
}

Result<std::string> jobStatus(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  int64_t id = 0;
  if (auto st = decodeToolArgs("job.status", args, {{"id", &id}}); !st) return Fail(st.error());
  auto rows = jobRows(s, ctx, session_id, id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::string("no jobs");
  const int64_t now = NowMs();
  std::string out;
  for (const auto& j : *rows) writeJobStatus(s, ctx, out, session_id, j, now, id != 0);
  out.pop_back();
  return out;
}

Result<std::string> jobOutput(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  int64_t id = 0, max_bytes = 0;
  std::string stream;
  std::optional<int64_t> from;
  if (auto st = decodeToolArgs("job.output", args,
                               {{"id", &id}, {"stream", &stream}, {"from", &from}, {"max_bytes", &max_bytes}});
      !st) {
    return Fail(st.error());
  }
  auto j = hostVerbJob(s, ctx, session_id, id, "job.output");
  if (!j) return Fail(j.error());
  auto resolved = j->SpoolStream(stream);
  if (!resolved) return Fail(resolved.error());
  const int64_t cursor = j->ReadCursor(*resolved);
  const int64_t start = from.value_or(cursor);
  auto w = s.Jobs->JobOutput(ctx, session_id, id, *resolved, start, max_bytes);
  if (!w) return Fail(WrapOnce("job.output", w.error()));
  // The cursor is the owner's place in the stream; a look elsewhere, or a watcher's, leaves it.
  if (start == cursor && j->SessionID == session_id) {
    if (auto st = db::SetJobReadOffset(s.DB, ctx, id, *resolved, w->next); !st) {
      s.log().Warn("job.output: cursor not stored", {{"job", id}, {"err", st.error()}});
    }
  }
  json::Value v = json::Value::object();
  v["at_current_end"] = w->eof;
  v["data"] = w->data;
  v["from"] = start;
  v["job"] = id;
  v["next"] = w->next;
  v["stream"] = *resolved;
  v["truncated"] = w->truncated;
  // The read began in the middle the spool's bound dropped: data is where the kept end resumes.
  if (w->dropped > 0) v["dropped"] = w->dropped;
  return json::Encode(v);
}

Result<std::string> jobGrep(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  int64_t id = 0, before = 0, after = 0, max = 0;
  std::string stream, pattern;
  if (auto st = decodeToolArgs("job.grep", args,
                               {{"id", &id},
                                {"stream", &stream},
                                {"pattern", &pattern},
                                {"before", &before},
                                {"after", &after},
                                {"max", &max}});
      !st) {
    return Fail(st.error());
  }
  if (id == 0) return Fail(Error("job.grep: id is required"));
  if (pattern.empty()) return Fail(Error("job.grep: pattern is required"));
  auto j = jobRecord(s, ctx, session_id, id);
  if (!j) return Fail(j.error());
  if (!s.Jobs) return Fail(noHook("job.grep"));
  auto resolved = j->SpoolStream(stream);
  if (!resolved) return Fail(resolved.error());
  auto clampInt = [](int64_t n) { return static_cast<int>(std::clamp<int64_t>(n, -1000000, 1000000)); };
  auto g = s.Jobs->JobGrep(ctx, session_id, id, *resolved, pattern, clampInt(before), clampInt(after), clampInt(max));
  if (!g) return Fail(WrapOnce("job.grep", g.error()));
  json::Value v = json::Value::object();
  v["job"] = id;
  v["matches"] = g->ToJSON()["matches"];
  v["note"] =
      "a look, not a read: the cursor has not moved; an offset is where the line lives in the spool, not a `from` to "
      "pass";
  v["pattern"] = pattern;
  v["stream"] = *resolved;
  v["total"] = g->total;
  v["truncated"] = g->truncated;
  return json::Encode(v);
}

Result<std::string> jobPs(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  int64_t id = 0;
  if (auto st = decodeToolArgs("job.ps", args, {{"id", &id}}); !st) return Fail(st.error());
  auto j = hostVerbJob(s, ctx, session_id, id, "job.ps");
  if (!j) return Fail(j.error());
  auto procs = s.Jobs->JobPS(ctx, session_id, id);
  if (!procs) return Fail(WrapOnce("job.ps", procs.error()));
  json::Value list = json::Value::array();
  for (const auto& p : *procs) {
    json::Value e = json::Value::object();
    e["pid"] = p.pid;
    e["ppid"] = p.ppid;
    e["argv"] = p.argv;
    e["state"] = p.state;
    e["rss_bytes"] = p.rss_bytes;
    e["elapsed_ms"] = p.elapsed_ms;
    list.push_back(std::move(e));
  }
  json::Value v = json::Value::object();
  v["job"] = id;
  v["note"] = "the group is what a kill reaches; a child that called setsid has left it and is not listed";
  v["pgid"] = j->PGID;
  v["processes"] = std::move(list);
  v["state"] = j->State;
  return json::Encode(v);
}

Result<std::string> jobInput(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  int64_t id = 0;
  std::string data;
  std::optional<int64_t> settle_ms;
  bool close = false;
  if (auto st = decodeToolArgs("job.input", args,
                               {{"id", &id}, {"data", &data}, {"settle_ms", &settle_ms}, {"close", &close}});
      !st) {
    return Fail(st.error());
  }
  auto j = hostVerbJob(s, ctx, session_id, id, "job.input");
  if (!j) return Fail(j.error());
  if (!jobLive(j->State)) return Fail(Errorf("job {} has ended ({}): its input is closed for good", id, j->State));
  if (close) {
    if (auto st = s.Jobs->JobCloseStdin(ctx, session_id, id); !st) return Fail(WrapOnce("job.input", st.error()));
    if (auto st = db::SetJobStdin(s.DB, ctx, id, false); !st) {
      s.log().Warn("job.input: stdin flag", {{"job", id}, {"err", st.error()}});
    }
    return fmt::format("job {} stdin closed", id);
  }
  int64_t settle = settle_ms && *settle_ms > 0 ? *settle_ms : kDefaultSettle.count();
  auto r = s.Jobs->JobInput(ctx, session_id, id, data, settle);
  if (!r) return Fail(WrapOnce("job.input", r.error()));
  json::Value v = json::Value::object();
  v["at_current_end"] = r->eof;
  v["job"] = id;
  v["next"] = r->next;
  v["output"] = r->output;
  v["tail"] = r->tail;
  v["truncated"] = r->truncated;
  if (r->dropped > 0) v["dropped"] = r->dropped;
  if (r->taken > 0 || r->not_taken > 0) v["taken"] = r->taken;
  if (r->not_taken > 0) {
    // The job did not read it all within the write's bound: the rest was not sent.
    v["not_taken"] = r->not_taken;
    v["note"] = fmt::format("the job took {} of {} bytes of the input; it is not reading the rest (send it again "
                            "once it reads, or check what it waits for)",
                            r->taken, r->taken + r->not_taken);
  }
  return json::Encode(v);
}

Result<std::string> jobSignal(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  int64_t id = 0;
  std::string name;
  bool group = false;
  if (auto st = decodeToolArgs("job.signal", args, {{"id", &id}, {"signal", &name}, {"group", &group}}); !st) {
    return Fail(st.error());
  }
  if (id == 0 || name.empty()) return Fail(Error("job.signal: id and signal are required"));
  auto j = jobRecord(s, ctx, session_id, id);
  if (!j) return Fail(j.error());
  if (!s.Jobs) return Fail(noHook("job.signal"));
  if (auto sig = jobs::ParseSignal(name); !sig) return Fail(Wrap("job.signal", sig.error()));
  auto r = s.Jobs->JobSignal(ctx, session_id, id, name, group);
  if (!r) return Fail(WrapOnce("job.signal", r.error()));
  std::string upper(TrimSpace(name));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out = fmt::format("{} {} to job {}'s {}", upper, r->first ? "delivered" : "not delivered", id,
                                group ? "process group" : "leader");
  if (!r->second.empty()) out += "; gone since: " + intList(r->second);
  return out;
}

Result<std::string> jobWait(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  int64_t id = 0;
  std::string up_to;
  if (auto st = decodeToolArgs("job.wait", args, {{"id", &id}, {"up_to", &up_to}}); !st) return Fail(st.error());
  if (id == 0) return Fail(Error("job.wait: id is required"));
  milliseconds span = kDefaultWaitSpan;
  if (!up_to.empty()) {
    auto d = ParseDuration(up_to);
    if (!d || *d <= std::chrono::nanoseconds::zero()) {
      return Fail(Error("job.wait: up_to must be a positive duration like \"5m\""));
    }
    span = std::chrono::duration_cast<milliseconds>(std::min<std::chrono::nanoseconds>(*d, kMaxWaitSpan));
  }
  auto j = jobRecord(s, ctx, session_id, id);
  if (!j) return Fail(j.error());
  if (!jobLive(j->State)) return jobResultDrained(s, ctx, session_id, *j);
  const int64_t end = jobPollNow() + span.count();
  std::string state = j->State;
  while (jobPollNow() < end) {
    auto answer = jobWaitPoll(s, ctx, session_id, id, &state);
    if (!answer) return Fail(answer.error());
    if (*answer) return **answer;
    if (auto st = ctx.Sleep(jobTiming().wait_poll); !st) return Fail(st.error());
  }
  return takeQueuedDuplicates(s, ctx, session_id, fmt::format("job {} is still running ({})", id, state));
}

Result<std::optional<std::string>> jobWaitPoll(Service& s, const Context& ctx, int64_t session_id, int64_t job_id,
                                               std::string* state) {
  auto row = db::GetJob(s.DB, ctx, job_id);
  if (!row) return Fail(row.error());
  if (state != nullptr) *state = row->State;
  // The end first, so a job that ends together with a news notice answers with its result.
  if (!jobLive(row->State)) {
    auto out = jobResultDrained(s, ctx, session_id, *row);
    if (!out) return Fail(out.error());
    return std::optional<std::string>(std::move(*out));
  }
  auto interrupted = s.interruptedByNotice(ctx, session_id);
  if (!interrupted) return Fail(interrupted.error());
  if (!interrupted->empty()) return std::optional<std::string>(std::move(*interrupted));
  return std::optional<std::string>();
}

Result<std::string> jobExtend(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  int64_t id = 0;
  std::string duration, reason;
  if (auto st = decodeToolArgs("job.extend", args, {{"id", &id}, {"duration", &duration}, {"reason", &reason}}); !st) {
    return Fail(st.error());
  }
  if (id == 0 || reason.empty()) {
    return Fail(Error(
        "job.extend: id and reason are required (an extension without a reason is a deadline nobody can audit)"));
  }
  auto d = ParseDuration(duration);
  if (!d || *d <= std::chrono::nanoseconds::zero()) {
    return Fail(Error("job.extend: duration is required and must be a positive duration like \"30m\""));
  }
  auto j = jobRecord(s, ctx, session_id, id);
  if (!j) return Fail(j.error());
  auto act = db::ActivityByID(s.DB, ctx, j->ActivityID);
  if (!act) return Fail(Wrap(fmt::format("job.extend: job {} has no activity", id), act.error()));
  if (!jobLive(j->State) || !db::IsActivityLive(act->State)) {
    return Fail(Errorf("job {} has ended ({}): its deadline cannot be moved", id,
                       jobLive(j->State) ? act->State : j->State));
  }
  const int64_t want = std::chrono::duration_cast<milliseconds>(*d).count();
  const int64_t now = NowMs();
  int64_t deadline = now + std::min(want, act->OriginalDurationMs);
  // A subagent or watcher never moves a job past its own deadline.
  if (auto own = db::ActivityBySession(s.DB, ctx, session_id);
      own && db::IsActivityLive(own->State) && own->DeadlineAt < deadline) {
    deadline = own->DeadlineAt;
  }
  const int64_t granted = std::max<int64_t>(deadline - now, 0);
  if (auto st = db::AddActivityExtension(s.DB, ctx, act->ID, session_id, granted, reason); !st) return Fail(st.error());
  if (auto st = db::ExtendActivityDeadline(s.DB, ctx, act->ID, deadline); !st) return Fail(st.error());
  // The warning, asked for again by the extension, comes at nine tenths of the new span.
  if (s.ActivityDue) s.ActivityDue(act->CreatedAt + (deadline - act->CreatedAt) * 9 / 10);
  return fmt::format("job {} deadline moved to {} (+{}, reason: {})", id, RFC3339(deadline, true), secondsText(granted),
                     reason);
}

Result<std::string> jobKill(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  int64_t id = 0;
  if (auto st = decodeToolArgs("job.kill", args, {{"id", &id}}); !st) return Fail(st.error());
  auto j = hostVerbJob(s, ctx, session_id, id, "job.kill");
  if (!j) return Fail(j.error());
  if (!jobLive(j->State)) {
    auto ans = jobWaitAnswer(s, ctx, session_id, *j);
    if (!ans) return Fail(ans.error());
    return fmt::format("job {} had already ended: {} (nothing was sent)", id, *ans);
  }
  auto r = s.Jobs->JobKill(ctx, session_id, id, milliseconds(0), "killed");
  if (!r) return Fail(WrapOnce("job.kill", r.error()));
  // This answer tells the end: the notice of it is not told again.
  if (!jobLive(r->status.state)) {
    if (auto st = markEndReported(s, ctx, session_id, *j); !st) return Fail(st.error());
  }
  std::string out = fmt::format("job {} is {}", id, r->status.state);
  if (!r->survivors.empty()) {
    out += fmt::format("; pids {} are still alive — they left the group, or they do not die", intList(r->survivors));
  }
  if (r->status.state == "killed") out += " (terminated)";
  if (!r->status.escaped.empty()) {
    out += fmt::format("; pids {} had left its group and were ended with it", intList(r->status.escaped));
  }
  return out;
}

}  // namespace kiv::agent
