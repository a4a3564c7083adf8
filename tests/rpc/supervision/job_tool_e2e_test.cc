// The job tool end to end: the agent service's job verbs through the real server to a registered
// tool host whose real runner runs real sh, with the supervision recording what the host reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/job_tool.h"
#include "agent/tools.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/transcript/messages.h"
#include "db/transcript/session_workspace.h"
#include "jobs_fixture.h"
#include "llm/mock.h"

namespace kiv::rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

bool jobLiveState(const std::string& state) { return state == "running" || state == "starting"; }

class JobToolE2ETest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(tmp_.Join("ws"));
    ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, session_, tmp_.Join("ws")));
    StartRealHost();
  }
  Result<std::string> Job(const std::string& args) {
    return svc_->tool("job")->Server(ctx_, session_, nullptr, args);
  }
  std::string JobOK(const std::string& args) {
    auto r = Job(args);
    EXPECT_TRUE(r) << args << ": " << r.error().message();
    return r ? *r : "";
  }
  int64_t Started(const std::string& answer) {
    auto at = answer.find("job ");
    EXPECT_NE(at, std::string::npos) << answer;
    return at == std::string::npos ? 0 : std::stoll(answer.substr(at + 4));
  }
};

TEST_F(JobToolE2ETest, StartReadSearchSignalWaitAndKillARealJob) {
  const std::string script =
      "echo first; read a; echo \"$a\"; read b; echo 'FAIL: the check' >&2; exit 2";
  std::string started = JobOK(fmt::format(
      R"({{"verb":"start","argv":["sh","-c",{}],"timeout":"10m","grace":"2s"}})", json::Encode(json::Value(script))));
  ASSERT_THAT(started, StartsWith("job "));
  EXPECT_THAT(started, HasSubstr("started on host \"build\" (pid "));
  // The span left when the answer was written: a loaded machine may have used a second or more of
  // it by then.
  EXPECT_THAT(started, ::testing::ContainsRegex(", mode pipe, deadline in (10m0s|9m[0-5]?[0-9]s)\\)"));
  const int64_t id = Started(started);
  db::Job row = Row(id);
  EXPECT_EQ(row.State, "running");
  EXPECT_GT(row.PID, 0);
  EXPECT_EQ(row.Workspace, tmp_.Join("ws"));
  EXPECT_EQ(Act(row.ActivityID).State, "running");

  std::string status = JobOK(fmt::format(R"({{"verb":"status","id":{}}})", id));
  EXPECT_THAT(status, StartsWith(fmt::format("job {} — running, on host \"build\", mode pipe, cwd {}", id,
                                             tmp_.Join("ws"))));
  EXPECT_THAT(status, HasSubstr("\n  now: rss "));

  // Two windows read one after the other from the owner's cursor.
  std::string first;
  ASSERT_TRUE(Eventually([&] {
    first = JobOK(fmt::format(R"({{"verb":"output","id":{}}})", id));
    return first.find("first") != std::string::npos;
  }));
  // Reads before the first line came may have moved the cursor past the spool's header already.
  EXPECT_THAT(first, HasSubstr(R"("data":"first\n","from":)"));
  EXPECT_THAT(first, HasSubstr(R"("stream":"stdout")"));
  const int64_t cursor = Row(id).StdoutRead;
  EXPECT_GT(cursor, 0);
  EXPECT_THAT(JobOK(fmt::format(R"({{"verb":"input","id":{},"data":"second\n","settle_ms":2000}})", id)),
              HasSubstr("second"));
  std::string second;
  ASSERT_TRUE(Eventually([&] {
    second = JobOK(fmt::format(R"({{"verb":"output","id":{}}})", id));
    return second.find("second") != std::string::npos;
  }));
  EXPECT_THAT(second, HasSubstr(fmt::format(R"("data":"second\n","from":{},)", cursor)));

  EXPECT_THAT(JobOK(fmt::format(R"({{"verb":"grep","id":{},"pattern":"sec"}})", id)),
              HasSubstr(R"("line_no":2,)"));
  EXPECT_EQ(JobOK(fmt::format(R"({{"verb":"signal","id":{},"signal":"SIGCONT"}})", id)),
            fmt::format("SIGCONT delivered to job {}'s leader", id));
  EXPECT_THAT(JobOK(fmt::format(R"({{"verb":"ps","id":{}}})", id)), HasSubstr(R"("argv":"sh -c )"));

  JobOK(fmt::format(R"({{"verb":"input","id":{},"data":"go\n","settle_ms":1}})", id));
  // A loaded machine may make the job look idle long enough for a poke, which interrupts a wait:
  // the wait is asked again, as a model would.
  std::string waited;
  for (int i = 0; i < 5; ++i) {
    waited = JobOK(fmt::format(R"({{"verb":"wait","id":{},"up_to":"20s"}})", id));
    if (!waited.starts_with("interrupted by notice")) break;
  }
  EXPECT_THAT(waited, HasSubstr(R"("exit_code":2,)"));
  EXPECT_THAT(waited, HasSubstr(R"("state":"failed","tail":"FAIL: the check","tail_stream":"stderr"})"));
  EXPECT_EQ(db::ActivityOutcomeReportedTo(*db_, ctx_, row.ActivityID).value_or(0), session_);

  // A second job that only sleeps, killed.
  std::string sleeper = JobOK(R"({"verb":"start","argv":["sleep","30"],"timeout":"5m","grace":"1s"})");
  const int64_t sid = Started(sleeper);
  EXPECT_EQ(JobOK(fmt::format(R"({{"verb":"kill","id":{}}})", sid)), fmt::format("job {} is killed (terminated)", sid));
  EXPECT_EQ(Row(sid).State, "killed");
  EXPECT_THAT(JobOK(fmt::format(R"({{"verb":"kill","id":{}}})", sid)),
              StartsWith(fmt::format("job {} had already ended: ", sid)));
}

// An end the job tool's answer told (a kill's, a wait's) is told once: no end notice waits for
// the owner after it, so no turn is run to tell it again.
TEST_F(JobToolE2ETest, AnEndAnsweredByKillOrWaitIsNotToldAgain) {
  struct Case {
    std::string name;
    std::string script;
    std::string verb;  // the answering verb's arguments after the id
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"kill", "echo hello-tail; sleep 30", R"("verb":"kill")", "is killed (terminated)"},
      {"wait", "echo hello-tail; sleep 0.3; exit 3", R"("verb":"wait","up_to":"20s")", R"("exit_code":3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = Started(JobOK(fmt::format(R"({{"verb":"start","argv":["sh","-c",{}],"timeout":"5m","grace":"1s"}})",
                                                 json::Encode(json::Value(c.script)))));
    ASSERT_TRUE(Eventually([&] { return Row(id).PID > 0; }));
    ASSERT_TRUE(Eventually([&] {
      return JobOK(fmt::format(R"({{"verb":"output","id":{}}})", id)).find("hello-tail") != std::string::npos;
    }));
    EXPECT_THAT(JobOK(fmt::format(R"({{{},"id":{}}})", c.verb, id)), HasSubstr(c.answer));
    EXPECT_FALSE(jobLiveState(Row(id).State));
    // The host's exit event may come after the answer: give it time to be recorded.
    std::this_thread::sleep_for(500ms);
    for (const db::Notice& n : Notices(session_)) {
      EXPECT_NE(n.ActivityID, Row(id).ActivityID) << "told again: " << n.Kind << ": " << n.Body;
    }
  }
}

