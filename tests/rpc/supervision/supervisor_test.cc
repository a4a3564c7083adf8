// The activity supervisor's passes over a served store, at times a test clock gives: deadline
// warnings, lost jobs through the kill path of a scripted tool host on loopback, timeouts of jobs
// and subagents, pokes with their spacing, and the thread that runs passes on its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "db/work/jobs.h"
#include "jobs_fixture.h"
#include "rpc/supervision/supervisor.h"
#include "testing/files.h"

namespace kiv::rpc {
namespace {

constexpr int64_t kT0 = 1'800'000'000'000;  // a fixed start, Unix milliseconds
constexpr int64_t kMin = 60'000;

class SupervisorTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    // No pass runs on the thread within a test (15 s): only the test's own passes read the clock.
    server_->supervisor().SupervisorClock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_.load()));
    };
    // The server started with the test's clock, not with the real one.
    server_->supervisor().ServerStartedAt.store(kT0);
  }
  void At(int64_t ms) { now_.store(ms); }
  // One pass, and the kills it handed to threads of their own settled.
  void Pass() {
    server_->supervisor().superviseOnce(ctx_);
    server_->jobs().WaitKillsForTest();
  }

  // A child session of the fixture's session with a subagent activity owned by it.
  db::Activity Subagent(const std::string& state, int64_t created, int64_t deadline, int64_t heartbeat_ms = 60000) {
    const int64_t child = NewSession("app");
    auto a = db::CreateActivity(*db_, ctx_,
                                db::Activity{.Kind = "subagent", .RefID = child, .OwnerSession = session_,
                                             .State = state, .DeadlineAt = deadline,
                                             .HeartbeatInterval = heartbeat_ms, .CreatedAt = created});
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : db::Activity{};
  }
  // A job row with its activity, created at created with deadline and heartbeat interval.
  db::Activity JobActivity(const std::string& state, int64_t created, int64_t deadline, int64_t heartbeat_ms,
                           int64_t last_heartbeat, int64_t pid = 0) {
    db::Job row = NewJob(session_, "build");
    if (pid != 0) {
      EXPECT_TRUE(db::SetJobStarted(*db_, ctx_, row.ID, pid, pid, "/spool", created));
    }
    auto act = db::ActivityByID(*db_, ctx_, row.ActivityID);
    EXPECT_TRUE(act) << act.error().message();
    if (!act) return db::Activity{};
    EXPECT_TRUE(db_->Exec(ctx_,
                          "UPDATE activities SET state = ?, created_at = ?, deadline_at = ?, heartbeat_interval_ms = ?, "
                          "last_heartbeat_at = ? WHERE id = ?",
                          state, created, deadline, heartbeat_ms, last_heartbeat, act->ID));
    return Act(act->ID);
  }
  std::vector<std::pair<std::string, std::string>> KindsAndBodies() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& n : Notices(session_)) out.emplace_back(n.Kind, n.Body);
    return out;
  }
  void Consume() {
    auto st = db_->Exec(ctx_, "UPDATE notices SET delivered_at = 1 WHERE delivered_at IS NULL");
    ASSERT_TRUE(st) << st.error().message();
  }

  std::atomic<int64_t> now_{kT0};
};

TEST_F(SupervisorTest, WarnsOnceAtNineTenthsAndAgainAfterAnExtension) {
  db::Activity a = Subagent("idle", kT0, kT0 + 30 * kMin);
  At(kT0 + 27 * kMin - 1);
  Pass();
  EXPECT_TRUE(Notices(session_).empty());
  EXPECT_FALSE(Act(a.ID).WarningSent);

  At(kT0 + 27 * kMin);
  Pass();
  const std::string body = fmt::format(
      "subagent {} deadline warning: 27m0s elapsed, 3m0s remaining — this is the checkpoint: look at what it has "
      "produced (the subagent verbs status and output) and either extend the deadline (subagent verb extend, with a "
      "reason) or let it die",
      a.RefID);
  EXPECT_EQ(KindsAndBodies(), (std::vector<std::pair<std::string, std::string>>{{"deadline_warning", body}}));
  EXPECT_EQ(Notices(session_)[0].ActivityID, a.ID);
  EXPECT_TRUE(Act(a.ID).WarningSent);
  EXPECT_EQ(Wakes(), std::vector<int64_t>{session_});

  // Once per deadline.
  At(kT0 + 28 * kMin);
  Pass();
  EXPECT_EQ(Notices(session_).size(), 1u);

  // Extended to an hour: the next warning comes at 54 minutes, counted from creation.
  Consume();
  ASSERT_TRUE(db::ExtendActivityDeadline(*db_, ctx_, a.ID, kT0 + 60 * kMin));
  At(kT0 + 54 * kMin - 1);
  Pass();
  EXPECT_TRUE(Notices(session_).empty());
  At(kT0 + 54 * kMin + 400);  // rounds down to whole seconds
  Pass();
  ASSERT_EQ(Notices(session_).size(), 1u);
  EXPECT_NE(Notices(session_)[0].Body.find("54m0s elapsed, 6m0s remaining"), std::string::npos)
      << Notices(session_)[0].Body;
  EXPECT_EQ(Act(a.ID).State, "idle");
}

