// Background jobs between the server and tool hosts: the session's job operations carried as
// "job." requests, the events and heartbeats recorded on rows, activities and inboxes, and the
// tool host's job service. A real tool host (a dialled client serving jobs with a real runner
// running real sh) and a scripted host that answers with canned records and sends crafted frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "agent/service.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "db/work/notices.h"
#include "jobs/jobs.h"
#include "jobs_fixture.h"
#include "rpc/supervision/job_service.h"
#include "rpc/supervision/job_wire.h"
#include "rpc/supervision/jobs.h"
#include "testing/temp_dir.h"

namespace kiv::rpc {
namespace {

// ---- the end notice ----

// A job's end as its host reports it.
jobs::Status Ended(const std::string& state, int exit_code = 0, const std::string& signal = "",
                   const std::string& tail = "", const std::string& stream = "") {
  // Fields not passed in keep their defaults: no id, no times, no lost or dropped output.
  // jobEndNotice therefore has to take the job's number and elapsed time from the row, and a case
  // that needs a further field sets it on the returned record.
  jobs::Status s;
  s.state = state;
  s.exit_code = exit_code;
  s.term_signal = signal;
  s.tail = tail;
  s.tail_stream = stream;
  return s;
}

// Three groups build on one row: ends described by the host's status alone, ends with a cause or a
// group left behind, and rows with a missing or overlong command or missing times. The wanted
// sentences are compared whole, so the order of the parts matters too: label, how it ended,
// elapsed time, remarks in parentheses, then the tail.
TEST(JobEndNotice, HowItEndedElapsedTimeAndTail) {
  db::Job row;
  row.ID = 7;
  row.Command = "make test";
  // Milliseconds: 1'001'500 - 1'000'000 = 1500, which each case of the first two groups shows as
  // "after 1.5s".
  row.StartedAt = 1'000'000;
  row.EndedAt = 1'001'500;
  // The tail is cut from the front, since a job's last output says most about its end: of these
  // 1000 characters the 400 b's stay, and an ellipsis stands for the 600 a's.
  const std::string long_tail = std::string(600, 'a') + std::string(400, 'b');
  auto away = Ended("failed", 7, "", "err 1\nerr 2\n", "stderr");
  // The tail has two lines. The newline between them is kept in the notice and the closing one is
  // trimmed, as it is for the one-line tails; a tail of newlines alone counts as no tail, so no
  // colon is written.
  away.ended_away = true;
  auto lost = Ended("exited", 0, "", "z\n", "stdout");
  // A non-empty reason is quoted word for word in the parentheses. The job's own end is still told
  // as "exited, exit code 0": losing output does not turn a good end into a failed one.
  lost.lost = "stdout from offset 32784: write /s/1/stdout: File too large";
  auto dropped = Ended("exited", 0, "", "400000\n", "stdout");
  dropped.dropped = 2162688;
  struct Case {
    std::string name;
    jobs::Status end;
    std::string want;
  } cases[] = {
      {"tail", Ended("failed", 2, "", "FAIL\n", "stdout"), "job 7 (make test) failed, exit code 2 after 1.5s: FAIL"},
      {"no tail", Ended("exited"), "job 7 (make test) exited, exit code 0 after 1.5s"},
      {"signal", Ended("killed", 0, "SIGKILL"), "job 7 (make test) killed (SIGKILL) after 1.5s"},
      {"blank tail", Ended("timed_out", 0, "", "\n\n", "stdout"), "job 7 (make test) timed_out after 1.5s"},
      {"long stderr tail", Ended("failed", 1, "", long_tail, "stderr"),
       "job 7 (make test) failed, exit code 1 after 1.5s: stderr: …" + std::string(400, 'b')},
      {"pty tail", Ended("failed", 1, "", "boom", "pty"), "job 7 (make test) failed, exit code 1 after 1.5s: boom"},
      {"ended away", away,
       "job 7 (make test) failed, exit code 7 after 1.5s (ended while its tool host was away): stderr: err 1\nerr 2"},
      {"lost output", lost,
       "job 7 (make test) exited, exit code 0 after 1.5s (output lost: stdout from offset 32784: write /s/1/stdout: "
       "File too large): z"},
      {"dropped output", dropped,
       "job 7 (make test) exited, exit code 0 after 1.5s (2162688 bytes dropped from the middle of its output: its "
       "spool keeps each stream's beginning and end): 400000"},
  };
  // The last argument is the current time, used when the row has no end recorded. This row has
  // one, so 0 is passed and must not show up in the elapsed time.
  for (const Case& c : cases) EXPECT_EQ(jobEndNotice(row, c.end, 0), c.want) << c.name;

  // A cause the server settled (a deadline, lost heartbeats) in its own words, with what any end
  // notice says; and what the leader left in its group, and what became of it.
  auto left = [](jobs::Status s, int n, int64_t leader, int64_t end) {
    // Completes a status with the group's story: n processes still running when the leader ended,
    // and the times of both ends. With the row's start at 1'000'000, a leader end of 1'000'120
    // reads "after 120ms".
    s.left = n;
    s.leader_ended_at = leader;
    s.ended_at = end;
    return s;
  };
  // A cause repeats the job's number ("job 7 timed out ..."). The notice drops that prefix, puts
  // the labelled command in its place, and adds the signal or non-zero exit code between commas.
  // An empty cause falls back to the state's own words.
  struct CauseCase {
    std::string name;
    jobs::Status end;
    std::string cause;
    std::string want;
  } causes[] = {
      {"deadline", Ended("timed_out", 0, "SIGTERM", "step 3\n", "stdout"), "job 7 timed out (deadline reached)",
       "job 7 (make test) timed out (deadline reached), SIGTERM, after 1.5s: step 3"},
      {"deadline, caught", Ended("timed_out", 143, "", "bye\n", "stdout"), "job 7 timed out (deadline reached)",
       "job 7 (make test) timed out (deadline reached), exit code 143, after 1.5s: bye"},
      {"heartbeats", Ended("killed", 0, "SIGKILL"), "job 7 lost: no heartbeat from its runner for 2m0s",
       "job 7 (make test) lost: no heartbeat from its runner for 2m0s, SIGKILL, after 1.5s"},
      {"left, killed at the deadline", left(Ended("timed_out", 0, "", "child 9\n", "stdout"), 1, 1'000'120, 1'001'500),
       "job 7 timed out (deadline reached)",
       "job 7 (make test) timed out (deadline reached) after 1.5s (its leader ended after 120ms and left 1 process of "
       "its group running; the deadline ended them): child 9"},
      {"left, killed", left(Ended("killed"), 2, 1'000'100, 1'001'500), "",
       "job 7 (make test) killed after 1.5s (its leader ended after 100ms and left 2 processes of its group running; "
       "the kill ended them)"},
      {"left, ended on their own", left(Ended("exited", 0, "", "late\n", "stdout"), 1, 1'000'500, 1'001'500), "",
       "job 7 (make test) exited, exit code 0 after 1.5s (its leader ended after 500ms and left 1 process of its "
       "group running; they ended 1s later): late"},
  };
  // What became of the left processes depends on the state: a deadline or a kill is said to have
  // ended them, while after a plain exit the gap is given, 1'001'500 - 1'000'500 = 1000 ms, "they
  // ended 1s later". One process and two also differ in wording.
  for (const CauseCase& c : causes) EXPECT_EQ(jobEndNotice(row, c.end, 0, c.cause), c.want) << c.name;

  // The label keeps 80 of the 100 characters and adds an ellipsis. With StartedAt at 0 there is
  // nothing to measure from, so "after ..." is left out although EndedAt is still set from above.
  row.Command = std::string(100, 'x');
  row.StartedAt = 0;
  EXPECT_EQ(jobEndNotice(row, Ended("lost"), 0), "job 7 (" + std::string(80, 'x') + "…) lost");
  // An empty command gets a placeholder in the label. With EndedAt at 0 the time passed in stands
  // for the end: 5350 - 5000 = 350 ms.
  row.Command = "";
  row.StartedAt = 5000;
  row.EndedAt = 0;
  EXPECT_EQ(jobEndNotice(row, Ended("lost"), 5350), "job 7 (no command recorded) lost after 350ms");
  // 3'725'200 ms is 3600 s + 120 s + 5.2 s, so hours, minutes and a fraction of a second all
  // appear: 1h2m5.2s.
  row.EndedAt = 5000 + 3'725'200;
  EXPECT_EQ(jobEndNotice(row, Ended("exited"), 0), "job 7 (no command recorded) exited, exit code 0 after 1h2m5.2s");
  // A cut never splits a character.
  row.Command = std::string(79, 'x') + "é";
  // The é takes two bytes in UTF-8, so the command is 81 bytes long and a cut at 80 would fall
  // between them. The label steps back to the 79 x's before adding its ellipsis.
  EXPECT_EQ(JobCommandLabel(row), std::string(79, 'x') + "…");
}

// ---- the wire records ----

TEST(JobWire, RecordsLeaveOutZeroKeysAsListed) {
  // Just four fields are set, which shows two rules side by side: inside "spec" every key is
  // written, even empty ones (Cwd "", Env null), while around it a zero session_id and an empty
  // project_env are left out.
  jobs::Spec spec;
  spec.id = 4;
  spec.argv = {"sh", "-c", "true"};
  spec.mode = "pipe";
  spec.host = "build";
  struct Case {
    json::Value v;
    std::string want;
  } cases[] = {
      {JobStartParams{spec, 0, {}}.ToJSON(),
       R"({"spec":{"ID":4,"Argv":["sh","-c","true"],"Cwd":"","Env":null,"Mode":"pipe","Stdin":false,"Stdout":false,)"
       R"("Stderr":false,"Notify":false,"GraceMS":0,"HeartbeatMS":0,"Host":"build"}})"},
      {JobStartParams{spec, 3, {"A=1"}}.ToJSON().at("project_env"), R"(["A=1"])"},
      {JobOutputParams{4, "stdout", 0, 0}.ToJSON(), R"({"job_id":4,"stream":"stdout","from":0})"},
      {JobOutputParams{4, "stderr", 16, 100}.ToJSON(), R"({"job_id":4,"stream":"stderr","from":16,"max_bytes":100})"},
      {JobGrepParams{4, "stdout", "x", 0, 2, 0}.ToJSON(), R"({"job_id":4,"stream":"stdout","pattern":"x","after":2})"},
      {JobInputParams{4, "", 0, false}.ToJSON(), R"({"job_id":4,"data":""})"},
      {JobInputParams{4, "y\n", 50, true}.ToJSON(), R"({"job_id":4,"data":"y\n","settle_ms":50,"close":true})"},
      {JobSignalParams{4, "SIGINT", false}.ToJSON(), R"({"job_id":4,"signal":"SIGINT","group":false})"},
      {JobSignalResult{true, {}}.ToJSON(), R"({"delivered":true})"},
      {JobSignalResult{false, {9, 10}}.ToJSON(), R"({"delivered":false,"missing":[9,10]})"},
      {JobKillParams{4, 0, "killed"}.ToJSON(), R"({"job_id":4,"grace_ms":0,"reason":"killed"})"},
      {JobPSParams{4}.ToJSON(), R"({"job_id":4})"},
      {JobRemoveResult{true}.ToJSON(), R"({"removed":true})"},
      {JobListParams{}.ToJSON(), R"({})"},
      {JobListParams{0, 5}.ToJSON(), R"({"session_id":5})"},
      {JobListResult{{}, "/r"}.ToJSON(), R"({"jobs":[],"root":"/r"})"},
      {JobEventParams{.job_id = 4, .kind = "output", .bytes = 10, .last_output_at = 99}.ToJSON(),
       R"({"job_id":4,"kind":"output","bytes":10,"last_output_at":99})"},
      {JobEventParams{.job_id = 4, .kind = "exit", .state = "failed", .exit_code = 3, .tail = "FAIL\n",
                      .tail_stream = "stdout"}
           .ToJSON(),
       R"({"job_id":4,"kind":"exit","state":"failed","exit_code":3,"tail":"FAIL\n","tail_stream":"stdout"})"},
      {JobEventParams{.job_id = 0, .kind = ""}.ToJSON(), R"({"job_id":0,"kind":""})"},
  };
  // The encoded text is compared, so key names, their order and the choice of omitted zeros are
  // all part of the check. Some zeros must stay because they carry meaning: an output read's
  // "from":0, a kill's "grace_ms":0, a signal's "group":false, and an empty "data".
  for (const Case& c : cases) EXPECT_EQ(json::Encode(c.v), c.want);
}

// Good records must survive writing and reading; bad ones must fail with the path to the offending
// key, so that whoever reads the error can find it in a nested record or a long list.
TEST(JobWire, ReadersRoundTripAndNameTheBadKey) {
  jobs::KillResult k;
  k.status = jobs::Status{.id = 3, .state = "killed", .pid = 40, .pgid = 40, .term_signal = "SIGTERM",
                          .started_at = 5, .ended_at = 9, .bytes = 12, .spool = "/s/3", .mode = "pipe"};
  k.survivors = {41};
  auto back = JobKillResult::FromJSON(JobKillResult{k}.ToJSON());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->result.status, k.status);
  EXPECT_EQ(back->result.survivors, k.survivors);

