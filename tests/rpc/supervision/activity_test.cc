// The "activity." methods over the wire: listing, showing, reading, killing, extending and
// removing background jobs, against a real tool host running real sh and a scripted host.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "jobs_fixture.h"
#include "rpc/supervision/activity.h"

namespace kiv::rpc {
namespace {

class ActivityTest : public JobsTest {
 protected:
  // The method's answer, or its error text.
  Result<json::Value> Ask(Client& c, const std::string& method, std::optional<json::Value> params) {
    json::Value out;
    if (auto st = c.Call(Within(10s), method, std::move(params), &out); !st) return Fail(st.error());
    return out;
  }
  std::string ErrorOf(Client& c, const std::string& method, std::optional<json::Value> params) {
    auto r = Ask(c, method, std::move(params));
    EXPECT_FALSE(r) << json::Encode(*r);
    return r ? std::string() : r.error().message();
  }
  // A job started on the real host, its row addressed as the job tool leaves it.
  db::Job StartJob(const std::string& script, const std::string& mode = "pipe") {
    db::Job row = NewJob(session_, "build", "sh job");
    EXPECT_TRUE(db_->Exec(ctx_, "UPDATE jobs SET mode = ? WHERE id = ?", mode, row.ID));
    jobs::Spec spec = ShSpec(row.ID, script);
    spec.mode = mode;
    if (mode == "pty") spec.want_stderr = false;
    auto st = server_->jobs().JobStart(ctx_, session_, spec);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return row;
    EXPECT_TRUE(db::SetJobStarted(*db_, ctx_, row.ID, st->pid, st->pgid, st->spool, st->started_at));
    EXPECT_TRUE(db::SetActivityState(*db_, ctx_, row.ActivityID, "running"));
    return Row(row.ID);
  }
  // A job activity with a span and a deadline.
  void SetSpan(const db::Job& row, int64_t original_ms, int64_t deadline_at) {
    auto st = db_->Exec(ctx_, "UPDATE activities SET original_duration_ms = ?, deadline_at = ? WHERE id = ?",
                        original_ms, deadline_at, row.ActivityID);
    ASSERT_TRUE(st) << st.error().message();
  }
};

TEST_F(ActivityTest, ListShowAndPageOutputOfARealJob) {
  Client& c = StartRealHost();
  auto empty = Ask(c, "activity.list", json::Value::object());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(json::Encode(*empty), R"({"jobs":[]})");
  EXPECT_EQ(ErrorOf(c, "activity.list", std::nullopt), "rpc -32000: missing parameter \"params\": activity.list takes its parameters as a JSON object");

  // 60 lines of 100 bytes: more than the smallest window holds.
  db::Job job = StartJob("i=0; while [ $i -lt 60 ]; do printf '%099d\\n' $i; i=$((i+1)); done; echo oops >&2; "
                         "exec sleep 30");
  db::Job other = NewJob(NewSession("app"), "build", "queued");
  db::Job finished = NewJob(session_, "", "done");
  ASSERT_TRUE(db::FinishJobUnaddressed(*db_, ctx_, finished.ID, "lost", 0));
  ASSERT_TRUE(db::SetActivityState(*db_, ctx_, finished.ActivityID, "lost"));
  ASSERT_TRUE(db::AddActivityExtension(*db_, ctx_, job.ActivityID, 0, 60000, "more"));
  ASSERT_TRUE(db::AddActivityExtension(*db_, ctx_, job.ActivityID, session_, 30000, "again"));

  // Without a session and with all: every job of the server, the ended ones too, newest first.
  auto every = Ask(c, "activity.list", json::Value{{"all", true}});
  ASSERT_TRUE(every) << every.error().message();
  ASSERT_EQ((*every)["jobs"].size(), 3u);
  EXPECT_EQ((*every)["jobs"][0]["job"]["id"], finished.ID);
  EXPECT_EQ((*every)["jobs"][0]["state"], "lost");
  EXPECT_EQ((*every)["jobs"][1]["job"]["id"], other.ID);
  EXPECT_EQ((*every)["jobs"][2]["job"]["id"], job.ID);
  // Without a session: every live job of the server, by id.
  auto all = Ask(c, "activity.list", json::Value::object());
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ((*all)["jobs"].size(), 2u);
  EXPECT_EQ((*all)["jobs"][0]["job"]["id"], job.ID);
  EXPECT_EQ((*all)["jobs"][1]["job"]["id"], other.ID);
  const json::Value& info = (*all)["jobs"][0];
  EXPECT_EQ(info["kind"], "job");
  EXPECT_EQ(info["state"], "running");
  EXPECT_EQ(info["owner_session"], session_);
  EXPECT_EQ(info["heartbeat_interval_ms"], 60000);
  EXPECT_EQ(info["extended_by"], (json::Value{0, session_}));
  EXPECT_EQ(info["extended_ms"], 90000);
  auto act = db::ActivityByID(*db_, ctx_, job.ActivityID);
  ASSERT_TRUE(act) << act.error().message();
  EXPECT_EQ(info["deadline_at"], act->DeadlineAt);
  EXPECT_EQ(info["job"]["pid"], job.PID);
  EXPECT_FALSE(info["job"].contains("term_signal"));
  EXPECT_FALSE(info["job"].contains("stopped_by_session"));
  // One session: its live jobs; with all, every job newest first.
  auto mine = Ask(c, "activity.list", json::Value{{"session_id", session_}});
  ASSERT_TRUE(mine);
  ASSERT_EQ((*mine)["jobs"].size(), 1u);
  auto mine_all = Ask(c, "activity.list", json::Value{{"session_id", session_}, {"all", true}});
  ASSERT_TRUE(mine_all);
  ASSERT_EQ((*mine_all)["jobs"].size(), 2u);
  EXPECT_EQ((*mine_all)["jobs"][0]["job"]["id"], finished.ID);
  EXPECT_EQ((*mine_all)["jobs"][0]["kind"], "job");
  EXPECT_EQ((*mine_all)["jobs"][0]["state"], "lost");

  // show: the host's vitals for a live job, nothing for an ended one.
  auto shown = Ask(c, "activity.show", json::Value{{"job_id", job.ID}});
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ((*shown)["job"]["id"], job.ID);
  ASSERT_TRUE(shown->contains("vitals")) << json::Encode(*shown);
  EXPECT_TRUE((*shown)["vitals"].contains("rss_bytes"));
  EXPECT_FALSE(shown->contains("vitals_err"));
  auto ended = Ask(c, "activity.show", json::Value{{"job_id", finished.ID}});
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->contains("vitals"));
  EXPECT_FALSE(ended->contains("vitals_err"));
  EXPECT_EQ(ErrorOf(c, "activity.show", json::Value{{"job_id", 999999}}),
            "rpc -32000: job 999999 not found; `job list --all` shows the ones that exist");