// A pass that first sees an activity past its deadline ends it; a warning then would only say
// that a negative time remains.
TEST_F(SupervisorTest, PastItsDeadlineASubagentIsTimedOutWithoutAWarning) {
  db::Activity a = Subagent("running", kT0, kT0 + 10 * kMin);
  At(kT0 + 10 * kMin + 1500);
  Pass();
  EXPECT_EQ(Act(a.ID).State, "timed_out");
  EXPECT_EQ(KindsAndBodies(), (std::vector<std::pair<std::string, std::string>>{
                                  {"timed_out", fmt::format("subagent {} timed out (deadline reached)", a.RefID)}}));
  // Ended: the next pass finds nothing to do.
  Pass();
  EXPECT_EQ(Notices(session_).size(), 1u);
}

TEST_F(SupervisorTest, ARunningJobIsLostOnlyPastTwiceItsHeartbeatIntervalThroughTheKillPath) {
  Client& c = Dial();
  ScriptedHost host(c);
  host.Answer("job.kill", JobKillResult{{jobs::Status{.state = "killed", .term_signal = "SIGTERM"}, {}}}.ToJSON());
  Register(c, "build");

  const int64_t hb = 5000;
  At(kT0 + 2 * kMin);
  db::Activity a = JobActivity("running", kT0, kT0 + 30 * kMin, hb, kT0 + 2 * kMin - 2 * hb, 4242);
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET last_turn_at = ? WHERE id = ?", kT0 + 2 * kMin, session_));
  // Exactly twice the interval: still alive.
  Pass();
  EXPECT_EQ(Act(a.ID).State, "running");
  EXPECT_TRUE(host.Sent().empty());

  At(kT0 + 2 * kMin + 1);
  Pass();
  ASSERT_EQ(host.Sent().size(), 1u);
  EXPECT_EQ(host.Sent()[0],
            fmt::format(R"(job.kill {{"job_id":{},"grace_ms":0,"reason":"killed","detach":true}})", a.RefID));
  // The host answered: the job ends "killed", told as lost with the job's end as any notice has it.
  EXPECT_EQ(Act(a.ID).State, "killed");
  EXPECT_EQ(Row(a.RefID).State, "killed");
  EXPECT_EQ(KindsAndBodies(), (std::vector<std::pair<std::string, std::string>>{
                                  {"killed", fmt::format("job {} (make test) lost: no heartbeat from its runner for "
                                                         "10.001s, SIGTERM, after 0s",
                                                         a.RefID)}}));
}

