// Bringing the server's job rows and the tool hosts' runners together again, and ending jobs on
// the server's initiative: reconciliation when a host registers, the kill of one job and of a
// session's jobs, and the reaping of spools and rows.
//
// A job a host runs without a row of this server, or with a row naming another host, is never
// killed here: it may be someone else's, so it is reported as an orphan and left running. A
// process whose row already ended is killed, since the server has given it up; its row stays.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <optional>
#include <thread>
#include <tuple>

#include "base/format.h"
#include "db/core/db.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "rpc/supervision/job_wire.h"
#include "rpc/supervision/jobs.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/workspaces.h"

namespace kiv::rpc {

// The reconciliation threads of host registrations: one per registration, owned here and joined
// when the server shuts down. Their number is capped, so a host that registers in a loop cannot
// make the server hold a thread per attempt.
class ReconcileThreads {
 public:
  static constexpr size_t kMaxRunning = 32;

  // Runs work on a thread of its own; false when stopped or at the cap (work does not run).
  bool Start(std::function<void()> work) {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) return false;
    reapFinished();
    if (slots_.size() >= kMaxRunning) return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    slots_.push_back(Slot{std::jthread([work = std::move(work), done] {
                            work();
                            done->store(true);
                          }),
                          done});
    return true;
  }

  // Joins every thread started so far; with stop, no thread starts afterwards.
  void JoinAll(bool stop) {
    std::list<Slot> running;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stop) stopped_ = true;
      running.swap(slots_);
    }
    for (Slot& s : running) {
      if (s.thread.joinable()) s.thread.join();
    }
  }

 private:
  struct Slot {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Under mu_: joins the threads whose work has returned (their join is immediate).
  void reapFinished() {
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->done->load()) {
        if (it->thread.joinable()) it->thread.join();
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<Slot> slots_;  // guarded by mu_
  bool stopped_ = false;   // guarded by mu_
};

namespace {

// Rows read at a time when a session's or the orphans' jobs are reaped.
constexpr int64_t kReapPage = 100;

// How long recording a kill's end may take: a few store writes and a notice.
constexpr std::chrono::seconds kJobEndRecordBound{10};

// Kills of one batch awaiting their answers at once: well below the requests a tool host serves at
// once, so that its tool runs keep room beside them.
constexpr size_t kKillsInFlight = 16;

// Kills of one batch request to a host: well inside the most a host takes in one.
constexpr size_t kKillsPerBatch = 500;

bool HostLive(std::string_view state) { return state == "starting" || state == "running" || state == "idle"; }

// Process ids as a list prints them: "[12 13]".
std::string PidList(const std::vector<int>& pids) { return fmt::format("[{}]", fmt::join(pids, " ")); }

jobs::Status LostStatus(int64_t job_id) {
  jobs::Status s;
  s.id = job_id;
  s.state = "lost";
  return s;
}

// The reported statuses by job id (a later one replaces an earlier one). A status that does not
// read is not trusted either way: its id, when it has one, goes to unreadable, so its row is left
// as it is rather than recorded lost.
void IndexReported(const json::Value& reported, std::map<int64_t, jobs::Status>& index,
                   std::set<int64_t>& unreadable, const Logger& log, const std::string& host) {
  if (!reported.is_array()) return;
  for (const json::Value& v : reported) {
    auto s = JobStatusFromJSON(v);
    if (s) {
      index[s->id] = std::move(*s);
      continue;
    }
    int64_t id = 0;
    if (v.is_object()) {
      if (auto it = v.find("id"); it != v.end() && it->is_number_integer()) id = it->get<int64_t>();
    }
    log.Warn("reconcile jobs: a reported status does not read; its record is left as it is",
             {{"host", host}, {"job", static_cast<long long>(id)}, {"err", s.error()}});
    if (id != 0) unreadable.insert(id);
  }
}

}  // namespace

// ---- reconciliation ----

void Jobs::reconcileJobs(const Context& conn_ctx, const std::string& host, const json::Value& reported,
                           const std::vector<db::Job>& recorded) {
  std::shared_ptr<ReconcileThreads> threads;
  {
    std::lock_guard<std::mutex> g(reconcile_mu_);
    if (!reconcilers_) {
      reconcilers_ = std::make_shared<ReconcileThreads>();
      stops_.OnShutdown([r = reconcilers_] { r->JoinAll(true); });
    }
    threads = reconcilers_;
  }
  auto work = [this, conn_ctx, host, reported, recorded] { reconcileHostJobs(conn_ctx, host, reported, recorded); };
  if (!threads->Start(std::move(work))) {
    logger_->Warn("reconcile jobs: not started (the server is stopping or too many run at once); the host's jobs "
                  "are reconciled at its next registration",
                  {{"host", host}});
  }
}

void Jobs::WaitReconciliationsForTest() {
  std::shared_ptr<ReconcileThreads> threads;
  {
    std::lock_guard<std::mutex> g(reconcile_mu_);
    threads = reconcilers_;
  }
  if (threads) threads->JoinAll(false);
}

void Jobs::reconcileHostJobs(const Context& ctx, const std::string& host, const json::Value& reported,
                               const std::vector<db::Job>& recorded) {
  if (db_ == nullptr) return;
  // A kill already sent is awaited even when the registering connection's context ends: the
  // answer, or the connection's close, ends the wait.
  const Context kill_ctx = Context::WithoutCancel(ctx);
  std::map<int64_t, jobs::Status> index;
  std::set<int64_t> unreadable;
  IndexReported(reported, index, unreadable, *logger_, host);

  for (const db::Job& row : recorded) {
    if (unreadable.contains(row.ID)) continue;
    auto it = index.find(row.ID);
    if (it == index.end()) {
      recordJobEnd(ctx, row,
                   fmt::format("job {} ({}) is lost: host {} does not hold it any more (the record is kept; the "
                               "spool, if any, is on that host)",
                               row.ID, JobCommandLabel(row), Quote(host)),
                   LostStatus(row.ID));
      continue;
    }
    jobs::Status status = std::move(it->second);
    index.erase(it);
    if (!HostLive(status.state)) {
      recordJobEnd(ctx, row, "", status);
      continue;
    }
    adoptJobStatus(ctx, row, status);
    bool ended = true;
    if (row.SessionID != 0) {
      auto s = db::GetSession(*db_, ctx, row.SessionID);
      ended = !s || !s->live();
    }
    if (!ended) continue;
    logger_->Info("reconcile jobs: terminating an orphan of an ended session",
                  {{"job", static_cast<long long>(row.ID)}, {"session", static_cast<long long>(row.SessionID)}});
    // The row as adopted, so the kill reaches the process the host holds and the end reads
    // "killed" rather than "never started".
    db::Job target = row;
    if (auto again = db::GetJob(*db_, ctx, row.ID); again) {
      target = std::move(*again);
    } else {
      logger_->Warn("reconcile jobs: reread an adopted record",
                    {{"job", static_cast<long long>(row.ID)}, {"err", again.error()}});
    }
    killJobOnHost(kill_ctx, target, "killed", "");
  }

  for (const auto& [id, status] : index) {
    if (status.state != "running" && status.state != "starting") continue;
    auto row = db::GetJob(*db_, ctx, id);
    if (!row) {
      if (Is(row.error(), db::ErrJobNotFound)) {
        markHostJobOrphan(host, id);
        logger_->Warn("reconcile jobs: host holds a job this server has no record of; reporting it as an orphan and "
                      "leaving it running",
                      {{"host", host}, {"job", static_cast<long long>(id)}, {"host_state", status.state}});
      } else {
        logger_->Error("reconcile jobs: read the record of a job the host holds",
                       {{"host", host}, {"job", static_cast<long long>(id)}, {"err", row.error()}});
      }
      continue;
    }
    if (row->Host != host) {
      markHostJobOrphan(host, id);
      logger_->Warn("reconcile jobs: host holds a job recorded to another host; reporting it as an orphan and "
                    "leaving it running",
                    {{"host", host},
                     {"job", static_cast<long long>(id)},
                     {"record_host", row->Host},
                     {"record_state", row->State}});
      continue;
    }
    if (db::IsActivityLive(row->State)) {
      logger_->Warn("reconcile jobs: host holds a live job the record pass missed",
                    {{"host", host}, {"job", static_cast<long long>(id)}, {"record_state", row->State}});
      continue;
    }
    logger_->Warn("reconcile jobs: host holds a job the server already gave up on; killing the process, the record "
                  "stays",
                  {{"host", host}, {"job", static_cast<long long>(id)}, {"record_state", row->State}});
    auto killed = killProcessOnHost(kill_ctx, host, id, "killed");
    if (!killed) {
      logger_->Warn("reconcile jobs: kill the process of a terminal job",
                    {{"host", host}, {"job", static_cast<long long>(id)}, {"err", killed.error()}});
      continue;
    }
    if (!killed->survivors.empty()) {
      notifyJobOwner(kill_ctx, *row, "killed",
                     fmt::format("job {} ({}) was given up as {}, but its process was still alive when host {} came "
                                 "back; pids {} did not die",
                                 id, JobCommandLabel(*row), row->State, Quote(host), PidList(killed->survivors)),
                     false);
    }
  }
}

// ---- kills ----

Result<jobs::KillResult> Jobs::killProcessOnHost(const Context& ctx, const std::string& host, int64_t job_id,
                                                   const std::string& reason) {
  json::Value out;
  // Grace 0: the host uses the job's own grace period.
  if (auto st = jobCall(*this, ctx, host, "job.kill", JobKillParams{job_id, 0, reason}.ToJSON(), &out); !st) {
    return Fail(st.error());
  }
  auto r = JobKillResult::FromJSON(out);
  if (!r) return Fail(r.error());
  return r->result;
}

namespace {

// The context an end is recorded under: made when the end is known, not when the kill was sent,
// so that a kill that ran out its bound leaves the record its whole time.
std::pair<Context, CancelFunc> RecordContext(const Context& ctx) {
  return Context::WithTimeout(Context::WithoutCancel(ctx), kJobEndRecordBound);
}

}  // namespace

void Jobs::killJobOnHost(const Context& ctx, const db::Job& row, const std::string& reason,
                           const std::string& body, std::chrono::nanoseconds kill_bound) {
  if (!db::IsActivityLive(row.State)) return;
  const std::string label = JobCommandLabel(row);
  if (row.Host.empty() || row.PID == 0) {
    auto [rec_ctx, rec_cancel] = RecordContext(ctx);
    recordJobEnd(rec_ctx, row, fmt::format("job {} ({}) never started: its host has no process for it", row.ID, label),
                 LostStatus(row.ID));
    rec_cancel();
    return;
  }
  // The cause goes with the kill: the exit event the kill provokes arrives before its answer.
  if (!body.empty()) job_end_causes_.Set(row.ID, body);
  std::string why;
  Result<jobs::KillResult> killed = Fail(std::string("not sent"));
  if (kill_bound > std::chrono::nanoseconds::zero()) {
    auto [kill_ctx, kill_cancel] = Context::WithTimeout(ctx, kill_bound);
    killed = killProcessOnHost(kill_ctx, row.Host, row.ID, reason);
    if (!killed && kill_ctx.Done() && !ctx.Done()) {
      why = fmt::format("its host did not answer the kill within {}",
                        DurationText(std::chrono::duration_cast<std::chrono::milliseconds>(kill_bound)));
    }
    kill_cancel();
  } else {
    killed = killProcessOnHost(ctx, row.Host, row.ID, reason);
  }
  // The end is recorded under a context of its own: the kill's may have run out on a wedged host,
  // or its caller may have gone, and the end must be recorded all the same.
  auto [rec_ctx, rec_cancel] = RecordContext(ctx);
  if (!killed) {
    job_end_causes_.Clear(row.ID);
    if (why.empty()) why = killed.error().message();
    recordJobEnd(rec_ctx, row, fmt::format("job {} ({}) could not be terminated: {}", row.ID, label, why),
                 LostStatus(row.ID));
    rec_cancel();
    return;
  }
  recordJobEnd(rec_ctx, row, "", killed->status, body);
  job_end_causes_.Clear(row.ID);
  if (!killed->survivors.empty()) {
    // Told even when the owner stopped the job itself: these processes outlive its stop.
    notifyJobOwner(rec_ctx, row, "killed",
                   fmt::format("job {} ({}) was killed but pids {} are still alive on host {} (they left the group, "
                               "or they do not die)",
                               row.ID, label, PidList(killed->survivors), Quote(row.Host)),
                   false);
  }
  rec_cancel();
}

void Jobs::killJobsOnHosts(const Context& ctx, const std::vector<JobKillOrder>& orders,
                           std::chrono::nanoseconds kill_bound) {
  // Each host's kills on a thread of their own: a host that does not answer holds up no other
  // host's kills, nor the caller.
  std::map<std::string, std::vector<JobKillOrder>> by_host;
  {
    std::lock_guard<std::mutex> g(ends_mu_);
    for (const JobKillOrder& o : orders) {
      if (!db::IsActivityLive(o.row.State)) continue;
      ++killing_[o.row.ID];
      by_host[o.row.Host].push_back(o);
    }
  }
  std::shared_ptr<ReconcileThreads> threads;
  {
    std::lock_guard<std::mutex> g(reconcile_mu_);
    if (!killers_) {
      killers_ = std::make_shared<ReconcileThreads>();
      stops_.OnShutdown([k = killers_] { k->JoinAll(true); });
    }
    threads = killers_;
  }
  // Not the caller's cancellation: the pass that sent the kills does not wait for them.
  const Context kill_ctx = Context::WithoutCancel(ctx);
  for (auto& [host, group] : by_host) {
    auto work = [this, kill_ctx, group = std::move(group), kill_bound] {
      killHostJobs(kill_ctx, group, kill_bound);
      std::lock_guard<std::mutex> g(ends_mu_);
      for (const JobKillOrder& o : group) {
        if (auto it = killing_.find(o.row.ID); it != killing_.end() && --it->second <= 0) killing_.erase(it);
      }
    };
    // At the cap (or stopping), the kills are carried out here rather than not at all.
    auto inline_work = work;
    if (!threads->Start(std::move(work))) inline_work();
  }
}

void Jobs::WaitKillsForTest() {
  std::shared_ptr<ReconcileThreads> threads;
  {
    std::lock_guard<std::mutex> g(reconcile_mu_);
    threads = killers_;
  }
  if (threads) threads->JoinAll(false);
}

void Jobs::killHostJobs(const Context& ctx, const std::vector<JobKillOrder>& orders,
                        std::chrono::nanoseconds kill_bound) {
  struct Sent {
    const JobKillOrder* order;
    std::optional<Workspaces::PendingHostCall> call;
    std::string refused;  // why it was not sent, or not answered
    std::optional<jobs::KillResult> answer;
  };
  // One bound for every answer: they were all asked for at once.
  Context kill_ctx = ctx;
  CancelFunc kill_cancel;
  if (kill_bound > std::chrono::nanoseconds::zero()) std::tie(kill_ctx, kill_cancel) = Context::WithTimeout(ctx, kill_bound);
  const std::string no_answer =
      kill_bound > std::chrono::nanoseconds::zero()
          ? fmt::format("its host did not answer the kill within {}",
                        DurationText(std::chrono::duration_cast<std::chrono::milliseconds>(kill_bound)))
          : std::string();
  std::vector<const JobKillOrder*> unstarted;
  std::vector<Sent> sent;
  for (const JobKillOrder& o : orders) {
    if (o.row.Host.empty() || o.row.PID == 0) {
      unstarted.push_back(&o);
      continue;
    }
    // The cause goes with the kill: the job's exit event tells the end with it.
    if (!o.body.empty()) job_end_causes_.Set(o.row.ID, o.body);
    sent.push_back(Sent{&o, std::nullopt, "", std::nullopt});
  }
  // Many kills to one host go in batches, one request each: the host signals them all as it reads
  // the request. A host that does not take the batch is asked one kill at a time.
  std::vector<Sent*> one_by_one;
  if (sent.size() >= 2 && !KillOneByOne) {
    struct Batch {
      size_t from, to;
      std::optional<Workspaces::PendingHostCall> call;
      std::string refused;
    };
    std::vector<Batch> batches;
    auto entry = jobHostEntry(*this, sent.front().order->row.Host);
    for (size_t from = 0; from < sent.size(); from += kKillsPerBatch) {
      Batch b{from, std::min(sent.size(), from + kKillsPerBatch), std::nullopt, ""};
      if (!entry) {
        b.refused = entry.error().message();
      } else {
        JobKillsParams p;
        for (size_t i = b.from; i < b.to; ++i) p.kills.push_back({sent[i].order->row.ID, sent[i].order->reason});
        if (auto call = workspaces_.startHostCall(entry->first, "job.kills", p.ToJSON()); call) {
          b.call = std::move(*call);
        } else {
          b.refused = call.error().message();
        }
      }
      batches.push_back(std::move(b));
    }
    for (Batch& b : batches) {
      json::Value out;
      Status st = b.call ? workspaces_.awaitHostCall(kill_ctx, *b.call, &out) : Fail(b.refused);
      std::optional<JobKillsResult> answer;
      if (st) {
        if (auto r = JobKillsResult::FromJSON(out); r) {
          answer = std::move(*r);
        } else {
          st = Fail(r.error());
        }
      }
      if (!answer) {
        if (kill_ctx.Done() && !ctx.Done() && !no_answer.empty()) {
          for (size_t i = b.from; i < b.to; ++i) sent[i].refused = no_answer;
        } else if (b.call) {
          // Answered, but not with the batch's outcomes (a host that does not know the request):
          // each kill alone.
          for (size_t i = b.from; i < b.to; ++i) one_by_one.push_back(&sent[i]);
        } else {
          for (size_t i = b.from; i < b.to; ++i) sent[i].refused = st.error().message();
        }
        continue;
      }
      std::map<int64_t, JobKillsResult::Outcome*> by_id;
      for (auto& o : answer->results) by_id[o.job_id] = &o;
      for (size_t i = b.from; i < b.to; ++i) {
        auto it = by_id.find(sent[i].order->row.ID);
        if (it == by_id.end()) {
          sent[i].refused = "its host's answer left the job out";
        } else if (it->second->result) {
          sent[i].answer = std::move(*it->second->result);
        } else {
          sent[i].refused = it->second->error.empty() ? "its host refused the kill" : it->second->error;
        }
      }
    }
  } else {
    for (Sent& s : sent) one_by_one.push_back(&s);
  }
  size_t awaited = 0;
  std::vector<Sent*> in_flight;
  // The answers of the kills sent so far; a host serves a bounded number of requests at once, so
  // no more than kKillsInFlight wait for their answers at a time (each comes as its kill starts).
  auto await_sent = [&](size_t keep_in_flight) {
    for (; awaited + keep_in_flight < in_flight.size(); ++awaited) {
      Sent& s = *in_flight[awaited];
      if (!s.call) continue;
      json::Value out;
      if (auto st = workspaces_.awaitHostCall(kill_ctx, *s.call, &out); !st) {
        s.refused = st.error().message();
        if (kill_ctx.Done() && !ctx.Done() && !no_answer.empty()) s.refused = no_answer;
        s.call.reset();
      } else if (auto r = JobKillResult::FromJSON(out); r) {
        s.answer = r->result;
      } else {
        s.refused = r.error().message();
        s.call.reset();
      }
    }
  };
  for (Sent* sp : one_by_one) {
    Sent& s = *sp;
    const db::Job& row = s.order->row;
    await_sent(kKillsInFlight - 1);
    if (auto e = jobHostEntry(*this, row.Host); !e) {
      s.refused = e.error().message();
    } else {
      JobKillParams p{row.ID, 0, s.order->reason, true};
      if (auto call = workspaces_.startHostCall(e->first, "job.kill", p.ToJSON()); call) {
        s.call = std::move(*call);
      } else {
        s.refused = call.error().message();
      }
    }
    in_flight.push_back(&s);
  }
  await_sent(0);
  kill_cancel();
  // Made now, once every answer is in or the bound ran out: a wedged host's wait must not eat the
  // time of the records that follow it.
  auto [rec_ctx, rec_cancel] = RecordContext(ctx);
  for (const JobKillOrder* o : unstarted) {
    recordJobEnd(rec_ctx, o->row,
                 fmt::format("job {} ({}) never started: its host has no process for it", o->row.ID,
                             JobCommandLabel(o->row)),
                 LostStatus(o->row.ID));
  }
  for (const Sent& s : sent) {
    const db::Job& row = s.order->row;
    if (!s.answer) {
      job_end_causes_.Clear(row.ID);
      recordJobEnd(rec_ctx, row,
                   fmt::format("job {} ({}) could not be terminated: {}", row.ID, JobCommandLabel(row), s.refused),
                   LostStatus(row.ID));
      continue;
    }
    // Ended before the kill came: that end is recorded now. Otherwise the kill is under way on the
    // host, and the job's exit event records its end.
    if (!HostLive(s.answer->status.state)) recordJobEnd(rec_ctx, row, "", s.answer->status, s.order->body);
  }
  rec_cancel();
}

void Jobs::stopSessionJobs(const Context& ctx, int64_t session_id) {
  if (db_ == nullptr) return;
  auto rows = db::LiveJobsBySession(*db_, ctx, session_id);
  if (!rows) {
    logger_->Error("stop session jobs", {{"session", static_cast<long long>(session_id)}, {"err", rows.error()}});
    return;
  }
  for (db::Job& row : *rows) {
    if (auto st = db::StopJobBySession(*db_, ctx, row.ID); !st) {
      logger_->Warn("stop session job: not marked as the session's stop",
                    {{"job", static_cast<long long>(row.ID)}, {"err", st.error()}});
    } else {
      row.StoppedBySession = true;
    }
    killJobOnHost(ctx, row, "killed", "");
  }
}

// ---- reaping ----

Status Jobs::reapJobSpool(const Context& ctx, const db::Job& j) {
  if (!j.Host.empty()) {
    Status removed = jobCall(*this, ctx, j.Host, "job.remove", JobRemoveParams{j.ID}.ToJSON(), nullptr);
    if (!removed) {
      // The row stays as the record of the spool, so a later reaping tries again. A live job
      // is refused by its host and keeps its row this way too.
      logger_->Warn("reap spool: left in place (recorded leak)", {{"job", static_cast<long long>(j.ID)},
                                                                  {"host", j.Host},
                                                                  {"spool", j.Spool},
                                                                  {"err", removed.error()}});
      return removed;
    }
  }
  return db::DeleteJob(*db_, ctx, j.ID);
}

Status Jobs::reapSessionSpools(const Context& ctx, int64_t session_id) {
  if (db_ == nullptr) return {};
  // Every job of the session, a page at a time from the newest: the rows that stay (a spool its
  // host did not remove) are passed by the page cursor rather than read again.
  std::optional<Error> first;
  int64_t before = 0;
  for (;;) {
    auto rows = db::JobsBySessionBefore(*db_, ctx, session_id, before, kReapPage);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) break;
    for (const db::Job& j : *rows) {
      if (auto st = reapJobSpool(ctx, j); !st && !first) first = st.error();
    }
    before = rows->back().ID;
  }
  if (first) return Fail(*first);
  return {};
}