  // output: pages from the stored cursor, and an offset given reads without moving it back.
  std::string whole;
  for (int i = 0; i < 60; ++i) whole += fmt::format("{:099d}\n", i);
  ASSERT_TRUE(Eventually([&] {
    auto w = server_->jobs().JobOutput(ctx_, session_, job.ID, "stdout", 0, 262144);
    return w && w->data == whole;
  }));
  auto first = Ask(c, "activity.output", json::Value{{"job_id", job.ID}, {"max_bytes", 4096}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["stream"], "stdout");
  const std::string head = (*first)["window"]["data"].get<std::string>();
  EXPECT_TRUE((*first)["window"]["truncated"].get<bool>());
  ASSERT_FALSE(head.empty());
  EXPECT_LE(head.size(), 4096u);
  EXPECT_EQ(Row(job.ID).StdoutRead, (*first)["window"]["next"].get<int64_t>());
  auto second = Ask(c, "activity.output", json::Value{{"job_id", job.ID}});
  ASSERT_TRUE(second);
  EXPECT_EQ(head + (*second)["window"]["data"].get<std::string>(), whole);
  EXPECT_TRUE((*second)["window"]["at_current_end"].get<bool>());
  auto again = Ask(c, "activity.output", json::Value{{"job_id", job.ID}, {"from", 0}, {"max_bytes", 4096}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["window"]["data"], head);
  EXPECT_EQ(Row(job.ID).StdoutRead, (*second)["window"]["next"].get<int64_t>());
  ASSERT_TRUE(Eventually([&] {
    auto e = Ask(c, "activity.output", json::Value{{"job_id", job.ID}, {"stream", "stderr"}, {"from", 0}});
    return e && (*e)["window"]["data"] == "oops\n";
  }));
  EXPECT_EQ(ErrorOf(c, "activity.output", json::Value{{"job_id", job.ID}, {"stream", "pty"}}),
            fmt::format("rpc -32000: job {} is a pipe job: there is no merged stream. Read stdout and stderr "
                        "separately, or start the job with mode \"pty\" to get one",
                        job.ID));
  EXPECT_EQ(ErrorOf(c, "activity.output", json::Value{{"job_id", 999999}}),
            "rpc -32000: job 999999 not found; `job list --all` shows the ones that exist");
  EXPECT_TRUE(HasLog("method failed"));

  // With the host gone, show reports why it has no vitals and output cannot be read.
  c.Close();
  ASSERT_TRUE(Eventually([&] { return !server_->hosts().Has("build"); }));
  Client& viewer = Dial();
  auto blind = Ask(viewer, "activity.show", json::Value{{"job_id", job.ID}});
  ASSERT_TRUE(blind) << blind.error().message();
  EXPECT_FALSE(blind->contains("vitals"));
  EXPECT_NE((*blind)["vitals_err"].get<std::string>().find("not registered"), std::string::npos);
  EXPECT_EQ(ErrorOf(viewer, "activity.output", json::Value{{"job_id", job.ID}}),
            fmt::format("rpc -32000: job {}'s spool is on host \"build\": tool host \"build\" is not registered: its "
                        "jobs cannot be reached until it reconnects",
                        job.ID));
  // The host comes back for the fixture's runner to stop its process.
  StartRealHost();
  ASSERT_TRUE(runner_->Kill(job.ID, 100ms, "killed"));
}

TEST_F(ActivityTest, PtyJobsHaveOneStream) {
  Client& c = StartRealHost();
  db::Job job = StartJob("echo on a terminal; exec sleep 30", "pty");
  EXPECT_EQ(ErrorOf(c, "activity.output", json::Value{{"job_id", job.ID}, {"stream", "stderr"}}),
            fmt::format("rpc -32000: job {} runs on a terminal: its output is one stream, read it as \"pty\"", job.ID));
  ASSERT_TRUE(Eventually([&] {
    auto w = Ask(c, "activity.output", json::Value{{"job_id", job.ID}, {"stream", "merged"}, {"from", 0}});
    return w && (*w)["stream"] == "pty" && (*w)["window"]["data"].get<std::string>().find("on a terminal") !=
                                               std::string::npos;
  }));
  ASSERT_TRUE(Ask(c, "activity.kill", json::Value{{"job_id", job.ID}}));
}

TEST_F(ActivityTest, KillEndsALiveJobAndAnswersAnEndedOnesState) {
  Client& c = StartRealHost();
  db::Job job = StartJob("exec sleep 30");
  auto killed = Ask(c, "activity.kill", json::Value{{"job_id", job.ID}});
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_EQ(json::Encode(*killed), R"({"state":"killed"})");
  EXPECT_EQ(Row(job.ID).State, "killed");
  EXPECT_EQ(Act(job.ActivityID).State, "killed");
  auto notes = Notices(session_);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Kind, "killed");
  // An ended job: its state, nothing sent.
  auto again = Ask(c, "activity.kill", json::Value{{"job_id", job.ID}});
  ASSERT_TRUE(again);
  EXPECT_EQ(json::Encode(*again), R"({"state":"killed"})");
  EXPECT_EQ(Notices(session_).size(), 1u);
  EXPECT_EQ(ErrorOf(c, "activity.kill", json::Value{{"job_id", 424242}}), "rpc -32000: job 424242 not found; `job list --all` shows the ones that exist");
  // A job that never got a process is recorded lost without asking any host.
  db::Job unaddressed = NewJob(session_, "build", "never ran");
  auto lost = Ask(c, "activity.kill", json::Value{{"job_id", unaddressed.ID}});
  ASSERT_TRUE(lost);
  EXPECT_EQ((*lost)["state"], "lost");
}

TEST_F(ActivityTest, KillReportsSurvivorsOfAJobStillLive) {
  Client& c = Dial();
  ScriptedHost host(c);
  Register(c, "build");
  db::Job row = NewJob(session_, "build", "clinging");
  ASSERT_TRUE(db::SetJobStarted(*db_, ctx_, row.ID, 50, 50, "/s", 1000));
  // The host answers the kill with the job still running: its group's live processes are asked.
  host.Answer("job.kill", JobKillResult{{jobs::Status{.id = row.ID, .state = "running", .pid = 50}, {}}}.ToJSON());
  host.Answer("job.ps", JobPSResult{{jobs::Proc{50, 1, "sh", "S", 4096, 10}, jobs::Proc{51, 50, "[sh]", "Z", 0, 10},
                                     jobs::Proc{52, 50, "sleep", "D", 1024, 10}}}
                            .ToJSON());
  auto killed = Ask(c, "activity.kill", json::Value{{"job_id", row.ID}});
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_EQ(json::Encode(*killed), R"({"state":"running","survivors":[50,52]})");
}

TEST_F(ActivityTest, ExtendIsCappedByTheOriginalSpanAndTheOwningSubagent) {
  Client& c = Dial();
  db::Job row = NewJob(session_, "build");
  const int64_t now = NowMs();
  SetSpan(row, 30 * 60000, now + 20 * 60000);
  ASSERT_TRUE(db::MarkActivityWarningSent(*db_, ctx_, row.ActivityID));

  struct Case {
    std::string duration;
    int64_t want_ms;
  };
  // Counted from now, capped at the 30 minutes first granted: a short request brings it closer.
  for (const Case& k : {Case{"2h", 30 * 60000}, Case{"5m", 5 * 60000}, Case{"1h30m", 30 * 60000}}) {
    const int64_t before = NowMs();
    auto r = Ask(c, "activity.extend", json::Value{{"job_id", row.ID}, {"duration", k.duration}, {"reason", "ci"}});
    ASSERT_TRUE(r) << r.error().message();
    const int64_t after = NowMs();
    const int64_t granted = (*r)["granted_ms"].get<int64_t>();
    const int64_t deadline = (*r)["deadline_at"].get<int64_t>();
    EXPECT_LE(granted, k.want_ms) << k.duration;
    EXPECT_GE(granted, k.want_ms - (after - before) - 1) << k.duration;
    EXPECT_GE(deadline, before + k.want_ms) << k.duration;
    EXPECT_LE(deadline, after + k.want_ms) << k.duration;
    db::Activity act = Act(row.ActivityID);
    EXPECT_EQ(act.DeadlineAt, deadline);
    EXPECT_FALSE(act.WarningSent);
  }
  // A reason of blanks is a reason; the extending session is recorded.
  ASSERT_TRUE(Ask(c, "activity.extend",
                  json::Value{{"job_id", row.ID}, {"duration", "1m"}, {"reason", "   "}, {"by_session", session_}}));
  auto ext = db::ActivityExtensions(*db_, ctx_, row.ActivityID);
  ASSERT_TRUE(ext);
  ASSERT_EQ(ext->size(), 4u);
  EXPECT_EQ((*ext)[3].BySession, session_);
  EXPECT_EQ((*ext)[3].Reason, "   ");
  EXPECT_EQ((*ext)[0].BySession, 0);

  // A job of a live subagent never outlives it.
  const int64_t child = NewSession("app");
  auto sub = db::CreateActivity(*db_, ctx_,
                                db::Activity{.Kind = "subagent", .RefID = child, .OwnerSession = session_,
                                             .State = "running", .DeadlineAt = NowMs() + 10 * 60000});
  ASSERT_TRUE(sub) << sub.error().message();
  db::Job childs = NewJob(child, "build");
  SetSpan(childs, 60 * 60000, NowMs() + 60000);
  auto capped = Ask(c, "activity.extend", json::Value{{"job_id", childs.ID}, {"duration", "45m"}, {"reason", "r"}});
  ASSERT_TRUE(capped) << capped.error().message();
  EXPECT_EQ((*capped)["deadline_at"], sub->DeadlineAt);
  EXPECT_LE((*capped)["granted_ms"].get<int64_t>(), 10 * 60000);
  EXPECT_GT((*capped)["granted_ms"].get<int64_t>(), 9 * 60000);
  // Once the subagent's deadline has passed, nothing is granted.
  const int64_t passed = NowMs() - 1000;
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE activities SET deadline_at = ? WHERE id = ?", passed, sub->ID));
  auto none = Ask(c, "activity.extend", json::Value{{"job_id", childs.ID}, {"duration", "5m"}, {"reason", "r"}});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["granted_ms"], 0);
  EXPECT_EQ((*none)["deadline_at"], passed);

