// Session drivers: turns the server starts by itself. A subagent runs from its spawn until it has
// finished, and any session that receives a notice (a child finished, a job ended, a poke, a
// message from its parent) must have it answered. Whoever writes such a notice calls wake; wake
// makes sure exactly one driver thread runs for the session. The driver takes the session's turn
// lock (the one wire turns take), asks the completion gate whether a subagent may end, delivers
// the notices, and runs a turn on the session's tool host when the transcript asks for one.
//
// Wakes coalesce: a session's wake slot holds at most one pending wake. A driver that has
// nothing to do ends instead of sleeping without a time-out, so an idle session holds no thread;
// the slot stays and the next wake starts a new driver. Driver threads are owned by the server:
// its shutdown gives the stop signal, cancels the driven turns and joins every driver before the
// store may close. A turn ended that way stores no error and fails no subagent.
#include <fmt/format.h>

#include <system_error>

#include "agent/service.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/toolhosts.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/notices.h"
#include "db/work/usage.h"
#include "rpc/supervision/completion.h"
#include "rpc/supervision/drivers.h"
#include "rpc/supervision/trees.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/chat.h"
#include "rpc/turns/fan_out.h"
#include "rpc/turns/hosts.h"
#include "rpc/turns/runners.h"
#include "rpc/turns/turn_event.h"
#include "rpc/turns/turn_gate.h"
#include "rpc/turns/turn_stop.h"
#include "rpc/turns/workspaces.h"
#include "toolhost/core/toolhost.h"

namespace kiv::rpc {

// One session's wake slot: a pending wake is `pending` set; capacity one, so wakes coalesce.
struct Drivers::WakeSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;  // guarded by mu
};

namespace {

// How long a driver waits before it tries again after a failure or a deferred turn.
constexpr std::chrono::seconds kDriverRetry{60};
// Driver threads at most; more sessions to drive wait in the queue.
constexpr size_t kMaxDriverThreads = 64;

// The end of a driven turn, marked as one.
json::Value doneParams(int64_t session_id, int64_t message_id) {
  json::Value v = json::Value::object();
  v["session_id"] = session_id;
  v["message_id"] = message_id;
  v[kDrivenTurnMember] = true;
  return v;
}

// "s" followed by one or more decimal digits: the name of a session's own tree.
bool sessionTreeElement(std::string_view name) {
  if (name.size() < 2 || name[0] != 's') return false;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool hasToolCalls(const db::Message& m) {
  std::string_view t = TrimSpace(m.ToolCalls);
  return !t.empty() && t != "[]" && t != "null";
}

}  // namespace

// ---- wakes ----

std::shared_ptr<Drivers::WakeSlot> Drivers::wakeSlot(int64_t session_id) {
  std::lock_guard<std::mutex> g(wake_mu_);
  auto& slot = wake_slots_[session_id];
  if (!slot) slot = std::make_shared<WakeSlot>();
  return slot;
}

void Drivers::wake(int64_t session_id) {
  std::function<void(int64_t)> observer;
  {
    std::lock_guard<std::mutex> g(wake_mu_);
    observer = wake_observer_;
  }
  if (observer) {
    // The test watches wakes instead of driving sessions.
    observer(session_id);
    return;
  }
  auto slot = wakeSlot(session_id);
  {
    std::lock_guard<std::mutex> g(slot->mu);
    slot->pending = true;  // already pending: this wake is the same one
    slot->cv.notify_all();
  }
  ensureDriver(session_id);
}

void Drivers::SetWakeObserverForTest(std::function<void(int64_t session_id)> observer) {
  std::lock_guard<std::mutex> g(wake_mu_);
  wake_observer_ = std::move(observer);
}

bool Drivers::driversStopping() const { return driver_stop_.load() || conns_.ShuttingDown(); }

void Drivers::waitWake(const Context& ctx, int64_t session_id, std::chrono::nanoseconds longest) {
  auto slot = wakeSlot(session_id);
  std::unique_lock<std::mutex> lk(slot->mu);
  const SteadyTime until = longest > std::chrono::nanoseconds::zero()
                               ? std::chrono::steady_clock::now() + longest
                               : SteadyTime::max();
  (void)ctx.WaitUntil(lk, slot->cv, until, [&] { return slot->pending || driver_stop_.load(); });
  slot->pending = false;
}

// ---- the driver threads ----
//
// A driver holds a thread only while it works. Drivers run on at most kMaxDriverThreads threads:
// a session woken while all are busy waits in the queue (still counted as driven, so it gets one
// driver), and a thread that finishes a session takes the next one. A session that must try again
// later leaves its thread and is woken by the retry timer; a session that keeps having turns
// goes to the back of the queue between turns whenever others wait.

void Drivers::ensureDriver(int64_t session_id) {
  // Without a store and an agent service there is nothing a driver could do.
  if (db_ == nullptr || agent_ == nullptr || driversStopping()) return;
  std::call_once(drivers_wired_, [this] { stops_.OnShutdown([this] { stopDrivers(); }); });
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> g(driver_mu_);
    done.swap(finished_drivers_);
    if (!drivers_.contains(session_id) && !driver_stop_.load()) {
      drivers_.insert(session_id);
      if (driver_threads_.size() >= kMaxDriverThreads) {
        driver_queue_.push_back(session_id);
      } else {
        const uint64_t key = ++driver_next_;
        try {
          // Made under driver_mu_, so the thread's own exit finds its handle in the map.
          driver_threads_.emplace(key, std::thread([this, session_id, key] { driverThread(key, session_id); }));
        } catch (const std::system_error& e) {
          // Out of threads: a running driver takes the session later; with none, it waits for
          // its next wake. The process goes on either way.
          if (!driver_threads_.empty()) {
            driver_queue_.push_back(session_id);
          } else {
            drivers_.erase(session_id);
          }
          logger_->Error("session driver thread not started", {{"session", session_id}, {"err", std::string(e.what())}});
        }
      }
    }
  }
  // Finished threads have left every lock; joining them only frees their stacks.
  for (auto& t : done) t.join();
}

