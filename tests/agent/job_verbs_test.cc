// The job tool's verbs after a start, over a real store with a recording JobHost.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "db/transcript/sessions.h"
#include "db/transcript/toolcalls.h"
#include "db/work/notices.h"
#include "job_fixture.h"

namespace kiv::agent::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The text in more is pasted in straight after the id, so it must begin with a comma and be valid
// JSON by itself: IdArgs("wait", 7, R"(,"up_to":"5m")") gives {"verb":"wait","id":7,"up_to":"5m"}.
// The doubled braces are fmt's escape for single ones.
std::string IdArgs(const std::string& verb, int64_t id, const std::string& more = "") {
  return fmt::format(R"({{"verb":"{}","id":{}{}}})", verb, id, more);
}

TEST(HumanBytes, PicksTheLargestUnitWithOneDecimal) {
  // The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it stays in KiB and
  // rounds to 1024.0. A negative count is below the first threshold and is printed as plain bytes.
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {{512, "512B"},           {1023, "1023B"},        {1024, "1.0KiB"},        {1536, "1.5KiB"},
               {1048575, "1024.0KiB"}, {1048576, "1.0MiB"},     {3221225472, "3.0GiB"}, {-5, "-5B"}};
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

// ---- access ----

TEST_F(JobToolTest, VerbsNameAMissingJobAndRefuseOtherSessionsJobs) {
  EXPECT_EQ(JobErr(IdArgs("status", 99)),
            "no job 99 (it may have been reaped; jobs appear in the standing block and in the notices that reported "
            "them)");
  // The job exists but belongs to another session, so the answer differs from the one for an id
  // that is not in the store.
  db::Job j = MakeJob(LabSession("other"), "running");
  EXPECT_THAT(JobErr(IdArgs("kill", j.ID)), HasSubstr("not to this session"));
  // The verbs left out here treat a missing id in their own way: status lists the jobs, grep has
  // its own check further down, and signal and extend name a second required argument in the same
  // message.
  for (std::string verb : {"output", "ps", "input", "kill", "wait"}) {
    EXPECT_EQ(JobErr(fmt::format(R"({{"verb":"{}"}})", verb)), fmt::format("job.{}: id is required", verb));
  }
  svc_->Jobs = nullptr;
  db::Job mine = MakeJob(owner_, "running");
  // The same arguments go to all six verbs. Pattern and signal are there so that grep and signal
  // get past their own argument checks and reach the missing hook.
  for (std::string verb : {"output", "ps", "input", "kill", "grep", "signal"}) {
    EXPECT_EQ(JobErr(IdArgs(verb, mine.ID, R"(,"pattern":"x","signal":"SIGINT")")),
              fmt::format("job.{}: this server has no job dispatch wired", verb));
  }
}

// ---- status ----

TEST_F(JobToolTest, StatusOfANeverStartedJob) {
  db::Job j = MakeJob(owner_, "starting");
  // FinishJob ends the job row and leaves the activity to be ended by the next line. With the two
  // states equal, status prints no remark about the activity.
  ASSERT_TRUE(db::FinishJob(*db_, ctx_, j.ID, "failed", 0, "", 0));
  ASSERT_TRUE(db::SetActivityState(*db_, ctx_, j.ActivityID, "failed"));
  EXPECT_EQ(JobOK(IdArgs("status", j.ID)),
            fmt::format("job {} — failed, on host \"lab\", mode pipe, cwd /work/tree\n  command: make test\n  0 bytes "
                        "spooled\n  ended: failed, exit code 0",
                        j.ID));
  // This job was never started, so there is nothing to ask the host about, and the text above has
  // no pid and no spool line. Ended jobs that did run are asked, as the table further down shows.
  EXPECT_EQ(host_->vitals_calls, 0);
}

TEST_F(JobToolTest, StatusOfARunningJobAsksForVitals) {
  db::Job j = MakeJob(owner_, "running");
  // The sizes are picked to go through humanBytes: 1536 prints as 1.5KiB, and 3 x 1048576 as
  // 3.0MiB.
  host_->vitals_answer = jobs::Vitals{.rss_bytes = 1536, .disk_bytes = 3 * 1048576, .procs = 2, .procs_known = true};
  std::string out = JobOK(IdArgs("status", j.ID));
  // The elapsed and remaining times depend on the clock, so the text is matched in pieces around
  // them.
  EXPECT_THAT(out, StartsWith(fmt::format("job {} — running, on host \"lab\", mode pipe, cwd /work/tree\n  command: "
                                          "make test\n  running for ",
                                          j.ID)));
  EXPECT_THAT(out, HasSubstr(" left of its deadline ("));
  EXPECT_THAT(out, HasSubstr(")\n  pid 4242, process group 4242\n  0 bytes spooled\n  spool: /spool/"));
  EXPECT_THAT(out, ::testing::EndsWith("\n  now: rss 1.5KiB, disk 3.0MiB, 2 process(es)"));
  // Default vitals carry procs_known as false, and status must then say that the count is unknown
  // instead of printing a zero that looks measured.
  host_->vitals_answer = jobs::Vitals{};
  EXPECT_THAT(JobOK(IdArgs("status", j.ID)), ::testing::EndsWith(", process count unknown on this host"));
  // A host that cannot answer does not fail the verb: what the store knows is still printed, with
  // the reason in place of the vitals.
  host_->vitals_answer = Fail(Error("tool host \"lab\" is not registered"));
  EXPECT_THAT(JobOK(IdArgs("status", j.ID)),
              ::testing::EndsWith("\n  vitals unavailable: tool host \"lab\" is not registered"));
}

// What the spool dropped or lost is known on the job's host: status asks it, of a running job
// and of one job that ended, and says it after the bytes spooled. A lost job's exit is not known.
TEST_F(JobToolTest, StatusSaysWhatTheSpoolDroppedOrLost) {
  struct Case {
    std::string name;
    std::string state;
    int64_t dropped;
    std::string lost;
    std::string want;     // after "0 bytes spooled"
    std::string ended;    // the line that ends it ("" : none)
  };
  const std::string lost = "stdout from offset 32784: write /s/1/stdout: No space left on device";
  const std::vector<Case> cases = {
      {"running, dropped", "running", 402653184, "",
       ", 402653184 of them dropped from the middle (the spool keeps each stream's beginning and end)\n", ""},
      {"exited, dropped and lost", "exited", 402653184, lost,
       ", 402653184 of them dropped from the middle (the spool keeps each stream's beginning and end)\n  output "
       "lost: " + lost + "\n",
       "\n  ended: exited, exit code 0"},
      {"lost: no exit code", "lost", 0, "", "\n", "\n  ended: lost, exit code unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::Job j = MakeJob(owner_, c.state);
    // Both values come from the host's answer and not from the job row, which goes on saying 0
    // bytes spooled in all three cases.
    host_->vitals_answer = jobs::Vitals{.status = jobs::Status{.dropped = c.dropped, .lost = c.lost}};
    std::string out = JobOK(IdArgs("status", j.ID));
    // The match runs from the byte count through to the spool line, so the extra text has to sit
    // exactly between them. In the last case want is a bare line break: nothing dropped and
    // nothing lost add no words.
    EXPECT_THAT(out, HasSubstr("\n  0 bytes spooled" + c.want + "  spool: /spool/"));
    if (!c.ended.empty()) {
      EXPECT_THAT(out, ::testing::EndsWith(c.ended));
    }
  }
}

TEST_F(JobToolTest, StatusOfAKilledJobNamesTheSignalAndTheActivitysWord) {
  db::Job j = MakeJob(owner_, "killed", "pipe", 3600000, 0, "SIGTERM");
  // The job row says killed while its activity says timed_out. Status shows the activity's word
  // when the two differ, which is how a reader learns that the deadline ended the job.
  ASSERT_TRUE(db::SetActivityState(*db_, ctx_, j.ActivityID, "timed_out"));
  std::string out = JobOK(IdArgs("status", j.ID));
  EXPECT_THAT(out, HasSubstr("; its activity says timed_out\n"));
  // For a killed job the signal takes the place of the exit code on the last line.
  EXPECT_THAT(out, ::testing::EndsWith("\n  ended: killed (SIGTERM)"));
}

TEST_F(JobToolTest, StatusListsTheTwentyNewestJobs) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(MakeJob(owner_, "exited").ID);
  std::string out = JobOK(R"({"verb":"status"})");
  EXPECT_FALSE(out.ends_with("\n"));
  std::vector<std::string> heads;
  // A hit counts as a heading just when it starts the text or follows a line break, so a "job "
  // inside a line is passed over. The slice up to " —" leaves "job 7", and pos += 4 steps past the
  // word so that the search moves on.
  for (size_t pos = 0; (pos = out.find("job ", pos)) != std::string::npos; pos += 4) {
    if (pos == 0 || out[pos - 1] == '\n') heads.push_back(out.substr(pos, out.find(" —", pos) - pos));
  }
  ASSERT_EQ(heads.size(), 20u);
  EXPECT_EQ(heads.front(), fmt::format("job {}", ids.back()));
  // Newest first, 25 jobs run from ids[24] downwards; twenty of them end at ids[5], and the five
  // oldest are dropped.
  EXPECT_EQ(heads.back(), fmt::format("job {}", ids[5]));
}

// ---- output ----

TEST_F(JobToolTest, OutputWindowsFollowTheOwnersCursor) {
  db::Job j = MakeJob(owner_, "running");
  host_->streams["stdout"] = "0123456789";
  // With no `from`, the read starts at the cursor stored on the job row: bytes 0 to 3 now, then 4
  // to 7 on the same call repeated. The owner's read stores `next` back, so two windows of four
  // leave the cursor at 8.
  EXPECT_EQ(JobOK(IdArgs("output", j.ID, R"(,"max_bytes":4)")),
            fmt::format(R"({{"at_current_end":false,"data":"0123","from":0,"job":{},"next":4,"stream":"stdout",)"
                        R"("truncated":true}})",
                        j.ID));
  EXPECT_EQ(JobOK(IdArgs("output", j.ID, R"(,"max_bytes":4)")),
            fmt::format(R"({{"at_current_end":false,"data":"4567","from":4,"job":{},"next":8,"stream":"stdout",)"
                        R"("truncated":true}})",
                        j.ID));
  EXPECT_EQ(GetJob(j.ID).StdoutRead, 8);
  // A look from the end leaves the cursor.
  EXPECT_THAT(JobOK(IdArgs("output", j.ID, R"(,"from":-4096)")), HasSubstr(R"("data":"0123456789","from":-4096)"));
  EXPECT_EQ(host_->outputs.back().from, -4096);
  EXPECT_EQ(GetJob(j.ID).StdoutRead, 8);
  // The watcher reads from the owner's place but never moves it.
  BindWatcher();
  // The job's id is passed to the spawn here, and the watcher then reads a job that the owner
  // started.
  auto w = SpawnWatcher(*svc_, ctx_, owner_, j.ID, false, NowMs() + 600000);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_THAT(JobOK(IdArgs("output", j.ID), w->ID), HasSubstr(R"("data":"89","from":8,)"));
  EXPECT_EQ(GetJob(j.ID).StdoutRead, 8);
  // The stderr cursor is its own.
  host_->streams["stderr"] = "oops";
  JobOK(IdArgs("output", j.ID, R"(,"stream":"stderr")"));
  EXPECT_EQ(GetJob(j.ID).StderrRead, 4);
  EXPECT_EQ(GetJob(j.ID).StdoutRead, 8);
}

TEST_F(JobToolTest, OutputResolvesStreamsByTheJobsMode) {
  db::Job pipe = MakeJob(owner_, "running");
  // A pipe job has no pty stream, and the refusal comes before the host is asked, as the empty
  // list of output requests shows. The reverse is lenient: a pty job has a single stream, so
  // asking it for stdout yields pty.
  EXPECT_THAT(JobErr(IdArgs("output", pipe.ID, R"(,"stream":"pty")")), HasSubstr("pty"));
  EXPECT_TRUE(host_->outputs.empty());
  db::Job pty = MakeJob(owner_, "running", "pty");
  host_->streams["pty"] = "hello";
  EXPECT_THAT(JobOK(IdArgs("output", pty.ID, R"(,"stream":"stdout")")), HasSubstr(R"("stream":"pty")"));
  EXPECT_EQ(host_->outputs.back().stream, "pty");
  host_->output_error = Fail(Error("tool host \"lab\" is not registered"));
  EXPECT_EQ(JobErr(IdArgs("output", pty.ID)), "job.output: tool host \"lab\" is not registered");
}

// ---- grep and ps ----

TEST_F(JobToolTest, GrepPassesTheHostsMatchesThroughAndMovesNoCursor) {
  db::Job j = MakeJob(owner_, "running");
  EXPECT_EQ(JobErr(IdArgs("grep", j.ID)), "job.grep: pattern is required");
  EXPECT_EQ(JobErr(R"({"verb":"grep","pattern":"x"})"), "job.grep: id is required");
  // The context sizes reach the host as given. No match is a normal answer, with an empty list and
  // a total of 0, and it still names the default stream.
  EXPECT_EQ(JobOK(IdArgs("grep", j.ID, R"(,"pattern":"FAIL","before":9,"after":1,"max":3)")),
            fmt::format(R"({{"job":{},"matches":[],"note":"a look, not a read: the cursor has not moved; an offset )"
                        R"(is where the line lives in the spool, not a `from` to pass","pattern":"FAIL",)"
                        R"("stream":"stdout","total":0,"truncated":false}})",
                        j.ID));
  ASSERT_EQ(host_->greps.size(), 1u);
  EXPECT_EQ(host_->greps[0].before, 9);
  EXPECT_EQ(host_->greps[0].after, 1);
  EXPECT_EQ(host_->greps[0].max, 3);
  jobs::GrepMatch m;
  m.line_no = 3;
  m.offset = 20;
  m.line = "FAIL x";
  m.boundary = 16;
  m.after = {{4, 27, "next"}};
  host_->grep_answer = jobs::GrepResult{{m}, 5, true};
  // The match has lines after it but none before it, and the empty side is left out of the JSON
  // altogether; a reader of this answer cannot count on both keys.
  EXPECT_THAT(JobOK(IdArgs("grep", j.ID, R"(,"pattern":"FAIL")")),
              HasSubstr(R"("matches":[{"line_no":3,"offset":20,"line":"FAIL x","boundary":16,"after":[{"line_no":4,)"
                        R"("offset":27,"line":"next"}]}])"));
  host_->grep_answer = Fail(Error("bad pattern"));
  EXPECT_EQ(JobErr(IdArgs("grep", j.ID, R"(,"pattern":"(")")), "job.grep: bad pattern");
  EXPECT_EQ(GetJob(j.ID).StdoutRead, 0);
}

