// keep_watching over a real store with a recording JobHost: each reason an answer gives, the
// tail and failure lines of an ended job, and the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "job_fixture.h"

namespace kiv::agent::testing {
namespace {

using ::testing::HasSubstr;

// Drives the keep_watching tool against real job rows while a fake host supplies the vitals,
// output streams and search results. Watched creates a job together with the watcher session
// allowed to watch it and keeps that session's id in watcher_, which Answer and Refusal use for
// their calls, so it has to run before them. Tests script host_ first and then compare the reason
// given, the fields of the answer and the calls the host received.
class WatchTest : public JobToolTest {
 protected:
  void SetUp() override {
    JobToolTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so the failure is
    // checked here before the watcher is bound to a half-built fixture.
    if (HasFatalFailure()) return;
    BindWatcher();
  }
  // A job of the owner with its watcher; the watcher's id in watcher_.
  db::Job Watched(const std::string& state, int64_t exit_code = 0, const std::string& signal = "",
                  const std::string& mode = "pipe") {
    db::Job j = MakeJob(owner_, state, mode, 3600000, exit_code, signal);
    auto w = SpawnWatcher(*svc_, ctx_, owner_, j.ID, false, NowMs() + 3600000);
    // The fatal ASSERT macros need a function that returns void, so a failed spawn is recorded
    // with EXPECT and leaves watcher_ at 0.
    EXPECT_TRUE(w) << w.error().message();
    watcher_ = w ? w->ID : 0;
    return GetJob(j.ID);
  }
  // Runs the tool and parses its answer. A refusal or bad JSON is recorded as a failure and gives
  // an empty value, so the test still goes on to its own checks.
  json::Sorted Answer(const std::string& args) {
    auto r = Watch(args, watcher_);
    EXPECT_TRUE(r) << args << ": " << r.error().message();
    if (!r) return {};
    auto v = json::ParseSorted(*r);
    EXPECT_TRUE(v) << *r;
    return v ? *v : json::Sorted{};
  }
  std::string Refusal(const std::string& args) {
    auto r = Watch(args, watcher_);
    EXPECT_FALSE(r) << args << " answered " << (r ? *r : "");
    return r ? "" : r.error().message();
  }
  // Vitals of a running job, with times in milliseconds. A last_output_at of 0 stands for a job
  // that has printed nothing. The fixed 1234 lets a test see that elapsed_ms in an answer came
  // from the host.
  static jobs::Vitals Live(int64_t started_at, int64_t last_output_at = 0) {
    jobs::Vitals v;
    v.status.state = "running";
    v.status.started_at = started_at;
    v.status.last_output_at = last_output_at;
    v.elapsed_ms = 1234;
    return v;
  }
  int64_t watcher_ = 0;
};

TEST_F(WatchTest, RefusesWithoutAnIdAConditionOrTheHook) {
  db::Job j = Watched("running");
  EXPECT_EQ(Refusal(R"({"until":{"exit":true}})"), "keep_watching: id is required (the job id you were started for)");
  const std::string need =
      "keep_watching: until is required — say what would end the watch (no_output_for, disk_over, rss_over, exit, "
      "max_wait)";
  EXPECT_EQ(Refusal(fmt::format(R"({{"id":{},"until":{{}}}})", j.ID)), need);
  // A limit of zero or below counts as not given, so this call is refused in the same words as an
  // empty until.
  EXPECT_EQ(Refusal(fmt::format(R"({{"id":{},"until":{{"max_wait":0,"disk_over":-3}}}})", j.ID)), need);
  EXPECT_EQ(Refusal(fmt::format(R"({{"id":{}}})", j.ID)), need);
  EXPECT_EQ(Refusal(fmt::format(R"({{"id":{},"until":{{"exit":"yes"}}}})", j.ID)),
            "keep_watching: argument \"until.exit\" must be a boolean, got a string");
  // The second job has the same owner and is running too, yet it is refused: a watcher may watch
  // just the job it was spawned for.
  db::Job other = MakeJob(owner_, "running");
  EXPECT_EQ(Refusal(fmt::format(R"({{"id":{},"until":{{"exit":true}}}})", other.ID)),
            fmt::format("job {} is not the job session {} was spawned to watch", other.ID, watcher_));
  // Comes last because the hook stays unset for the rest of the test.
  svc_->Jobs = nullptr;
  EXPECT_EQ(Refusal(fmt::format(R"({{"id":{},"until":{{"exit":true}}}})", j.ID)),
            "keep_watching: this server has no job dispatch wired");
}

TEST_F(WatchTest, AnEndedJobAnswersExitAtOnceEvenWithoutACondition) {
  db::Job j = Watched("exited");
  host_->streams["stdout"] = "all good\n";
  json::Sorted a = Answer(fmt::format(R"({{"id":{},"until":{{}}}})", j.ID));
  EXPECT_EQ(a["reason"], "exit");
  EXPECT_EQ(a["state"], "exited");
  EXPECT_EQ(a["exit_code"], 0);
  EXPECT_EQ(a["signal"], "");
  EXPECT_EQ(a["tail"], "all good");
  EXPECT_EQ(a["tail_stream"], "stdout");
  // The host is never asked for vitals once the row says the job has ended, so elapsed_ms and
  // procs_known keep their zero values. State and exit code come from the row, the tail from the
  // stream.
  EXPECT_EQ(a["elapsed_ms"], 0);
  EXPECT_EQ(a["procs_known"], false);
  EXPECT_FALSE(a.contains("fail_matches"));
  EXPECT_EQ(host_->vitals_calls, 0);
  EXPECT_TRUE(host_->greps.empty()) << "a clean exit is not searched";
}

TEST_F(WatchTest, AFailedJobCarriesItsStderrTailAndFailureLines) {
  db::Job j = Watched("failed", 2);
  host_->streams["stderr"] = std::string(500, 'x') + "\nFAIL: TestThing\n\n";
  jobs::GrepMatch m;
  m.line_no = 2;
  m.offset = 501;
  m.line = "FAIL: TestThing";
  m.boundary = 0;
  m.after = {{3, 517, ""}};
  host_->grep_by_stream["stderr"] = jobs::GrepResult{{m}, 1, false};
  // A search that fails on one stream must not cost the matches of the other: the answer carries
  // the stderr match and, beside it, this error in fail_matches_error.
  host_->grep_by_stream["stdout"] = Fail(Error("spool gone"));
  auto r = Watch(fmt::format(R"({{"id":{},"until":{{"exit":true}}}})", j.ID), watcher_);
  ASSERT_TRUE(r) << r.error().message();
  json::Sorted a = *json::ParseSorted(*r);
  EXPECT_EQ(a["reason"], "exit");
  EXPECT_EQ(a["exit_code"], 2);
  EXPECT_EQ(a["tail_stream"], "stderr");
  std::string tail = a["tail"];
  // Without its trailing newlines the stream is 500 + 1 + 15 = 516 bytes. Dropping the first 116
  // leaves the last 400, and the ellipsis marks the cut.
  EXPECT_EQ(tail, "…" + (std::string(500, 'x') + "\nFAIL: TestThing").substr(116));
  EXPECT_THAT(*r, HasSubstr(R"("fail_matches":[{"stream":"stderr","line_no":2,"offset":501,"line":"FAIL: TestThing",)"
                            R"("boundary":0,"after":[{"line_no":3,"offset":517,"line":""}]}])"));
  EXPECT_EQ(a["fail_matches_error"], "spool gone");
  ASSERT_EQ(host_->greps.size(), 2u);
  EXPECT_EQ(host_->greps[0].stream, "stderr");
  EXPECT_EQ(host_->greps[1].stream, "stdout");
  EXPECT_EQ(host_->greps[0].pattern, std::string(kDefaultFailPattern));
  EXPECT_EQ(host_->greps[0].before, 0);
  EXPECT_EQ(host_->greps[0].after, 2);
  EXPECT_EQ(host_->greps[0].max, 8);
  // The keys come out in byte order.
  std::vector<std::string> keys;
  // The raw answer is parsed again with json::Parse, because a sorting parser would put the keys
  // in order by itself and hide a wrong order in the text.
  auto ordered = json::Parse(*r);
  ASSERT_TRUE(ordered);
  for (const auto& [k, v] : ordered->items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(WatchTest, AKilledJobIsSearchedOnItsMainStreamWithTheGivenPattern) {
  // The exit code is 0, so it is the killed state with its signal that makes this a failure worth
  // searching. A pty job has one stream, hence a single search, and the given pattern replaces the
  // default.
  db::Job j = Watched("killed", 0, "SIGKILL", "pty");
  Answer(fmt::format(R"({{"id":{},"fail_pattern":"OOM","until":{{"exit":true}}}})", j.ID));
  ASSERT_EQ(host_->greps.size(), 1u);
  EXPECT_EQ(host_->greps[0].stream, "pty");
  EXPECT_EQ(host_->greps[0].pattern, "OOM");
}

TEST_F(WatchTest, EachThresholdFiresOnItsOwnVital) {
  db::Job j = Watched("running");
  const int64_t now = NowMs();
  // Quiet since the start, counted from the start when nothing was printed.
  host_->vitals_answer = Live(now - 400000);
  // The job started 400,000 ms ago and has printed nothing, so it has been quiet for 400 s, more
  // than the 300 s allowed.
  EXPECT_EQ(Answer(fmt::format(R"({{"id":{},"until":{{"no_output_for":300}}}})", j.ID))["reason"], "no_output_for");
  // Spool past a megabyte.
  jobs::Vitals v = Live(now, now);
  // disk_over is given in megabytes of 1,048,576 bytes, so 1 is met exactly: reaching the limit is
  // enough. The last output is set to now, which keeps no_output_for from firing in its place.
  v.disk_bytes = 1048576;
  host_->vitals_answer = v;
  json::Sorted a = Answer(fmt::format(R"({{"id":{},"until":{{"disk_over":1,"no_output_for":300}}}})", j.ID));
  EXPECT_EQ(a["reason"], "disk_over");
  EXPECT_EQ(a["disk_bytes"], 1048576);
  EXPECT_EQ(a["elapsed_ms"], 1234);
  EXPECT_FALSE(a.contains("exit_code"));
  // Memory counts only where the host knows its processes.
  v.rss_bytes = 200 * 1048576;
  v.procs_known = true;
  v.procs = 3;
  host_->vitals_answer = v;
  a = Answer(fmt::format(R"({{"id":{},"until":{{"rss_over":100}}}})", j.ID));
  EXPECT_EQ(a["reason"], "rss_over");
  EXPECT_EQ(a["procs"], 3);
}

TEST_F(WatchTest, UnknownProcessesAndNoTimesNeverTrip) {
  db::Job j = Watched("running");
  jobs::Vitals v = Live(0, 0);
  v.rss_bytes = 500 * 1048576;
  host_->vitals_answer = v;
  // Taken at face value both other limits are passed: 500 MB against 100, and a last output at
  // time 0. But procs_known is false and no time is known, so neither counts and the watch runs
  // out its max_wait of one second.
  EXPECT_EQ(Answer(fmt::format(R"({{"id":{},"until":{{"rss_over":100,"no_output_for":1,"max_wait":1}}}})", j.ID))
                ["reason"],
            "max_wait");
}

TEST_F(WatchTest, TheDeadlineEndsAWatchAndNamesMaxWaitWhenOneWasGiven) {
  db::Job j = Watched("running");
  host_->vitals_answer = Live(NowMs());
  ASSERT_TRUE(db::ExtendActivityDeadline(*db_, ctx_, j.ActivityID, NowMs() + 30));
  // The first call waits out the 30 ms and reports the deadline. The second starts after it has
  // passed and still answers max_wait, long before its 600 s, because the caller gave that
  // condition.
  EXPECT_EQ(Answer(fmt::format(R"({{"id":{},"until":{{"exit":true}}}})", j.ID))["reason"], "deadline");
  EXPECT_EQ(Answer(fmt::format(R"({{"id":{},"until":{{"max_wait":600}}}})", j.ID))["reason"], "max_wait");
}

TEST_F(WatchTest, TheWatchersOwnDeadlineTimesItOutInsteadOfAnswering) {
  // The job runs for an hour; its watcher has well under a second.
  db::Job j = MakeJob(owner_, "running");
  auto w = SpawnWatcher(*svc_, ctx_, owner_, j.ID, false, NowMs() + 300);
  ASSERT_TRUE(w) << w.error().message();
  host_->vitals_answer = Live(NowMs());
  // The list is shared with the hook by value, so it stays valid for as long as the service holds
  // the hook. It must end up with the watcher's id exactly once.
  auto reached = std::make_shared<std::vector<int64_t>>();
  svc_->DeadlineReached = [reached](int64_t id) {
    reached->push_back(id);
    return true;
  };
  const auto started = std::chrono::steady_clock::now();
  auto r = Watch(fmt::format(R"({{"id":{},"until":{{"max_wait":5}}}})", j.ID), w->ID);
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().message(), "keep_watching: this session reached its deadline before the watch ended");
  EXPECT_EQ(*reached, std::vector<int64_t>{w->ID});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "not left to max_wait";
}

TEST_F(WatchTest, AJobEndingWhileWatchedEndsTheWatch) {
  db::Job j = Watched("running");
  host_->vitals_answer = Live(NowMs());
  // Ends the job from another thread once the watch is likely under way. The jthread joins when it
  // goes out of scope, before the job and fixture it refers to are gone.
  std::jthread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)db::FinishJob(*db_, ctx_, j.ID, "exited", 0, "", 0);
  });
  json::Sorted a = Answer(fmt::format(R"({{"id":{},"until":{{"exit":true}}}})", j.ID));
  EXPECT_EQ(a["reason"], "exit");
  EXPECT_EQ(a["state"], "exited");
}