void Drivers::driverThread(uint64_t key, int64_t session_id) {
  for (;;) {
    const bool again = driveSession(session_id);
    std::lock_guard<std::mutex> g(driver_mu_);
    if (again) driver_queue_.push_back(session_id);
    if (!driver_queue_.empty() && !driver_stop_.load()) {
      session_id = driver_queue_.front();
      driver_queue_.pop_front();
      continue;
    }
    auto it = driver_threads_.find(key);
    if (it != driver_threads_.end()) {
      finished_drivers_.push_back(std::move(it->second));
      driver_threads_.erase(it);
    }
    return;
  }
}

void Drivers::scheduleRetry(int64_t session_id) {
  std::lock_guard<std::mutex> g(retry_mu_);
  if (driver_stop_.load()) return;
  if (!retry_thread_.joinable()) {
    try {
      retry_thread_ = std::thread([this] { retryLoop(); });
    } catch (const std::system_error& e) {
      logger_->Error("session driver retry not scheduled", {{"session", session_id}, {"err", std::string(e.what())}});
      return;
    }
  }
  retries_.emplace(std::chrono::steady_clock::now() + kDriverRetry, session_id);
  retry_cv_.notify_all();
}

void Drivers::retryLoop() {
  std::unique_lock<std::mutex> lk(retry_mu_);
  while (!driver_stop_.load()) {
    if (retries_.empty()) {
      retry_cv_.wait(lk, [&] { return driver_stop_.load() || !retries_.empty(); });
      continue;
    }
    const SteadyTime due = retries_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      retry_cv_.wait_until(lk, due);
      continue;
    }
    std::vector<int64_t> now;
    while (!retries_.empty() && retries_.begin()->first <= std::chrono::steady_clock::now()) {
      now.push_back(retries_.begin()->second);
      retries_.erase(retries_.begin());
    }
    lk.unlock();
    for (int64_t id : now) wake(id);
    lk.lock();
  }
}