TEST_F(SupervisorTest, ARunningJobNeverHeardFromIsLostPastTwiceItsIntervalFromItsStartOrTheServersStart) {
  // Its host died with the server that had its only heartbeat: nothing of it reaches this one.
  struct Case {
    const char* name;
    int64_t job_start;
    int64_t server_start;
    int64_t counts_from;  // the later of the two
  };
  const int64_t hb = 60000;
  const std::vector<Case> cases = {
      {"started under this server", kT0 + kMin, kT0, kT0 + kMin},
      {"started before this server", kT0, kT0 + 5 * kMin, kT0 + 5 * kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->supervisor().ServerStartedAt.store(c.server_start);
    db::Activity a = JobActivity("running", c.job_start, c.job_start + 60 * kMin, hb, 0, 7070);
    ASSERT_TRUE(db::MarkActivityWarningSent(*db_, ctx_, a.ID));
    // Exactly twice the interval: still running.
    At(c.counts_from + 2 * hb);
    Pass();
    EXPECT_EQ(Act(a.ID).State, "running");
    EXPECT_EQ(Row(a.RefID).State, "running");

    At(c.counts_from + 2 * hb + 1);
    Pass();
    EXPECT_EQ(Act(a.ID).State, "lost");
    EXPECT_EQ(Row(a.RefID).State, "lost");
    bool told = false;
    for (const auto& [kind, body] : KindsAndBodies()) {
      if (body.find(fmt::format("job {} ", a.RefID)) == std::string::npos) continue;
      told = true;
      EXPECT_EQ(kind, "lost") << body;
    }
    EXPECT_TRUE(told) << "no notice names the job";
    Consume();
  }
}

TEST_F(SupervisorTest, AJobPastItsDeadlineIsKilledAsTimedOut) {
  Client& c = Dial();
  ScriptedHost host(c);
  host.Answer("job.kill", JobKillResult{{jobs::Status{.state = "timed_out", .term_signal = "SIGTERM"}, {}}}.ToJSON());
  Register(c, "build");
  db::Activity a = JobActivity("idle", kT0, kT0 + 5 * kMin, 60000, 0, 5151);
  ASSERT_TRUE(db::MarkActivityWarningSent(*db_, ctx_, a.ID));
  At(kT0 + 5 * kMin);
  Pass();
  ASSERT_EQ(host.Sent().size(), 1u);
  EXPECT_EQ(host.Sent()[0],
            fmt::format(R"(job.kill {{"job_id":{},"grace_ms":0,"reason":"timed_out","detach":true}})", a.RefID));
  EXPECT_EQ(Act(a.ID).State, "timed_out");
  EXPECT_EQ(KindsAndBodies(), (std::vector<std::pair<std::string, std::string>>{
                                  {"timed_out", fmt::format("job {} (make test) timed out (deadline reached), "
                                                            "SIGTERM, after 0s",
                                                            a.RefID)}}));
}

// The real runner sends a killed job's exit event before it answers the kill: the cause the pass
// settled must still be what the owner is told.
class SupervisorRealHostTest : public SupervisorTest {
 protected:
  // A running "sleep 600" on the real host, its activity spanning an hour from now with a one
  // minute heartbeat interval; the pass clock starts at the real now.
  db::Activity RunningSleep() {
    StartRealHost();
    db::Job row = NewJob(session_, "build", "sleep 600");
    jobs::Spec spec = ShSpec(row.ID, "exec sleep 600");
    spec.heartbeat_ms = 30;
    auto st = svc_->Jobs->JobStart(ctx_, session_, spec);
    EXPECT_TRUE(st) << st.error().message();
    const int64_t now = NowMs();
    EXPECT_TRUE(db_->Exec(ctx_, "UPDATE activities SET state = 'running', created_at = ?, deadline_at = ? WHERE id = ?",
                          now, now + 60 * kMin, row.ActivityID));
    // Heartbeats reach the activity, and the row holds the process's address (a heartbeat
    // records it after touching the activity; the job tool would have recorded it at the start):
    // a pass before that would take the job for one that never started.
    EXPECT_TRUE(Eventually([&] { return Act(row.ActivityID).LastHeartbeatAt > 0 && Row(row.ID).PID > 0; }));
    At(now);
    return Act(row.ActivityID);
  }
  std::vector<db::Notice> OfKind(const std::string& kind) {
    std::vector<db::Notice> out;
    for (auto& n : Notices(session_)) {
      if (n.Kind == kind) out.push_back(n);
    }
    return out;
  }
};

TEST_F(SupervisorRealHostTest, ADeadlineKillIsToldAsTheTimeout) {
  db::Activity a = RunningSleep();
  At(a.DeadlineAt);
  Pass();
  // The kill is under way on the host; its exit event records the end.
  // The end's state and its notice are two writes: both are awaited.
  EXPECT_TRUE(Eventually([&] { return Row(a.RefID).State == "timed_out" && !OfKind("timed_out").empty(); }, 30s))
      << Row(a.RefID).State;
  EXPECT_EQ(Act(a.ID).State, "timed_out");
  auto ends = OfKind("timed_out");
  ASSERT_EQ(ends.size(), 1u);
  // In the words of the cause, with the command, the signal and the run time.
  const std::string want = fmt::format("job {} (sleep 600) timed out (deadline reached), SIGTERM, after ", a.RefID);
  EXPECT_EQ(ends[0].Body.substr(0, want.size()), want) << ends[0].Body;
}

TEST_F(SupervisorRealHostTest, LostHeartbeatsAreToldAsTheLossThoughTheHostAnswersTheKill) {
  db::Activity a = RunningSleep();
  // Three minutes on the pass clock without a heartbeat (the host's own are real-time, so they
  // cannot catch up), within the deadline.
  At(a.LastHeartbeatAt + 3 * kMin);
  Pass();
  // The host killed the job, and its owner is told why.
  EXPECT_TRUE(Eventually([&] { return Row(a.RefID).State == "killed" && !OfKind("killed").empty(); }, 30s))
      << Row(a.RefID).State;
  auto ends = OfKind("killed");
  ASSERT_EQ(ends.size(), 1u);
  const std::string want = fmt::format("job {} (sleep 600) lost: no heartbeat from its runner for ", a.RefID);
  EXPECT_EQ(ends[0].Body.substr(0, want.size()), want) << ends[0].Body;
}

// Jobs that share one deadline are all signalled at it, within one grace: a pass sends every kill
// before it waits for any, and the hosts wait out the graces side by side. Each job ignores
// SIGTERM (its trap notes when the signal came), so each kill takes its whole grace.
TEST_F(SupervisorRealHostTest, JobsSharingADeadlineAreAllSignalledWithinOneGrace) {
  StartRealHost();
  constexpr int kJobs = 6;
  constexpr int64_t kGraceMs = 3000;
  const int64_t now = NowMs();
  std::vector<db::Job> rows;
  for (int i = 0; i < kJobs; ++i) {
    db::Job row = NewJob(session_, "build", "stubborn " + std::to_string(i));
    const std::string noted = tmp_.Join("term." + std::to_string(row.ID));
    // The trap writes with the shell's own builtin, so the note's time (the file's) is when the
    // signal was taken, not when a loaded machine found time to start a program.
    jobs::Spec spec = ShSpec(row.ID, "trap 'echo > " + noted + "' TERM; echo ready; while :; do sleep 0.05; done");
    spec.grace_ms = kGraceMs;
    spec.heartbeat_ms = 60000;
    auto st = svc_->Jobs->JobStart(ctx_, session_, spec);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(db::SetJobStarted(*db_, ctx_, row.ID, st->pid, st->pgid, st->spool, st->started_at));
    ASSERT_TRUE(db_->Exec(ctx_, "UPDATE activities SET state = 'running', created_at = ?, deadline_at = ?, "
                          "warning_sent = 1 WHERE id = ?",
                          now, now + 60 * kMin, row.ActivityID));
    rows.push_back(Row(row.ID));
  }
  for (const auto& row : rows) {
    ASSERT_TRUE(Eventually([&] { return runner_->Read(row.ID, "stdout", 0, 0).value_or(jobs::Window{}).data == "ready\n"; }))
        << "job " << row.ID << " never started its loop";
  }
  At(now + 60 * kMin);
  const int64_t pass_at = NowMs();
  Pass();
  // Every job ends, as timed out.
  for (const auto& row : rows) {
    EXPECT_TRUE(Eventually([&] { return Row(row.ID).State == "timed_out"; }, 60s)) << "job " << row.ID << " is "
                                                                                   << Row(row.ID).State;
  }
  // Each was signalled within one grace of the pass that found the deadline.
  for (const auto& row : rows) {
    struct stat st;
    ASSERT_EQ(::stat(tmp_.Join("term." + std::to_string(row.ID)).c_str(), &st), 0)
        << "job " << row.ID << " never saw SIGTERM";
    const int64_t noted_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    EXPECT_LT(noted_ms - pass_at, kGraceMs) << "job " << row.ID;
  }
  // Each end's notice is written after its state: awaited, then counted exactly.
  EXPECT_TRUE(Eventually([&] { return OfKind("timed_out").size() >= static_cast<size_t>(kJobs); }, 60s));
  EXPECT_EQ(OfKind("timed_out").size(), static_cast<size_t>(kJobs));
}

// A store that refuses one of the writes of a job's end as a full disk does, until the test gives
// the room back (drops the trigger).
struct FullDiskAt {
  const char* write;
  const char* trigger;
};
constexpr FullDiskAt kFullDiskAt[] = {
    {"the job's row",
     "CREATE TRIGGER disk_full BEFORE UPDATE OF state ON jobs WHEN NEW.state NOT IN ('starting', 'running', 'idle') "
     "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"},
    {"the activity's end",
     "CREATE TRIGGER disk_full BEFORE UPDATE OF state ON activities WHEN NEW.state NOT IN ('starting', 'running', "
     "'idle') BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"},
    {"the owner's notice",
     "CREATE TRIGGER disk_full BEFORE INSERT ON notices BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"},
};

// The end the host reported is the truth: when the store cannot take it, no pass warns, pokes,
// finds lost or times out the job meanwhile, and once there is room again the owner is told the
// real end once.
TEST_F(SupervisorRealHostTest, AJobsEndTheStoreRefusedIsToldOnceWhenThereIsRoomAgain) {
  StartRealHost();
  for (const FullDiskAt& at : kFullDiskAt) {
    SCOPED_TRACE(at.write);
    db::Job row = NewJob(session_, "build", "count and fail");
    const std::string go = tmp_.Join("go." + std::to_string(row.ID));
    jobs::Spec spec =
        ShSpec(row.ID, "while [ ! -e " + go + " ]; do sleep 0.02; done; seq 1 20000; echo oops >&2; exit 7");
    spec.heartbeat_ms = 30;
    auto st = svc_->Jobs->JobStart(ctx_, session_, spec);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(db::SetJobStarted(*db_, ctx_, row.ID, st->pid, st->pgid, st->spool, st->started_at));
    const int64_t now = NowMs();
    ASSERT_TRUE(db_->Exec(ctx_, "UPDATE activities SET state = 'running', created_at = ?, deadline_at = ?, "
                          "warning_sent = 0, heartbeat_interval_ms = 60000 WHERE id = ?",
                          now, now + 60 * kMin, row.ActivityID));
    ASSERT_TRUE(db_->Exec(ctx_, at.trigger));
    bool trigger_on = true;
    auto drop = [&] {
      if (trigger_on) ASSERT_TRUE(db_->Exec(ctx_, "DROP TRIGGER disk_full"));
      trigger_on = false;
    };
    std::ofstream(go) << "";
    ASSERT_TRUE(Eventually([&] {
      auto s = runner_->Status(row.ID);
      return s && s->state == "failed";
    }, 30s));
    // The exit event has been handled: the store refused a write of it.
    auto refused = [&] {
      const std::string job = fmt::format(" job={}", row.ID);
      for (const std::string& line : sink_->Lines()) {
        if (line.find("database or disk is full") == std::string::npos) continue;
        const size_t at = line.find(job);
        if (at == std::string::npos) continue;
        const size_t after = at + job.size();
        if (after == line.size() || line[after] == ' ' || line[after] == '\n') return true;
      }
      return false;
    };
    ASSERT_TRUE(Eventually(refused, 30s));
    EXPECT_TRUE(db::IsActivityLive(Row(row.ID).State) || db::IsActivityLive(Act(row.ActivityID).State));

    // A pass past the warning threshold and far past the last heartbeat, while the store still
    // refuses: nothing about the ended job is told.
    At(now + 55 * kMin);
    Pass();
    for (const auto& n : Notices(session_)) {
      EXPECT_NE(n.ActivityID, row.ActivityID) << n.Kind << ": " << n.Body;
    }
    drop();
    Pass();
    EXPECT_EQ(Row(row.ID).State, "failed");
    EXPECT_EQ(Row(row.ID).ExitCode, 7);
    EXPECT_EQ(Act(row.ActivityID).State, "failed");
    std::vector<db::Notice> told;
    for (const auto& n : Notices(session_)) {
      if (n.ActivityID == row.ActivityID) told.push_back(n);
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].Kind, "failed");
    const std::string want = fmt::format("job {} (count and fail) failed, exit code 7 after ", row.ID);
    EXPECT_EQ(told[0].Body.substr(0, want.size()), want) << told[0].Body;
    // Told once: a later pass adds nothing.
    Pass();
    size_t again = 0;
    for (const auto& n : Notices(session_)) again += n.ActivityID == row.ActivityID;
    EXPECT_EQ(again, 1u);
    Consume();
  }
}