TEST_F(JobToolE2ETest, AStartOnAHostThatIsGoneLeavesAFailedRecord) {
  // The project names a host nobody registered.
  AddProject("elsewhere", "nowhere");
  int64_t other = NewSession("elsewhere");
  ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, other, tmp_.Join("ws")));
  auto r = svc_->tool("job")->Server(ctx_, other, nullptr, R"({"verb":"start","cmd":"true","timeout":"1m"})");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("job.start: project \"elsewhere\" runs its tools on host \"nowhere\", "
                                              "which is not registered"));
  auto rows = db::JobsBySession(*db_, ctx_, other, 0);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(JobToolE2ETest, AWatchersAnswerReachesTheOwnerWithTheWatchedJobsClause) {
  auto prov = db::AddProvider(*db_, ctx_, "mock", "http://127.0.0.1:9/", "", "mock");
  ASSERT_TRUE(prov) << prov.error().message();
  auto model = db::AddModel(*db_, ctx_, prov->ID, "echo", "low");
  ASSERT_TRUE(model) << model.error().message();
  ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "watcher", model->ID, ""));
  auto mock = std::make_shared<llm::Mock>();
  mock->prefix = "[mock] ";
  svc_->SetProvider("mock", mock);
  // Wakes drive sessions here: the watcher's turns are the server's own.
  server_->drivers().SetWakeObserverForTest(nullptr);
  std::string started = JobOK(
      R"({"verb":"start","argv":["sh","-c","echo working; sleep 0.2"],"timeout":"5m","watch":"a short build"})");
  ASSERT_THAT(started, HasSubstr("; watched by session "));
  const int64_t id = Started(started);
  const int64_t watcher = Row(id).WatcherSessionID;
  ASSERT_GT(watcher, 0);
  auto wact = db::ActivityBySession(*db_, ctx_, watcher);
  ASSERT_TRUE(wact) << wact.error().message();
  // The watcher's driven turn answers its brief and ends; its finished notice reaches the owner,
  // whose own driven turn takes it into the transcript.
  auto finished = [&] {
    for (const auto& n : Notices(session_)) {
      if (n.Kind == "finished" && n.ActivityID == wact->ID) return n.Body;
    }
    auto messages = db::ListMessages(*db_, ctx_, session_);
    EXPECT_TRUE(messages) << messages.error().message();
    if (!messages) return std::string();
    for (const auto& m : *messages) {
      if (m.Content.find(fmt::format("subagent {} ", watcher)) != std::string::npos &&
          m.Content.find("finished in") != std::string::npos) {
        return m.Content;
      }
    }
    return std::string();
  };
  ASSERT_TRUE(Eventually([&] { return !finished().empty(); }, 20s));
  const std::string body = finished();
  EXPECT_EQ(db::ActivityByID(*db_, ctx_, wact->ID)->State, "exited");
  EXPECT_THAT(body, HasSubstr(fmt::format("; the job it was watching ({})", id))) << body;
  EXPECT_THAT(body, HasSubstr("[mock] a short build")) << body;
}