void Drivers::stopDrivers() {
  driver_stop_.store(true);
  std::vector<std::shared_ptr<WakeSlot>> slots;
  {
    std::lock_guard<std::mutex> g(wake_mu_);
    for (const auto& [_, s] : wake_slots_) slots.push_back(s);
  }
  for (const auto& s : slots) {
    std::lock_guard<std::mutex> g(s->mu);
    s->cv.notify_all();
  }
  std::thread retry;
  {
    std::lock_guard<std::mutex> g(retry_mu_);
    retries_.clear();
    retry_cv_.notify_all();
    retry.swap(retry_thread_);
  }
  // The turns a driver was running were cancelled with the others at the start of the shutdown;
  // one begun since is cancelled by its own check.
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> g(driver_mu_);
    driver_queue_.clear();
    for (auto& [_, t] : driver_threads_) all.push_back(std::move(t));
    driver_threads_.clear();
    for (auto& t : finished_drivers_) all.push_back(std::move(t));
    finished_drivers_.clear();
  }
  if (retry.joinable()) all.push_back(std::move(retry));
  for (auto& t : all) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a driver that ends the server itself cannot wait for itself
    } else if (t.joinable()) {
      t.join();
    }
  }
}

size_t Drivers::DriverThreadsForTest() {
  std::vector<std::thread> done;
  size_t running;
  {
    std::lock_guard<std::mutex> g(driver_mu_);
    done.swap(finished_drivers_);
    running = driver_threads_.size();
  }
  for (auto& t : done) t.join();
  return running;
}

bool Drivers::leaveIdle(int64_t session_id) {
  auto slot = wakeSlot(session_id);
  std::lock_guard<std::mutex> g(driver_mu_);
  {
    std::lock_guard<std::mutex> s(slot->mu);
    if (slot->pending && !driver_stop_.load()) {
      // A wake that came meanwhile found this driver listed and started none: it is ours.
      slot->pending = false;
      return false;
    }
  }
  drivers_.erase(session_id);
  return true;
}

bool Drivers::driveSession(int64_t session_id) {
  // The driver's own work has no deadline: the shutdown ends it through the stop signal and the
  // cancelling of its turn.
  const Context ctx = Context::Background();
  bool listed = true;
  // Leaves the thread, to be woken again within a minute (at once when a wake came meanwhile).
  auto retryLater = [&] {
    if (!leaveIdle(session_id)) return false;
    scheduleRetry(session_id);
    listed = false;
    return true;
  };
  for (;;) {
    if (driversStopping()) break;
    auto unlock = gate_.lockSession(session_id);
    // A failed turn whose record the store refused: stored before anything else reaches the
    // transcript, or no turn now (the next try comes within a minute).
    if (auto st = chat_.storeKeptTurnError(ctx, session_id); !st) {
      unlock();
      if (retryLater()) break;
      continue;
    }
    auto s = db::GetSession(*db_, ctx, session_id);
    if (s && s->EndedAt > 0) {
      unlock();
      break;
    }
    // No activity (or an unreadable one): a plain session woken by its notices.
    std::optional<db::Activity> activity;
    if (auto a = db::ActivityBySession(*db_, ctx, session_id); a) {
      if (!db::IsActivityLive(a->State)) {
        unlock();
        break;
      }
      activity = std::move(*a);
    }
    if (activity) {
      auto complete = completion_.subagentComplete(ctx, *activity);
      if (!complete) {
        unlock();
        logger_->Error("completion check", {{"session", session_id}, {"err", complete.error()}});
        if (retryLater()) break;
        continue;
      }
      if (*complete) {
        unlock();
        break;
      }
    }
    if (auto st = agent_->DrainNotices(ctx, session_id, drivenEmit(session_id)); !st) {
      unlock();
      logger_->Error("drain notices", {{"session", session_id}, {"err", st.error()}});
      if (retryLater()) break;
      continue;
    }
    if (!respondDue(ctx, session_id)) {
      unlock();
      // Nothing to answer: the driver ends rather than sleeping; the next wake starts one.
      if (leaveIdle(session_id)) {
        listed = false;
        break;
      }
      continue;
    }
    bool stop_note = false;
    if (!runDrivenTurn(ctx, session_id, activity ? &*activity : nullptr, unlock, &stop_note)) {
      if (retryLater()) break;
      continue;
    }
    if (stop_note) {
      // A limit that stopped the turn would stop the next one the same way: the stop note waits
      // for a new wake instead of a turn at once.
      if (leaveIdle(session_id)) {
        listed = false;
        break;
      }
      continue;
    }
    {
      // Between turns, others waiting for a driver thread go first.
      std::lock_guard<std::mutex> g(driver_mu_);
      if (!driver_queue_.empty() && !driver_stop_.load()) return true;
    }
  }
  if (listed) {
    std::lock_guard<std::mutex> g(driver_mu_);
    drivers_.erase(session_id);
  }
  if (!driversStopping()) finishDrivenSession(ctx, session_id);
  return false;
}

