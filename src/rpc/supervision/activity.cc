// The "activity." family: the six operations on background jobs that people call through the
// job verbs, and the dispatcher that reads their params and answers their records.
//
// The methods run on the calling connection's request thread and take no lock: they act on the
// row as read at their start, and the kill path checks the row's state again itself.
#include "rpc/supervision/activity.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "base/duration.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/work/activities.h"
#include "db/transcript/sessions.h"
#include "db/work/jobs.h"
#include "rpc/supervision/job_wire.h"
#include "rpc/supervision/jobs.h"
#include "rpc/transport/conn_server.h"
#include "rpc/transport/params.h"
#include "rpc/turns/not_found.h"

namespace kiv::rpc {

namespace {

// The newest jobs of one session that a listing with "all" shows.
constexpr int64_t kSessionListLimit = 50;

// Every params record that names a job reads it through here, so the key is spelled in one place
// for reading.
Status readJobID(const json::RecordReader& r, int64_t& out) { return r.Int("job_id", out); }

// The error of reading a job's row: a job no row has is named with the verb that lists the ones
// there are, ended ones included; any other failure is answered as it is.
Error jobReadError(const Error& err, int64_t job_id) {
  // Only the missing row gets the hint; a store failure must not be reported as a job that does
  // not exist.
  if (!Is(err, db::ErrJobNotFound)) return err;
  return NotFoundError("job", job_id, "job list --all", err);
}

}  // namespace

// ---- records ----

json::Value JobRowJSON(const db::Job& row) {
  // Keys are written whatever their value unless a condition guards them, so a zero pid or offset
  // still reaches the reader.
  json::Value v = json::Value::object();
  v["id"] = row.ID;
  v["session_id"] = row.SessionID;
  v["activity_id"] = row.ActivityID;
  v["host"] = row.Host;
  v["hostname"] = row.Hostname;
  v["user"] = row.User;
  v["workspace"] = row.Workspace;
  v["command"] = row.Command;
  v["mode"] = row.Mode;
  v["state"] = row.State;
  v["pid"] = row.PID;
  v["pgid"] = row.PGID;
  v["spool"] = row.Spool;
  // Written for a live job too, so a reader has to look at the state before taking this value for
  // a result.
  v["exit_code"] = row.ExitCode;
  if (!row.TermSignal.empty()) v["term_signal"] = row.TermSignal;
  v["stdin_open"] = row.StdinOpen;
  v["stdout_read"] = row.StdoutRead;
  v["stderr_read"] = row.StderrRead;
  v["started_at"] = row.StartedAt;
  v["ended_at"] = row.EndedAt;
  v["last_output_at"] = row.LastOutputAt;
  v["bytes_produced"] = row.BytesProduced;
  if (row.StoppedBySession) v["stopped_by_session"] = true;
  if (row.WatcherSessionID != 0) v["watcher_session_id"] = row.WatcherSessionID;
  return v;
}

// The row is nested whole under "job", so its state and byte count appear there even when the top
// level differs or leaves them out. With a row state of "running" and an activity state of
// "killed", the record shows both, and the top-level one is the activity's.
json::Value ActivityInfo::ToJSON() const {
  json::Value v = json::Value::object();
  v["job"] = JobRowJSON(Job);
  v["kind"] = Kind;
  v["state"] = State;
  if (DeadlineAt != 0) v["deadline_at"] = DeadlineAt;
  if (OriginalDurationMs != 0) v["original_duration_ms"] = OriginalDurationMs;
  if (HeartbeatIntervalMs != 0) v["heartbeat_interval_ms"] = HeartbeatIntervalMs;
  if (LastHeartbeatAt != 0) v["last_heartbeat_at"] = LastHeartbeatAt;
  if (BytesProduced != 0) v["bytes_produced"] = BytesProduced;
  if (OwnerSession != 0) v["owner_session"] = OwnerSession;
  if (!ExtendedBy.empty()) v["extended_by"] = ExtendedBy;
  if (ExtendedMs != 0) v["extended_ms"] = ExtendedMs;
  return v;
}

json::Value ActivityListParams::ToJSON() const {
  json::Value v = json::Value::object();
  if (session_id != 0) v["session_id"] = session_id;
  if (all) v["all"] = true;
  return v;
}

// The first field of a wrong type ends the read, and the half-filled record is dropped. An empty
// object gives session 0 and all false, which activityList takes as the live jobs of the whole
// server.
Result<ActivityListParams> ActivityListParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ActivityListParams p;
  if (auto st = r->Int("session_id", p.session_id); !st) return Fail(st.error());
  if (auto st = r->Bool("all", p.all); !st) return Fail(st.error());
  return p;
}

