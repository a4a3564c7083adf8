// The activity supervisor: one server-wide thread that, every interval, walks the live activities
// (subagents and background jobs) and warns, pokes and ends them by their deadlines and
// heartbeats. What it tells an owner goes into the owner's notice inbox, followed by a wake; it
// never runs a turn itself.
#include "rpc/supervision/supervisor.h"

#include <fmt/format.h>

#include "base/format.h"
#include "db/core/db.h"
#include "db/transcript/sessions.h"
#include "db/work/jobs.h"
#include "db/work/notices.h"
#include "rpc/supervision/drivers.h"
#include "rpc/supervision/jobs.h"
#include "rpc/supervision/trees.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/hosts.h"
#include "rpc/turns/turn_gate.h"

namespace kiv::rpc {

namespace {

constexpr std::chrono::seconds kDefaultSupervisorInterval{15};
// The wait for the answers to a pass's kills (all sent at once, each answered as its kill starts);
// a wedged host must not hold back the passes after it.
constexpr std::chrono::seconds kSupervisorKillBound{10};

int64_t roundToSeconds(int64_t ms) {
  // Halves away from zero.
  return ms >= 0 ? (ms + 500) / 1000 : -((-ms + 500) / 1000);
}

std::string msText(int64_t ms) { return DurationText(std::chrono::milliseconds(ms)); }

}  // namespace

std::string wholeSecondsText(int64_t ms) { return DurationText(std::chrono::seconds(roundToSeconds(ms))); }

namespace {

// A span of a warning: whole seconds, or tenths of one under ten seconds, where whole seconds
// would round a short job's last moments to "0s remaining".
std::string warningSpanText(int64_t ms) {
  if (ms > -10000 && ms < 10000) {
    const int64_t tenths = ms >= 0 ? (ms + 50) / 100 : -((-ms + 50) / 100);
    return DurationText(std::chrono::milliseconds(tenths * 100));
  }
  return wholeSecondsText(ms);
}

}  // namespace

std::string deadlineWarningBody(const db::Activity& a, int64_t now_ms) {
  const bool job = a.Kind == "job";
  return fmt::format(
      "{} {} deadline warning: {} elapsed, {} remaining — this is the checkpoint: look at what it has produced ({}) "
      "and either extend the deadline ({}, with a reason) or let it die",
      a.Kind, a.RefID, warningSpanText(now_ms - a.CreatedAt), warningSpanText(a.DeadlineAt - now_ms),
      job ? "the job verbs output and status" : "the subagent verbs status and output",
      job ? "job verb extend" : "subagent verb extend");
}

int64_t Supervisor::superNowMs() const {
  const auto now = SupervisorClock ? SupervisorClock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

void Supervisor::startSupervisor() {
  if (db_ == nullptr) return;
  std::call_once(super_once_, [this] {
    if (ServerStartedAt.load() == 0) ServerStartedAt.store(superNowMs());
    super_thread_ = std::thread([this] { supervise(); });
    stops_.OnShutdown([this] {
      {
        std::lock_guard<std::mutex> g(super_mu_);
        super_stop_ = true;
      }
      super_cv_.notify_all();
      if (super_thread_.joinable()) super_thread_.join();
    });
  });
}

void Supervisor::supervise() {
  const auto interval = SupervisorInterval > std::chrono::nanoseconds::zero()
                            ? SupervisorInterval
                            : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultSupervisorInterval);
  // No pass at start: the first comes one interval later, or when a warning or deadline is due.
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(super_mu_);
      for (;;) {
        // A warning or deadline due before the next pass brings it forward (not closer than a
        // tenth of a second, so a due time the clock has not quite reached cannot spin the thread).
        auto until = next;
        if (const int64_t due = next_due_ms_.load(); due > 0) {
          const auto in = std::chrono::milliseconds(std::max<int64_t>(due - superNowMs(), 100));
          until = std::min(until, std::chrono::steady_clock::now() + in);
        }
        due_changed_ = false;
        if (!super_cv_.wait_until(g, until, [this] { return super_stop_ || due_changed_; })) break;
        if (super_stop_) return;
      }
    }
    // Under no request's or connection's context: nothing but the stop ends a pass early.
    superviseOnce(Context::Background());
    // A pass that outlasted the interval delays the next; the ticks it missed are not made up.
    next += interval;
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + interval;
  }
}