agent::EventFunc Drivers::drivenEmit(int64_t session_id) {
  return [this, session_id](const agent::Event& e) { fanout_.broadcastChatEvent(session_id, e); };
}

bool Drivers::respondDue(const Context& ctx, int64_t session_id) {
  auto msgs = db::ListMessages(*db_, ctx, session_id);
  if (!msgs) return false;
  for (auto it = msgs->rbegin(); it != msgs->rend(); ++it) {
    if (it->Role == "system" || it->Role == "standing") continue;
    if (it->Role == "user" || it->Role == "tool") return true;
    if (it->Role == "assistant") return hasToolCalls(*it);
    // "error": a failed turn waits for a new message or notice; any other role asks nothing.
    return false;
  }
  return false;
}

bool Drivers::runDrivenTurn(const Context& ctx, int64_t session_id, const db::Activity* activity,
                           const std::function<void()>& unlock, bool* stop_note) {
  struct Unlock {
    const std::function<void()>& f;
    ~Unlock() { f(); }
  } release{unlock};
  auto runner = drivenRunner(ctx, session_id);
  if (!runner) {
    if (activity != nullptr) {
      failSubagent(ctx, *activity, runner.error(), "host_unreachable", true);
    } else {
      logger_->Warn("driven turn deferred", {{"session", session_id}, {"err", runner.error()}});
    }
    return false;
  }
  if (activity != nullptr) {
    auto set = db::SetActivityStateIfLive(*db_, ctx, activity->ID, "running");
    if (!set) {
      logger_->Error("activity running", {{"session", session_id}, {"err", set.error()}});
      return false;
    }
    // Ended since the driver read it (a timeout, a kill): no turn; the loop sees the end.
    if (!*set) return true;
    (void)db::TouchActivityHeartbeat(*db_, ctx, activity->ID);
  }

  auto [tctx, tcancel] = Context::WithCancel(ctx);
  gate_.beginTurn(session_id, tcancel);
  // A shutdown that listed the running turns before this one was recorded cancels it here.
  if (conns_.ShuttingDown()) tcancel();
  auto on_token = [this, session_id](std::string_view delta) {
    json::Value v = json::Value::object();
    v["session_id"] = session_id;
    v["delta"] = std::string(delta);
    v[kDrivenTurnMember] = true;
    fanout_.notifySession(nullptr, session_id, "chat.token", std::move(v), false);
  };
  agent::HeartbeatFunc heartbeat;
  if (activity != nullptr) {
    heartbeat = [this, ctx, id = activity->ID] { (void)db::TouchActivityHeartbeat(*db_, ctx, id); };
  }
  Result<db::Message> msg = agent_->SendTurn(tctx, session_id, runner->get(), on_token, drivenEmit(session_id),
                                             heartbeat, true);
  const TurnGate::Stop stop = gate_.endTurn(session_id);
  tcancel();

  if (!msg) {
    // Ended by the shutdown, or by the drain before its next model call: nothing is stored and
    // nobody is failed; the next start resumes.
    if (driversStopping() || Is(msg.error(), agent::ErrDraining)) return false;
    if (stop == TurnGate::Stop::kStopped) {
      // Stopped from outside (session cancel, a kill, its deadline): it did not fail, and its
      // record says so; a subagent that ended with it is not resumed, and its record says that.
      std::string_view text = kTurnStoppedText;
      if (activity != nullptr) {
        if (auto again = db::ActivityBySession(*db_, ctx, session_id); again) {
          if (again->State == "timed_out") text = kTurnDeadlineText;
          if (again->State == "killed") text = kTurnKilledText;
        }
      }
      logger_->Info("driven turn stopped", {{"session", session_id}, {"err", msg.error()}});
      (void)chat_.persistTurnError(ctx, session_id, "error", Errorf("{}", text));
    } else {
      logger_->Error("driven turn failed", {{"session", session_id}, {"err", msg.error()}});
      (void)chat_.persistTurnError(ctx, session_id, "error", msg.error());
    }
    conns_.BroadcastNotification(nullptr, "chat.done", doneParams(session_id, 0), true);
    if (activity == nullptr) return false;
  }
  (void)db::SetSessionLastTurn(*db_, ctx, session_id);
  if (activity != nullptr) {
    // A kill while the turn ran has reported the activity already; it is left as it is.
    if (auto again = db::ActivityBySession(*db_, ctx, session_id); again && db::IsActivityLive(again->State)) {
      if (!msg) {
        const std::string reason = agent::SpawnFailureReason(&msg.error());
        failSubagent(ctx, *again, msg.error(), reason, !reason.empty());
      } else if (auto st = db::SetActivityStateIfLive(*db_, ctx, again->ID, "idle"); !st) {
        logger_->Error("activity idle", {{"session", session_id}, {"err", st.error()}});
      }
    }
  }
  if (msg) {
    conns_.BroadcastNotification(nullptr, "chat.done", doneParams(session_id, msg->ID), true);
    if (stop_note != nullptr) *stop_note = msg->Role == "user" && !msg->StopKind.empty();
  }
  return true;
}