TEST_F(WatchTest, AVitalsFailureIsAnExitForAnEndedJobAndAnErrorOtherwise) {
  db::Job j = Watched("running");
  host_->vitals_answer = Fail(Error("tool host \"lab\" is not registered"));
  EXPECT_EQ(Refusal(fmt::format(R"({{"id":{},"until":{{"exit":true}}}})", j.ID)),
            "keep_watching: tool host \"lab\" is not registered");
  // The row ends after the access check but before the vitals come back.
  struct EndingHost : FakeJobHost {
    // Finishes the job inside the vitals call and then reports a failure, so the tool finds an
    // ended row when it looks again. That makes the failure an ordinary exit, answered without a
    // tail.
    db::DB* db = nullptr;
    Result<jobs::Vitals> JobVitals(const Context& ctx, int64_t, int64_t job_id) override {
      (void)db::FinishJob(*db, ctx, job_id, "exited", 0, "", 0);
      return Fail(Error("job gone"));
    }
  };
  auto ending = std::make_shared<EndingHost>();
  ending->db = db_.get();
  svc_->Jobs = ending;
  json::Sorted a = Answer(fmt::format(R"({{"id":{},"until":{{"exit":true}}}})", j.ID));
  EXPECT_EQ(a["reason"], "exit");
  EXPECT_EQ(a["tail"], "");
  EXPECT_FALSE(a.contains("tail_stream"));
  EXPECT_TRUE(ending->Calls().empty()) << "no tail is read after a vitals failure";
}

TEST_F(WatchTest, ACancelledTurnEndsTheWatch) {
  db::Job j = Watched("running");
  host_->vitals_answer = Live(NowMs());
  auto [cctx, cancel] = Context::WithCancel(ctx_);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  // The tool's handler is called directly so that it runs under the cancellable context. The error
  // must still be recognised as Canceled, so that a stopped turn can be told from a refusal.
  auto r = svc_->tool("keep_watching")->Server(cctx, watcher_, nullptr,
                                               fmt::format(R"({{"id":{},"until":{{"exit":true}}}})", j.ID));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), Canceled)) << r.error().message();
}

}  // namespace
}  // namespace kiv::agent::testing