  // Here the two encodings are compared instead of the structs, which shows that each key the
  // writer puts out, nested match and context line included, comes back through the reader.
  jobs::GrepResult g;
  jobs::GrepMatch m;
  m.line_no = 2;
  m.line = "FAIL";
  m.boundary = 16;
  m.before = {jobs::GrepLine{1, 0, "ok"}};
  g.matches = {m};
  g.total = 1;
  auto gb = JobGrepResult::FromJSON(JobGrepResult{g}.ToJSON());
  ASSERT_TRUE(gb);
  EXPECT_EQ(json::Encode(gb->ToJSON()), json::Encode(JobGrepResult{g}.ToJSON()));

  // Each reader puts its own key in front of the inner error: a bad pid inside status gives
  // "status: pid: ...", and the second job of a list gives "jobs[1]: id:", counted from 0.
  // 99999999999 is a whole number but exceeds a 32-bit int's 2147483647, and is refused instead of
  // being cut down.
  struct Bad {
    std::string text, want;
  } bad[] = {
      {R"({"status":{"pid":"x"}})", "status: pid: a string where a whole number is expected"},
      {R"({"status":{"pid":99999999999}})", "status: pid: 99999999999 is out of range"},
      {R"({"status":[]})", "status:"},
      {R"({"jobs":{}})", "jobs: an object where an array is expected"},
      {R"({"jobs":[{"id":1},{"id":true}]})", "jobs[1]: id:"},
  };
  for (const Bad& b : bad) {
    auto v = json::Parse(b.text);
    ASSERT_TRUE(v);
    std::string got;
    // The text's first key chooses the reader: those with "status" go through a start's answer,
    // the "jobs" ones through a heartbeat.
    if (b.text.starts_with(R"({"status")")) {
      auto r = JobStartResult::FromJSON(*v);
      ASSERT_FALSE(r) << b.text;
      got = r.error().message();
    } else {
      auto r = JobHeartbeatParams::FromJSON(*v);
      ASSERT_FALSE(r) << b.text;
      got = r.error().message();
    }
    // A search and not an equality, because some of the wanted texts are just the path, with the
    // rest of the message left open.
    EXPECT_NE(got.find(b.want), std::string::npos) << got;
  }
}

// ---- choosing the job host ----

TEST_F(JobsTest, JobHostNeedsANamedRegisteredHost) {
  AddProject("solo", "");  // resolves to the default host, caller
  AddProject("here", "caller");
  const int64_t local = NewSession("solo");
  const int64_t here = NewSession("here");
  struct Case {
    int64_t session;
    std::string want;
  } cases[] = {
      {local,
       "jobs run on a tool host, and project \"solo\" pins host \"caller\" — the connection that sends the turn. A job "
       "there would die with the client, which is the one thing a background job must not do. Run `kiv-agent "
       "tool-host -name NAME` on the machine that should run it, then `kiv-agent project set solo host NAME`"},
      {here, "project \"here\" pins host \"caller\""},
      {session_,
       "project \"app\" runs its tools on host \"build\", which is not registered: start it there (`kiv-agent "
       "tool-host -name build`)"},
      {9999, "job host: session 9999: "},
  };
  // No host has registered at this point, which the third case needs: the fixture's session
  // belongs to a project on "build", and the error must say how to start that host. The last case
  // names a session that does not exist and checks that the lookup error carries its number.
  for (const Case& c : cases) {
    auto r = server_->jobs().JobHostName(ctx_, c.session);
    ASSERT_FALSE(r) << c.session;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  // The service's hook is the server's own.
  ASSERT_TRUE(svc_->Jobs);
  // Registers "build", so the session refused in the loop above now resolves. It must stay after
  // the loop.
  StartRealHost();
  auto r = svc_->Jobs->JobHostName(ctx_, session_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "build");
}

// The checks run in order: the job must exist, belong to the session and have a host recorded, and
// that host must be registered. The last case passes them all and is refused by the host itself,
// because NewJob writes a row without starting a process.
TEST_F(JobsTest, OperationsRefuseJobsTheSessionCannotReach) {
  Client& host = StartRealHost();
  (void)host;
  // A second session of the same project. A job is reached through the session that owns it, so
  // sharing the project and the host is not enough.
  const int64_t other = NewSession("app");
  db::Job mine = NewJob(session_, "build");
  db::Job unstarted = NewJob(session_, "");
  db::Job away = NewJob(session_, "gone");
  AddProject("moved", "build");

  struct Case {
    int64_t session, job;
    std::string want;
  } cases[] = {
      {other, mine.ID, fmt::format("job {} belongs to session {}, not to this session", mine.ID, session_)},
      {session_, unstarted.ID, "this job has no host recorded: it was never started"},
      {session_, away.ID, "tool host \"gone\" is not registered: its jobs cannot be reached until it reconnects"},
      {session_, 424242, "no job 424242 (it may have been reaped)"},
      // The host answers for an id it does not hold, named by the method.
      {session_, mine.ID, fmt::format("job.ps: job {} is not on this host", mine.ID)},
  };
  for (const Case& c : cases) {
    auto ps = server_->jobs().JobPS(ctx_, c.session, c.job);
    ASSERT_FALSE(ps);
    EXPECT_EQ(ps.error().message(), c.want);
  }
  // These two refusals come from the server before a request is sent, so they name no method and
  // read the same for every operation. The host's own refusal begins with the method, as "job.ps:
  // ..." does, and could not be compared this way.
  for (const Case& c : {cases[1], cases[2]}) {
    EXPECT_EQ(server_->jobs().JobOutput(ctx_, c.session, c.job, "stdout", 0, 0).error().message(), c.want);
    EXPECT_EQ(server_->jobs().JobGrep(ctx_, c.session, c.job, "stdout", "x", 0, 0, 0).error().message(), c.want);
    EXPECT_EQ(server_->jobs().JobInput(ctx_, c.session, c.job, "x", 0).error().message(), c.want);
    EXPECT_EQ(server_->jobs().JobCloseStdin(ctx_, c.session, c.job).error().message(), c.want);
    EXPECT_EQ(server_->jobs().JobSignal(ctx_, c.session, c.job, "SIGINT", true).error().message(), c.want);
    EXPECT_EQ(server_->jobs().JobVitals(ctx_, c.session, c.job).error().message(), c.want);
    EXPECT_EQ(server_->jobs().JobKill(ctx_, c.session, c.job, 1s, "killed").error().message(), c.want);
  }
  // A failed kill records nothing.
  EXPECT_EQ(Row(away.ID).State, "starting");
  EXPECT_TRUE(Notices(session_).empty());
}

// ---- a job on a real tool host ----

TEST_F(JobsTest, JobRunsWithLayeredEnvironmentAndItsMessagesAndEndReachTheOwnerOnce) {
  StartRealHost();
  db::Job row = NewJob(session_, "build", "make test");
  // The script stops at "read go", which holds the job alive while its message, its adoption by a
  // heartbeat and its first output are looked at; the test decides when it goes on to fail with
  // code 3.
  jobs::Spec spec = ShSpec(row.ID,
                           "echo \"A=$A B=$B P=$P S=$KIV_SESSION_ID T=${TMPDIR:+set}\"; echo hello > \"$KIV_JOB_NOTIFY\"; "
                           "read go; echo FAIL; exit 3");
  // The spec's environment is laid over the project's A=1, B=2 and P=/x: A becomes 2, the others
  // come through. KIV_SESSION_ID and TMPDIR are added on the host, by the session number sent with
  // the start.
  spec.env = {"A=2"};
  spec.notify = true;
  // A short heartbeat keeps the waits below short, since the row learns its pid from a heartbeat
  // and not from the start's answer.
  spec.heartbeat_ms = 30;
  auto st = svc_->Jobs->JobStart(ctx_, session_, spec);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->id, row.ID);
  EXPECT_EQ(st->state, "running");
  ASSERT_GT(st->pid, 0);

  // The notify line arrives as a "message" notice and wakes the owner.
  ASSERT_TRUE(Eventually([&] { return !Notices(session_).empty(); }));
  auto notes = Notices(session_);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Kind, "message");
  EXPECT_EQ(notes[0].Body, fmt::format("job {} (make test) says: hello", row.ID));
  EXPECT_EQ(notes[0].ActivityID, row.ActivityID);
  // The wake follows the stored notice.
  ASSERT_TRUE(Eventually([&] { return !Wakes().empty(); }));
  EXPECT_EQ(Wakes(), std::vector<int64_t>{session_});

