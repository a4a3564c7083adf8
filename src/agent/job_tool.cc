// The job tool's dispatch by verb and its start verb: the argument checks, where the job runs,
// its row and supervised activity, the optional watcher, the start request to the host, the
// answer and the watcher's brief, and the records a start that fails leaves behind.
#include "agent/job_tool.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "agent/service.h"
#include "agent/subagents.h"
#include "agent/tools.h"
#include "base/duration.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "db/work/notices.h"
#include "prompt/prompt.h"
#include "toolhost/core/exitstatus.h"

namespace kiv::agent {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDefaultGrace{10000};
constexpr milliseconds kMaxGrace{300000};
// The watcher's thresholds when a start names none: 15 minutes of quiet, 2 GB of spool or memory.
constexpr int64_t kDefaultNoOutputSeconds = 900;
constexpr int64_t kDefaultDiskMB = 2048;
constexpr int64_t kDefaultRssMB = 2048;

std::string joinedVerbs() {
  std::string out;
  for (auto v : kJobVerbs) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

std::string joinArgv(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

struct watchThresholds {
  int64_t no_output_for = 0;
  int64_t disk_over = 0;
  int64_t rss_over = 0;
};

struct jobStartArgs {
  std::string Cmd;
  std::vector<std::string> Argv;
  std::string Timeout;
  std::string Mode;
  std::vector<std::string> Env;
  std::string Grace;
  std::optional<bool> Stdin, Stdout, Stderr, Notify;
  std::string Watch;
  bool WatchMayKill = false;
  watchThresholds Thresholds;
  // Filled by parseJobStartArgs.
  std::vector<std::string> argv;
  std::string mode;
};

struct parsedStart {
  std::chrono::nanoseconds timeout{0};
  milliseconds grace{0};
};

Result<jobStartArgs> decodeStartArgs(const std::string& args) {
  jobStartArgs a;
  NumberRecord thresholds{{{"no_output_for", &a.Thresholds.no_output_for},
                           {"disk_over", &a.Thresholds.disk_over},
                           {"rss_over", &a.Thresholds.rss_over}},
                          {}};
  if (auto st = decodeToolArgs("job.start", args,
                               {{"cmd", &a.Cmd},
                                {"argv", &a.Argv},
                                {"timeout", &a.Timeout},
                                {"mode", &a.Mode},
                                {"env", &a.Env},
                                {"grace", &a.Grace},
                                {"stdin", &a.Stdin},
                                {"stdout", &a.Stdout},
                                {"stderr", &a.Stderr},
                                {"notify", &a.Notify},
                                {"watch", &a.Watch},
                                {"watch_may_kill", &a.WatchMayKill},
                                {"watch_thresholds", &thresholds}});
      !st) {
    return Fail(st.error());
  }
  return a;
}

Result<parsedStart> parseJobStartArgs(jobStartArgs& a) {
  if (!a.Argv.empty() && !a.Cmd.empty()) {
    return Fail(Error("job.start: give cmd (the program) or argv (the program and its arguments), not both"));
  }
  if (!a.Argv.empty() && a.Argv[0].empty()) return Fail(Error("job.start: argv[0] is empty"));
  if (!a.Argv.empty()) {
    a.argv = a.Argv;
  } else if (!a.Cmd.empty()) {
    // The program alone: a name with blanks in it is one name, never split.
    a.argv = {a.Cmd};
  } else {
    return Fail(Error("job.start: give cmd (the program) or argv (the program and its arguments)"));
  }
  parsedStart p;
  auto timeout = ParseDuration(a.Timeout);
  if (!timeout || *timeout <= std::chrono::nanoseconds::zero()) {
    return Fail(Error(
        "job.start: timeout is required and must be a positive duration like \"2h\" (no job without a "
        "deadline)"));
  }
  p.timeout = *timeout;
  a.mode = a.Mode.empty() ? "pipe" : a.Mode;
  if (a.mode != "pipe" && a.mode != "pty") return Fail(Errorf("job.start: mode {} is neither pipe nor pty", Quote(a.Mode)));
  if (a.WatchMayKill && TrimSpace(a.Watch).empty()) {
    return Fail(Error(
        "job.start: watch_may_kill needs a watch brief — say what the watcher should watch for (no brief, no "
        "watcher)"));
  }
  if (a.Grace.empty()) {
    p.grace = kDefaultGrace;
  } else {
    auto g = ParseDuration(a.Grace);
    if (!g || *g <= std::chrono::nanoseconds::zero()) {
      return Fail(Errorf("job.start: grace {} is not a positive duration like \"10s\"", Quote(a.Grace)));
    }
    if (*g > kMaxGrace) {
      return Fail(Errorf("job.start: grace {} is over the {} cap: a job that needs longer than that to die needs a person",
                         DurationText(*g), DurationText(kMaxGrace)));
    }
    p.grace = std::chrono::duration_cast<milliseconds>(*g);
    // A grace below a millisecond still has to reach the host as a grace, not as "use the default".
    if (p.grace.count() == 0) p.grace = milliseconds(1);
  }
  return p;
}

struct startSite {
  db::Session session;
  std::string host;
};

Result<startSite> jobStartSite(Service& s, const Context& ctx, int64_t session_id) {
  auto sess = db::GetSession(s.DB, ctx, session_id);
  if (!sess) return Fail(Wrap(fmt::format("job.start: session {}", session_id), sess.error()));
  if (sess->WorkspacePath.empty()) {
    return Fail(Errorf(
        "job.start: session {} has no workspace to run in: a job's cwd travels with the start request, and "
        "there is none to send",
        session_id));
  }
  auto host = s.Jobs->JobHostName(ctx, session_id);
  if (!host) return Fail(Wrap("job.start", host.error()));
  return startSite{std::move(*sess), std::move(*host)};
}

struct recordedStart {
  db::Job job;
  db::Activity activity;
  int64_t deadline = 0;
  bool clamped = false;
};

// Records a start that failed: the row ended "failed", its activity too, and a "failed" notice,
// filed as delivered: the tool's own error has already told the model, so no turn tells it again.
void failJob(Service& s, const Context& ctx, const db::Job& job, const db::Activity* activity,
             const std::string& reason) {
  if (auto st = db::FinishJob(s.DB, ctx, job.ID, "failed", 0, "", 0); !st) {
    s.log().Error("fail job", {{"job", job.ID}, {"err", st.error()}});
  }
  if (activity != nullptr) {
    if (auto st = db::SetActivityState(s.DB, ctx, activity->ID, "failed"); !st) {
      s.log().Error("fail job activity", {{"job", job.ID}, {"err", st.error()}});
    }
  }
  db::Notice n;
  n.SessionID = job.SessionID;
  n.Kind = "failed";
  n.ActivityID = activity != nullptr ? activity->ID : 0;
  n.Body = reason;
  auto added = db::AddNotice(s.DB, ctx, n);
  if (!added) {
    s.log().Error("fail job notice", {{"job", job.ID}, {"err", added.error()}});
    return;
  }
  if (auto st = db::MarkNoticeDelivered(s.DB, ctx, added->ID); !st) {
    s.log().Error("fail job notice", {{"job", job.ID}, {"err", st.error()}});
  }
  if (activity != nullptr && job.SessionID != 0) {
    if (auto st = db::MarkActivityOutcomeReported(s.DB, ctx, activity->ID, job.SessionID); !st) {
      s.log().Warn("fail job: outcome reported", {{"job", job.ID}, {"err", st.error()}});
    }
  }
}

Result<recordedStart> recordJobStart(Service& s, const Context& ctx, int64_t session_id, const db::Session& sess,
                                     const std::string& host, std::chrono::nanoseconds timeout,
                                     const jobStartArgs& a) {
  recordedStart r;
  const int64_t now = NowMs();
  r.deadline = now + std::chrono::duration_cast<milliseconds>(timeout).count();
  if (auto own = db::ActivityBySession(s.DB, ctx, session_id);
      own && db::IsActivityLive(own->State) && own->DeadlineAt < r.deadline) {
    r.deadline = own->DeadlineAt;
    r.clamped = true;
  }
  const int64_t granted = r.deadline - now;
  db::Job j;
  j.SessionID = session_id;
  j.Host = host;
  j.Hostname = sess.Hostname;
  j.User = sess.User;
  j.Workspace = sess.WorkspacePath;
  j.Command = joinArgv(a.argv);
  j.Mode = a.mode;
  j.State = "starting";
  j.StdinOpen = a.Stdin.value_or(true);
  auto job = db::CreateJob(s.DB, ctx, j);
  if (!job) return Fail(Wrap("job.start", job.error()));
  r.job = std::move(*job);

  db::Activity act;
  act.Kind = "job";
  act.RefID = r.job.ID;
  act.OwnerSession = session_id;
  act.State = "starting";
  act.DeadlineAt = r.deadline;
  act.OriginalDurationMs = std::max<int64_t>(granted, 0);
  act.HeartbeatInterval = spawnHeartbeat(milliseconds(std::max<int64_t>(granted, 0))).count();
  act.CreatedAt = now;
  auto made = db::CreateActivity(s.DB, ctx, act);
  if (!made) {
    failJob(s, ctx, r.job, nullptr,
            fmt::format("job.start: the activity record could not be written: {}", made.error().message()));
    return Fail(Wrap("job.start", made.error()));
  }
  r.activity = std::move(*made);
  // A short span is warned and ended on time, not at the supervisor's next regular pass.
  if (s.ActivityDue) s.ActivityDue(act.CreatedAt + (act.DeadlineAt - act.CreatedAt) * 9 / 10);
  if (auto st = db::SetJobActivity(s.DB, ctx, r.job.ID, r.activity.ID); !st) {
    failJob(s, ctx, r.job, &r.activity,
            fmt::format("job.start: the job could not be linked to its activity: {}", st.error().message()));
    return Fail(Wrap("job.start", st.error()));
  }
  r.job.ActivityID = r.activity.ID;
  return r;
}

// Ends a watcher that will not be used: its activity "killed", its session ended.
void retireWatcher(Service& s, const Context& ctx, int64_t watcher_id, const std::string& reason) {
  if (auto act = db::ActivityBySession(s.DB, ctx, watcher_id); act && db::IsActivityLive(act->State)) {
    if (auto st = db::SetActivityState(s.DB, ctx, act->ID, "killed"); !st) {
      s.log().Error("retire watcher: activity", {{"watcher", watcher_id}, {"err", st.error()}});
    }
  }
  if (auto st = db::EndSession(s.DB, ctx, watcher_id); !st) {
    s.log().Error("retire watcher: end session", {{"watcher", watcher_id}, {"err", st.error()}});
  }
  s.log().Warn("watcher retired", {{"watcher", watcher_id}, {"reason", reason}});
}

Result<jobs::Status> startJobOnHost(Service& s, const Context& ctx, const db::Job& job, const db::Activity& activity,
                                    const db::Session* watcher, const std::string& host, milliseconds grace,
                                    const jobStartArgs& a) {
  jobs::Spec spec;
  spec.id = job.ID;
  spec.argv = a.argv;
  spec.cwd = job.Workspace;
  spec.env = a.Env;
  spec.mode = a.mode;
  spec.want_stdin = a.Stdin.value_or(true);
  spec.want_stdout = a.Stdout.value_or(true);
  // A pty job has one stream, which is both.
  spec.want_stderr = a.mode == "pty" ? true : a.Stderr.value_or(true);
  spec.notify = a.Notify.value_or(true);
  spec.grace_ms = grace.count();
  spec.heartbeat_ms = activity.HeartbeatInterval;
  spec.host = host;
  auto st = s.Jobs->JobStart(ctx, job.SessionID, spec);
  if (!st) {
    if (watcher != nullptr) {
      retireWatcher(s, ctx, watcher->ID,
                    fmt::format("the job it was spawned for was not started: {}", st.error().message()));
    }
    // The host's answer names job.start itself: once is enough.
    std::string_view cause = st.error().message();
    if (cause.starts_with("job.start: ")) cause.remove_prefix(std::string_view("job.start: ").size());
    const std::string text = fmt::format("job.start: host {} did not start it: {}", Quote(host), cause);
    failJob(s, ctx, job, &activity, text);
    return Fail(WrapText(text, st.error()));
  }
  auto changed = db::SetJobStarted(s.DB, ctx, job.ID, st->pid, st->pgid, st->spool, st->started_at);
  if (!changed) {
    s.log().Error("job.start: record not updated with the host's answer", {{"job", job.ID}, {"err", changed.error()}});
  } else if (*changed) {
    auto running = db::SetJobActivityRunning(s.DB, ctx, activity.ID, job.ID);
    if (!running) {
      s.log().Warn("job.start: activity state", {{"job", job.ID}, {"err", running.error()}});
    } else if (!*running) {
      s.log().Debug("job.start: the activity holds an outcome already; the start reply's move is dropped",
                    {{"job", job.ID}, {"pid", static_cast<int64_t>(st->pid)}});
    }
  } else {
    s.log().Warn("job.start: the record holds an outcome already; the host's answer is dropped",
                 {{"job", job.ID}, {"pid", static_cast<int64_t>(st->pid)}});
  }
  return st;
}

struct briefData {
  std::string host;
  std::string workspace;
  int64_t deadline = 0;
  std::string brief;
  int64_t no_output = 0;
  int64_t disk_mb = 0;
  int64_t rss_mb = 0;
};

Status briefWatcher(Service& s, const Context& ctx, int64_t watcher_id, int64_t job_id,
                    const std::vector<std::string>& argv, bool may_kill, const briefData& d) {
  auto act = db::ActivityBySession(s.DB, ctx, watcher_id);
  if (!act) return Fail(Wrap(fmt::format("watcher {} has no activity", watcher_id), act.error()));
  std::string text = fmt::format(
      "{}\n\n"
      "You are watching one job and nothing else. It is job {} on host {}: {}\n"
      "It runs in {}, and its deadline is {}.\n"
      "keep_watching blocks until one of these fires:\n"
      "- no output for {} seconds\n"
      "- its spool grows past {} MB\n"
      "- its resident memory grows past {} MB\n"
      "- the job ends\n"
      "When the job ends, your watch is over: give your final answer — its exit state\n"
      "and the last thing it printed — and stop. Do not ask your parent for it; your\n"
      "answer is the report your parent reads.\n"
      "While the job still runs, a trip is a report, not a question: say what you saw\n"
      "(the job tool's output verb for the tail, its ps verb for the processes),\n"
      "re-arm keep_watching with thresholds\n"
      "the report makes sense for, and keep watching. Ask your parent with ask_parent\n"
      "only when a decision is genuinely the parent's to make — a kill you are not\n"
      "permitted to make, or a judgement this brief leaves open.\n"
      "You may kill it: {}.\n"
      "Read the job with the job tool's output verb (pass the offset you were given,\n"
      "or the one you last used), look at its processes with the ps verb, and wait\n"
      "with keep_watching —\n"
      "that call returns when one of the conditions above fires.\n"
      "The job id you were started for is {}: every job tool takes it.",
      TrimSpace(d.brief), job_id, Quote(d.host), joinArgv(argv), d.workspace, RFC3339(d.deadline, true), d.no_output,
      d.disk_mb, d.rss_mb, may_kill ? "true" : "false", job_id);
  if (std::string masked = toolhost::MaskedJobFinalStatement(argv); !masked.empty()) {
    text += "\n\n" + prompt::JobExitStatusWarning({masked});
  }
  db::Notice n;
  n.SessionID = watcher_id;
  n.Kind = "input";
  n.ActivityID = act->ID;
  n.Body = std::move(text);
  if (auto added = db::AddNotice(s.DB, ctx, n); !added) {
    return Fail(Wrap(fmt::format("watcher {}'s brief could not be queued", watcher_id), added.error()));
  }
  if (s.Wake) s.Wake(watcher_id);
  return Ok();
}

std::string jobStartAnswer(Service& s, const Context& ctx, int64_t job_id, int pid, const std::string& host,
                           bool clamped, int64_t deadline, const db::Session* watcher, const jobStartArgs& a,
                           const db::Session& sess) {
  std::string out = fmt::format("job {} started on host {} (pid {}, mode {}, deadline in {})", job_id, Quote(host), pid,
                                a.mode, secondsText(deadline - NowMs()));
  if (clamped) out += fmt::format("; the deadline was clamped to this session's own ({})", RFC3339(deadline, true));
  if (watcher != nullptr) {
    briefData d;
    d.host = host;
    d.workspace = sess.WorkspacePath;
    d.deadline = deadline;
    d.brief = a.Watch;
    d.no_output = a.Thresholds.no_output_for > 0 ? a.Thresholds.no_output_for : kDefaultNoOutputSeconds;
    d.disk_mb = a.Thresholds.disk_over > 0 ? a.Thresholds.disk_over : kDefaultDiskMB;
    d.rss_mb = a.Thresholds.rss_over > 0 ? a.Thresholds.rss_over : kDefaultRssMB;
    if (auto st = briefWatcher(s, ctx, watcher->ID, job_id, a.argv, a.WatchMayKill, d); !st) {
      retireWatcher(s, ctx, watcher->ID, fmt::format("its brief could not be delivered: {}", st.error().message()));
      out += fmt::format("; NOT watched: {}", st.error().message());
    } else {
      out += fmt::format("; watched by session {}", watcher->ID);
    }
  }
  if (std::string masked = toolhost::MaskedJobFinalStatement(a.argv); !masked.empty()) {
    out = prompt::JobExitStatusWarning({masked}) + "\n" + out;
  }
  return out;
}

Result<std::string> jobStart(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  auto a = decodeStartArgs(args);
  if (!a) return Fail(a.error());
  if (!s.Jobs) return Fail(Error("job.start: this server has no job dispatch wired, so nothing was started"));
  auto p = parseJobStartArgs(*a);
  if (!p) return Fail(p.error());
  auto site = jobStartSite(s, ctx, session_id);
  if (!site) return Fail(site.error());
  auto rec = recordJobStart(s, ctx, session_id, site->session, site->host, p->timeout, *a);
  if (!rec) return Fail(rec.error());
  std::optional<db::Session> watcher;
  if (!TrimSpace(a->Watch).empty()) {
    auto w = SpawnWatcher(s, ctx, session_id, rec->job.ID, a->WatchMayKill, rec->deadline);
    if (!w) {
      failJob(s, ctx, rec->job, &rec->activity,
              fmt::format("job.start: no watcher could be spawned, so the job was not started: {}",
                          w.error().message()));
      return Fail(WrapText(fmt::format("job.start: {} (the job was not started: a job that goes unwatched is worse "
                                       "than one that never ran)",
                                       w.error().message()),
                           w.error()));
    }
    watcher = std::move(*w);
  }
  auto status = startJobOnHost(s, ctx, rec->job, rec->activity, watcher ? &*watcher : nullptr, site->host, p->grace, *a);
  if (!status) return Fail(status.error());
  return jobStartAnswer(s, ctx, rec->job.ID, status->pid, site->host, rec->clamped, rec->deadline,
                        watcher ? &*watcher : nullptr, *a, site->session);
}

}  // namespace

// Declared with the verbs' file.
Result<std::string> jobStatus(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
Result<std::string> jobOutput(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
Result<std::string> jobGrep(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
Result<std::string> jobPs(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
Result<std::string> jobInput(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
Result<std::string> jobSignal(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
Result<std::string> jobWait(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
Result<std::string> jobExtend(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
Result<std::string> jobKill(Service& s, const Context& ctx, int64_t session_id, const std::string& args);

jobPollTiming& jobTiming() {
  static jobPollTiming timing;
  return timing;
}

int64_t jobPollNow() {
  const auto& clock = jobTiming().clock;
  return clock ? clock->NowMs() : NowMs();
}

Result<std::string> jobDispatch(Service& s, const Context& ctx, int64_t session_id, ToolRunner*,
                                const std::string& args) {
  std::string verb;
  if (auto st = decodeToolArgs("job", args, {{"verb", &verb}}); !st) return Fail(st.error());
  verb = std::string(TrimSpace(verb));
  if (verb.empty()) return Fail(Errorf("job: verb is required (one of {})", joinedVerbs()));
  if (verb == "start") return jobStart(s, ctx, session_id, args);
  if (verb == "status") return jobStatus(s, ctx, session_id, args);
  if (verb == "output") return jobOutput(s, ctx, session_id, args);
  if (verb == "grep") return jobGrep(s, ctx, session_id, args);
  if (verb == "ps") return jobPs(s, ctx, session_id, args);
  if (verb == "input") return jobInput(s, ctx, session_id, args);
  if (verb == "signal") return jobSignal(s, ctx, session_id, args);
  if (verb == "wait") return jobWait(s, ctx, session_id, args);
  if (verb == "extend") return jobExtend(s, ctx, session_id, args);
  if (verb == "kill") return jobKill(s, ctx, session_id, args);
  return Fail(Errorf("job: unknown verb {} (want one of {})", Quote(verb), joinedVerbs()));
}

}  // namespace kiv::agent