// A host that stays connected but answers no kill holds up neither the pass that sent it nor the
// deadlines of jobs on other hosts; its job is recorded lost once the kill's bound has run out,
// under a record context of its own.
TEST_F(SupervisorRealHostTest, AHostThatStopsAnsweringHoldsUpNoOtherHostsDeadlines) {
  server_->supervisor().SupervisorKillBound = 10s;
  Client& hung = Dial();
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto kills = std::make_shared<std::atomic<int>>(0);
  for (const char* m : {"job.kill", "job.kills"}) {
    hung.OnRequest(m, [released, kills](const Context&, const json::Value&) -> Result<json::Value> {
      kills->fetch_add(1);
      while (!released->load()) std::this_thread::sleep_for(5ms);
      return Fail(std::string("released"));
    });
  }
  struct Release {
    std::shared_ptr<std::atomic<bool>> r;
    ~Release() { r->store(true); }
  } release{released};
  Register(hung, "hung");
  StartRealHost();

  const int64_t now = NowMs();
  const int64_t deadline = now + 60 * kMin;
  // Heartbeat intervals far beyond the pass clock's jumps: only deadlines end these jobs.
  auto arm = [&](const db::Job& row, int64_t at) {
    ASSERT_TRUE(db_->Exec(ctx_, "UPDATE activities SET state = 'running', created_at = ?, deadline_at = ?, "
                          "warning_sent = 1, heartbeat_interval_ms = ? WHERE id = ?",
                          now, at, 100 * 60 * kMin, row.ActivityID));
  };
  db::Job stuck = NewJob(session_, "hung", "sleep on a hung host");
  ASSERT_TRUE(db::SetJobStarted(*db_, ctx_, stuck.ID, 4242, 4242, "/spool", now));
  arm(stuck, deadline);
  std::vector<db::Job> healthy;
  for (int i = 0; i < 2; ++i) {
    db::Job row = NewJob(session_, "build", "sleep 600");
    jobs::Spec spec = ShSpec(row.ID, "exec sleep 600");
    spec.heartbeat_ms = 60000;
    auto st = svc_->Jobs->JobStart(ctx_, session_, spec);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(db::SetJobStarted(*db_, ctx_, row.ID, st->pid, st->pgid, st->spool, st->started_at));
    arm(row, deadline + i * kMin);
    healthy.push_back(row);
  }

  // The pass comes back while the hung host still holds its kill.
  At(deadline);
  std::atomic<bool> returned{false};
  std::string stuck_at_return;
  std::thread pass([&] {
    server_->supervisor().superviseOnce(ctx_);
    stuck_at_return = Row(stuck.ID).State;
    returned.store(true);
  });
  const bool came_back = Eventually([&] { return returned.load(); }, 60s);
  if (!came_back) released->store(true);
  pass.join();
  ASSERT_TRUE(came_back) << "the pass waited for the hung host";
  EXPECT_EQ(stuck_at_return, "running");
  EXPECT_TRUE(Eventually([&] { return kills->load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return Row(healthy[0].ID).State == "timed_out"; }, 30s)) << Row(healthy[0].ID).State;
  // A later deadline on the healthy host, while the hung host's kill is still unanswered.
  At(deadline + kMin);
  server_->supervisor().superviseOnce(ctx_);
  EXPECT_TRUE(Eventually([&] { return Row(healthy[1].ID).State == "timed_out"; }, 30s)) << Row(healthy[1].ID).State;
  // The job of the hung host is lost once its kill's bound ran out, told why, and recorded
  // without a failed write. A pass meanwhile leaves it to its kill.
  server_->supervisor().superviseOnce(ctx_);
  server_->jobs().WaitKillsForTest();
  EXPECT_EQ(kills->load(), 1);
  EXPECT_EQ(Row(stuck.ID).State, "lost");
  EXPECT_EQ(Act(stuck.ActivityID).State, "lost");
  bool told = false;
  for (const auto& n : Notices(session_)) {
    if (n.ActivityID != stuck.ActivityID) continue;
    told = true;
    EXPECT_EQ(n.Kind, "lost");
    EXPECT_NE(n.Body.find("could not be terminated: its host did not answer the kill within 10s"), std::string::npos)
        << n.Body;
  }
  EXPECT_TRUE(told);
  for (const std::string& line : sink_->Lines()) {
    EXPECT_EQ(line.find("context deadline exceeded"), std::string::npos) << line;
  }
}