void Supervisor::superviseOnce(const Context& ctx) {
  const int64_t due_before = next_due_ms_.load();
  // Ends the store refused before go in first, so the walk sees them ended.
  jobs_.retryPendingEnds(ctx);
  auto live = db::LiveActivities(*db_, ctx);
  if (!live) {
    logger_->Warn("supervisor scan failed", {{"err", live.error()}});
    return;
  }
  int64_t next_due = 0;
  auto due = [&](int64_t at) {
    if (next_due == 0 || at < next_due) next_due = at;
  };
  // The jobs this pass ends: killed together after the walk, so no kill waits for another's grace
  // and no warning, deadline or lost check waits for a kill; their answers are awaited off this
  // thread, so a host that does not answer holds up neither this pass nor the next.
  std::vector<Jobs::JobKillOrder> kills;
  // The live jobs' rows by their activities, read once for the pass at its first end of a job:
  // hundreds of jobs due at once cost one read, not one each.
  std::optional<std::map<int64_t, db::Job>> live_jobs;
  auto jobOf = [&](const db::Activity& a) -> Result<db::Job> {
    if (!live_jobs) {
      live_jobs.emplace();
      if (auto rows = db::LiveJobs(*db_, ctx); rows) {
        for (db::Job& j : *rows) {
          if (j.ActivityID != 0) live_jobs->emplace(j.ActivityID, std::move(j));
        }
      }
    }
    if (auto it = live_jobs->find(a.ID); it != live_jobs->end()) return it->second;
    return db::JobByActivity(*db_, ctx, a.ID);
  };
  auto end = [&](const db::Activity& a, const std::string& state, const std::string& body) {
    if (a.Kind == "job") {
      if (auto job = jobOf(a); job) {
        kills.push_back({std::move(*job), state == "timed_out" ? "timed_out" : "killed", body});
        return;
      }
    }
    terminateActivity(ctx, a, state, body);
  };
  for (const db::Activity& a : *live) {
    // A job whose end waits for the store, or whose kill for its host's answer, is not running as
    // its row says: nothing is warned, poked, found lost or killed again about it.
    if (a.Kind == "job" && jobs_.jobEndHeld(a.RefID)) continue;
    const int64_t now = superNowMs();
    const int64_t warn_at = a.CreatedAt + (a.DeadlineAt - a.CreatedAt) * 9 / 10;
    if (!a.WarningSent && now < warn_at) due(warn_at);
    if (now < a.DeadlineAt) due(a.DeadlineAt);
    // Past the deadline a warning has nothing left to say: the end follows in this pass.
    if (!a.WarningSent && now >= warn_at && now < a.DeadlineAt) {
      if (auto st = db::MarkActivityWarningSent(*db_, ctx, a.ID); st && a.OwnerSession != 0) {
        db::Notice n;
        n.SessionID = a.OwnerSession;
        n.Kind = "deadline_warning";
        n.ActivityID = a.ID;
        n.Body = deadlineWarningBody(a, now);
        if (db::AddNotice(*db_, ctx, std::move(n))) drivers_.wake(a.OwnerSession);
      }
    }
    if (now < a.DeadlineAt) {
      if (a.Kind == "job" && a.State == "running") {
        const int64_t since = heardFrom(ctx, a);
        if (now - since > 2 * a.HeartbeatInterval) {
          end(a, "lost", fmt::format("job {} lost: no heartbeat from its runner for {}", a.RefID, msText(now - since)));
        }
      }
      // Offered the row as read, even when the lost check just ended it.
      if (a.Kind == "job") pokeOwner(ctx, a);
    } else {
      end(a, "timed_out", fmt::format("{} {} timed out (deadline reached)", a.Kind, a.RefID));
    }
  }
  if (!kills.empty()) {
    const auto bound = SupervisorKillBound > std::chrono::nanoseconds::zero()
                           ? SupervisorKillBound
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(kSupervisorKillBound);
    jobs_.killJobsOnHosts(ctx, kills, bound);
  }
  {
    // Activities that left the live states need no poke memory any more.
    std::lock_guard<std::mutex> g(poke_mu_);
    for (auto it = last_poke_.begin(); it != last_poke_.end();) {
      const int64_t id = it->first;
      const bool still = std::any_of(live->begin(), live->end(), [id](const db::Activity& a) { return a.ID == id; });
      it = still ? std::next(it) : last_poke_.erase(it);
    }
  }
  // A due time told during the pass (of an activity made meanwhile) is kept when earlier.
  int64_t cur = due_before;
  while (true) {
    const int64_t want = cur != due_before && cur > 0 && (next_due == 0 || cur < next_due) ? cur : next_due;
    if (next_due_ms_.compare_exchange_weak(cur, want)) break;
  }
  trees_.endFinishedSubagentSessions(ctx);
}

