// The wiring of the agent service to the server (its hooks) and the server's one-time start-up
// work: the reconciliation of what a previous process left behind, then the supervisor and the
// retention threads.
#include <fmt/format.h>

#include "agent/service.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/notices.h"
#include "rpc/supervision/drivers.h"
#include "rpc/supervision/jobs.h"
#include "rpc/supervision/retention.h"
#include "rpc/supervision/startup.h"
#include "rpc/supervision/supervisor.h"
#include "rpc/supervision/trees.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/hosts.h"
#include "rpc/turns/runners.h"
#include "rpc/turns/turn_gate.h"
#include "rpc/turns/workspaces.h"

namespace kiv::rpc {

namespace {

// How often held wakes look again at the refresh gate and the registered hosts.
constexpr std::chrono::milliseconds kHeldWakeCheck{50};

}  // namespace

// The hooks are assigned again on each call, while the start-up work is behind the once flag. A
// second caller arriving during that work blocks in call_once until it has finished.
void Startup::wireSupervision() {
  // An absent service is fine.
  if (agent_ != nullptr) wireAgentHooks();
  // Once per server, on this thread and before the first connection: the start-up work.
  std::call_once(startup_once_, [this] {
    if (db_ == nullptr) return;
    // Runs to its end before the supervisor thread exists, so the two never walk the live
    // activities at the same time. The supervisor's clock and terminateActivity, which it uses, do
    // not need that thread.
    reconcile(Context::Background());
    supervisor_.startSupervisor();
    retention_.startRetention();
  });
}

// Each hook captures this or a reference held here, so this object must outlive the service's last
// call through them.
void Startup::wireAgentHooks() {
  agent_->Wake = [this](int64_t id) { drivers_.wake(id); };
  agent_->Jobs = NewServerJobHost(jobs_);
  agent_->CancelTurn = [this](int64_t id) { gate_.cancelTurn(id); };
  agent_->TurnRunning = [this](int64_t id) { return gate_.turnInFlight(id); };
  agent_->Draining = [this] { return conns_.Draining(); };
  // Answers true whenever the session's activity is no longer live, also when something else ended
  // it earlier, not only when this call timed it out.
  agent_->DeadlineReached = [this](int64_t id) { return supervisor_.timeOutAtDeadline(Context::Background(), id); };
  agent_->ActivityDue = [this](int64_t at_ms) { supervisor_.activityDue(at_ms); };
  agent_->WorkspaceCreate = [this](const Context& ctx, const std::string& host, const std::string& hostname,
                                   const std::string& user, const db::Project& project, int64_t session_id,
                                   const std::string& path) -> Status {
    // The baseline is recorded only after the workspace was created; a failed creation returns
    // first and leaves no baseline behind.
    if (auto st = workspaces_.createWorkspaceOnHost(ctx, host, hostname, user, project, path); !st) return st;
    db::WorkspaceSnapshot snap{path, project.Strategy, project.Base, host, hostname, user};
    return workspaces_.recordWorkspaceBaseline(ctx, nullptr, nullptr, project, session_id, snap);
  };
  agent_->WorkspaceDestroy = [this](const Context& ctx, const std::string& host, const std::string& hostname,
                                    const std::string& user, const db::Project& project, const std::string& path,
                                    bool force) {
    return workspaces_.destroyWorkspaceOnHost(ctx, host, hostname, user, project, path, force);
  };
  agent_->WorkspaceStatus = [this](const Context& ctx, agent::ToolRunner* caller, const db::WorkspaceSnapshot& snap,
                                   const std::string& project, const std::string& ref, const std::string& baseline,
                                   const std::string& default_branch) {
    // A turn sent by a client asks that client, as its tools do; a driven turn has none.
    std::optional<std::pair<ConnPtr, Context>> via;
    // The cast gives null for a null caller as well as for another kind of runner, and via then
    // stays empty. The call below gets pointers into via, which lives until the hook returns.
    if (auto* turn = dynamic_cast<TurnRunner*>(caller)) via = turn->openCaller();
    toolhost::WorkspaceStatusResult out;
    if (auto st = workspaces_.statusWorkspaceOnBinding(ctx, project, snap, ref, baseline, default_branch, &out,
                                           via ? &via->first : nullptr, via ? &via->second : nullptr);
        !st) {
      // Spelled out because the lambda declares no return type: both returns must deduce the same
      // Result.
      return Result<toolhost::WorkspaceStatusResult>(Fail(st.error()));
    }
    return Result<toolhost::WorkspaceStatusResult>(std::move(out));
  };
  agent_->ContextFiles = [this](const Context& ctx, const std::string& host, const std::string& hostname,
                                const std::string& user, const db::Project& project,
                                const std::string& path) -> Status {
    auto hc = workspaces_.hostConn(host, hostname, user, project.Name, nullptr, nullptr);
    if (!hc) return Fail(hc.error());
    // A project without context files is a success, but the host connection must have been
    // obtained even then. The files are looked for under the project's Base, and under the given
    // path only when Base is empty.
    if (project.ContextFiles && !project.ContextFiles->empty()) {
      workspaces_.readThroughContextFiles(ctx, hc->first, &project, project.Base.empty() ? path : project.Base);
    }
    return {};
  };
}


void Startup::reconcile(const Context& ctx) {
  // Stored before anything is woken, so every start-up wake waits for the refresh.
  refresh_.beginStartupRefresh(ctx);
  // A failed read ends the whole reconciliation, the notices and restart wakes included;
  // wireSupervision still goes on to start both threads.
  auto live = db::LiveActivities(*db_, ctx);
  if (!live) {
    logger_->Error("reconcile activities", {{"err", live.error()}});
    return;
  }
  for (const db::Activity& a : *live) {
    // Jobs wait for their host's registration, where they are reconciled.
    if (a.Kind != "subagent") continue;
    const int64_t now = supervisor_.superNowMs();
    // Strictly more than two intervals: with an interval of 30000 ms and a last heartbeat 60000 ms
    // ago the subagent is woken, at 60001 ms it is lost. One not in the running state, or with no
    // heartbeat recorded, is woken whatever its age.
    if (a.State == "running" && a.LastHeartbeatAt > 0 && now - a.LastHeartbeatAt > 2 * a.HeartbeatInterval) {
      supervisor_.terminateActivity(ctx, a, "lost",
                        fmt::format("subagent {} lost: its turn driver vanished mid-turn (server restart; no heartbeat "
                                    "for {})",
                                    a.RefID, DurationText(std::chrono::milliseconds(now - a.LastHeartbeatAt))));
      continue;
    }
    startupWake(ctx, a.RefID);
  }
  // A session may already have been woken as a subagent above; the wakes are not merged. If this
  // query fails, the step is skipped and the rest still runs.
  if (auto ids = db::SessionsWithUndeliveredNotices(*db_, ctx); ids) {
    for (int64_t id : *ids) startupWake(ctx, id);
  }
  trees_.endFinishedSubagentSessions(ctx);
  deliverRestartWakes(ctx);
}

void Startup::deliverRestartWakes(const Context& ctx) {
  auto pending = db::PendingRestartWakes(*db_, ctx);
  if (!pending) {
    logger_->Error("restart wakes", {{"err", pending.error()}});
    return;
  }
  for (const db::RestartWake& w : *pending) {
    // Each wake is delivered on its own, so one failure is logged and the others still go out. The
    // session is woken only when the second half of the result says so.
    auto r = db::DeliverRestartWake(*db_, ctx, w.SessionID);
    if (!r) {
      logger_->Error("deliver restart wake", {{"session", static_cast<long long>(w.SessionID)}, {"err", r.error()}});
      continue;
    }
    if (r->second) startupWake(ctx, w.SessionID);
  }
}

std::string Startup::sessionHostPin(const Context& ctx, int64_t session_id) {
  auto s = db::GetSession(*db_, ctx, session_id);
  // A failed lookup reads as no pin, so the wake then waits for the refresh alone and not for a
  // host.
  if (!s) return "";
  if (!s->Host.empty()) return s->Host;
  // A child without a host of its own runs where its parent's calls go.
  if (s->ParentID) return "";
  if (s->ProjectName.empty()) return "";
  auto p = db::ProjectByName(*db_, ctx, s->ProjectName);
  // The project's host counts only for a session with neither a host nor a parent. "caller" names
  // no registered tool host, so it gives no pin to wait for.
  if (!p || p->Host.empty() || p->Host == "caller") return "";
  return p->Host;
}

bool Startup::waitHostRegistered(const std::string& host, std::chrono::nanoseconds bound) {
  auto [ctx, cancel] = Context::WithTimeout(conns_.BaseContext(), bound);
  const bool ok = hosts_.WaitRegistered(ctx, host);
  cancel();
  return ok;
}

void Startup::startupWake(const Context& ctx, int64_t session_id) {
  std::string pin = sessionHostPin(ctx, session_id);
  std::shared_ptr<OneShot> gate = refresh_.startupRefreshGate();
  // Only an unpinned session with no refresh pending is woken directly on this thread. A pinned
  // one goes through the waiter even if its host is already registered, and is released at the
  // waiter's first look.
  if (pin.empty() && (!gate || gate->Fired())) {
    drivers_.wake(session_id);
    return;
  }
  const auto bound = refresh_.startupHostWait();
  {
    std::lock_guard<std::mutex> g(held_mu_);
    // Once the stop has run, a new wake is dropped. This check also keeps the waiter from being
    // started again after the stop has emptied held_thread_.
    if (held_stop_) return;
    held_wakes_.push_back(
        HeldWake{session_id, std::move(pin), std::move(gate), std::chrono::steady_clock::now() + bound, bound});
    if (!held_thread_.joinable()) {
      held_thread_ = std::thread([this] { startupWaiter(); });
      stops_.OnShutdown([this] {
        // The thread is taken out under the lock but joined outside it: the waiter needs held_mu_
        // to see held_stop_, so joining with the lock held would deadlock.
        std::thread t;
        {
          std::lock_guard<std::mutex> g(held_mu_);
          held_stop_ = true;
          t.swap(held_thread_);
        }
        held_cv_.notify_all();
        if (t.joinable()) t.join();
      });
    }
  }
  held_cv_.notify_all();
}

// The one thread where start-up wakes wait: each goes once the refresh has ended and its host is
// registered, or at its bound.
void Startup::startupWaiter() {
  std::unique_lock<std::mutex> g(held_mu_);
  for (;;) {
    // Wakes still held at the stop are not sent.
    if (held_stop_) return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<HeldWake> due;
    std::vector<HeldWake> late;
    SteadyTime next = SteadyTime::max();
    for (auto it = held_wakes_.begin(); it != held_wakes_.end();) {
      const bool open = !it->gate || it->gate->Fired();
      const bool there = it->pin.empty() || hosts_.Has(it->pin);
      // Readiness is tested before the deadline, so a wake that is ready but past its bound counts
      // as due and not as late.
      if (open && there) {
        due.push_back(std::move(*it));
      } else if (now >= it->deadline) {
        late.push_back(std::move(*it));
      } else {
        next = std::min(next, it->deadline);
        ++it;
        continue;
      }
      it = held_wakes_.erase(it);
    }
    if (!due.empty() || !late.empty()) {
      g.unlock();
      for (const HeldWake& w : late) {
        // A wake may be late only because of the refresh, or its host may have registered since
        // the scan; neither gets the warning, but each late wake is sent.
        if (!w.pin.empty() && !hosts_.Has(w.pin)) {
          logger_->Warn("startup wake: tool host did not register within the bound; waking anyway",
                        {{"session", static_cast<long long>(w.session_id)},
                         {"host", w.pin},
                         {"waited", DurationText(w.bound)}});
        }
        drivers_.wake(w.session_id);
      }
      for (const HeldWake& w : due) drivers_.wake(w.session_id);
      g.lock();
      // Scans again instead of waiting, because a wake added or a stop set while the lock was
      // released may have sent its notification with nobody waiting.
      continue;
    }
    if (held_wakes_.empty()) {
      held_cv_.wait(g, [this] { return held_stop_ || !held_wakes_.empty(); });
      continue;
    }
    // Neither the gate nor the registry is set up here to notify held_cv_, hence the polling. With
    // the nearest deadline 120 s away this sleeps at most 50 ms, with 20 ms left at most 20 ms. An
    // early return is harmless, since the loop checks everything again.
    held_cv_.wait_until(g, std::min(next, now + kHeldWakeCheck));
  }
}


}  // namespace kiv::rpc