json::Value ActivityJobParams::ToJSON() const { return json::Value{{"job_id", job_id}}; }

Result<ActivityJobParams> ActivityJobParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ActivityJobParams p;
  if (auto st = readJobID(*r, p.job_id); !st) return Fail(st.error());
  return p;
}

json::Value ActivityOutputParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["job_id"] = job_id;
  if (!stream.empty()) v["stream"] = stream;
  // Tests whether an offset is present, not its value: an offset of 0 is written as 0. Leaving it
  // out would turn "from the start" into "from the stored cursor" on the other side.
  if (from) v["from"] = *from;
  if (max_bytes != 0) v["max_bytes"] = max_bytes;
  return v;
}

Result<ActivityOutputParams> ActivityOutputParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ActivityOutputParams p;
  if (auto st = readJobID(*r, p.job_id); !st) return Fail(st.error());
  if (auto st = r->String("stream", p.stream); !st) return Fail(st.error());
  // An absent or null offset means the stored cursor; 0 means the start.
  if (const json::Value* f = r->Find("from"); f != nullptr && !f->is_null()) {
    // Read into a plain integer first, so the optional is set only once a number was really read.
    int64_t from = 0;
    if (auto st = r->Int("from", from); !st) return Fail(st.error());
    p.from = from;
  }
  if (auto st = r->Int("max_bytes", p.max_bytes); !st) return Fail(st.error());
  return p;
}

// The duration and the reason are written even when empty; refusing them is the work of
// activityExtend, which can say why.
json::Value ActivityExtendParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["job_id"] = job_id;
  v["duration"] = duration;
  v["reason"] = reason;
  if (by_session != 0) v["by_session"] = by_session;
  return v;
}

Result<ActivityExtendParams> ActivityExtendParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ActivityExtendParams p;
  if (auto st = readJobID(*r, p.job_id); !st) return Fail(st.error());
  if (auto st = r->String("duration", p.duration); !st) return Fail(st.error());
  if (auto st = r->String("reason", p.reason); !st) return Fail(st.error());
  if (auto st = r->Int("by_session", p.by_session); !st) return Fail(st.error());
  return p;
}

json::Value ActivityShowResult::ToJSON() const {
  // The info's own object is extended rather than nested, so a key added to ActivityInfo must not
  // be named like one of the two below.
  json::Value v = info.ToJSON();
  if (vitals) v["vitals"] = vitals->ToJSON();
  if (!vitals_err.empty()) v["vitals_err"] = vitals_err;
  return v;
}

json::Value ActivityOutputResult::ToJSON() const {
  json::Value v = json::Value::object();
  v["stream"] = stream;
  v["window"] = window.ToJSON();
  return v;
}

// Survivors are left out when there are none, so a reader has to take an absent key as an empty
// list.
json::Value ActivityKillResult::ToJSON() const {
  json::Value v = json::Value::object();
  v["state"] = state;
  if (!survivors.empty()) v["survivors"] = survivors;
  return v;
}

// Both keys are written even at zero: a grant of 0 tells the caller that the extension gained no
// time.
json::Value ActivityExtendResult::ToJSON() const {
  return json::Value{{"deadline_at", deadline_at}, {"granted_ms", granted_ms}};
}

json::Value ActivityRemoveResult::ToJSON() const {
  json::Value v = json::Value::object();
  v["removed"] = removed;
  if (!spool.empty()) v["spool"] = spool;
  return v;
}