int64_t Supervisor::heardFrom(const Context& ctx, const db::Activity& a) const {
  if (a.LastHeartbeatAt > 0) return a.LastHeartbeatAt;
  // Never heard from: its host may have died with the server that had its only heartbeat. The
  // lost window counts from the job's start, or from this server's start when later, since no
  // heartbeat could reach this server before it ran.
  int64_t since = a.CreatedAt;
  if (auto job = db::JobByActivity(*db_, ctx, a.ID); job && job->StartedAt > 0) since = job->StartedAt;
  return std::max(since, ServerStartedAt.load());
}

void Supervisor::pokeOwner(const Context& ctx, const db::Activity& a) {
  if (a.OwnerSession == 0) return;
  auto owner = db::GetSession(*db_, ctx, a.OwnerSession);
  if (!owner) return;
  const int64_t now = superNowMs();
  if (owner->LastTurnAt != 0 && now - owner->LastTurnAt < a.HeartbeatInterval) return;
  if (turnRunning(a.OwnerSession)) return;
  auto job = db::JobByActivity(*db_, ctx, a.ID);
  if (job) {
    if (auto watched = db::JobWatcherLive(*db_, ctx, &*job); watched && *watched) return;
  }
  {
    // One poke per heartbeat interval: an owner whose turns never move last_turn_at (pinned to
    // the caller, or failing) would otherwise get a notice and a model call on every pass.
    std::lock_guard<std::mutex> g(poke_mu_);
    auto it = last_poke_.find(a.ID);
    if (it != last_poke_.end() && now - it->second < a.HeartbeatInterval) return;
  }
  const std::string last_output = a.LastOutputAt <= 0 ? "never" : wholeSecondsText(now - a.LastOutputAt) + " ago";
  db::Notice n;
  n.SessionID = a.OwnerSession;
  n.Kind = "poke";
  n.ActivityID = a.ID;
  // The figures are the host's last report: with the host away they are not current, and said so.
  std::string as_of;
  if (job && !job->Host.empty() && !jobs_.hosts().Has(job->Host)) {
    as_of = a.LastHeartbeatAt > 0
                ? fmt::format(" (as of its host's last heartbeat, {} ago: host {} is not connected)",
                              wholeSecondsText(now - a.LastHeartbeatAt), Quote(job->Host))
                : fmt::format(" (host {} is not connected, and no heartbeat of it reached this server)",
                              Quote(job->Host));
  }
  // The spans read as the deadline warning's do, so a pass never tells one span two ways.
  n.Body = fmt::format("job {}: {} elapsed, {} remaining, {} bytes produced, last output {}{} — check on it", a.RefID,
                       warningSpanText(now - a.CreatedAt), warningSpanText(a.DeadlineAt - now), a.BytesProduced,
                       last_output, as_of);
  if (!db::AddNotice(*db_, ctx, std::move(n))) return;
  {
    std::lock_guard<std::mutex> g(poke_mu_);
    last_poke_[a.ID] = now;
  }
  drivers_.wake(a.OwnerSession);
}