  // The row started before the host's first heartbeat recorded nothing: adopting it is the
  // heartbeat's work, the row's address first and then its activity, so both are waited for.
  ASSERT_TRUE(Eventually([&] { return Row(row.ID).PID == st->pid && Act(row.ActivityID).State == "running"; }));
  EXPECT_GT(Act(row.ActivityID).LastHeartbeatAt, 0);

  // Offset 0 reads from the beginning. The "hello" line went to the notify file and so is absent
  // from stdout.
  auto w = server_->jobs().JobOutput(ctx_, session_, row.ID, "stdout", 0, 0);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->data, fmt::format("A=2 B=2 P=/x S={} T=set\n", session_));

  auto in = server_->jobs().JobInput(ctx_, session_, row.ID, "go\n", 0);
  ASSERT_TRUE(in) << in.error().message();

  // The row's state and the notice are waited for separately, because seeing the one does not
  // prove that the other has been stored yet.
  ASSERT_TRUE(Eventually([&] { return Row(row.ID).State == "failed"; }));
  ASSERT_TRUE(Eventually([&] { return Notices(session_).size() == 2; }));
  db::Job ended = Row(row.ID);
  EXPECT_EQ(ended.ExitCode, 3);
  EXPECT_GT(ended.BytesProduced, 0);
  EXPECT_EQ(Act(row.ActivityID).State, "failed");
  notes = Notices(session_);
  EXPECT_EQ(notes[1].Kind, "failed");
  // The tail is the job's last output, ending with its last line.
  const std::string head = fmt::format("job {} (make test) failed, exit code 3 after ", row.ID);
  EXPECT_TRUE(notes[1].Body.starts_with(head)) << notes[1].Body;
  EXPECT_TRUE(notes[1].Body.ends_with("FAIL")) << notes[1].Body;
  // The real running time is not known beforehand, so the text between the head and the next ": "
  // is cut out and just its form is checked: digits, a point and h, m or s, ending in s, such as
  // "1.2s".
  const std::string elapsed = notes[1].Body.substr(head.size(), notes[1].Body.find(": ") - head.size());
  EXPECT_TRUE(elapsed.ends_with("s") && elapsed.find_first_not_of("0123456789.hms") == std::string::npos) << elapsed;
  ASSERT_TRUE(Eventually([&] { return Wakes().size() == 2; }));
  EXPECT_EQ(Wakes(), (std::vector<int64_t>{session_, session_}));

  // Later reports of the same end change nothing: a kill answer, and the heartbeats that follow.
  auto k = server_->jobs().JobKill(ctx_, session_, row.ID, 0ms, "killed");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->status.state, "failed");
  EXPECT_EQ(Notices(session_).size(), 2u);
  EXPECT_EQ(Wakes().size(), 2u);

  // The grep and the reads after the end still reach the spool on the host.
  auto g = server_->jobs().JobGrep(ctx_, session_, row.ID, "stdout", "FAIL", 0, 0, 0);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->total, 1);
  auto v = server_->jobs().JobVitals(ctx_, session_, row.ID);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->status.state, "failed");
}

