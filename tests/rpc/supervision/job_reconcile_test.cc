// Job reconciliation when a tool host registers, the server's kills of one job and of a session's
// jobs, and the reaping of spools and rows: against a scripted host answering canned records and
// a real tool host running real sh.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "jobs_fixture.h"

namespace kiv::rpc {
namespace {

class JobReconcileTest : public JobsTest {
 protected:
  void RegisterWith(Client& c, const std::string& name, json::Value jobs) {
    auto st = c.Call(Within(5s), "toolhost.register",
                     json::Value{{"name", name}, {"hostname", "box"}, {"username", "ann"}, {"pid", 7}, {"jobs", jobs}},
                     nullptr);
    ASSERT_TRUE(st) << st.error().message();
    server_->jobs().WaitReconciliationsForTest();
  }
  int64_t EndedSession() {
    const int64_t id = NewSession("app");
    EXPECT_TRUE(db::EndSession(*db_, ctx_, id));
    return id;
  }
  void Address(db::Job& row, int pid) {
    ASSERT_TRUE(db::SetJobStarted(*db_, ctx_, row.ID, pid, pid, "/spool/" + std::to_string(row.ID), 1000));
    row = Row(row.ID);
  }
  static std::vector<std::string> Bodies(const std::vector<db::Notice>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.Kind + ": " + n.Body);
    return out;
  }
};

TEST_F(JobReconcileTest, RegistrationAdoptsEndsKillsAndReportsOrphans) {
  Client& c = Dial();
  ScriptedHost host(c);
  // Every kill answers "killed" with two processes that outlived the group's signals.
  host.Answer("job.kill", JobKillResult{{jobs::Status{.state = "killed", .term_signal = "SIGTERM"}, {91, 92}}}.ToJSON());

  db::Job adopt = NewJob(session_, "build", "serve");
  db::Job gone = NewJob(session_, "build", "sleep 99");
  db::Job exited = NewJob(session_, "build", "make");
  const int64_t ended = EndedSession();
  db::Job of_ended = NewJob(ended, "build", "old watch");
  Address(of_ended, 4000);
  db::Job unaddressed_of_ended = NewJob(ended, "build", "old tail");
  db::Job elsewhere = NewJob(session_, "other", "remote");
  db::Job given_up = NewJob(session_, "build", "stubborn");
  Address(given_up, 4100);
  ASSERT_TRUE(db::FinishJob(*db_, ctx_, given_up.ID, "lost", 0, "", 0));
  db::Job left_over = NewJob(session_, "build", "finished already");
  ASSERT_TRUE(db::FinishJob(*db_, ctx_, left_over.ID, "exited", 0, "", 0));

  json::Value reported = json::Value::array();
  auto report = [&](jobs::Status s) { reported.push_back(s.ToJSON()); };
  report({.id = adopt.ID, .state = "running", .pid = 3000, .pgid = 3000, .started_at = 500, .spool = "/h/a"});
  report({.id = exited.ID, .state = "starting", .pid = 3100});  // replaced by the later status below
  report({.id = exited.ID, .state = "exited", .pid = 3100, .exit_code = 0, .bytes = 12});
  report({.id = of_ended.ID, .state = "running", .pid = 4000, .pgid = 4000});
  report({.id = unaddressed_of_ended.ID, .state = "running", .pid = 4200, .pgid = 4200, .spool = "/h/t"});
  report({.id = 777777, .state = "running", .pid = 5000});
  report({.id = elsewhere.ID, .state = "starting", .pid = 5100});
  report({.id = given_up.ID, .state = "running", .pid = 4100, .pgid = 4100});
  report({.id = left_over.ID, .state = "exited"});  // ended on both sides: ignored
  RegisterWith(c, "build", reported);

  // A live job of a live session takes the host's address.
  db::Job a = Row(adopt.ID);
  EXPECT_EQ(a.State, "running");
  EXPECT_EQ(a.PID, 3000);
  EXPECT_EQ(a.Spool, "/h/a");
  EXPECT_EQ(Act(adopt.ActivityID).State, "running");
  // A recorded job the host no longer holds is lost, and so is its activity.
  EXPECT_EQ(Row(gone.ID).State, "lost");
  EXPECT_EQ(Act(gone.ActivityID).State, "lost");
  // An ended status is recorded as the end.
  EXPECT_EQ(Row(exited.ID).State, "exited");
  // The jobs of an ended session are killed; the one without an address first takes the host's.
  EXPECT_EQ(Row(of_ended.ID).State, "killed");
  EXPECT_EQ(Row(unaddressed_of_ended.ID).State, "killed");
  EXPECT_EQ(Row(unaddressed_of_ended.ID).PID, 4200);
  // Orphans keep running; the given-up job's process is killed and its row stays.
  EXPECT_EQ(Row(elsewhere.ID).State, "starting");
  EXPECT_EQ(Row(given_up.ID).State, "lost");
  EXPECT_EQ(Row(left_over.ID).State, "exited");

  std::set<std::string> kills;
  for (const auto& s : host.Sent()) {
    if (s.starts_with("job.kill ")) kills.insert(s);
  }
  std::set<std::string> want_kills;
  for (int64_t id : {of_ended.ID, unaddressed_of_ended.ID, given_up.ID}) {
    want_kills.insert(fmt::format(R"(job.kill {{"job_id":{},"grace_ms":0,"reason":"killed"}})", id));
  }
  EXPECT_EQ(kills, want_kills);

  json::Value listed = HostJobs(c, "build");
  std::map<int64_t, bool> orphan;
  for (const auto& s : listed) orphan[s["id"].get<int64_t>()] = s.value("orphan", false);
  EXPECT_TRUE(orphan[777777]);
  EXPECT_TRUE(orphan[elsewhere.ID]);
  EXPECT_FALSE(orphan[adopt.ID]);
  EXPECT_FALSE(orphan[given_up.ID]);

  const std::vector<std::string> live_owner = Bodies(Notices(session_));
  EXPECT_EQ(live_owner,
            (std::vector<std::string>{
                fmt::format(R"(lost: job {} (sleep 99) is lost: host "build" does not hold it any more (the record )"
                            R"(is kept; the spool, if any, is on that host))",
                            gone.ID),
                fmt::format("exited: job {} (make) exited, exit code 0", exited.ID),
                fmt::format(R"(killed: job {} (stubborn) was given up as lost, but its process was still alive when )"
                            R"(host "build" came back; pids [91 92] did not die)",
                            given_up.ID),
            }));
  const std::vector<std::string> ended_owner = Bodies(Notices(ended));
  ASSERT_EQ(ended_owner.size(), 4u) << ::testing::PrintToString(ended_owner);
  EXPECT_EQ(ended_owner[1], fmt::format(R"(killed: job {} (old watch) was killed but pids [91 92] are still alive on )"
                                        R"(host "build" (they left the group, or they do not die))",
                                        of_ended.ID));
  EXPECT_TRUE(ended_owner[2].starts_with(fmt::format("killed: job {} (old tail) killed (SIGTERM)", unaddressed_of_ended.ID)))
      << ended_owner[2];

  EXPECT_TRUE(HasLog("reconcile jobs: terminating an orphan of an ended session"));
  EXPECT_TRUE(HasLog("reconcile jobs: host holds a job this server has no record of; reporting it as an orphan and "
                     "leaving it running"));
  EXPECT_TRUE(HasLog("reconcile jobs: host holds a job recorded to another host; reporting it as an orphan and "
                     "leaving it running"));
  EXPECT_TRUE(HasLog("reconcile jobs: host holds a job the server already gave up on; killing the process, the "
                     "record stays"));
}

// A job that ended while its host was away is told with the run time its host's record gives
// (the start, and the end its keeper wrote), not up to the moment the host came back; when the
// host found it ended on its return, the notice says that it ended while the host was away and
// carries the tail the host read, and the lines the job wrote to its notify FIFO meanwhile come
// first, each as a message.
TEST_F(JobReconcileTest, AJobThatEndedWhileItsHostWasAwayIsToldWithItsRealRunTime) {
  struct Case {
    const char* name;
    std::string host;
    bool ended_away;
    std::vector<std::string> notes;
    std::vector<std::string> want;  // the notices, {} for the id
  };
  const std::vector<Case> cases = {
      {"ended while its host ran", "build", false, {}, {"failed: job {} (make check) failed, exit code 3 after 8s"}},
      {"ended while no host ran", "build2", true, {"half way"},
       {"message: job {} (make check) says: half way",
        "failed: job {} (make check) failed, exit code 3 after 8s (ended while its tool host was away): stderr: err 1\n"
        "err 2\nerr 3"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client& c = Dial();
    ScriptedHost host(c);
    const size_t seen = Notices(session_).size();
    db::Job row = NewJob(session_, tc.host, "make check");
    const int64_t started = NowMs() - 60'000;
    ASSERT_TRUE(db::SetJobStarted(*db_, ctx_, row.ID, 4300, 4300, "/spool/x", started));
    json::Value reported = json::Value::array();
    jobs::Status st{.id = row.ID,
                    .state = "failed",
                    .pid = 4300,
                    .pgid = 4300,
                    .exit_code = 3,
                    .started_at = started,
                    .ended_at = started + 8'000,
                    .adopted = true,
                    .ended_away = tc.ended_away};
    if (tc.ended_away) {
      st.tail = "err 1\nerr 2\nerr 3\n";
      st.tail_stream = "stderr";
      st.notes = tc.notes;
    }
    reported.push_back(st.ToJSON());
    RegisterWith(c, tc.host, reported);
    EXPECT_EQ(Row(row.ID).State, "failed");
    EXPECT_EQ(Row(row.ID).EndedAt, started + 8'000);
    std::vector<std::string> bodies = Bodies(Notices(session_));
    ASSERT_GE(bodies.size(), seen);
    bodies.erase(bodies.begin(), bodies.begin() + static_cast<std::ptrdiff_t>(seen));
    std::vector<std::string> want;
    for (const auto& w : tc.want) want.push_back(fmt::format(fmt::runtime(w), row.ID));
    EXPECT_EQ(bodies, want);
    // Registered again with the same list, the host tells nothing twice.
    RegisterWith(c, tc.host, reported);
    EXPECT_EQ(Bodies(Notices(session_)).size(), seen + want.size());
  }
}

TEST_F(JobReconcileTest, UnreadableStatusesLeaveTheirRowsAlone) {
  Client& c = Dial();
  ScriptedHost host(c);
  db::Job row = NewJob(session_, "build");
  json::Value reported = json::Value::array();
  reported.push_back(json::Value{{"id", row.ID}, {"state", 5}});
  reported.push_back("junk");
  RegisterWith(c, "build", reported);
  EXPECT_EQ(Row(row.ID).State, "starting");
  EXPECT_TRUE(Notices(session_).empty());
  EXPECT_TRUE(HasLog("reconcile jobs: a reported status does not read"));
}

TEST_F(JobReconcileTest, KillPathRecordsNeverStartedUnreachableAndRefusedKills) {
  db::Job hostless = NewJob(session_, "", "nowhere");
  Address(hostless, 10);
  db::Job away = NewJob(session_, "down", "on a host that is away");
  Address(away, 20);
  db::Job done = NewJob(session_, "build");
  ASSERT_TRUE(db::FinishJob(*db_, ctx_, done.ID, "exited", 0, "", 0));

  Client& c = Dial();
  ScriptedHost host(c);
  Register(c, "build");
  db::Job unaddressed = NewJob(session_, "build", "never ran");
  db::Job refused = NewJob(session_, "build", "refused");
  Address(refused, 30);

  for (const db::Job& row : {unaddressed, hostless, away, Row(done.ID), refused}) {
    server_->jobs().killJobOnHost(ctx_, row, "timed_out", "");
  }
  EXPECT_EQ(Row(done.ID).State, "exited");
  for (const db::Job& row : {unaddressed, hostless, away, refused}) {
    EXPECT_EQ(Row(row.ID).State, "lost") << row.Command;
    EXPECT_EQ(Act(row.ActivityID).State, "lost") << row.Command;
  }
  // Only the refused job reached a host.
  ASSERT_EQ(host.Sent().size(), 1u);
  EXPECT_EQ(host.Sent()[0], fmt::format(R"(job.kill {{"job_id":{},"grace_ms":0,"reason":"timed_out"}})", refused.ID));
  EXPECT_EQ(Bodies(Notices(session_)),
            (std::vector<std::string>{
                fmt::format("lost: job {} (never ran) never started: its host has no process for it", unaddressed.ID),
                fmt::format("lost: job {} (nowhere) never started: its host has no process for it", hostless.ID),
                fmt::format(R"(lost: job {} (on a host that is away) could not be terminated: tool host "down" is )"
                            R"(not registered: its jobs cannot be reached until it reconnects)",
                            away.ID),
                fmt::format("lost: job {} (refused) could not be terminated: job.kill: no answer scripted", refused.ID),
            }));
}

TEST_F(JobReconcileTest, StoppingASessionMarksAndKillsItsJobsWithoutAWake) {
  StartRealHost();
  std::vector<int64_t> ids;
  for (int i = 0; i < 2; ++i) {
    db::Job row = NewJob(session_, "build", "sleep " + std::to_string(30 + i));
    auto st = server_->jobs().JobStart(ctx_, session_, ShSpec(row.ID, "exec sleep 30"));
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(db::SetJobStarted(*db_, ctx_, row.ID, st->pid, st->pgid, st->spool, st->started_at));
    ids.push_back(row.ID);
  }
  db::Job elsewhere = NewJob(NewSession("app"), "build", "not this session's");

  server_->jobs().stopSessionJobs(ctx_, session_);
  for (int64_t id : ids) {
    db::Job row = Row(id);
    EXPECT_EQ(row.State, "killed");
    EXPECT_TRUE(row.StoppedBySession);
    EXPECT_EQ(Act(row.ActivityID).State, "killed");
  }
  EXPECT_EQ(Row(elsewhere.ID).State, "starting");
  auto notes = Notices(session_);
  ASSERT_EQ(notes.size(), 2u);
  for (const auto& n : notes) EXPECT_EQ(n.Kind, "killed");
  EXPECT_TRUE(Wakes().empty());
}

TEST_F(JobReconcileTest, ReapingRemovesEveryJobAndKeepsWhatTheHostRefuses) {
  Client& c = Dial();
  auto removed = std::make_shared<std::vector<int64_t>>();
  auto mu = std::make_shared<std::mutex>();
  auto refuse = std::make_shared<int64_t>(0);
  c.OnRequest("job.remove", [removed, mu, refuse](const Context&, const json::Value& p) -> Result<json::Value> {
    std::lock_guard<std::mutex> g(*mu);
    const int64_t id = p["job_id"].get<int64_t>();
    if (id == *refuse) return Fail(fmt::format("job {} is still running: kill it first", id));
    removed->push_back(id);
    return json::Value{{"removed", true}};
  });
  Register(c, "build");
  std::vector<int64_t> ids;
  for (int i = 0; i < 25; ++i) {
    db::Job row = NewJob(session_, i % 5 == 0 ? "" : "build", "job " + std::to_string(i));
    if (i != 21) {
      ASSERT_TRUE(db::FinishJob(*db_, ctx_, row.ID, "exited", 0, "", 0));
    }
    ids.push_back(row.ID);
  }
  {
    std::lock_guard<std::mutex> g(*mu);
    *refuse = ids[21];  // the running one
  }

  auto st = server_->jobs().reapSessionSpools(ctx_, session_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("still running"), std::string::npos) << st.error().message();
  for (size_t i = 0; i < ids.size(); ++i) {
    auto row = db::GetJob(*db_, ctx_, ids[i]);
    const bool kept = i == 21;
    EXPECT_EQ(static_cast<bool>(row), kept) << "job " << i;
  }
  std::vector<int64_t> want;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i % 5 != 0 && i != 21) want.push_back(ids[i]);
  }
  std::vector<int64_t> got;
  {
    std::lock_guard<std::mutex> g(*mu);
    got = *removed;
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(HasLog("reap spool: left in place (recorded leak)"));

  server_->jobs().reapSessionJobs(ctx_, session_);
  EXPECT_TRUE(HasLog("reap session spools: leaving them (recorded leak)"));
}

// Ended jobs through the real runner: the spool directory of each on the host's disk.
class RealJobReapTest : public JobReconcileTest {
 protected:
  // Starts n jobs of the session that end at once and waits for every end to be recorded.
  std::vector<int64_t> FinishedJobs(int64_t session, int n) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) {
      db::Job row = NewJob(session, "build", "job " + std::to_string(i));
      auto st = svc_->Jobs->JobStart(ctx_, session, ShSpec(row.ID, "exit 0"));
      EXPECT_TRUE(st) << st.error().message();
      ids.push_back(row.ID);
    }
    EXPECT_TRUE(Eventually(
        [&] {
          for (int64_t id : ids) {
            if (db::IsActivityLive(Row(id).State)) return false;
          }
          return true;
        },
        20s));
    return ids;
  }
  bool SpoolExists(int64_t id) { return std::filesystem::exists(tmp_.Join("spool/" + std::to_string(id))); }
};

TEST_F(RealJobReapTest, ASessionsWholeJobListGoesWithItsSpools) {
  StartRealHost();
  const std::vector<int64_t> ids = FinishedJobs(session_, 25);
  for (int64_t id : ids) ASSERT_TRUE(SpoolExists(id)) << id;

  server_->jobs().reapSessionJobs(ctx_, session_);
  for (int64_t id : ids) {
    EXPECT_FALSE(db::GetJob(*db_, ctx_, id)) << "job " << id << " kept its row";
    EXPECT_FALSE(SpoolExists(id)) << "job " << id << " kept its spool";
  }
  EXPECT_FALSE(HasLog("recorded leak"));
}

TEST_F(RealJobReapTest, TheRetentionPassReapsJobsWhoseSessionIsGone) {
  Client& host = StartRealHost();
  const int64_t doomed = NewSession("app");
  const std::vector<int64_t> ids = FinishedJobs(doomed, 3);
  // The session goes without its jobs, as an older build's reaping or a host away left them.
  ASSERT_TRUE(db::DeleteSession(*db_, ctx_, doomed));
  for (int64_t id : ids) ASSERT_EQ(Row(id).SessionID, 0);
  // A job of a live session is not touched.
  const std::vector<int64_t> kept = FinishedJobs(session_, 1);

  json::Value out;
  ASSERT_TRUE(host.Call(Within(10s), "session.gc", json::Value{{"dry_run", false}}, &out));
  for (int64_t id : ids) {
    EXPECT_FALSE(db::GetJob(*db_, ctx_, id)) << "job " << id;
    EXPECT_FALSE(SpoolExists(id)) << "job " << id;
  }
  EXPECT_TRUE(db::GetJob(*db_, ctx_, kept[0]));
  EXPECT_TRUE(SpoolExists(kept[0]));
}

TEST_F(JobReconcileTest, RemovingARecordKillsItsLiveActivityFirst) {
  db::Job row = NewJob(session_, "");
  ASSERT_TRUE(db::FinishJobUnaddressed(*db_, ctx_, row.ID, "lost", 0));
  ASSERT_TRUE(db::SetActivityState(*db_, ctx_, row.ActivityID, "running"));
  ASSERT_TRUE(server_->jobs().reapJobRecord(ctx_, Row(row.ID)));
  EXPECT_FALSE(db::GetJob(*db_, ctx_, row.ID));
  EXPECT_EQ(Act(row.ActivityID).State, "killed");
}

}  // namespace
}  // namespace kiv::rpc