// ---- the operations ----

ActivityInfo ActivityFamily::activityInfo(const Context& ctx, const db::Job& row) {
  // The row's own values go in first, so each early return below still gives a usable record: the
  // row's state, its owner and byte count, and an empty kind.
  ActivityInfo info;
  info.Job = row;
  info.State = row.State;
  info.OwnerSession = row.SessionID;
  info.BytesProduced = row.BytesProduced;
  if (row.ActivityID == 0 || db_ == nullptr) return info;
  auto act = db::ActivityByID(*db_, ctx, row.ActivityID);
  if (!act) return info;
  info.Kind = act->Kind;
  // From here the activity's state replaces the row's. The kill and remove paths decide by the
  // row's state, so what they do need not match what this field shows.
  info.State = act->State;
  info.DeadlineAt = act->DeadlineAt;
  info.OriginalDurationMs = act->OriginalDurationMs;
  info.HeartbeatIntervalMs = act->HeartbeatInterval;
  info.LastHeartbeatAt = act->LastHeartbeatAt;
  // A failed read of the extensions leaves both fields empty and is not reported. Two extensions,
  // 60000 ms by a person and 30000 ms by session 12, give ExtendedBy [0, 12] and ExtendedMs 90000.
  if (auto ext = db::ActivityExtensions(*db_, ctx, act->ID); ext) {
    for (const auto& e : *ext) {
      info.ExtendedBy.push_back(e.BySession);
      info.ExtendedMs += e.DurationMs;
    }
  }
  return info;
}

// The two arguments choose one of four queries. Session 0 without all gives the server's live
// jobs, session 0 with all its newest ones; session 7 without all gives that session's live jobs,
// session 7 with all its newest ones. Only the queries for all are passed the limit of 50. A
// failed query fails the list, while a row whose activity cannot be read stays in it with the
// row's values.
Result<std::vector<ActivityInfo>> ActivityFamily::activityList(const Context& ctx, int64_t session_id, bool all) {
  if (db_ == nullptr) return Fail(std::string("activity.list: the server has no store"));
  // With all and no session: the server's newest jobs of any state, so the ended ones are found.
  Result<std::vector<db::Job>> rows = session_id == 0 ? (all ? db::RecentJobs(*db_, ctx, kSessionListLimit)
                                                             : db::LiveJobs(*db_, ctx))
                                      : all           ? db::JobsBySession(*db_, ctx, session_id, kSessionListLimit)
                                                      : db::LiveJobsBySession(*db_, ctx, session_id);
  if (!rows) return Fail(rows.error());
  std::vector<ActivityInfo> out;
  out.reserve(rows->size());
  for (const db::Job& row : *rows) out.push_back(activityInfo(ctx, row));
  return out;
}

// Only a failure to read the row fails the call. When the host cannot be reached or its answer
// cannot be decoded, the stored facts are still answered, with the error's text in vitals_err in
// place of the vitals. A row without a host gets neither.
Result<ActivityShowResult> ActivityFamily::activityShow(const Context& ctx, int64_t job_id) {
  if (db_ == nullptr) return Fail(std::string("activity.show: the server has no store"));
  auto row = db::GetJob(*db_, ctx, job_id);
  if (!row) return Fail(jobReadError(row.error(), job_id));
  ActivityShowResult out;
  out.info = activityInfo(ctx, *row);
  // An ended job's host is asked too: what its spool dropped or lost is known there alone (a
  // host that no longer holds it answers with an error, shown only for a live job).
  if (!row->Host.empty()) {
    json::Value answer;
    Status st = jobCall(jobs_, ctx, row->Host, "job.vitals", JobVitalsParams{row->ID}.ToJSON(), &answer);
    if (st) {
      auto v = JobVitalsResult::FromJSON(answer);
      if (v) {
        out.vitals = v->vitals;
      } else {
        out.vitals_err = v.error().message();
      }
    } else {
      out.vitals_err = st.error().message();
    }
  }
  return out;
}