TEST_F(JobsTest, KillOfAJobTheSessionStoppedStoresTheEndWithoutAWake) {
  StartRealHost();
  db::Job row = NewJob(session_, "build", "sleep");
  // With exec the shell becomes the sleep, so the group holds a single process whose pid is the
  // leader's. The process list below relies on that.
  auto st = server_->jobs().JobStart(ctx_, session_, ShSpec(row.ID, "exec sleep 30"));
  ASSERT_TRUE(st) << st.error().message();
  // The start's answer does not write the row, so the address is recorded here instead of waiting
  // for a heartbeat. The stop after it marks the end as the session's own doing and must come
  // before the kill: it is what keeps the end from waking the owner.
  ASSERT_TRUE(db::SetJobStarted(*db_, ctx_, row.ID, st->pid, st->pgid, st->spool, st->started_at));
  ASSERT_TRUE(db::StopJobBySession(*db_, ctx_, row.ID));

  auto procs = server_->jobs().JobPS(ctx_, session_, row.ID);
  ASSERT_TRUE(procs) << procs.error().message();
  ASSERT_EQ(procs->size(), 1u);
  EXPECT_EQ((*procs)[0].pid, st->pid);

  // The sleep dies of the first signal, well inside the grace, so the notice names SIGTERM and
  // there are no survivors.
  auto k = server_->jobs().JobKill(ctx_, session_, row.ID, 1500ms, "killed");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->status.state, "killed");
  EXPECT_TRUE(k->survivors.empty());
  EXPECT_EQ(Row(row.ID).State, "killed");
  // The host's exit event, sent before its answer, may be the one that records the end (and
  // its notice) while the kill's answer finds it recorded: the notice is looked at once the
  // server has handled what the host sent. Either way there is one.
  Flush(*clients_.back());
  auto notes = Notices(session_);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Kind, "killed");
  EXPECT_TRUE(notes[0].Body.starts_with(fmt::format("job {} (sleep) killed (SIGTERM) after ", row.ID)))
      << notes[0].Body;
  // The notice is stored all the same; just the wake is left out, because a session that stopped
  // its own job has no need of a turn to hear of it.
  EXPECT_TRUE(Wakes().empty());
}