  // Refusals, in the order they are checked.
  auto bare = db::CreateJob(*db_, ctx_, db::Job{.SessionID = session_, .Host = "build"});
  ASSERT_TRUE(bare) << bare.error().message();
  db::Job over = NewJob(session_, "build");
  ASSERT_TRUE(db::SetActivityState(*db_, ctx_, over.ActivityID, "timed_out"));
  struct Refusal {
    json::Value params;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {{{"job_id", row.ID}, {"duration", "bad"}, {"reason", ""}},
       "job extend needs a reason: an extension nobody can audit is a deadline nobody can trust"},
      {{{"job_id", row.ID}, {"duration", "soon"}, {"reason", "r"}},
       R"(job extend: "soon" is not a positive duration like "30m")"},
      {{{"job_id", row.ID}, {"duration", "-5m"}, {"reason", "r"}},
       R"(job extend: "-5m" is not a positive duration like "30m")"},
      {{{"job_id", row.ID}, {"duration", "0s"}, {"reason", "r"}},
       R"(job extend: "0s" is not a positive duration like "30m")"},
      {{{"job_id", 31337}, {"duration", "5m"}, {"reason", "r"}}, "job 31337 not found; `job list --all` shows the ones that exist"},
      {{{"job_id", over.ID}, {"duration", "5m"}, {"reason", "r"}},
       fmt::format("job {} has ended (timed_out): its deadline cannot be moved", over.ID)},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(ErrorOf(c, "activity.extend", r.params), "rpc -32000: " + r.text) << json::Encode(r.params);
  }
  const std::string no_activity = ErrorOf(c, "activity.extend",
                                          json::Value{{"job_id", bare->ID}, {"duration", "5m"}, {"reason", "r"}});
  EXPECT_TRUE(no_activity.starts_with(fmt::format("rpc -32000: job {} has no activity: ", bare->ID))) << no_activity;
}

TEST_F(ActivityTest, RemoveReapsFinishedJobsAndRefusesLiveOnes) {
  Client& c = StartRealHost();
  db::Job live = StartJob("exec sleep 30");
  EXPECT_EQ(ErrorOf(c, "activity.rm", json::Value{{"job_id", live.ID}}),
            fmt::format("rpc -32000: job {} is running: kill it before removing its spool", live.ID));
  ASSERT_TRUE(Ask(c, "activity.kill", json::Value{{"job_id", live.ID}}));
  ASSERT_TRUE(std::filesystem::exists(live.Spool));
  auto removed = Ask(c, "activity.rm", json::Value{{"job_id", live.ID}});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, (json::Value{{"removed", true}, {"spool", live.Spool}}));
  EXPECT_FALSE(std::filesystem::exists(live.Spool));
  EXPECT_FALSE(db::GetJob(*db_, ctx_, live.ID));