// The row supplies the host and the stored cursor, the host supplies the bytes, and the cursor is
// moved only after the host's answer has been decoded. A failed call or a broken answer therefore
// leaves the cursor where it was, and the same output can be asked for again.
Result<ActivityOutputResult> ActivityFamily::activityOutput(const Context& ctx, int64_t job_id, const std::string& stream,
                                                    std::optional<int64_t> from, int64_t max_bytes) {
  if (db_ == nullptr) return Fail(std::string("activity.output: the server has no store"));
  auto row = db::GetJob(*db_, ctx, job_id);
  if (!row) return Fail(jobReadError(row.error(), job_id));
  // The resolved stream, not the requested one, is used from here on, so the cursor read, the host
  // request, the cursor write and the answer all speak of the same stream.
  auto resolved = row->SpoolStream(stream);
  if (!resolved) return Fail(resolved.error());
  // With a stored cursor of 4096, an absent offset reads from 4096, while an explicit 0 reads from
  // the start.
  const int64_t start = from ? *from : row->ReadCursor(*resolved);
  json::Value answer;
  Status st = jobCall(jobs_, ctx, row->Host, "job.output", JobOutputParams{job_id, *resolved, start, max_bytes}.ToJSON(),
                      &answer);
  if (!st) {
    // The text names the host because the output lives there and not in the store; the original
    // error is wrapped, so callers can still match on it.
    return Fail(WrapText(fmt::format("job {}'s spool is on host {}: {}", job_id, Quote(row->Host),
                                     st.error().message()),
                         st.error()));
  }
  auto decoded = JobOutputResult::FromJSON(answer);
  if (!decoded) {
    return Fail(WrapText(fmt::format("job {}'s spool is on host {}: {}", job_id, Quote(row->Host),
                                     decoded.error().message()),
                         decoded.error()));
  }
  // The cursor only grows: reading an earlier window leaves it where it was.
  if (auto moved = db::SetJobReadOffset(*db_, ctx, job_id, *resolved, decoded->window.next); !moved) {
    // The output is already in hand, so a failed write is logged and the window still answered.
    // The next read without an offset then starts at the old cursor and shows this part again.
    logger_->Warn("job output: cursor not stored", {{"job", static_cast<long long>(job_id)}, {"err", moved.error()}});
  }
  // The window is moved out last, because its next offset was needed for the cursor above.
  return ActivityOutputResult{*resolved, std::move(decoded->window)};
}

std::vector<int> ActivityFamily::survivorsOnHost(const Context& ctx, const db::Job& row) {
  std::vector<int> out;
  json::Value answer;
  // The caller uses this list to add detail to a kill that has already been tried, so a host that
  // does not answer must not turn that kill into an error.
  if (!jobCall(jobs_, ctx, row.Host, "job.ps", JobPSParams{row.ID}.ToJSON(), &answer)) return out;
  auto ps = JobPSResult::FromJSON(answer);
  if (!ps) return out;
  for (const jobs::Proc& p : ps->procs) {
    // A zombie has already exited and only waits for its parent to collect it, so it is not
    // something the kill failed to stop.
    if (p.state != "Z") out.push_back(p.pid);
  }
  return out;
}

Result<ActivityKillResult> ActivityFamily::activityKill(const Context& ctx, int64_t job_id) {
  if (db_ == nullptr) return Fail(std::string("activity.kill: the server has no store"));
  auto row = db::GetJob(*db_, ctx, job_id);
  if (!row) return Fail(jobReadError(row.error(), job_id));
  // Killing an ended job is not an error: the state it ended in is answered and the host is left
  // alone, so a repeated kill does no harm.
  if (!db::IsActivityLive(row->State)) return ActivityKillResult{row->State, {}};
  // Nothing is taken from this call directly; the row is read again below, and its state alone
  // decides what is answered.
  jobs_.killJobOnHost(ctx, *row, "killed", "");
  auto after = db::GetJob(*db_, ctx, job_id);
  if (!after) return Fail(after.error());
  ActivityKillResult out{after->State, {}};
  // A row that is still live means the kill has not been recorded as done, so the processes that
  // remain are listed. An empty list can also mean that the host did not answer, so the state is
  // what tells whether the job ended.
  if (db::IsActivityLive(after->State)) out.survivors = survivorsOnHost(ctx, *after);
  return out;
}