// The job tool against a scripted host "build", whose answers and events the test chooses.
class JobToolScriptedEndTest : public JobsTest {
 protected:
  Result<std::string> Job(const std::string& args) {
    return svc_->tool("job")->Server(ctx_, session_, nullptr, args);
  }
  // Every notice about the activity, delivered or not: (kind, delivered).
  std::vector<std::pair<std::string, bool>> AllNotices(int64_t activity) {
    std::vector<std::pair<std::string, bool>> out;
    auto rows = db_->Query(ctx_, "SELECT kind, delivered_at IS NOT NULL FROM notices WHERE activity_id = ? ORDER BY id",
                           activity);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    while (rows->Next()) {
      std::string kind;
      int64_t delivered = 0;
      EXPECT_TRUE(rows->Scan({&kind, &delivered}));
      out.emplace_back(kind, delivered != 0);
    }
    return out;
  }
};

// However a job ends, the end a wait or a kill answered is told once: its end notice is filed as
// delivered, so nothing waits in the owner's inbox and no turn is run to tell it again; an event
// or heartbeat that reports the end later changes nothing.
TEST_F(JobToolScriptedEndTest, AnEndAnsweredByWaitOrKillIsToldOnceWhateverTheEnd) {
  Client& c = Dial();
  ScriptedHost host(c);
  Register(c, "build");
  for (const std::string state : {"exited", "failed", "killed", "timed_out", "lost"}) {
    for (const std::string verb : {"wait", "kill"}) {
      SCOPED_TRACE(state + " by " + verb);
      db::Job row = NewJob(session_, "build", "make " + state);
      ASSERT_TRUE(db::SetJobStarted(*db_, ctx_, row.ID, 4242, 4242, "/spool", NowMs()));
      jobs::Status end{.id = row.ID, .state = state, .exit_code = state == "failed" ? 2 : 0};
      JobEventParams exit_event;
      exit_event.job_id = row.ID;
      exit_event.kind = "exit";
      exit_event.state = state;
      exit_event.exit_code = end.exit_code;
      if (verb == "wait") {
        // The host tells the end; the wait answers it.
        c.Notify("job.event", exit_event.ToJSON());
        Flush(c);
        auto r = Job(fmt::format(R"({{"verb":"wait","id":{},"up_to":"20s"}})", row.ID));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_THAT(*r, HasSubstr(fmt::format(R"("state":"{}")", state)));
      } else {
        // The kill's answer tells the end; the host's event comes after it.
        host.Answer("job.kill", JobKillResult{{end, {}}}.ToJSON());
        auto r = Job(fmt::format(R"({{"verb":"kill","id":{}}})", row.ID));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_THAT(*r, StartsWith(fmt::format("job {} is {}", row.ID, state)));
        c.Notify("job.event", exit_event.ToJSON());
        Flush(c);
      }
      EXPECT_EQ(Row(row.ID).State, state);
      EXPECT_EQ(AllNotices(row.ActivityID), (std::vector<std::pair<std::string, bool>>{{state, true}}));
      auto waiting = db::SessionsWithUndeliveredNotices(*db_, ctx_);
      ASSERT_TRUE(waiting) << waiting.error().message();
      EXPECT_EQ(std::count(waiting->begin(), waiting->end(), session_), 0) << "a turn would run to tell it again";
    }
  }
}