TEST_F(SupervisorTest, AJobActivityWithoutItsRowIsEndedAndItsOwnerTold) {
  auto a = db::CreateActivity(*db_, ctx_,
                              db::Activity{.Kind = "job", .RefID = 987654, .OwnerSession = session_, .State = "running",
                                           .DeadlineAt = kT0 + kMin, .HeartbeatInterval = 60000, .WarningSent = true,
                                           .CreatedAt = kT0});
  ASSERT_TRUE(a) << a.error().message();
  At(kT0 + kMin);
  Pass();
  EXPECT_EQ(Act(a->ID).State, "timed_out");
  EXPECT_TRUE(HasLog("terminate job: no record for its activity"));
  EXPECT_EQ(KindsAndBodies(), (std::vector<std::pair<std::string, std::string>>{
                                  {"timed_out", "job 987654 timed out (deadline reached)"}}));
  EXPECT_EQ(Wakes(), std::vector<int64_t>{session_});
}

// Two ends of one job activity without its row, from the same read (a deadline pass and a cancel
// racing): one is recorded, and the owner is told once, in the words of the end that was.
TEST_F(SupervisorTest, AJobActivityWithoutItsRowEndedTwiceIsToldOnce) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Consume();
    auto a = db::CreateActivity(*db_, ctx_,
                                db::Activity{.Kind = "job", .RefID = 987000 + round, .OwnerSession = session_,
                                             .State = "running", .DeadlineAt = kT0 + kMin, .HeartbeatInterval = 60000,
                                             .WarningSent = true, .CreatedAt = kT0});
    ASSERT_TRUE(a) << a.error().message();
    const db::Activity read = *a;
    std::atomic<bool> go{false};
    auto end = [&](const std::string& state) {
      return std::thread([&, state] {
        while (!go.load()) std::this_thread::yield();
        server_->supervisor().terminateActivity(ctx_, read, state, "job ended " + state);
      });
    };
    std::thread deadline = end("timed_out");
    std::thread cancel = end("killed");
    go.store(true);
    deadline.join();
    cancel.join();
    // And once more, late, from the same stale read.
    server_->supervisor().terminateActivity(ctx_, read, "lost", "job ended lost");
    const std::string state = Act(a->ID).State;
    ASSERT_TRUE(state == "timed_out" || state == "killed") << state;
    EXPECT_EQ(KindsAndBodies(),
              (std::vector<std::pair<std::string, std::string>>{{state, "job ended " + state}}));
  }
}