// ---- the tool host's job service ----

TEST_F(JobsTest, HostServiceAnswersEveryRequestWithTheRunner) {
  StartRealHost();
  ConnPtr conn;
  ASSERT_TRUE(Eventually([&] { return server_->hosts().ConnOf("build").has_value(); }));
  conn = server_->hosts().ConnOf("build")->first;
  // Sends a request straight to the host's connection, past the checks on session and row that the
  // server's job operations make. Ids such as 501 therefore need no row in the database. The ten
  // seconds keep a host that does not answer from hanging the test.
  auto call = [&](const std::string& method, json::Value params) -> Result<json::Value> {
    json::Value out;
    if (auto st = server_->workspaces().callHost(Within(10s), conn, method, std::move(params), &out); !st) return Fail(st.error());
    return out;
  };

  // Session 0: no scratch variables and no scratch directory.
  jobs::Spec spec = ShSpec(501, "echo \"[$KIV_SESSION_ID][$TMPDIR]\"; read x; echo got $x; read y; echo end");
  // With a session the host would set TMPDIR to a scratch directory of its own. With session 0
  // this value must reach the job unchanged, and the output read further down shows it as
  // "[/mine]" beside an empty session id.
  spec.env = {"TMPDIR=/mine"};
  auto started = call("job.start", JobStartParams{spec, 0, {}}.ToJSON());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ((*started)["status"]["state"], "running");
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("run/kiv-agent")));

  // The same id again: the runner's refusal asks to remove the spool.
  auto again = call("job.start", JobStartParams{spec, 0, {}}.ToJSON());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("(remove it to reuse the id)"), std::string::npos) << again.error().message();

  // Removing a running job is refused.
  auto rm = call("job.remove", JobRemoveParams{501}.ToJSON());
  ASSERT_FALSE(rm);
  EXPECT_NE(rm.error().message().find("job 501 is running: kill it before removing its spool"), std::string::npos)
      << rm.error().message();

  // Answers the script's first read; the second is left waiting, so the job is still running when
  // its stdin is closed.
  auto in = call("job.input", JobInputParams{501, "yes\n", 200, false}.ToJSON());
  ASSERT_TRUE(in) << in.error().message();
  // Sent without a data key, the same form JobCloseStdin puts on the wire. Closing gives the
  // second read an end of input, the script goes on to print "end" and exits, and the answer is an
  // empty result because nothing was written.
  auto closed = call("job.input", json::Value{{"job_id", 501}, {"close", true}});
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(json::Encode(*closed),
            R"({"result":{"output":"","next":0,"tail":"","at_current_end":false,"truncated":false}})");

  ASSERT_TRUE(Eventually([&] { return runner_->Status(501)->state == "exited"; }));
  auto out = call("job.output", JobOutputParams{501, "stdout", 0, 0}.ToJSON());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out)["window"]["data"], "[][/mine]\ngot yes\nend\n");

  // The list holds ended jobs too, by id; one id, or an unknown one.
  ASSERT_TRUE(call("job.start", JobStartParams{ShSpec(500, "true"), 0, {}}.ToJSON()));
  auto list = call("job.list", JobListParams{}.ToJSON());
  ASSERT_TRUE(list) << list.error().message();
  // Job 500 was started after 501 but comes first: the order is by id, not by start.
  ASSERT_EQ((*list)["jobs"].size(), 2u);
  EXPECT_EQ((*list)["jobs"][0]["id"], 500);
  EXPECT_EQ((*list)["jobs"][1]["id"], 501);
  EXPECT_EQ((*list)["root"], tmp_.Join("spool"));
  // The id alone picks the job here: 501 was started for session 0 and is still found with session
  // 9 in the request.
  auto one = call("job.list", JobListParams{501, 9}.ToJSON());
  ASSERT_TRUE(one);
  ASSERT_EQ((*one)["jobs"].size(), 1u);
  auto unknown = call("job.list", JobListParams{777, 0}.ToJSON());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "job.list: job 777 is not on this host");

  ASSERT_TRUE(Eventually([&] { return runner_->Status(500)->state == "exited"; }));
  // The same request that was refused while the job ran is accepted now that it has ended.
  auto removed = call("job.remove", JobRemoveParams{501}.ToJSON());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(json::Encode(*removed), R"({"removed":true})");

  // Undecodable params are the handler's error.
  auto bad = call("job.kill", json::Value{{"job_id", "one"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("job_id"), std::string::npos);
  EXPECT_TRUE(HasLog("msg=\"job started\""));
}

// Many kills in one request: the host signals every job as it reads it and answers each in order,
// an unknown job with its refusal; more kills than one request takes are refused whole.
TEST_F(JobsTest, HostServiceSignalsABatchOfKillsInOneRequest) {
  StartRealHost();
  ASSERT_TRUE(Eventually([&] { return server_->hosts().ConnOf("build").has_value(); }));
  ConnPtr conn = server_->hosts().ConnOf("build")->first;
  auto call = [&](json::Value params) -> Result<json::Value> {
    json::Value out;
    if (auto st = server_->workspaces().callHost(Within(10s), conn, "job.kills", std::move(params), &out); !st) {
      return Fail(st.error());
    }
    return out;
  };
  // Started on the runner directly, without rows, since this test is about the host's side of the
  // request alone.
  for (int64_t id : {601, 602}) {
    jobs::Spec spec = ShSpec(id, "exec sleep 600");
    spec.grace_ms = 2000;
    ASSERT_TRUE(runner_->Start(spec));
  }
  JobKillsParams p;
  // The unknown job stands between two real ones to show that its refusal neither stops the kill
  // after it nor shifts the answers: results[i] belongs to kills[i]. The two reasons differ so
  // that each can be recognised in the state its job ends in.
  p.kills = {{601, "timed_out"}, {777, "killed"}, {602, "killed"}};
  auto got = call(p.ToJSON());
  ASSERT_TRUE(got) << got.error().message();
  auto r = JobKillsResult::FromJSON(*got);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->results.size(), 3u);
  EXPECT_EQ(r->results[0].job_id, 601);
  ASSERT_TRUE(r->results[0].result.has_value());
  EXPECT_EQ(r->results[1].job_id, 777);
  EXPECT_FALSE(r->results[1].result.has_value());
  EXPECT_NE(r->results[1].error.find("777"), std::string::npos) << r->results[1].error;
  EXPECT_EQ(r->results[2].job_id, 602);
  ASSERT_TRUE(r->results[2].result.has_value());
  // The answer is not taken as proof that the jobs have ended, so their final states are waited
  // for on the runner.
  EXPECT_TRUE(Eventually([&] { return runner_->Status(601)->state == "timed_out"; }, 30s));
  EXPECT_TRUE(Eventually([&] { return runner_->Status(602)->state == "killed"; }, 30s));

  JobKillsParams many;
  // The loop runs up to and including the limit, so it adds 1001 kills, one more than is taken.
  // None of these ids exists, yet the error speaks of the number of kills: the size is checked
  // before any job is looked up.
  for (int64_t i = 0; i <= static_cast<int64_t>(JobKillsParams::kMaxKills); ++i) many.kills.push_back({1000 + i, "killed"});
  auto refused = call(many.ToJSON());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("kills in one request, where at most 1000 are taken"), std::string::npos)
      << refused.error().message();
}