int64_t Jobs::reapSessionlessJobs(const Context& ctx, int64_t budget) {
  if (db_ == nullptr) return 0;
  int64_t reaped = 0;
  int64_t after = 0;
  while (budget > 0) {
    auto rows = db::EndedJobsWithoutSession(*db_, ctx, after, std::min<int64_t>(budget, kReapPage));
    if (!rows) {
      logger_->Warn("reap jobs without a session", {{"err", rows.error()}});
      break;
    }
    if (rows->empty()) break;
    for (const db::Job& j : *rows) {
      if (reapJobSpool(ctx, j)) ++reaped;
    }
    budget -= static_cast<int64_t>(rows->size());
    after = rows->back().ID;
  }
  return reaped;
}

void Jobs::reapSessionJobs(const Context& ctx, int64_t session_id) {
  if (auto st = reapSessionSpools(ctx, session_id); !st) {
    logger_->Warn("reap session spools: leaving them (recorded leak)",
                  {{"session", static_cast<long long>(session_id)}, {"err", st.error()}});
  }
}

Status Jobs::reapJobRecord(const Context& ctx, const db::Job& row) {
  if (db_ == nullptr) return Fail(std::string("reap job record: no store"));
  if (row.ActivityID != 0) {
    auto act = db::ActivityByID(*db_, ctx, row.ActivityID);
    if (act && db::IsActivityLive(act->State)) {
      if (auto st = db::SetActivityState(*db_, ctx, row.ActivityID, "killed"); !st) return st;
    }
  }
  return db::DeleteJob(*db_, ctx, row.ID);
}

}  // namespace kiv::rpc