TEST_F(SupervisorTest, PokesAnUnattendedOwnerAtMostOncePerHeartbeatInterval) {
  const int64_t hb = 60000;
  db::Activity a = JobActivity("running", kT0, kT0 + 30 * kMin, hb, 0);
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE activities SET bytes_produced = 2048, last_output_at = ? WHERE id = ?",
                        kT0 + kMin - 4500, a.ID));
  At(kT0 + kMin);
  Pass();
  EXPECT_EQ(KindsAndBodies(),
            (std::vector<std::pair<std::string, std::string>>{
                {"poke", fmt::format("job {}: 1m0s elapsed, 29m0s remaining, 2048 bytes produced, last output 5s ago "
                                     "(host \"build\" is not connected, and no heartbeat of it reached this server) "
                                     "— check on it",
                                     a.RefID)}}));
  EXPECT_EQ(Wakes(), std::vector<int64_t>{session_});

  // The owner's turns never moved last_turn_at: no second poke within the interval.
  Consume();
  At(kT0 + kMin + hb - 1);
  Pass();
  EXPECT_TRUE(Notices(session_).empty());
  At(kT0 + kMin + hb);
  Pass();
  EXPECT_EQ(Notices(session_).size(), 1u);

  // A recent turn of the owner, or one in flight, holds the poke back. The job's host is
  // heard from meanwhile: it stays running.
  Consume();
  At(kT0 + 10 * kMin);
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE activities SET last_heartbeat_at = ? WHERE id = ?", kT0 + 10 * kMin, a.ID));
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET last_turn_at = ? WHERE id = ?", kT0 + 10 * kMin - hb + 1, session_));
  Pass();
  EXPECT_TRUE(Notices(session_).empty());
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET last_turn_at = 0 WHERE id = ?", session_));
  auto [tctx, cancel] = Context::WithCancel(ctx_);
  server_->gate().beginTurn(session_, cancel);
  Pass();
  EXPECT_TRUE(Notices(session_).empty());
  server_->gate().endTurn(session_);
  Pass();
  ASSERT_EQ(Notices(session_).size(), 1u);
  EXPECT_NE(Notices(session_)[0].Body.find("last output 9m5s ago"), std::string::npos) << Notices(session_)[0].Body;
  // Its host away: the figures are its last heartbeat's.
  EXPECT_NE(Notices(session_)[0].Body.find("(as of its host's last heartbeat, 0s ago: host \"build\" is not connected)"),
            std::string::npos)
      << Notices(session_)[0].Body;
}

