// Server side of background jobs: the session's job operations as "job." requests to the tool
// host holding the job, and the job events and heartbeats hosts send back, recorded on the job
// rows, their activities and the owners' inboxes.
//
// The store's guarded writes settle every race between reporters (an exit event, a heartbeat, a
// kill answer, the supervisor): an end is recorded once and its owner gets one end notice.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/interfaces.h"
#include "agent/service.h"
#include "base/clock.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/project_edits.h"
#include "db/projects/project_fields.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "db/work/notices.h"
#include "rpc/supervision/drivers.h"
#include "rpc/supervision/job_wire.h"
#include "rpc/supervision/jobs.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/hosts.h"
#include "rpc/turns/toolrun.h"
#include "rpc/turns/workspaces.h"

namespace kiv::rpc {

namespace {

// Statuses of one heartbeat that are looked at: far more live jobs than one host runs, and a
// bound on the time one heartbeat holds the connection's reader and the store.
constexpr size_t kDefaultMaxHeartbeatJobs = 10000;

bool Terminal(std::string_view state) {
  return state == "exited" || state == "failed" || state == "killed" || state == "timed_out" || state == "lost";
}

// The longest prefix of s no longer than n bytes that does not split a UTF-8 sequence.
std::string_view Utf8Prefix(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// The longest suffix of s no longer than n bytes that starts on a UTF-8 boundary.
std::string_view Utf8Suffix(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t start = s.size() - n;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

// The job row the session may act on.
Result<db::Job> jobForSession(Jobs& jobs, const Context& ctx, int64_t session_id, int64_t job_id) {
  if (jobs.store() == nullptr) return Fail(std::string("jobs: no store"));
  auto j = db::JobForSession(*jobs.store(), ctx, session_id, job_id);
  if (!j) {
    if (Is(j.error(), db::ErrJobNotFound)) return Fail(fmt::format("no job {} (it may have been reaped)", job_id));
    return Fail(j.error());
  }
  return j;
}

// The agent service's view of the server's job operations.
class ServerJobHost final : public agent::JobHost {
 public:
  explicit ServerJobHost(Jobs& s) : s_(s) {}
  Status JobCloseStdin(const Context& ctx, int64_t session_id, int64_t job_id) override {
    return s_.JobCloseStdin(ctx, session_id, job_id);
  }
  Result<jobs::GrepResult> JobGrep(const Context& ctx, int64_t session_id, int64_t job_id, const std::string& stream,
                                   const std::string& pattern, int before, int after, int max) override {
    return s_.JobGrep(ctx, session_id, job_id, stream, pattern, before, after, max);
  }
  Result<std::string> JobHostName(const Context& ctx, int64_t session_id) override {
    return s_.JobHostName(ctx, session_id);
  }
  Result<jobs::InputResult> JobInput(const Context& ctx, int64_t session_id, int64_t job_id, const std::string& data,
                                     int64_t settle_ms) override {
    return s_.JobInput(ctx, session_id, job_id, data, settle_ms);
  }
  Result<jobs::KillResult> JobKill(const Context& ctx, int64_t session_id, int64_t job_id,
                                   std::chrono::milliseconds grace, const std::string& reason) override {
    return s_.JobKill(ctx, session_id, job_id, grace, reason);
  }
  Result<jobs::Window> JobOutput(const Context& ctx, int64_t session_id, int64_t job_id, const std::string& stream,
                                 int64_t from, int64_t max) override {
    return s_.JobOutput(ctx, session_id, job_id, stream, from, max);
  }
  Result<std::vector<jobs::Proc>> JobPS(const Context& ctx, int64_t session_id, int64_t job_id) override {
    return s_.JobPS(ctx, session_id, job_id);
  }
  Result<std::pair<bool, std::vector<int>>> JobSignal(const Context& ctx, int64_t session_id, int64_t job_id,
                                                      const std::string& signal, bool group) override {
    return s_.JobSignal(ctx, session_id, job_id, signal, group);
  }
  Result<jobs::Status> JobStart(const Context& ctx, int64_t session_id, const jobs::Spec& spec) override {
    return s_.JobStart(ctx, session_id, spec);
  }
  Result<jobs::Vitals> JobVitals(const Context& ctx, int64_t session_id, int64_t job_id) override {
    return s_.JobVitals(ctx, session_id, job_id);
  }

 private:
  Jobs& s_;
};

}  // namespace

std::string JobCommandLabel(const db::Job& row) {
  if (row.Command.empty()) return "no command recorded";
  if (row.Command.size() <= 80) return row.Command;
  return std::string(Utf8Prefix(row.Command, 80)) + "…";
}

std::string jobEndNotice(const db::Job& row, const jobs::Status& end, int64_t now_ms, std::string_view cause) {
  std::string how;
  // A cause the server settled ("job 7 timed out (deadline reached)") says how it ended in its
  // own words, followed by the signal or exit code.
  const std::string own = fmt::format("job {} ", row.ID);
  if (cause.starts_with(own)) cause.remove_prefix(own.size());
  if (!cause.empty()) {
    how = std::string(cause);
    if (!end.term_signal.empty()) {
      how += fmt::format(", {},", end.term_signal);
    } else if (end.exit_code != 0) {
      how += fmt::format(", exit code {},", end.exit_code);
    }
  } else if (!end.term_signal.empty()) {
    how = fmt::format("{} ({})", end.state, end.term_signal);
  } else if (end.state == "failed" || end.state == "exited") {
    how = fmt::format("{}, exit code {}", end.state, end.exit_code);
  } else {
    how = end.state;
  }
  std::string body = fmt::format("job {} ({}) {}", row.ID, JobCommandLabel(row), how);
  if (row.StartedAt > 0) {
    const int64_t ended = row.EndedAt > 0 ? row.EndedAt : now_ms;
    body += " after " + DurationText(std::chrono::milliseconds(std::max<int64_t>(0, ended - row.StartedAt)));
  } else if (!cause.empty() && body.back() == ',') {
    body.pop_back();
  }
  if (end.left > 0) {
    // What its leader left in its group was the job too: said, and what became of it.
    std::string lead;
    if (row.StartedAt > 0 && end.leader_ended_at >= row.StartedAt) {
      lead = " after " + DurationText(std::chrono::milliseconds(end.leader_ended_at - row.StartedAt));
    }
    std::string fate;
    if (end.state == "killed") {
      fate = "the kill ended them";
    } else if (end.state == "timed_out") {
      fate = "the deadline ended them";
    } else if (end.state == "lost") {
      fate = "how they ended is not known";
    } else if (end.ended_at > 0 && end.leader_ended_at > 0 && end.ended_at >= end.leader_ended_at) {
      fate = "they ended " + DurationText(std::chrono::milliseconds(end.ended_at - end.leader_ended_at)) + " later";
    } else {
      fate = "they ended on their own";
    }
    body += fmt::format(" (its leader ended{} and left {} {} of its group running; {})", lead, end.left,
                        end.left == 1 ? "process" : "processes", fate);
  }
  if (!end.escaped.empty()) {
    // Descendants that had left its group (a session of their own) were the job too.
    body += fmt::format(" ({} {} that had left its group — pids [{}] — ended with it)", end.escaped.size(),
                        end.escaped.size() == 1 ? "process" : "processes", fmt::join(end.escaped, " "));
  }
  // Its host learnt of the end only when it came back: said so, as the run time ends earlier.
  if (end.ended_away) body += " (ended while its tool host was away)";
  if (!end.lost.empty()) body += fmt::format(" (output lost: {})", end.lost);
  if (end.dropped > 0) {
    body += fmt::format(" ({} bytes dropped from the middle of its output: its spool keeps each stream's beginning "
                        "and end)",
                        end.dropped);
  }
  std::string_view t = end.tail;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  if (t.empty()) return body;
  std::string shown = t.size() > 400 ? "…" + std::string(Utf8Suffix(t, 400)) : std::string(t);
  if (!end.tail_stream.empty() && end.tail_stream != "stdout" && end.tail_stream != "pty") {
    shown = end.tail_stream + ": " + shown;
  }
  return body + ": " + shown;
}

std::shared_ptr<agent::JobHost> NewServerJobHost(Jobs& jobs) { return std::make_shared<ServerJobHost>(jobs); }

Result<std::pair<ConnPtr, Context>> jobHostEntry(Jobs& jobs, const std::string& host) {
  if (host.empty()) return Fail(std::string("this job has no host recorded: it was never started"));
  auto e = jobs.hosts().ConnOf(host);
  if (!e) {
    return Fail(fmt::format("tool host {} is not registered: its jobs cannot be reached until it reconnects",
                            Quote(host)));
  }
  return *e;
}

// One "job." request to the host, bounded by the host's connection and the caller's context.
Status jobCall(Jobs& jobs, const Context& ctx, const std::string& host, const std::string& method,
               json::Value params, json::Value* result) {
  auto e = jobHostEntry(jobs, host);
  if (!e) return Fail(e.error());
  // The wait ends with the caller's context; a dropped connection ends it as "disconnected".
  return jobs.workspaces().callHost(ctx, e->first, method, std::move(params), result);
}

// ---- the session's job operations ----

Result<std::string> Jobs::JobHostName(const Context& ctx, int64_t session_id) {
  if (db_ == nullptr) return Fail(std::string("job host: no store"));
  auto s = db::GetSession(*db_, ctx, session_id);
  if (!s) return Fail(WrapText(fmt::format("job host: session {}: {}", session_id, s.error().message()), s.error()));
  auto p = db::ProjectByName(*db_, ctx, s->ProjectName);
  if (!p) {
    return Fail(WrapText(fmt::format("job host: project {}: {}", Quote(s->ProjectName), p.error().message()),
                         p.error()));
  }
  if (p->Host.empty() || p->Host == "caller") {
    return Fail(fmt::format(
        "jobs run on a tool host, and project {} pins host {} — the connection that sends the turn. A job there "
        "would die with the client, which is the one thing a background job must not do. Run `kiv-agent tool-host "
        "-name NAME` on the machine that should run it, then {}",
        Quote(p->Name), Quote(p->Host), db::ProjectSetAdvice(*p, "host", "NAME").Text("`kiv-agent {}`")));
  }
  if (!hosts_.Has(p->Host)) {
    return Fail(fmt::format(
        "project {} runs its tools on host {}, which is not registered: start it there (`kiv-agent tool-host -name "
        "{}`)",
        Quote(p->Name), Quote(p->Host), p->Host));
  }
  return p->Host;
}

Result<jobs::Status> Jobs::JobStart(const Context& ctx, int64_t session_id, const jobs::Spec& spec) {
  JobStartParams p;
  p.spec = spec;
  p.session_id = session_id;
  p.project_env = toolruns_.sessionProjectEnv(ctx, session_id);
  p.write_level = toolruns_.sessionWriteLevel(ctx, session_id);
  p.dead_trees = workspaces_.deadTrees(ctx, spec.cwd);
  json::Value out;
  if (auto st = jobCall(*this, ctx, spec.host, "job.start", p.ToJSON(), &out); !st) return Fail(st.error());
  auto r = JobStartResult::FromJSON(out);
  if (!r) return Fail(r.error());
  return r->status;
}

Result<jobs::Window> Jobs::JobOutput(const Context& ctx, int64_t session_id, int64_t job_id,
                                       const std::string& stream, int64_t from, int64_t max) {
  auto row = jobForSession(*this, ctx, session_id, job_id);
  if (!row) return Fail(row.error());
  JobOutputParams p{job_id, stream, from, max};
  json::Value out;
  if (auto st = jobCall(*this, ctx, row->Host, "job.output", p.ToJSON(), &out); !st) return Fail(st.error());
  auto r = JobOutputResult::FromJSON(out);
  if (!r) return Fail(r.error());
  return r->window;
}

Result<jobs::GrepResult> Jobs::JobGrep(const Context& ctx, int64_t session_id, int64_t job_id,
                                         const std::string& stream, const std::string& pattern, int before,
                                         int after, int max) {
  auto row = jobForSession(*this, ctx, session_id, job_id);
  if (!row) return Fail(row.error());
  JobGrepParams p{job_id, stream, pattern, before, after, max};
  json::Value out;
  if (auto st = jobCall(*this, ctx, row->Host, "job.grep", p.ToJSON(), &out); !st) return Fail(st.error());
  auto r = JobGrepResult::FromJSON(out);
  if (!r) return Fail(r.error());
  return r->result;
}

Result<jobs::InputResult> Jobs::JobInput(const Context& ctx, int64_t session_id, int64_t job_id,
                                           const std::string& data, int64_t settle_ms) {
  auto row = jobForSession(*this, ctx, session_id, job_id);
  if (!row) return Fail(row.error());
  JobInputParams p{job_id, data, settle_ms, false};
  json::Value out;
  if (auto st = jobCall(*this, ctx, row->Host, "job.input", p.ToJSON(), &out); !st) return Fail(st.error());
  auto r = JobInputResult::FromJSON(out);
  if (!r) return Fail(r.error());
  return r->result;
}

Status Jobs::JobCloseStdin(const Context& ctx, int64_t session_id, int64_t job_id) {
  auto row = jobForSession(*this, ctx, session_id, job_id);
  if (!row) return Fail(row.error());
  // Only the id and the close flag: nothing is written to the job's input.
  json::Value p = json::Value::object();
  p["job_id"] = job_id;
  p["close"] = true;
  return jobCall(*this, ctx, row->Host, "job.input", std::move(p), nullptr);
}

Result<std::pair<bool, std::vector<int>>> Jobs::JobSignal(const Context& ctx, int64_t session_id, int64_t job_id,
                                                            const std::string& signal, bool group) {
  auto row = jobForSession(*this, ctx, session_id, job_id);
  if (!row) return Fail(row.error());
  JobSignalParams p{job_id, signal, group};
  json::Value out;
  if (auto st = jobCall(*this, ctx, row->Host, "job.signal", p.ToJSON(), &out); !st) return Fail(st.error());
  auto r = JobSignalResult::FromJSON(out);
  if (!r) return Fail(r.error());
  return std::make_pair(r->delivered, r->missing);
}

Result<std::vector<jobs::Proc>> Jobs::JobPS(const Context& ctx, int64_t session_id, int64_t job_id) {
  auto row = jobForSession(*this, ctx, session_id, job_id);
  if (!row) return Fail(row.error());
  json::Value out;
  if (auto st = jobCall(*this, ctx, row->Host, "job.ps", JobPSParams{job_id}.ToJSON(), &out); !st) {
    return Fail(st.error());
  }
  auto r = JobPSResult::FromJSON(out);
  if (!r) return Fail(r.error());
  return r->procs;
}

Result<jobs::Vitals> Jobs::JobVitals(const Context& ctx, int64_t session_id, int64_t job_id) {
  auto row = jobForSession(*this, ctx, session_id, job_id);
  if (!row) return Fail(row.error());
  json::Value out;
  if (auto st = jobCall(*this, ctx, row->Host, "job.vitals", JobVitalsParams{job_id}.ToJSON(), &out); !st) {
    return Fail(st.error());
  }
  auto r = JobVitalsResult::FromJSON(out);
  if (!r) return Fail(r.error());
  return r->vitals;
}

Result<jobs::KillResult> Jobs::JobKill(const Context& ctx, int64_t session_id, int64_t job_id,
                                         std::chrono::milliseconds grace, const std::string& reason) {
  auto row = jobForSession(*this, ctx, session_id, job_id);
  if (!row) return Fail(row.error());
  JobKillParams p{job_id, std::max<int64_t>(0, grace.count()), reason};
  json::Value out;
  if (auto st = jobCall(*this, ctx, row->Host, "job.kill", p.ToJSON(), &out); !st) return Fail(st.error());
  auto r = JobKillResult::FromJSON(out);
  if (!r) return Fail(r.error());
  recordJobEnd(ctx, *row, "", r->result.status);
  return r->result;
}

// ---- recording what hosts report ----

void Jobs::adoptJobStatus(const Context& ctx, const db::Job& row, const jobs::Status& status) {
  if (db_ == nullptr || !db::IsActivityLive(row.State) || row.PID != 0 || status.pid == 0) return;
  auto changed = db::SetJobStarted(*db_, ctx, row.ID, status.pid, status.pgid, status.spool, status.started_at);
  if (!changed) {
    logger_->Error("adopt job address", {{"job", row.ID}, {"err", changed.error()}});
    return;
  }
  if (!*changed) return;
  if (row.ActivityID != 0) {
    if (auto r = db::SetJobActivityRunning(*db_, ctx, row.ActivityID, row.ID); !r) {
      logger_->Warn("adopt job activity", {{"job", row.ID}, {"err", r.error()}});
    }
  }
  logger_->Info("job record adopted the host's address", {{"job", row.ID}, {"pid", status.pid}, {"host", row.Host}});
}

void Jobs::recordJobProgress(const Context& ctx, const db::Job& row, int64_t bytes, int64_t last_output_at) {
  if (db_ == nullptr) return;
  if (auto st = db::SetJobProgress(*db_, ctx, row.ID, bytes, last_output_at); !st) {
    logger_->Warn("job progress", {{"job", row.ID}, {"err", st.error()}});
  }
  if (row.ActivityID != 0) {
    if (auto st = db::SetActivityOutput(*db_, ctx, row.ActivityID, bytes); !st) {
      logger_->Warn("job activity output", {{"job", row.ID}, {"err", st.error()}});
    }
  }
}

void Jobs::recordJobEnd(const Context& ctx, const db::Job& row, const std::string& body,
                          const jobs::Status& status, const std::string& cause) {
  if (db_ == nullptr || !db::IsActivityLive(row.State)) return;
  if (!Terminal(status.state)) {
    logger_->Warn("job did not reach a terminal state", {{"job", row.ID}, {"state", status.state}});
    return;
  }
  {
    // The end reported first waits for the store: it is the one told (a later kill's answer or a
    // lost verdict knows less).
    std::lock_guard<std::mutex> g(ends_mu_);
    if (pending_ends_.contains(row.ID)) return;
  }
  if (!storeJobEnd(ctx, row, body, status, cause, false)) {
    std::lock_guard<std::mutex> g(ends_mu_);
    pending_ends_.try_emplace(row.ID, PendingEnd{row, body, status, cause});
    return;
  }
  // The store took a write: ends it refused before may go in now.
  retryPendingEnds(ctx);
}

void Jobs::retryPendingEnds(const Context& ctx) {
  if (db_ == nullptr) return;
  std::vector<PendingEnd> todo;
  {
    std::lock_guard<std::mutex> g(ends_mu_);
    if (retrying_ || pending_ends_.empty()) return;
    retrying_ = true;
    for (const auto& [id, p] : pending_ends_) todo.push_back(p);
  }
  // Under a context of its own: the caller's may be a request's or a connection's.
  auto [rctx, cancel] = Context::WithTimeout(Context::WithoutCancel(ctx), std::chrono::seconds(10));
  for (const PendingEnd& p : todo) {
    if (!storeJobEnd(rctx, p.row, p.body, p.status, p.cause, true)) break;  // still refused: the rest would be too
    std::lock_guard<std::mutex> g(ends_mu_);
    pending_ends_.erase(p.row.ID);
  }
  cancel();
  std::lock_guard<std::mutex> g(ends_mu_);
  retrying_ = false;
}

bool Jobs::jobEndHeld(int64_t job_id) const {
  std::lock_guard<std::mutex> g(ends_mu_);
  return pending_ends_.contains(job_id) || killing_.contains(job_id);
}

bool Jobs::storeJobEnd(const Context& ctx, const db::Job& row, const std::string& body, const jobs::Status& status,
                       const std::string& cause, bool retry) {
  bool changed = false;
  db::Job now = row;
  Status st = db_->WithTx(ctx, db::DB::TxMode::kImmediate, [&](db::Tx& tx) -> Status {
    if (auto p = db::SetJobProgressOn(tx, ctx, row.ID, status.bytes, status.last_output_at); !p) return p;
    if (row.ActivityID != 0) {
      if (auto p = db::SetActivityOutputOn(tx, ctx, row.ActivityID, status.bytes); !p) return p;
    }
    Result<bool> finished = (status.state == "lost" && row.PID == 0)
                                ? db::FinishJobUnaddressedOn(tx, ctx, row.ID, status.state, status.ended_at)
                                : db::FinishJobOn(tx, ctx, row.ID, status.state, status.exit_code,
                                                  status.term_signal, status.ended_at);
    if (!finished) return Fail(finished.error());
    changed = *finished;
    if (!changed) return Ok();
    if (row.ActivityID != 0) {
      if (auto a = db::SetActivityStateOn(tx, ctx, row.ActivityID, status.state); !a) return a;
    }
    if (auto again = db::GetJobOn(tx, ctx, row.ID); again) now = std::move(*again);
    if (row.SessionID == 0) return Ok();
    auto add = [&](const std::string& kind, std::string text) -> Status {
      db::Notice n;
      n.SessionID = row.SessionID;
      n.Kind = kind;
      n.ActivityID = row.ActivityID;
      n.Body = std::move(text);
      if (auto r = db::AddNoticeOn(tx, ctx, std::move(n)); !r) return Fail(r.error());
      return Ok();
    };
    // The lines it wrote to its notify FIFO while no host ran, which no event told, come first.
    for (const std::string& note : status.notes) {
      if (auto a = add("message", fmt::format("job {} ({}) says: {}", row.ID, JobCommandLabel(row), note)); !a) {
        return a;
      }
    }
    return add(status.state, body.empty() ? jobEndNotice(now, status, NowMs(), cause) : body);
  });
  if (!st) {
    if (!retry) {
      logger_->Error("job end not stored; kept, and stored when the store takes writes again",
                     {{"job", row.ID}, {"state", status.state}, {"err", st.error()}});
    }
    return false;
  }
  if (!changed) return true;
  if (retry) logger_->Info("job end stored after the store refused it", {{"job", row.ID}, {"state", status.state}});
  if (row.SessionID == 0) return true;
  if (!status.notes.empty() || !now.StoppedBySession) drivers_.wake(row.SessionID);
  // An end the owner has already been given (the answer of its kill or wait) is not told again:
  // the notice is filed as delivered, so no turn is run for it. Looked at after the notice went
  // in, so a wait that answers meanwhile is seen either here or by its own marking.
  if (row.ActivityID != 0) {
    auto reported = db::ActivityOutcomeReportedTo(*db_, ctx, row.ActivityID);
    if (reported && *reported != 0) {
      if (auto m = db::MarkActivityNoticesDelivered(*db_, ctx, row.SessionID, row.ActivityID); !m) {
        logger_->Warn("job end: file the notice of an end already told", {{"job", row.ID}, {"err", m.error()}});
      }
    }
  }
  return true;
}

void Jobs::recordJobMessage(const Context& ctx, const db::Job& row, const std::string& message) {
  notifyJobOwner(ctx, row, "message", fmt::format("job {} ({}) says: {}", row.ID, JobCommandLabel(row), message),
                 false);
}

void Jobs::notifyJobOwner(const Context& ctx, const db::Job& row, const std::string& kind, const std::string& body,
                            bool stopped) {
  if (db_ == nullptr || row.SessionID == 0) return;
  db::Notice n;
  n.SessionID = row.SessionID;
  n.Kind = kind;
  n.ActivityID = row.ActivityID;
  n.Body = body;
  if (auto r = db::AddNotice(*db_, ctx, n); !r) {
    logger_->Error("job notice", {{"job", row.ID}, {"err", r.error()}});
    return;
  }
  if (!stopped) drivers_.wake(row.SessionID);
}

void Jobs::markHostJobOrphan(const std::string& host, int64_t job_id) { hosts_.MarkOrphans(host, {job_id}); }

// ---- notifications from hosts ----

void Jobs::handleJobEvent(const Context& ctx, const std::string& host, const json::Value& params) {
  auto ev = JobEventParams::FromJSON(params);
  if (!ev || db_ == nullptr) return;
  auto row = db::GetJob(*db_, ctx, ev->job_id);
  if (!row) {
    logger_->Warn("job event for an unknown job", {{"host", host}, {"job", ev->job_id}, {"kind", ev->kind}});
    return;
  }
  if (row->Host != host) {
    logger_->Warn("job event from another host", {{"host", host}, {"job", ev->job_id}, {"job_host", row->Host}});
    return;
  }
  if (ev->kind == "exit") {
    jobs::Status st;
    st.id = ev->job_id;
    st.state = ev->state;
    st.exit_code = static_cast<int>(std::clamp<int64_t>(ev->exit_code, INT32_MIN, INT32_MAX));
    st.term_signal = ev->term_signal;
    st.bytes = ev->bytes;
    st.last_output_at = ev->last_output_at;
    st.tail = ev->tail;
    st.tail_stream = ev->tail_stream;
    st.dropped = ev->dropped;
    st.lost = ev->lost;
    st.ended_at = ev->ended_at;
    st.left = static_cast<int>(std::clamp<int64_t>(ev->left, 0, INT32_MAX));
    st.leader_ended_at = ev->leader_ended_at;
    st.escaped = ev->escaped;
    // A kill of the server's own (a deadline, lost heartbeats) is told with its cause.
    recordJobEnd(ctx, *row, "", st, job_end_causes_.Get(ev->job_id).value_or(""));
    job_end_causes_.Clear(ev->job_id);
  } else if (ev->kind == "notify") {
    recordJobMessage(ctx, *row, ev->message);
  } else if (ev->kind == "output") {
    recordJobProgress(ctx, *row, ev->bytes, ev->last_output_at);
  } else {
    logger_->Warn("unknown job event", {{"host", host}, {"job", ev->job_id}, {"kind", ev->kind}});
  }
}

void Jobs::handleJobHeartbeat(const Context& ctx, const std::string& host, const json::Value& params) {
  auto hb = JobHeartbeatParams::FromJSON(params);
  if (!hb) return;
  const size_t cap = MaxHeartbeatJobs > 0 ? MaxHeartbeatJobs : kDefaultMaxHeartbeatJobs;
  if (hb->jobs.size() > cap) {
    logger_->Warn("job heartbeat: statuses past the cap left out",
                  {{"host", host}, {"reported", hb->jobs.size()}, {"cap", cap}});
    hb->jobs.resize(cap);
  }
  // The list toolhost.list shows: the statuses as decoded, so a host's extra keys never reach it.
  if (!host.empty()) {
    json::Value list = json::Value::array();
    for (const auto& s : hb->jobs) list.push_back(s.ToJSON());
    hosts_.SetJobs(host, std::move(list));
  }
  if (db_ == nullptr || hb->jobs.empty()) return;

  // Every row is read and every progress written in one transaction: one commit per heartbeat,
  // and the store's per-row guards still decide each write. Ends and adoptions, which notify and
  // wake, run after the commit through the ordinary recording steps.
  struct Later {
    db::Job row;
    const jobs::Status* status;
    bool end;
  };
  std::vector<Later> later;
  std::vector<int64_t> orphans;
  auto tx = db_->Begin(ctx, db::DB::TxMode::kImmediate);
  if (!tx) logger_->Warn("job heartbeat", {{"host", host}, {"err", tx.error()}});
  db::Executor& ex = tx ? static_cast<db::Executor&>(**tx) : db_->conn();
  for (const jobs::Status& s : hb->jobs) {
    auto row = db::GetJobOn(ex, ctx, s.id);
    if (!row || row->Host != host) {
      orphans.push_back(s.id);
      continue;
    }
    if (!db::IsActivityLive(row->State)) continue;
    if (s.state != "running" && s.state != "starting") {
      later.push_back({std::move(*row), &s, true});
      continue;
    }
    if (row->ActivityID != 0) {
      if (auto st = db::TouchActivityHeartbeatOn(ex, ctx, row->ActivityID); !st) {
        logger_->Warn("job heartbeat", {{"job", row->ID}, {"err", st.error()}});
      }
      if (auto st = db::SetActivityOutputOn(ex, ctx, row->ActivityID, s.bytes); !st) {
        logger_->Warn("job heartbeat output", {{"job", row->ID}, {"err", st.error()}});
      }
    }
    if (auto st = db::SetJobProgressOn(ex, ctx, row->ID, s.bytes, s.last_output_at); !st) {
      logger_->Warn("job progress", {{"job", row->ID}, {"err", st.error()}});
    }
    if (row->PID == 0 && s.pid != 0) later.push_back({std::move(*row), &s, false});
  }
  if (tx) {
    if (auto st = (*tx)->Commit(); !st) logger_->Error("job heartbeat", {{"host", host}, {"err", st.error()}});
  }
  hosts_.MarkOrphans(host, orphans);
  for (const Later& l : later) {
    if (l.end) {
      recordJobEnd(ctx, l.row, "", *l.status);
    } else {
      adoptJobStatus(ctx, l.row, *l.status);
    }
  }
}

void Jobs::handleJobTraffic(const Context& req_ctx, const ConnPtr& conn, FrameHead& head) {
  const std::string host = hosts_.NameForConn(conn.get());
  auto n = DecodeNotification(head);
  if (!n) return;
  json::Value params = n->params.value_or(json::Value::object());
  if (!params.is_object()) return;
  if (n->method == "job.event") {
    handleJobEvent(req_ctx, host, params);
  } else {
    handleJobHeartbeat(req_ctx, host, params);
  }
}

}  // namespace kiv::rpc