// ---- where a driven turn's tools run ----

Result<std::shared_ptr<NotifyingRunner>> Drivers::drivenRunner(const Context& parent, int64_t session_id) {
  auto [ctx, cancel] = Context::WithTimeout(parent, kResolveTurnBudget);
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  auto resolveErr = [&](const Error& err) {
    return WrapText(fmt::format("resolve tool host for session {}: {}", session_id, err.message()), err);
  };
  auto s = db::GetSession(*db_, ctx, session_id);
  if (!s) return Fail(resolveErr(s.error()));
  if (s->EndedAt > 0) {
    return Fail(fmt::format("session {} has ended ({}); it is not resumable — start a new session", session_id,
                            RFC3339(s->EndedAt, true)));
  }
  const std::string& path = s->WorkspacePath;
  if (path.empty() || path.front() != '/') {
    return Fail(fmt::format("session {} has no absolute workspace path (project {} has no base and none was stated "
                            "at bind) — start a new session with /new <name> <project> from the directory you want "
                            "to work in (a session's workspace is bound at create)",
                            session_id, Quote(s->ProjectName)));
  }
  if (s->ParentID || !s->Host.empty()) {
    // A spawned child keeps the host it was pinned to, whatever its project says now.
    if (s->Host.empty()) return Fail(fmt::format("session {} is a subagent but has no tool host pin — re-spawn it", session_id));
    return hostRunner(ctx, s->Host, s->Hostname, s->User, path, session_id, nullptr);
  }
  auto project = db::ProjectByName(*db_, ctx, s->ProjectName);
  if (!project) return Fail(resolveErr(project.error()));
  if (!project->Host.empty() && project->Host != "caller") {
    auto pins = db::HostPins(*db_, ctx, project->Host);
    if (!pins) {
      return Fail(WrapText(fmt::format("resolve tool host for session {}: read the record of {}: {}", session_id,
                                       Quote(project->Host), pins.error().message()),
                           pins.error()));
    }
    return hostRunner(ctx, project->Host, pins->Hostname, pins->User, path, session_id, nullptr);
  }
  return Fail(fmt::format("session {} runs on the calling connection (host: caller), which has no attached client "
                          "for a server-initiated turn — the notice waits until a client sends a message",
                          session_id));
}