// The reason and the duration are checked before the store is touched, so a malformed request is
// refused the same way whether or not the job exists.
Result<ActivityExtendResult> ActivityFamily::activityExtend(const Context& ctx, int64_t job_id, const std::string& duration,
                                                    const std::string& reason, int64_t by_session) {
  if (reason.empty()) {
    return Fail(std::string(
        "job extend needs a reason: an extension nobody can audit is a deadline nobody can trust"));
  }
  auto requested = ParseDuration(duration);
  // The count is looked at only when parsing succeeded. Zero and negative spans are refused
  // because they would put the deadline at or before the present moment.
  if (!requested || requested->count() <= 0) {
    return Fail(fmt::format("job extend: {} is not a positive duration like \"30m\"", Quote(duration)));
  }
  if (db_ == nullptr) return Fail(std::string("activity.extend: the server has no store"));
  auto row = db::GetJob(*db_, ctx, job_id);
  if (!row) return Fail(jobReadError(row.error(), job_id));
  // The deadline is kept on the activity, so unlike a listing, which falls back to the row, this
  // cannot go on without one.
  auto act = db::ActivityByID(*db_, ctx, row->ActivityID);
  if (!act) {
    return Fail(WrapText(fmt::format("job {} has no activity: {}", job_id, act.error().message()), act.error()));
  }
  // Judged by the activity and not by the row, since it is the activity's deadline that is about
  // to move.
  if (!db::IsActivityLive(act->State)) {
    return Fail(fmt::format("job {} has ended ({}): its deadline cannot be moved", job_id, act->State));
  }
  // The cap below compares in milliseconds. A request of "2h" is 7200000; for an activity first
  // granted 1800000 the smaller value wins and half an hour is given.
  int64_t span = std::chrono::duration_cast<std::chrono::milliseconds>(*requested).count();
  // Counted from now, never past the span first granted. An activity that records no span has
  // nothing to cap at, and a cap of zero would end the job on the spot.
  if (act->OriginalDurationMs > 0) span = std::min(span, act->OriginalDurationMs);
  // The old deadline plays no part in this sum: asking for "30m" with 50 minutes left brings the
  // deadline 20 minutes closer.
  int64_t deadline = NowMs() + span;
  // A job never outlives the live subagent that owns it.
  if (row->SessionID != 0) {
    // An owner that cannot be read, has ended or has no deadline sets no limit. With the time at
    // 1000000 and a span of 600000 the deadline is 1600000; a live owner due at 1300000 pulls it
    // back to 1300000, and about 300000 is granted.
    if (auto owner = db::ActivityBySession(*db_, ctx, row->SessionID);
        owner && db::IsActivityLive(owner->State) && owner->DeadlineAt > 0 && owner->DeadlineAt < deadline) {
      deadline = owner->DeadlineAt;
    }
  }
  // An owner whose deadline has already passed would make this negative, so it stops at 0. The
  // clock is read a second time, so the grant can come out slightly below the span.
  const int64_t granted = std::max<int64_t>(0, deadline - NowMs());
  // The extension is recorded before the deadline moves: if the record cannot be written, the
  // deadline stays, and no deadline moves without its reason on file.
  if (auto st = db::AddActivityExtension(*db_, ctx, act->ID, by_session, granted, reason); !st) return Fail(st.error());
  if (auto st = db::ExtendActivityDeadline(*db_, ctx, act->ID, deadline); !st) return Fail(st.error());
  // A deadline brought closer (or its warning, which the extension asks for again) may fall before
  // the supervisor's next regular pass.
  if (activity_due_) activity_due_(act->CreatedAt + (deadline - act->CreatedAt) * 9 / 10);
  // These are the values after both limits, which can be less than was asked for; the caller
  // should show these and not the request.
  return ActivityExtendResult{deadline, granted};
}