TEST_F(JobsTest, EventsGoToTheNewestConnectionOnly) {
  Client& first = StartRealHost();
  // A client's traffic hook sees each notification it sends, right after the write. The counts
  // are shared with the hooks: a hook may still run after this body returns, until the
  // fixture closes the clients.
  struct Counts {
    // Guards both counts, which the hooks raise while the test body reads them.
    std::mutex mu;
    int first = 0, second = 0;
  };
  auto counts = std::make_shared<Counts>();
  first.SetTrafficHook([counts](const TrafficEvent& ev) {
    if (!ev.Out || ev.Method != "job.heartbeat") return;
    std::lock_guard<std::mutex> g(counts->mu);
    ++counts->first;
  });
  db::Job row = NewJob(session_, "build");
  jobs::Spec spec = ShSpec(row.ID, "read x");
  spec.heartbeat_ms = 30;
  ASSERT_TRUE(server_->jobs().JobStart(ctx_, session_, spec));
  // The server sees the heartbeats through the first connection: the row is adopted.
  ASSERT_TRUE(Eventually([&] { return Row(row.ID).PID > 0; }));

  // A second connection of the same runner, registered under another name, takes the events.
  Client& second = Dial();
  second.SetTrafficHook([counts](const TrafficEvent& ev) {
    if (!ev.Out || ev.Method != "job.heartbeat") return;
    std::lock_guard<std::mutex> g(counts->mu);
    ++counts->second;
  });
  // Serving the same runner a second time moves its events to this connection. The returned detach
  // goes to the fixture's list, as the clients and the runner are the fixture's to take down.
  detaches_.push_back(ServeJobs(second, *runner_, {jobSessionEnv}));
  Register(second, "spare");
  auto count = [&](int Counts::*n) {
    std::lock_guard<std::mutex> g(counts->mu);
    return (*counts).*n;
  };
  // The first connection's count is sampled after two heartbeats have gone through the second,
  // when the change has settled. Up to four more intervals then pass, in which a heartbeat sent
  // the old way would raise it.
  ASSERT_TRUE(Eventually([&] { return count(&Counts::second) >= 2; }));
  const int seen_first = count(&Counts::first);
  ASSERT_TRUE(Eventually([&] { return count(&Counts::second) >= 6; }));
  EXPECT_EQ(count(&Counts::first), seen_first);
  // The job is now reported by "spare", which holds no row for it: an orphan there.
  ASSERT_TRUE(Eventually([&] {
    // The row still names "build" as its host, and an orphan is judged by the name of the
    // connection that reports the job, so the same job that "build" had adopted is an orphan under
    // "spare".
    json::Value jobs = HostJobs(second, "spare");
    return jobs.is_array() && jobs.size() == 1 && jobs[0].value("orphan", false);
  }));
  first.SetTrafficHook(nullptr);
  second.SetTrafficHook(nullptr);
  // The script waits in a read that gets no input, so the job has to be ended here.
  ASSERT_TRUE(runner_->Kill(row.ID, 100ms, "killed"));
}