  // A finished job without a host goes without asking anyone; its live activity becomes killed.
  db::Job hostless = NewJob(session_, "");
  ASSERT_TRUE(db::FinishJobUnaddressed(*db_, ctx_, hostless.ID, "lost", 0));
  ASSERT_TRUE(db::SetActivityState(*db_, ctx_, hostless.ActivityID, "idle"));
  auto gone = Ask(c, "activity.rm", json::Value{{"job_id", hostless.ID}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(json::Encode(*gone), R"({"removed":true})");
  EXPECT_EQ(Act(hostless.ActivityID).State, "killed");

  // A finished job on a host that is down keeps its record.
  db::Job away = NewJob(session_, "down");
  ASSERT_TRUE(db::FinishJob(*db_, ctx_, away.ID, "exited", 0, "", 0));
  EXPECT_EQ(ErrorOf(c, "activity.rm", json::Value{{"job_id", away.ID}}),
            fmt::format("rpc -32000: job {}'s spool is on host \"down\" and could not be removed: tool host \"down\" "
                        "is not registered: its jobs cannot be reached until it reconnects",
                        away.ID));
  EXPECT_TRUE(db::GetJob(*db_, ctx_, away.ID));
  EXPECT_EQ(ErrorOf(c, "activity.rm", json::Value{{"job_id", 777}}), "rpc -32000: job 777 not found; `job list --all` shows the ones that exist");
}

}  // namespace
}  // namespace kiv::rpc