// A start the host refuses is told once, by the tool's error: the "failed" record it leaves is
// filed as delivered, so no turn runs to tell it again.
TEST_F(JobToolScriptedEndTest, ARefusedStartIsToldOnceByTheToolsError) {
  Client& c = Dial();
  ScriptedHost host(c);  // answers no job.start: every start is refused
  Register(c, "build");
  std::filesystem::create_directories(tmp_.Join("ws"));
  ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, session_, tmp_.Join("ws")));
  auto r = Job(R"({"verb":"start","argv":["true"],"timeout":"5m"})");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("did not start it"));
  auto rows = db::JobsBySession(*db_, ctx_, session_, 0);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].State, "failed");
  EXPECT_EQ(AllNotices((*rows)[0].ActivityID), (std::vector<std::pair<std::string, bool>>{{"failed", true}}));
  auto waiting = db::SessionsWithUndeliveredNotices(*db_, ctx_);
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_EQ(std::count(waiting->begin(), waiting->end(), session_), 0) << "a turn would run to tell it again";
}

class JobToolBoundedSpoolE2ETest : public JobToolE2ETest {
 protected:
  static constexpr int64_t kBound = 512 << 10;
  void SetUp() override {
    runner_options_.spool_bound = kBound;
    JobToolE2ETest::SetUp();
  }
};

// A job that writes far past its spool's (lowered) bound: the disk use its host reports stays at
// the bound, so a watcher's disk_over above the bound does not fire however long the stream grows.
TEST_F(JobToolBoundedSpoolE2ETest, DiskUseStaysAtTheBoundPastIt) {
  const int64_t id =
      Started(JobOK(R"({"verb":"start","argv":["sh","-c","seq 1 400000; exec sleep 60"],"timeout":"5m"})"));
  ASSERT_GT(id, 0);
  struct Kill {
    std::function<void()> f;
    ~Kill() { f(); }
  } kill{[&] { (void)Job(fmt::format(R"({{"verb":"kill","id":{}}})", id)); }};
  int64_t total = 0;
  for (int i = 1; i <= 400000; ++i) total += static_cast<int64_t>(std::to_string(i).size()) + 1;
  ASSERT_TRUE(Eventually([&] { return Row(id).BytesProduced >= total; }, 20s)) << Row(id).BytesProduced;

  auto v = svc_->Jobs->JobVitals(ctx_, session_, id);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_LE(v->disk_bytes, kBound + (64 << 10)) << "of " << total << " bytes written";
  agent::watchConditions c;
  c.disk_over = 1;  // MB, above the bound and below what the job wrote
  c.end = INT64_MAX;
  c.end_reason = "max_wait";
  auto round = agent::keepWatchingRound(*svc_, ctx_, session_, id, c);
  ASSERT_TRUE(round) << round.error().message();
  EXPECT_FALSE(round->has_value()) << **round;
}

}  // namespace
}  // namespace kiv::rpc