Result<std::shared_ptr<NotifyingRunner>> Drivers::hostRunner(const Context& ctx, const std::string& host,
                                                             const std::string& hostname, const std::string& user,
                                                             const std::string& cwd, int64_t session_id,
                                                             const ServerConn* except) {
  auto live = hosts_.Lookup(host);
  if (!live) {
    return Fail(fmt::format("tool host {} is not registered — start it with 'kiv-agent tool-host -name {}'",
                            Quote(host), host));
  }
  if (auto st = CheckHostPins(host, hostname, user, live->info); !st) return Fail(st.error());
  auto named = std::make_shared<ConnRunner>(
      ConnRunner::Named(toolruns_, host, hostname, user, session_id, cwd, workspaces_.deadTrees(ctx, cwd)));
  return std::make_shared<NotifyingRunner>(toolruns_, session_id, except, std::move(named));
}

// ---- failing a subagent ----

void Drivers::failSubagent(const Context& ctx, const db::Activity& activity, const Error& cause,
                          const std::string& reason, bool spawn_level) {
  if (db_ == nullptr) return;
  // Whoever ended it first has reported it.
  auto a = db::ActivityBySession(*db_, ctx, activity.RefID);
  if (!a || !db::IsActivityLive(a->State)) return;
  std::string state = "failed", wording = "failed";
  if (spawn_level) {
    if (auto stats = db::SessionStats(*db_, ctx, activity.RefID); stats && stats->tokens == 0) {
      state = "unstarted";
      wording = "never reached the model";
    }
  }
  // Only while it is still live: a deadline or a kill that ended it meanwhile has told its owner.
  if (auto set = db::SetActivityFailureIfLive(*db_, ctx, a->ID, state, reason); !set || !*set) return;
  if (a->OwnerSession == 0) return;
  std::string body = fmt::format("subagent {} {}", activity.RefID, wording);
  if (!reason.empty()) body += fmt::format(" ({})", reason);
  body += ": " + cause.message();
  body += salvageHint(ctx, activity.RefID);
  db::Notice n;
  n.SessionID = a->OwnerSession;
  n.Kind = "failed";
  n.ActivityID = a->ID;
  n.Body = std::move(body);
  if (auto r = db::AddNotice(*db_, ctx, std::move(n)); r) wake(a->OwnerSession);
}

std::string Drivers::salvageHint(const Context& ctx, int64_t session_id) {
  auto s = db::GetSession(*db_, ctx, session_id);
  if (!s || s->WorkspacePath.empty()) return "";
  const std::string& path = s->WorkspacePath;
  const size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!sessionTreeElement(last)) return "";
  const std::string base = toolhost::ForeignTreeBase(path);
  if (path != base + "/.kiv/wt/" + last && path != base + "/.kiv/clone/" + last) return "";
  return fmt::format(
      "; whatever its teardown leaves in its workspace {} is legible — its session no longer running, a call that "
      "names the tree runs",
      path);
}

void Drivers::finishDrivenSession(const Context& ctx, int64_t session_id) {
  auto a = db::ActivityBySession(*db_, ctx, session_id);
  if (!a || db::IsActivityLive(a->State)) return;
  auto s = db::GetSession(*db_, ctx, session_id);
  if (s && s->EndedAt <= 0) trees_.endSubagentSession(ctx, session_id);
}

}  // namespace kiv::rpc