// The spool goes first and the record last. The row holds the host and the job's id, which a
// second attempt needs when the host could not remove the spool, so a failure there must leave the
// row in place.
Result<ActivityRemoveResult> ActivityFamily::activityRemove(const Context& ctx, int64_t job_id) {
  if (db_ == nullptr) return Fail(std::string("activity.rm: the server has no store"));
  auto row = db::GetJob(*db_, ctx, job_id);
  if (!row) return Fail(jobReadError(row.error(), job_id));
  // Checked on the row as read above; a live job is still writing to its spool.
  if (db::IsActivityLive(row->State)) {
    return Fail(fmt::format("job {} is {}: kill it before removing its spool", job_id, row->State));
  }
  // A row that names no host has nobody to ask, so only its record is removed.
  if (!row->Host.empty()) {
    // The host's answer itself is not looked at: a failure is what keeps the record.
    if (auto st = jobCall(jobs_, ctx, row->Host, "job.remove", JobRemoveParams{job_id}.ToJSON(), nullptr); !st) {
      return Fail(WrapText(fmt::format("job {}'s spool is on host {} and could not be removed: {}", job_id,
                                       Quote(row->Host), st.error().message()),
                           st.error()));
    }
  }
  if (auto st = jobs_.reapJobRecord(ctx, *row); !st) return Fail(st.error());
  // The spool's path comes from the copy of the row read at the start, so it can still be answered
  // after the record is gone.
  return ActivityRemoveResult{true, row->Spool};
}

// ---- the family ----

std::optional<Response> ActivityFamily::dispatchActivity(const Call& call) {
  const Request& req = call.req;
  const std::string& m = req.method;
  const Context& ctx = call.req_ctx;
  // Generic because the operations return different result types; what they share is an error to
  // pass on or a ToJSON to call. It holds the call by reference and must not outlive this
  // function.
  auto answer = [&call](auto&& r) -> std::optional<Response> {
    if (!r) return call.answer.error(r.error());
    return call.answer.result(r->ToJSON());
  };
  if (m == "activity.list") {
    auto p = DecodeParams<ActivityListParams>(req);
    if (!p) return call.answer.error(p.error());
    // A session that does not exist has no jobs to list: it is named, not answered as empty.
    if (p->session_id != 0 && db_ != nullptr) {
      if (auto s = db::GetSession(*db_, ctx, p->session_id); !s) {
        return call.answer.error(NotFoundOr(s.error(), "session", p->session_id, "session list"));
      }
    }
    // Without a store the session check above is skipped, and this call is what reports the
    // missing store.
    auto jobs = activityList(ctx, p->session_id, p->all);
    if (!jobs) return call.answer.error(jobs.error());
    json::Value list = json::Value::array();  // an empty list, never null
    for (const ActivityInfo& i : *jobs) list.push_back(i.ToJSON());
    return call.answer.result(json::Value{{"jobs", std::move(list)}});
  }
  // These three share one params record, so they are decoded together and told apart afterwards;
  // the last return is reached only for "activity.rm".
  if (m == "activity.show" || m == "activity.kill" || m == "activity.rm") {
    auto p = DecodeParams<ActivityJobParams>(req);
    if (!p) return call.answer.error(p.error());
    if (m == "activity.show") return answer(activityShow(ctx, p->job_id));
    if (m == "activity.kill") return answer(activityKill(ctx, p->job_id));
    return answer(activityRemove(ctx, p->job_id));
  }
  if (m == "activity.output") {
    auto p = DecodeParams<ActivityOutputParams>(req);
    if (!p) return call.answer.error(p.error());
    return answer(activityOutput(ctx, p->job_id, p->stream, p->from, p->max_bytes));
  }
  if (m == "activity.extend") {
    auto p = DecodeParams<ActivityExtendParams>(req);
    if (!p) return call.answer.error(p.error());
    return answer(activityExtend(ctx, p->job_id, p->duration, p->reason, p->by_session));
  }
  // Reached when no name above matched, since each matching branch returns.
  return MethodNotFound(req);
}

}  // namespace kiv::rpc