TEST_F(JobToolTest, PsListsTheGroupOrAnEmptyList) {
  db::Job j = MakeJob(owner_, "running");
  // With no processes the key is still there, holding an empty list, so a caller can go through it
  // without a check for null.
  EXPECT_EQ(JobOK(IdArgs("ps", j.ID)),
            fmt::format(R"({{"job":{},"note":"the group is what a kill reaches; a child that called setsid has left )"
                        R"(it and is not listed","pgid":4242,"processes":[],"state":"running"}})",
                        j.ID));
  host_->ps_answer = std::vector<jobs::Proc>{{4242, 1, "make test", "S", 2048, 900}};
  EXPECT_THAT(JobOK(IdArgs("ps", j.ID)),
              HasSubstr(R"("processes":[{"pid":4242,"ppid":1,"argv":"make test","state":"S","rss_bytes":2048,)"
                        R"("elapsed_ms":900}])"));
}

// ---- input and signal ----

TEST_F(JobToolTest, InputWritesClosesAndRefusesAnEndedJob) {
  db::Job j = MakeJob(owner_, "running");
  // The fields are given by position: output, next, tail, at_current_end and truncated, as the
  // JSON below spells them out.
  host_->input_answer = jobs::InputResult{"ok\n", 3, "ok", true, false};
  EXPECT_EQ(JobOK(IdArgs("input", j.ID, R"(,"data":"y\n")")),
            fmt::format(R"({{"at_current_end":true,"job":{},"next":3,"output":"ok\n","tail":"ok","truncated":false}})",
                        j.ID));
  EXPECT_EQ(host_->Calls().back(), "input:y\n:1000");
  // Empty data still goes out as a request, which lets a caller look at new output without typing
  // anything. The call before it gave no settle_ms and went out with the default of 1000.
  JobOK(IdArgs("input", j.ID, R"(,"data":"","settle_ms":250)"));
  EXPECT_EQ(host_->Calls().back(), "input::250");
  // When close is set the data is not sent: the host records a close and no further input. The
  // row's StdinOpen goes false with it.
  EXPECT_EQ(JobOK(IdArgs("input", j.ID, R"(,"close":true,"data":"ignored")")), fmt::format("job {} stdin closed", j.ID));
  EXPECT_EQ(host_->Calls().back(), fmt::format("close:{}", j.ID));
  EXPECT_FALSE(GetJob(j.ID).StdinOpen);
  db::Job done = MakeJob(owner_, "exited");
  EXPECT_EQ(JobErr(IdArgs("input", done.ID, R"(,"close":true)")),
            fmt::format("job {} has ended (exited): its input is closed for good", done.ID));
}