TEST_F(JobsTest, RequestsCarryTheParamsByteForByte) {
  // The host's answers are canned, so the test can fix both directions: what the server sends for
  // each operation, and which part of the answer it hands back. The values differ between answers
  // (20, 30, 61 and 62), so a mixed-up field would show.
  Client& c = Dial();
  ScriptedHost host(c);
  Register(c, "build");
  db::Job row = NewJob(session_, "build");
  jobs::Status running{.id = row.ID, .state = "running", .pid = 50, .pgid = 50, .spool = "/s", .mode = "pipe"};
  host.Answer("job.start", JobStartResult{running}.ToJSON());
  host.Answer("job.output", json::Value{{"window", jobs::Window{"hi", 20, true, false}.ToJSON()}});
  host.Answer("job.grep", json::Value{{"result", jobs::GrepResult{}.ToJSON()}});
  host.Answer("job.input", json::Value{{"result", jobs::InputResult{"ok", 30, "ok", true, false}.ToJSON()}});
  host.Answer("job.signal", JobSignalResult{true, {61, 62}}.ToJSON());
  host.Answer("job.ps", JobPSResult{{jobs::Proc{50, 1, "sh", "S", 4096, 10}}}.ToJSON());
  host.Answer("job.vitals", json::Value{{"vitals", jobs::Vitals{running, 5, 6, 7, 1, true}.ToJSON()}});
  jobs::KillResult still{running, {50}};
  host.Answer("job.kill", JobKillResult{still}.ToJSON());

  jobs::Spec spec;
  spec.id = row.ID;
  spec.argv = {"make"};
  spec.mode = "pipe";
  spec.host = "build";
  auto st = server_->jobs().JobStart(ctx_, session_, spec);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, running);
  // A negative offset is passed on untouched for the host to interpret; the server does no
  // arithmetic on it. The 0 after it means no limit was given and is left out of the request.
  auto w = server_->jobs().JobOutput(ctx_, session_, row.ID, "stdout", -100, 0);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->data, "hi");
  EXPECT_TRUE(w->eof);
  ASSERT_TRUE(server_->jobs().JobGrep(ctx_, session_, row.ID, "stderr", "E+", 1, 0, 5));
  auto in = server_->jobs().JobInput(ctx_, session_, row.ID, "y\n", 250);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->next, 30);
  ASSERT_TRUE(server_->jobs().JobCloseStdin(ctx_, session_, row.ID));
  auto sig = server_->jobs().JobSignal(ctx_, session_, row.ID, "SIGINT", true);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sig->first);
  EXPECT_EQ(sig->second, (std::vector<int>{61, 62}));
  auto ps = server_->jobs().JobPS(ctx_, session_, row.ID);
  ASSERT_TRUE(ps);
  EXPECT_EQ((*ps)[0].argv, "sh");
  auto v = server_->jobs().JobVitals(ctx_, session_, row.ID);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->disk_bytes, 7);
  auto k1 = server_->jobs().JobKill(ctx_, session_, row.ID, 1500ms, "timed_out");
  ASSERT_TRUE(k1);
  EXPECT_EQ(k1->survivors, std::vector<int>{50});
  // A kill whose answer still reports the job running leaves the row live.
  EXPECT_EQ(Row(row.ID).State, "starting");
  EXPECT_TRUE(HasLog("job did not reach a terminal state"));
  // The wire carries whole milliseconds, and the cast cuts 900 µs to 0. The zero grace is still
  // written out as "grace_ms":0, as the last wanted line shows.
  ASSERT_TRUE(server_->jobs().JobKill(ctx_, session_, row.ID,
                               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(900)),
                               "killed"));

  const std::vector<std::string> want = {
      fmt::format(R"(job.start {{"spec":{{"ID":{},"Argv":["make"],"Cwd":"","Env":null,"Mode":"pipe","Stdin":false,)"
                  R"("Stdout":false,"Stderr":false,"Notify":false,"GraceMS":0,"HeartbeatMS":0,"Host":"build"}},)"
                  R"("session_id":{},"project_env":["A=1","B=2","P=/x"]}})",
                  row.ID, session_),
      fmt::format(R"(job.output {{"job_id":{},"stream":"stdout","from":-100}})", row.ID),
      fmt::format(R"(job.grep {{"job_id":{},"stream":"stderr","pattern":"E+","before":1,"max":5}})", row.ID),
      fmt::format(R"(job.input {{"job_id":{},"data":"y\n","settle_ms":250}})", row.ID),
      fmt::format(R"(job.input {{"job_id":{},"close":true}})", row.ID),
      fmt::format(R"(job.signal {{"job_id":{},"signal":"SIGINT","group":true}})", row.ID),
      fmt::format(R"(job.ps {{"job_id":{}}})", row.ID),
      fmt::format(R"(job.vitals {{"job_id":{}}})", row.ID),
      fmt::format(R"(job.kill {{"job_id":{},"grace_ms":1500,"reason":"timed_out"}})", row.ID),
      fmt::format(R"(job.kill {{"job_id":{},"grace_ms":0,"reason":"killed"}})", row.ID),
  };
  // The whole list is compared, in the order of the calls, so an extra or repeated request would
  // fail as well as a changed one. Zero options are absent: the grep has "before" and "max" but no
  // "after".
  EXPECT_EQ(host.Sent(), want);

  // A project without environment sends no project_env.
  AddProject("bare", "build");
  const int64_t bare = NewSession("bare");
  db::Job row2 = NewJob(bare, "build");
  spec.id = row2.ID;
  ASSERT_TRUE(server_->jobs().JobStart(ctx_, bare, spec));
  EXPECT_EQ(host.Sent().back().find("project_env"), std::string::npos) << host.Sent().back();
  // A host's refusal names the method; an answer that does not decode is an error.
  host.Answer("job.ps", json::Value{{"procs", "many"}});
  // The new canned answer has taken the place of the earlier one for job.ps. Its text where a list
  // belongs must come back as an error naming the key, not as an empty process list.
  auto bad = server_->jobs().JobPS(ctx_, session_, row.ID);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("procs"), std::string::npos);
}

TEST_F(JobsTest, CraftedEventsAreRecordedOnlyForTheHostsOwnRows) {
  Client& c = Dial();
  ScriptedHost host(c);
  Register(c, "build");
  db::Job row = NewJob(session_, "build", "make test");
  db::Job other = NewJob(session_, "elsewhere");
  const int64_t gone_owner = NewSession("app");
  // The job's row outlives its session, so an end can still be reported for an owner that no
  // longer exists.
  db::Job orphaned = NewJob(gone_owner, "build");
  ASSERT_TRUE(db::DeleteSession(*db_, ctx_, gone_owner));

  // A notification has no answer, so nothing tells the sender when it has been handled. Flush must
  // come before the checks, above all before those that expect nothing to have changed.
  auto event = [&](JobEventParams e) { c.Notify("job.event", e.ToJSON()); };
  // The events up to the flush are each refused or partly taken: an unknown id, a row of another
  // host, an unknown kind, two output counts, and an "exit" whose state is still a live one, which
  // must not end the row.
  event({.job_id = 999999, .kind = "exit", .state = "failed"});
  event({.job_id = other.ID, .kind = "exit", .state = "failed"});
  event({.job_id = row.ID, .kind = "wobble"});
  event({.job_id = row.ID, .kind = "output", .bytes = 100, .last_output_at = 5000});
  event({.job_id = row.ID, .kind = "output", .bytes = 40, .last_output_at = 4000});  // never lowers
  event({.job_id = row.ID, .kind = "exit", .state = "running"});
  c.Notify("job.event", json::Value{{"job_id", "x"}, {"kind", "exit"}});  // does not decode: dropped
  Flush(c);
  EXPECT_TRUE(HasLog("job event for an unknown job"));
  EXPECT_TRUE(HasLog("job event from another host"));
  EXPECT_TRUE(HasLog("unknown job event"));
  EXPECT_TRUE(HasLog("job did not reach a terminal state"));
  EXPECT_EQ(Row(row.ID).State, "starting");
  EXPECT_EQ(Row(row.ID).BytesProduced, 100);
  EXPECT_EQ(Row(row.ID).LastOutputAt, 5000);
  // The row keeps the larger count of 100, while the activity holds the count that was reported
  // last.
  EXPECT_EQ(Act(row.ActivityID).BytesProduced, 40);
  EXPECT_EQ(Row(other.ID).State, "starting");
  EXPECT_TRUE(Notices(session_).empty());

  event({.job_id = row.ID, .kind = "exit", .state = "killed", .term_signal = "SIGKILL", .tail = std::string(1000, 'e'),
         .tail_stream = "stderr"});
  event({.job_id = row.ID, .kind = "exit", .state = "failed", .exit_code = 1});  // the second end changes nothing
  event({.job_id = row.ID, .kind = "notify", .message = "still here"});          // an ended row still hears
  event({.job_id = orphaned.ID, .kind = "exit", .state = "exited"});             // the owner is gone
  Flush(c);
  EXPECT_EQ(Row(row.ID).State, "killed");
  EXPECT_EQ(Row(row.ID).TermSignal, "SIGKILL");
  EXPECT_EQ(Act(row.ActivityID).State, "killed");
  EXPECT_TRUE(Act(row.ActivityID).FinishedAt.has_value());
  EXPECT_EQ(Row(orphaned.ID).State, "exited");
  auto notes = Notices(session_);
  // Two notices from four events: the second end and the end without an owner add none. The
  // deleted session's row is still brought to "exited", which is checked above.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].Kind, "killed");
  // No elapsed time, because this row was never given a start. The tail of 1000 characters is cut
  // to its last 400 and marked as stderr, as in the notice tests.
  EXPECT_EQ(notes[0].Body,
            fmt::format("job {} (make test) killed (SIGKILL): stderr: …{}", row.ID, std::string(400, 'e')));
  EXPECT_EQ(notes[1].Kind, "message");
  EXPECT_EQ(notes[1].Body, fmt::format("job {} (make test) says: still here", row.ID));
  EXPECT_EQ(Wakes(), (std::vector<int64_t>{session_, session_}));
}