// A poke and the deadline warning of one pass tell a short job's spans alike, in tenths of a
// second under ten seconds.
TEST_F(SupervisorTest, APokeAndAWarningOfOnePassTellTheSpansAlike) {
  db::Activity a = JobActivity("running", kT0, kT0 + 12000, 60000, 0);
  At(kT0 + 10800);
  Pass();
  bool warned = false, poked = false;
  for (const auto& [kind, body] : KindsAndBodies()) {
    if (kind == "deadline_warning") {
      warned = true;
      EXPECT_NE(body.find(fmt::format("job {} deadline warning: 11s elapsed, 1.2s remaining", a.RefID)),
                std::string::npos)
          << body;
    } else if (kind == "poke") {
      poked = true;
      EXPECT_NE(body.find(fmt::format("job {}: 11s elapsed, 1.2s remaining, 0 bytes produced", a.RefID)),
                std::string::npos)
          << body;
    }
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(poked);
}

TEST_F(SupervisorTest, AKillThatOutlastsItsBoundIsRecordedAsAFailedKill) {
  server_->supervisor().SupervisorKillBound = 200ms;
  Client& c = Dial();
  // A wedged host: it takes the kill and answers nothing until the test is done with it.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto kills = std::make_shared<std::atomic<int>>(0);
  c.OnRequest("job.kill", [released, kills](const Context&, const json::Value&) -> Result<json::Value> {
    kills->fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!released->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return Fail(std::string("released"));
  });
  Register(c, "build");
  db::Activity a = JobActivity("running", kT0, kT0 + 5 * kMin, 60000, 0, 6161);
  ASSERT_TRUE(db::MarkActivityWarningSent(*db_, ctx_, a.ID));
  // A second owner's activity behind it in the same pass still gets its deadline kept.
  db::Activity sub = Subagent("idle", kT0, kT0 + 5 * kMin);
  ASSERT_TRUE(db::MarkActivityWarningSent(*db_, ctx_, sub.ID));

  At(kT0 + 5 * kMin);
  const auto started = std::chrono::steady_clock::now();
  Pass();
  const auto took = std::chrono::steady_clock::now() - started;
  released->store(true);
  // The host's handler may be scheduled after the pass gave up on it: awaited, then counted.
  EXPECT_TRUE(Eventually([&] { return kills->load() >= 1; }, 30s));
  EXPECT_EQ(kills->load(), 1);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(Row(a.RefID).State, "lost");
  EXPECT_EQ(Act(a.ID).State, "lost");
  EXPECT_EQ(Act(sub.ID).State, "timed_out");
  bool told = false;
  for (const auto& [kind, body] : KindsAndBodies()) {
    if (body.find(fmt::format("job {} (", a.RefID)) == std::string::npos) continue;
    told = true;
    EXPECT_EQ(kind, "lost");
    EXPECT_NE(body.find("could not be terminated: its host did not answer the kill within 200ms"), std::string::npos)
        << body;
  }
  EXPECT_TRUE(told) << "no notice names the job";
  // The end is recorded under a context of its own, not the kill's that ran out: nothing failed.
  for (const std::string& line : sink_->Lines()) {
    EXPECT_EQ(line.find("level=ERROR"), std::string::npos) << line;
    EXPECT_EQ(line.find("context deadline exceeded"), std::string::npos) << line;
  }
}

TEST_F(SupervisorTest, ALiveWatcherHoldsThePokeBackUntilItEnds) {
  db::Activity a = JobActivity("running", kT0, kT0 + 30 * kMin, 60000, 0);
  const int64_t watcher = NewSession("app");
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET parent_id = ?, purpose = 'monitor' WHERE id = ?", session_, watcher));
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE jobs SET watcher_session_id = ? WHERE id = ?", watcher, a.RefID));
  auto wa = db::CreateActivity(*db_, ctx_,
                               db::Activity{.Kind = "subagent", .RefID = watcher, .OwnerSession = session_,
                                            .State = "running", .DeadlineAt = kT0 + 30 * kMin,
                                            .HeartbeatInterval = 60000, .CreatedAt = kT0});
  ASSERT_TRUE(wa) << wa.error().message();

  At(kT0 + kMin);
  Pass();
  EXPECT_TRUE(Notices(session_).empty());

  // The watcher is done: the owner is poked again.
  ASSERT_TRUE(db::SetActivityState(*db_, ctx_, wa->ID, "exited"));
  Pass();
  auto got = KindsAndBodies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "poke");
  EXPECT_TRUE(got[0].second.starts_with(fmt::format("job {}: 1m0s elapsed", a.RefID))) << got[0].second;
}