void Supervisor::terminateActivity(const Context& ctx, const db::Activity& a, const std::string& state,
                               const std::string& body) {
  if (a.Kind == "job") {
    terminateJob(ctx, a, state, body);
    return;
  }
  // Only while it is live: the turn that met its own deadline and a pass may both come here, and
  // the owner is told once.
  auto set = db::SetActivityStateIfLive(*db_, ctx, a.ID, state);
  if (!set) {
    logger_->Error("terminate activity", {{"activity", static_cast<long long>(a.ID)}, {"err", set.error()}});
    return;
  }
  if (!*set) return;
  std::string text = body;
  if (a.Kind == "subagent") {
    gate_.cancelTurn(a.RefID);
    text += drivers_.salvageHint(ctx, a.RefID);
  }
  noticeOwner(ctx, a, state, text);
}

bool Supervisor::timeOutAtDeadline(const Context& ctx, int64_t session_id) {
  if (db_ == nullptr) return false;
  auto a = db::ActivityBySession(*db_, ctx, session_id);
  if (!a) return false;
  if (db::IsActivityLive(a->State) && superNowMs() >= a->DeadlineAt) {
    terminateActivity(ctx, *a, "timed_out", fmt::format("{} {} timed out (deadline reached)", a->Kind, a->RefID));
    a = db::ActivityBySession(*db_, ctx, session_id);
  }
  return a && !db::IsActivityLive(a->State);
}

void Supervisor::terminateJob(const Context& ctx, const db::Activity& a, const std::string& state,
                          const std::string& body) {
  // The only two reasons a host's runner records for a kill.
  const std::string reason = state == "killed" || state == "timed_out" ? state : "killed";
  auto job = db::JobByActivity(*db_, ctx, a.ID);
  if (job) {
    // A wedged host must not hold back every other deadline of the pass.
    const auto bound = SupervisorKillBound > std::chrono::nanoseconds::zero()
                           ? SupervisorKillBound
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(kSupervisorKillBound);
    jobs_.killJobOnHost(ctx, *job, reason, body, bound);
    return;
  }
  logger_->Warn("terminate job: no record for its activity", {{"activity", static_cast<long long>(a.ID)}, {"err", job.error()}});
  // Only while it is live, as for any other activity: a cancel and a pass may both come here with
  // the same read, and the owner is told once.
  auto set = db::SetActivityStateIfLive(*db_, ctx, a.ID, state);
  if (!set) {
    logger_->Error("terminate activity", {{"activity", static_cast<long long>(a.ID)}, {"err", set.error()}});
    return;
  }
  if (*set) noticeOwner(ctx, a, state, body);
}

void Supervisor::noticeOwner(const Context& ctx, const db::Activity& a, const std::string& state,
                         const std::string& body) {
  if (a.OwnerSession == 0) return;
  db::Notice n;
  n.SessionID = a.OwnerSession;
  n.Kind = state;
  n.ActivityID = a.ID;
  n.Body = body;
  if (auto r = db::AddNotice(*db_, ctx, std::move(n)); !r) {
    logger_->Error("terminate notice", {{"activity", static_cast<long long>(a.ID)}, {"err", r.error()}});
    return;
  }
  drivers_.wake(a.OwnerSession);
}

bool Supervisor::turnRunning(int64_t session_id) const { return gate_.turnInFlight(session_id); }

void Supervisor::activityDue(int64_t at_ms) {
  int64_t due = next_due_ms_.load();
  while ((due == 0 || at_ms < due) && !next_due_ms_.compare_exchange_weak(due, at_ms)) {
  }
  {
    std::lock_guard<std::mutex> g(super_mu_);
    due_changed_ = true;
  }
  super_cv_.notify_all();
}

void Supervisor::requestStop() {
  {
    std::lock_guard<std::mutex> g(super_mu_);
    super_stop_ = true;
  }
  super_cv_.notify_all();
}

}  // namespace kiv::rpc