// One heartbeat carries six statuses, each for a row in a different situation, so that the
// handling of one can be seen not to disturb the next.
TEST_F(JobsTest, HeartbeatsAdoptStampAndMarkOrphans) {
  Client& c = Dial();
  ScriptedHost host(c);
  Register(c, "build");
  db::Job fresh = NewJob(session_, "build");
  db::Job ending = NewJob(session_, "build", "deploy");
  db::Job stopped = NewJob(session_, "build", "watch");
  // Gives the row a running job's address before the stop, so that the heartbeat reports the end
  // of a job the server already knew to be running.
  ASSERT_TRUE(db::SetJobStarted(*db_, ctx_, stopped.ID, 70, 70, "/s/w", 1000));
  ASSERT_TRUE(db::StopJobBySession(*db_, ctx_, stopped.ID));
  db::Job foreign = NewJob(session_, "elsewhere");
  db::Job done = NewJob(session_, "build");
  // Already ended before the heartbeat claims it is running: a late report must not bring an ended
  // row back to life.
  ASSERT_TRUE(db::FinishJob(*db_, ctx_, done.ID, "exited", 0, "", 0));

  JobHeartbeatParams hb;
  hb.host = "lies";  // the connection's registration decides
  hb.jobs = {
      {.id = fresh.ID, .state = "running", .pid = 60, .pgid = 60, .started_at = 1234, .last_output_at = 77,
       .bytes = 10, .spool = "/s/f", .mode = "pipe"},
      {.id = ending.ID, .state = "exited", .pid = 61, .pgid = 61, .bytes = 3},
      {.id = stopped.ID, .state = "killed", .pid = 70, .pgid = 70, .term_signal = "SIGTERM"},
      {.id = foreign.ID, .state = "running", .pid = 62},
      {.id = 888888, .state = "running", .pid = 63},
      {.id = done.ID, .state = "running", .pid = 64},
  };
  c.Notify("job.heartbeat", hb.ToJSON());
  // The request follows the heartbeat on the same connection, so its answer also shows that the
  // heartbeat has been handled, and the rows can be read without a flush or a wait.
  json::Value listed = HostJobs(c, "build");

  db::Job adopted = Row(fresh.ID);
  EXPECT_EQ(adopted.State, "running");
  EXPECT_EQ(adopted.PID, 60);
  EXPECT_EQ(adopted.Spool, "/s/f");
  EXPECT_EQ(adopted.StartedAt, 1234);
  EXPECT_EQ(adopted.BytesProduced, 10);
  db::Activity act = Act(fresh.ActivityID);
  EXPECT_EQ(act.State, "running");
  EXPECT_GT(act.LastHeartbeatAt, 0);
  EXPECT_EQ(act.BytesProduced, 10);
  EXPECT_TRUE(HasLog("job record adopted the host's address"));

  EXPECT_EQ(Row(ending.ID).State, "exited");
  EXPECT_EQ(Row(stopped.ID).State, "killed");
  EXPECT_EQ(Row(foreign.ID).State, "starting");
  EXPECT_EQ(Row(done.ID).State, "exited");
  auto notes = Notices(session_);
  ASSERT_EQ(notes.size(), 2u);
  // The row goes from "starting" to "exited" in one step: a heartbeat that already reports an end
  // is enough to file the notice, even when no exit event came.
  EXPECT_EQ(notes[0].Body, fmt::format("job {} (deploy) exited, exit code 0", ending.ID));
  EXPECT_EQ(notes[1].Kind, "killed");
  // The job the session stopped itself ends without a wake.
  EXPECT_EQ(Wakes(), std::vector<int64_t>{session_});

  // The list holds what the host reported, all six statuses, and not just those that match a row
  // of its own.
  ASSERT_EQ(listed.size(), 6u);
  std::map<int64_t, bool> orphan;
  // The orphan key may be missing, which is read as false.
  for (const auto& s : listed) orphan[s["id"].get<int64_t>()] = s.contains("orphan") && s["orphan"].get<bool>();
  EXPECT_FALSE(orphan[fresh.ID]);
  // A job is an orphan when this host has no row for it, either because the row names another host
  // or because there is none at all. The ended row below is still this host's own, so it is not
  // marked.
  EXPECT_TRUE(orphan[foreign.ID]);
  EXPECT_TRUE(orphan[888888]);
  EXPECT_FALSE(orphan[done.ID]);

  // A connection without a registration updates no list and reaches only rows without a host.
  Client& stranger = Dial();
  db::Job hostless = NewJob(session_, "");
  JobHeartbeatParams hb2;
  // The second status claims the end of a job that belongs to "build". Coming from a connection
  // that has not registered under that name, it must leave the row running.
  hb2.jobs = {{.id = hostless.ID, .state = "running", .pid = 80}, {.id = fresh.ID, .state = "exited"}};
  stranger.Notify("job.heartbeat", hb2.ToJSON());
  Flush(stranger);
  EXPECT_EQ(Row(hostless.ID).PID, 80);
  EXPECT_EQ(Row(fresh.ID).State, "running");
  EXPECT_EQ(HostJobs(c, "build").size(), 6u);

  // One heartbeat holds the reader for a bounded number of statuses.
  JobHeartbeatParams flood;
  // Nine statuses, ids 1'000'000 to 1'000'008, one more than are taken here. The heartbeat is
  // shortened and not refused: the list goes from the six earlier jobs to the eight that were
  // kept, since a heartbeat replaces the list instead of adding to it.
  for (int64_t id = 1'000'000; id < 1'000'009; ++id) flood.jobs.push_back({.id = id, .state = "running"});
  c.Notify("job.heartbeat", flood.ToJSON());
  EXPECT_EQ(HostJobs(c, "build").size(), 8u);
  EXPECT_TRUE(HasLog("job heartbeat: statuses past the cap left out"));
}

}  // namespace
}  // namespace kiv::rpc