// A host's refusal already names the request it answers (the server's call of it does): the
// verb's error names it once.
TEST_F(JobToolTest, AHostsRefusalNamesItsVerbOnce) {
  db::Job j = MakeJob(owner_, "running");
  // These errors already begin with the verb's prefix, and the table expects them unchanged.
  // Errors without it, such as "bad pattern" in the grep test, gain it; a verb that prefixed
  // blindly would print "job.grep: job.grep: ...".
  host_->input_answer = Fail(Error("job.input: offset is not a frame boundary"));
  host_->output_error = Fail(Error("job.output: offset is not a frame boundary"));
  host_->grep_answer = Fail(Error("job.grep: jobs: grep pattern: missing )"));
  host_->ps_answer = Fail(Error("job.ps: tool host disconnected"));
  host_->kill_answer = Fail(Error("job.kill: tool host disconnected"));
  host_->signal_answer = Fail(Error("job.signal: jobs: job 1 is exited: its leader is gone"));
  struct Case {
    std::string verb, extra, want;
  };
  const std::vector<Case> cases = {
      {"input", R"(,"data":"x\n")", "job.input: offset is not a frame boundary"},
      {"output", "", "job.output: offset is not a frame boundary"},
      {"grep", R"(,"pattern":"(")", "job.grep: jobs: grep pattern: missing )"},
      {"ps", "", "job.ps: tool host disconnected"},
      {"kill", "", "job.kill: tool host disconnected"},
      {"signal", R"(,"signal":"SIGINT")", "job.signal: jobs: job 1 is exited: its leader is gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(JobErr(IdArgs(c.verb, j.ID, c.extra)), c.want) << c.verb;
}

TEST_F(JobToolTest, SignalChecksTheNameBeforeSending) {
  db::Job j = MakeJob(owner_, "running");
  // The name is matched without regard to case. The host receives it as typed, while the answer to
  // the caller shows it in capitals.
  EXPECT_EQ(JobOK(IdArgs("signal", j.ID, R"(,"signal":"sigint")")),
            fmt::format("SIGINT delivered to job {}'s leader", j.ID));
  EXPECT_EQ(host_->Calls().back(), "signal:sigint:leader");
  // The pair holds whether the signal was delivered and which pids have gone since. The list is
  // printed when it has entries, and false gives a plain answer and not an error.
  host_->signal_answer = std::make_pair(true, std::vector<int>{4242, 4243});
  EXPECT_EQ(JobOK(IdArgs("signal", j.ID, R"(,"signal":"SIGTERM","group":true)")),
            fmt::format("SIGTERM delivered to job {}'s process group; gone since: [4242 4243]", j.ID));
  host_->signal_answer = std::make_pair(false, std::vector<int>{});
  EXPECT_EQ(JobOK(IdArgs("signal", j.ID, R"(,"signal":"SIGHUP")")),
            fmt::format("SIGHUP not delivered to job {}'s leader", j.ID));
  // The count taken here is compared at the end, so it shows that neither refusal below reached
  // the host. "INT" is refused because the SIG prefix is not supplied for the caller.
  size_t sent = host_->Calls().size();
  EXPECT_EQ(JobErr(IdArgs("signal", j.ID, R"(,"signal":"INT")")),
            "job.signal: jobs: \"INT\" is not a signal this host sends (it sends SIGALRM, SIGCONT, SIGHUP, SIGINT, "
            "SIGKILL, SIGPIPE, SIGQUIT, SIGSTOP, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH)");
  EXPECT_EQ(JobErr(IdArgs("signal", j.ID)), "job.signal: id and signal are required");
  EXPECT_EQ(host_->Calls().size(), sent);
}

// ---- wait ----

TEST_F(JobToolTest, WaitOnAnEndedJobAnswersAtOnceAndHandsTheOutcomeOver) {
  BindWatcher();
  db::Job j = MakeJob(owner_, "running");
  auto w = SpawnWatcher(*svc_, ctx_, owner_, j.ID, false, NowMs() + 600000);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(db::FinishJob(*db_, ctx_, j.ID, "failed", 2, "", 0));
  // Two notices are waiting: the job's own end, and the watcher's verdict filed under the
  // watcher's activity. The answer holds one notice line, because the job's end is already told by
  // the JSON.
  int64_t end_notice = Notify(owner_, "failed", j.ActivityID, "job ended");
  // The watcher's verdict arrives as its own outcome: the wait hands it over with the job's.
  Notify(owner_, "finished", ActivityOf(w->ID).ID, " verdict: the build broke \n");
  host_->streams["stderr"] = "compile error\n\n";
  std::string out = JobOK(IdArgs("wait", j.ID));
  // The tail is taken from stderr first and loses its trailing line breaks, and the verdict is
  // trimmed as well.
  EXPECT_EQ(out, fmt::format(R"({{"bytes":0,"ended_at":{},"exit_code":2,"job":{},"signal":"","state":"failed",)"
                             R"("tail":"compile error","tail_stream":"stderr"}})"
                             "\n⚠ notice (finished): verdict: the build broke",
                             GetJob(j.ID).EndedAt, j.ID));
  // Both outcomes are marked as told to the owner and both notices leave the pending list;
  // otherwise a later turn would report the same news again.
  EXPECT_EQ(*db::ActivityOutcomeReportedTo(*db_, ctx_, j.ActivityID), owner_);
  EXPECT_EQ(*db::ActivityOutcomeReportedTo(*db_, ctx_, ActivityOf(w->ID).ID), owner_);
  EXPECT_TRUE(Pending(owner_).empty()) << "notice " << end_notice << " and the verdict were handed over";
  // An ended job whose stderr is empty falls back to its main stream's tail.
  host_->streams["stderr"] = "";
  host_->streams["stdout"] = "last words";
  EXPECT_THAT(JobOK(IdArgs("wait", j.ID)), HasSubstr(R"("tail":"last words","tail_stream":"stdout")"));
  // A host that cannot supply the tail does not spoil the wait: the outcome comes from the store,
  // and tail_error takes the tail's place.
  host_->output_error = Fail(Error("host gone"));
  EXPECT_THAT(JobOK(IdArgs("wait", j.ID)), HasSubstr(R"("tail_error":"host gone")"));
}

TEST_F(JobToolTest, WaitReturnsWhenTheJobEndsOrNewsArrives) {
  db::Job j = MakeJob(owner_, "running");
  // Running out of time is a normal answer that leaves the job running, whereas a limit of zero is
  // refused as an argument.
  EXPECT_EQ(JobOK(IdArgs("wait", j.ID, R"(,"up_to":"30ms")")), fmt::format("job {} is still running (running)", j.ID));
  EXPECT_EQ(JobErr(IdArgs("wait", j.ID, R"(,"up_to":"0s")")), "job.wait: up_to must be a positive duration like \"5m\"");
  // A steer cuts the wait short and stays pending for the turn.
  Notify(owner_, "steer", 0, "stop that");
  EXPECT_EQ(JobOK(IdArgs("wait", j.ID, R"(,"up_to":"10s")")), "interrupted by operator input");
  ASSERT_EQ(Pending(owner_).size(), 1u);
  // The steer is still pending after the interrupted wait, so it has to be marked as delivered or
  // it would cut the next wait short as well.
  ASSERT_TRUE(db::MarkNoticeDelivered(*db_, ctx_, Pending(owner_)[0].ID));
  // The job ending while the wait polls answers with its result.
  std::jthread ender([&] {
    // The delay lets the wait begin first. Should the job end sooner, the wait answers at once
    // with the same state, so the check holds in either order.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)db::FinishJob(*db_, ctx_, j.ID, "exited", 0, "", 0);
  });
  EXPECT_THAT(JobOK(IdArgs("wait", j.ID, R"(,"up_to":"1m")")), HasSubstr(R"("state":"exited")"));
}

// A turn stopped while a server tool waits: the call's row does not stay running, and the next
// turn's history tells the model what became of the call instead of claiming it never ran.
TEST_F(JobToolTest, ATurnStoppedDuringAWaitEndsTheCallAndTheNextTurnIsToldSo) {
  BindMain(model_.ID, "");
  db::Job j = MakeJob(owner_, "running");
  // Just the turn gets the cancellable context. ctx_ stays live, because the store is read and a
  // second turn is sent after the cancel.
  auto [turn_ctx, cancel] = Context::WithCancel(ctx_);
  // The sender thread writes this, so it is read after the join and not before. It is declared
  // ahead of the thread, which means that an early return from a failed assertion joins the thread
  // while the variable still exists.
  Result<db::Message> turn = Fail(Error("not run"));
  std::jthread sender([&, turn_ctx = turn_ctx] {
    turn = svc_->Send(turn_ctx, owner_, "TOOL:job:" + IdArgs("wait", j.ID, R"(,"up_to":"20s")"), nullptr, nullptr,
                      nullptr);
  });
  // The wait runs once its row is marked running.
  auto running = [&] {
    auto calls = db::ListToolCalls(*db_, ctx_, owner_);
    return calls && !calls->empty() && calls->back().Status == "running";
  };
  // The poll gives up after 2000 x 5 ms, about ten seconds. That is shorter than the twenty the
  // wait may take, so the cancel lands while the call is still waiting.
  for (int i = 0; i < 2000 && !running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(running());
  cancel();
  sender.join();
  ASSERT_FALSE(turn);

  auto calls = db::ListToolCalls(*db_, ctx_, owner_);
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 1u);
  // The row needs a final state, an error text and a finish time: a row left running would look
  // like a call still in progress. The error text turns up again in the next turn's history.
  EXPECT_EQ((*calls)[0].Status, "failed");
  EXPECT_EQ((*calls)[0].Error, "cancelled: the turn was stopped while this call ran");
  EXPECT_TRUE((*calls)[0].FinishedAt.has_value());

  auto next = svc_->Send(ctx_, owner_, "go on", nullptr, nullptr, nullptr);
  ASSERT_TRUE(next) << next.error().message();
  std::string answer;
  // The tool message is found by the id of the call it answers. It is looked for after the second
  // turn, the one whose history has to explain the interrupted call.
  for (const auto& m : Messages(owner_)) {
    if (m.Role == "tool" && m.ToolCallID == (*calls)[0].CallID) answer = m.Content;
  }
  EXPECT_EQ(answer,
            "ERROR: tool call was interrupted \u2014 the turn that requested it was aborted while it ran (cancelled: "
            "the turn was stopped while this call ran); it printed nothing.");
}

TEST_F(JobToolTest, WaitIsCappedAtAnHour) {
  // A clock that moves ten minutes per reading: the wait reads it a few times, never sleeps long.
  struct Striding : Clock {
    // The counter is mutable because NowMs is const, and atomic so that each reading gets its own
    // step. fetch_add returns the value before the step: the first reading is 1700000000000, and
    // the seventh is one hour later.
    mutable std::atomic<int64_t> now{1700000000000};
    int64_t NowMs() const override { return now.fetch_add(600000); }
  };
  // The clock has to be in place before the wait takes its first reading, since the hour is
  // counted from there.
  jobTiming().clock = std::make_shared<Striding>();
  db::Job j = MakeJob(owner_, "running");
  EXPECT_EQ(JobOK(IdArgs("wait", j.ID, R"(,"up_to":"2h")")), fmt::format("job {} is still running (running)", j.ID));
  // The start reading, six rounds of ten minutes, and the reading that finds the hour over; two
  // hours would have taken twelve rounds.
  EXPECT_EQ(static_cast<Striding*>(jobTiming().clock.get())->now.load(), 1700000000000 + 8 * 600000 - 600000);
}

// ---- extend ----

TEST_F(JobToolTest, ExtendMovesTheDeadlineWithinTheGrantedTime) {
  db::Job j = MakeJob(owner_, "running", "pipe", 3600000);
  // The duration is valid here, so the missing reason alone is enough for the refusal.
  EXPECT_EQ(JobErr(IdArgs("extend", j.ID, R"(,"duration":"1h")")),
            "job.extend: id and reason are required (an extension without a reason is a deadline nobody can audit)");
  EXPECT_EQ(JobErr(IdArgs("extend", j.ID, R"(,"duration":"soon","reason":"r")")),
            "job.extend: duration is required and must be a positive duration like \"30m\"");
  // Ten hours are asked for, but the job was granted one, so the step is cut to an hour. It counts
  // from now and not from the old deadline, and the answer reports the +1h0m0s given instead of
  // the ten asked for.
  std::string out = JobOK(IdArgs("extend", j.ID, R"(,"duration":"10h","reason":"still compiling")"));
  db::Activity a = ActivityByID(j.ActivityID);
  EXPECT_NEAR(static_cast<double>(a.DeadlineAt - NowMs()), 3600000.0, 3000.0);
  EXPECT_EQ(out, fmt::format("job {} deadline moved to {} (+1h0m0s, reason: still compiling)", j.ID,
                             RFC3339(a.DeadlineAt, true)));
  // The verb sets the deadline to now plus the duration, so a short one pulls it in: from about an
  // hour away to one minute.
  JobOK(IdArgs("extend", j.ID, R"(,"duration":"1m","reason":"almost done")"));
  EXPECT_NEAR(static_cast<double>(ActivityByID(j.ActivityID).DeadlineAt - NowMs()), 60000.0, 3000.0);
  auto ext = db::ActivityExtensions(*db_, ctx_, j.ActivityID);
  ASSERT_TRUE(ext);
  ASSERT_EQ(ext->size(), 2u);
  EXPECT_EQ((*ext)[0].Reason, "still compiling");
  EXPECT_EQ((*ext)[0].BySession, owner_);
  db::Job done = MakeJob(owner_, "exited");
  EXPECT_EQ(JobErr(IdArgs("extend", done.ID, R"(,"duration":"1m","reason":"r")")),
            fmt::format("job {} has ended (exited): its deadline cannot be moved", done.ID));
  // The job row still says running while its activity is lost. Either of the two having ended is
  // enough for a refusal, and the message names the state that ended it.
  db::Job orphaned = MakeJob(owner_, "running");
  ASSERT_TRUE(db::SetActivityState(*db_, ctx_, orphaned.ActivityID, "lost"));
  EXPECT_EQ(JobErr(IdArgs("extend", orphaned.ID, R"(,"duration":"1m","reason":"r")")),
            fmt::format("job {} has ended (lost): its deadline cannot be moved", orphaned.ID));
}

TEST_F(JobToolTest, AWatchersExtensionStopsAtItsOwnDeadline) {
  BindWatcher();
  db::Job j = MakeJob(owner_, "running", "pipe", 3600000);
  auto w = SpawnWatcher(*svc_, ctx_, owner_, j.ID, false, NowMs() + 20 * 60000);
  ASSERT_TRUE(w) << w.error().message();
  // The job was granted an hour, so that limit alone would allow the move. The caller is the
  // watcher, which has twenty minutes left, and the earlier bound is stored exactly.
  JobOK(IdArgs("extend", j.ID, R"(,"duration":"1h","reason":"slow disk")"), w->ID);
  EXPECT_EQ(ActivityByID(j.ActivityID).DeadlineAt, ActivityOf(w->ID).DeadlineAt);
}

// ---- kill ----

TEST_F(JobToolTest, KillALiveJobAsksTheHost) {
  db::Job j = MakeJob(owner_, "running");
  host_->kill_answer = jobs::KillResult{jobs::Status{.id = j.ID, .state = "killed"}, {}};
  EXPECT_EQ(JobOK(IdArgs("kill", j.ID)), fmt::format("job {} is killed (terminated)", j.ID));
  EXPECT_EQ(host_->Calls().back(), fmt::format("kill:{}:0:killed", j.ID));
  // Survivors do not turn the answer into an error: the verb succeeds, gives the state the host
  // reported and lists the pids, so a caller has to read the text to know whether the job is gone.
  host_->kill_answer = jobs::KillResult{jobs::Status{.id = j.ID, .state = "running"}, {4242}};
  EXPECT_EQ(JobOK(IdArgs("kill", j.ID)),
            fmt::format("job {} is running; pids [4242] are still alive — they left the group, or they do not die",
                        j.ID));
  host_->kill_answer = Fail(Error("tool host \"lab\" is not registered"));
  EXPECT_EQ(JobErr(IdArgs("kill", j.ID)), "job.kill: tool host \"lab\" is not registered");
}

TEST_F(JobToolTest, KillAnEndedJobSendsNothingAndCountsAsReadingItsOutcome) {
  db::Job j = MakeJob(owner_, "exited");
  Notify(owner_, "finished", j.ActivityID, "job ended");
  // The result is the same JSON that wait gives but without a tail, because a tail would need the
  // host and this path sends it nothing. Reading it here hands the outcome over: the notice leaves
  // the pending list and the activity records the owner as told.
  std::string out = JobOK(IdArgs("kill", j.ID));
  EXPECT_EQ(out, fmt::format(R"(job {} had already ended: {{"bytes":0,"ended_at":{},"exit_code":0,"job":{},)"
                             R"("signal":"","state":"exited"}} (nothing was sent))",
                             j.ID, GetJob(j.ID).EndedAt, j.ID));
  EXPECT_TRUE(host_->Calls().empty());
  EXPECT_TRUE(Pending(owner_).empty());
  EXPECT_EQ(*db::ActivityOutcomeReportedTo(*db_, ctx_, j.ActivityID), owner_);
}

}  // namespace
}  // namespace kiv::agent::testing