TEST_F(SupervisorTest, APassEndsTheSessionsOfFinishedSubagents) {
  db::Activity done = Subagent("exited", kT0, kT0 + 30 * kMin);
  db::Activity failed = Subagent("failed", kT0, kT0 + 30 * kMin);
  db::Activity live = Subagent("idle", kT0, kT0 + 30 * kMin);
  At(kT0 + kMin);
  Pass();
  for (const auto& [act, ended] : std::vector<std::pair<db::Activity, bool>>{{done, true}, {failed, true}, {live, false}}) {
    auto s = db::GetSession(*db_, ctx_, act.RefID);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->EndedAt > 0, ended) << "session " << act.RefID;
  }
}

TEST(SupervisorText, WholeSecondsRoundHalvesAwayFromZero) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0s"}, {499, "0s"}, {500, "1s"}, {1499, "1s"}, {-500, "-1s"}, {-499, "0s"}, {3'600'500, "1h0m1s"}};
  for (const auto& [ms, want] : cases) EXPECT_EQ(wholeSecondsText(ms), want) << ms;
}

TEST(SupervisorText, TheJobWarningNamesTheJobVerbs) {
  db::Activity a{.Kind = "job", .RefID = 7, .DeadlineAt = 100'000, .CreatedAt = 0};
  EXPECT_EQ(deadlineWarningBody(a, 90'000),
            "job 7 deadline warning: 1m30s elapsed, 10s remaining — this is the checkpoint: look at what it has "
            "produced (the job verbs output and status) and either extend the deadline (job verb extend, with a "
            "reason) or let it die");
}

// A job of a few seconds is warned with what is left of it, not rounded to nothing.
TEST(SupervisorText, AShortJobsWarningSaysWhatIsLeft) {
  db::Activity a{.Kind = "job", .RefID = 8, .DeadlineAt = 5'000, .CreatedAt = 0};
  const std::string body = deadlineWarningBody(a, 4'600);
  EXPECT_EQ(body.substr(0, body.find(" — ")), "job 8 deadline warning: 4.6s elapsed, 400ms remaining");
}

// The thread: passes come on their own, one interval apart, and end with the server.
TEST_F(SupervisorTest, TheThreadRunsPassesEveryInterval) {
  db::Activity a = Subagent("idle", NowMs() - kMin, NowMs() - 1);
  std::string url;
  auto server = ServeOnLoopback(db_.get(), nullptr, sink_, &url, [](Server& s) {
    s.supervisor().SupervisorInterval = std::chrono::milliseconds(20);
    s.drivers().SetWakeObserverForTest([](int64_t) {});
  });
  ASSERT_TRUE(server);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (Act(a.ID).State != "timed_out" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Act(a.ID).State, "timed_out");
  server->Shutdown();
}

// A warning or deadline due before the next regular pass brings a pass forward: a job of a few
// seconds is warned and ended on time, not an interval later. The passes read the test's clock,
// which moves only when the test moves it, so a slow run cannot turn the warning into the end.
TEST_F(SupervisorTest, APassComesWhenAWarningOrDeadlineIsDue) {
  // Only this test's server passes over the store.
  server_->supervisor().requestStop();
  std::string url;
  auto server = ServeOnLoopback(db_.get(), nullptr, sink_, &url, [this](Server& s) {
    s.supervisor().SupervisorInterval = std::chrono::minutes(10);
    s.supervisor().SupervisorClock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_.load()));
    };
    s.drivers().SetWakeObserverForTest([](int64_t) {});
  });
  ASSERT_TRUE(server);
  At(kT0);
  db::Activity a = Subagent("running", kT0, kT0 + 1000);
  server->supervisor().activityDue(kT0 + 900);
  // At nine tenths: the warning, and the activity still live.
  At(kT0 + 900);
  auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& [kind, body] : KindsAndBodies()) out.push_back(kind);
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return !kinds().empty(); }, 30s)) << "no pass came for the warning";
  EXPECT_EQ(kinds(), std::vector<std::string>{"deadline_warning"});
  EXPECT_EQ(Act(a.ID).State, "running");
  EXPECT_EQ(KindsAndBodies()[0].second.find(", -"), std::string::npos) << KindsAndBodies()[0].second;
  // At the deadline: the end, its owner told, within the wait and not an interval later.
  At(kT0 + 1000);
  // The state and the owner's notice are two writes of the pass: wait for both.
  const std::vector<std::string> told{"deadline_warning", "timed_out"};
  ASSERT_TRUE(Eventually([&] { return Act(a.ID).State == "timed_out" && kinds().size() >= told.size(); }, 30s))
      << "no pass came for the deadline";
  EXPECT_EQ(kinds(), told);
  server->Shutdown();
}

}  // namespace
}  // namespace kiv::rpc
