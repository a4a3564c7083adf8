// The job tool over a real store with a recording JobHost: dispatch, start (arguments, records,
// failures, watcher), and the verbs after a start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "db/config/aliases.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/work/notices.h"
#include "job_fixture.h"
#include "prompt/prompt.h"

namespace kiv::agent::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- dispatch ----

TEST_F(JobToolTest, DispatchTrimsTheVerbAndRefusesBlankAndUnknownOnes) {
  // The verb is trimmed but its case is kept: "  status " reaches status, while "Start" further
  // down is unknown. A status call with no id lists the session's jobs, so "no jobs" shows that
  // dispatch got as far as the verb.
  EXPECT_EQ(JobOK(R"({"verb":"  status "})"), "no jobs");
  // The names and their order are part of both refusal messages, so a verb added to the tool has
  // to be added here in the same position.
  const std::string verbs = "start, status, output, grep, ps, input, signal, wait, extend, kill";
  EXPECT_EQ(JobErr(R"({"verb":"  "})"), "job: verb is required (one of " + verbs + ")");
  EXPECT_EQ(JobErr(R"({})"), "job: verb is required (one of " + verbs + ")");
  EXPECT_EQ(JobErr(R"({"verb":"Start"})"), "job: unknown verb \"Start\" (want one of " + verbs + ")");
  EXPECT_THAT(JobErr(R"({"verb":7})"), StartsWith("job: argument \"verb\" must be a string"));
}

// ---- start: arguments ----

TEST_F(JobToolTest, StartRefusesBadArgumentsBeforeWritingAnything) {
  // Five cases share this text: zero, negative, absent, unparsable and space-led timeouts. " 1h"
  // is among them, so a duration is not trimmed the way a verb or a watch brief is.
  const std::string act1 =
      "job.start: timeout is required and must be a positive duration like \"2h\" (no job without a deadline)";
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"cmd":"make","argv":["make"],"timeout":"1h"})",
       "job.start: give cmd (the program) or argv (the program and its arguments), not both"},
      {R"({"argv":["","x"],"timeout":"1h"})", "job.start: argv[0] is empty"},
      {R"({"timeout":"1h"})", "job.start: give cmd (the program) or argv (the program and its arguments)"},
      {R"({"cmd":"make","timeout":"0s"})", act1},
      {R"({"cmd":"make","timeout":"-5m"})", act1},
      {R"({"cmd":"make"})", act1},
      {R"({"cmd":"make","timeout":"30 minutes"})", act1},
      {R"({"cmd":"make","timeout":" 1h"})", act1},
      {R"({"cmd":"make","timeout":"1h","mode":"PTY"})", "job.start: mode \"PTY\" is neither pipe nor pty"},
      {R"({"cmd":"make","timeout":"1h","watch":"  ","watch_may_kill":true})",
       "job.start: watch_may_kill needs a watch brief — say what the watcher should watch for (no brief, no "
       "watcher)"},
      {R"({"cmd":"make","timeout":"1h","grace":"soon"})",
       "job.start: grace \"soon\" is not a positive duration like \"10s\""},
      {R"({"cmd":"make","timeout":"1h","grace":"0s"})", "job.start: grace \"0s\" is not a positive duration like \"10s\""},
      {R"({"cmd":"make","timeout":"1h","grace":"5m1s"})",
       "job.start: grace 5m1s is over the 5m0s cap: a job that needs longer than that to die needs a person"},
      {R"({"cmd":"make","timeout":"1h","stdin":"yes"})", "job.start: argument \"stdin\" must be a boolean, got a string"},
      {R"({"cmd":"make","timeout":"1h","watch_thresholds":{"disk_over":"big"}})",
       "job.start: argument \"watch_thresholds.disk_over\" must be an integer, got a string"},
  };
  for (const auto& c : cases) {
    // substr(1) drops the opening brace of the case's object so that the verb can be spliced in
    // front: {"timeout":"1h"} becomes {"verb":"start","timeout":"1h"}. A case therefore needs at
    // least one member, or the result would end in a stray comma and fail as JSON instead.
    auto r = Job(R"({"verb":"start",)" + c.args.substr(1));
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().message(), c.want) << c.args;
  }
  // One shared store serves all the cases, so a single job row left by any refusal would show up
  // in this listing. The host's call list is the second half of the proof.
  EXPECT_EQ(JobOK(R"({"verb":"status"})"), "no jobs");
  EXPECT_TRUE(host_->Calls().empty());
}

TEST_F(JobToolTest, StartNeedsTheHookAWorkspaceAndAToolHost) {
  // The hook is put back before the next step; left null, its own refusal would hide the two that
  // follow.
  svc_->Jobs = nullptr;
  EXPECT_EQ(JobErr(R"({"verb":"start","cmd":"make","timeout":"1h"})"),
            "job.start: this server has no job dispatch wired, so nothing was started");
  svc_->Jobs = host_;
  int64_t bare = NewSession();
  EXPECT_EQ(JobErr(R"({"verb":"start","cmd":"make","timeout":"1h"})", bare),
            fmt::format("job.start: session {} has no workspace to run in: a job's cwd travels with the start "
                        "request, and there is none to send",
                        bare));
  // No model is bound to the watcher alias in this test, yet the answer is the host's error
  // although a watch brief was given. The tool host is thus resolved before a watcher is tried,
  // and before a job row is written.
  host_->host_name = Fail(Error("project \"lab-app\" runs its tools on host \"lab\", which is not registered"));
  EXPECT_EQ(JobErr(R"({"verb":"start","cmd":"make","timeout":"1h","watch":"tests"})"),
            "job.start: project \"lab-app\" runs its tools on host \"lab\", which is not registered");
  EXPECT_EQ(JobOK(R"({"verb":"status"})"), "no jobs");
  EXPECT_TRUE(host_->Calls().empty());
}

// ---- start: what it writes ----

TEST_F(JobToolTest, StartWritesTheRowsSendsTheSpecAndAnswers) {
  // The grace of 5m sits exactly on the cap that 5m1s exceeds in the refusal table, and must come
  // out as 300000 ms. The program name holds a space on purpose, to show that cmd is not split
  // into words.
  std::string out = JobOK(
      R"({"verb":"start","cmd":"make test","timeout":"5m","env":["A=1"],"grace":"5m","stdin":false,"notify":false})");
  auto jobs = db::JobsBySession(*db_, ctx_, owner_, 0);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  const db::Job& j = (*jobs)[0];
  EXPECT_EQ(out, fmt::format("job {} started on host \"lab\" (pid 4242, mode pipe, deadline in 5m0s)", j.ID));
  EXPECT_EQ(j.Command, "make test");
  EXPECT_EQ(j.Host, "lab");
  EXPECT_EQ(j.Workspace, "/work/tree");
  EXPECT_EQ(j.State, "running");
  EXPECT_EQ(j.PID, 4242);
  EXPECT_EQ(j.Spool, "/spool/x");
  EXPECT_FALSE(j.StdinOpen);
  // Job and activity point at each other: the job carries ActivityID, and the activity carries the
  // job's id in RefID. Deadline and heartbeat live on the activity, so code that changes them has
  // to go through this link.
  db::Activity a = ActivityByID(j.ActivityID);
  EXPECT_EQ(a.Kind, "job");
  EXPECT_EQ(a.RefID, j.ID);
  EXPECT_EQ(a.OwnerSession, owner_);
  EXPECT_EQ(a.State, "running");
  // The duration is measured against a running clock, hence the two seconds of tolerance around 5
  // x 60000. The heartbeat below is exact because a tenth of five minutes, 30000, is raised to the
  // floor of 60000.
  EXPECT_NEAR(static_cast<double>(a.OriginalDurationMs), 300000.0, 2000.0);
  EXPECT_EQ(a.HeartbeatInterval, 60000);
  ASSERT_EQ(host_->starts.size(), 1u);
  const jobs::Spec& spec = host_->starts[0];
  // The host is given the row's own id, so the row has to exist before the request goes out. That
  // order is why a refused start leaves a failed row behind instead of none.
  EXPECT_EQ(spec.id, j.ID);
  EXPECT_EQ(spec.argv, std::vector<std::string>{"make test"});  // one program name, never split
  EXPECT_EQ(spec.cwd, "/work/tree");
  EXPECT_EQ(spec.env, std::vector<std::string>{"A=1"});
  EXPECT_EQ(spec.mode, "pipe");
  EXPECT_FALSE(spec.want_stdin);
  EXPECT_TRUE(spec.want_stdout);
  EXPECT_TRUE(spec.want_stderr);
  EXPECT_FALSE(spec.notify);
  EXPECT_EQ(spec.grace_ms, 300000);
  EXPECT_EQ(spec.heartbeat_ms, 60000);
  EXPECT_EQ(spec.host, "lab");
}

TEST_F(JobToolTest, HeartbeatIsATenthOfTheGrantedTimeWithinAMinuteAndAnHour) {
  // Traced through the rule: 5m gives 30 s, raised to 60000; 20m gives 120000 and stays as it is;
  // 10h gives 3600000, which is the upper bound itself.
  struct Case {
    std::string timeout;
    int64_t heartbeat;
  } cases[] = {{"5m", 60000}, {"20m", 120000}, {"10h", 3600000}};
  for (const auto& c : cases) {
    JobOK(R"({"verb":"start","argv":["sleep","1"],"timeout":")" + c.timeout + R"(","mode":"pty","stderr":false})");
    ASSERT_FALSE(host_->starts.empty());
    EXPECT_EQ(host_->starts.back().heartbeat_ms, c.heartbeat) << c.timeout;
    EXPECT_TRUE(host_->starts.back().want_stderr) << "a pty job's one stream is both";
    // The request names no grace, so this is the default of ten seconds.
    EXPECT_EQ(host_->starts.back().grace_ms, 10000);
    db::Job j = GetJob(host_->starts.back().id);
    // The activity row and the spec sent to the host must hold the same interval, since one
    // describes what the other was told to do.
    EXPECT_EQ(ActivityByID(j.ActivityID).HeartbeatInterval, c.heartbeat) << c.timeout;
  }
}

TEST_F(JobToolTest, ASubagentsJobIsClampedToItsOwnDeadline) {
  // Child fills this in with the subagent's own activity, whose deadline is 600000 ms away. The
  // assertions below compare against that stored value and not against a freshly computed one.
  db::Activity own;
  int64_t child = Child(owner_, "worker", "running", &own, 600000);
  // A start from a session with no workspace is refused, so the child needs one before the clamp
  // can be seen.
  ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, child, "/work/tree"));
  std::string out = JobOK(R"({"verb":"start","cmd":"make","timeout":"2h"})", child);
  EXPECT_THAT(out, HasSubstr("deadline in 10m0s"));
  EXPECT_THAT(out, HasSubstr("; the deadline was clamped to this session's own (" + RFC3339(own.DeadlineAt, true) + ")"));
  db::Job j = GetJob(host_->starts.back().id);
  db::Activity a = ActivityByID(j.ActivityID);
  // Exact equality, because the clamped deadline is the session's own value and is not rebuilt
  // from now plus a duration. The duration on the next line is measured from the clock and gets a
  // tolerance.
  EXPECT_EQ(a.DeadlineAt, own.DeadlineAt);
  EXPECT_NEAR(static_cast<double>(a.OriginalDurationMs), 600000.0, 2000.0);
  // A tenth of the ten minutes granted is 60000. Had the heartbeat been taken from the two hours
  // asked for, it would be 720000.
  EXPECT_EQ(a.HeartbeatInterval, 60000);
}

TEST_F(JobToolTest, AMaskingFinalStatementPutsTheWarningFirst) {
  // A shell reports the status of its last statement, so here a failing make would be covered by
  // the echo that follows it and the job would look like a success.
  std::string out = JobOK(R"({"verb":"start","argv":["sh","-c","make test; echo done"],"timeout":"1h"})");
  // The statement that masks the status is named by its command.
  std::string warning = prompt::JobExitStatusWarning({"echo"});
  ASSERT_FALSE(warning.empty());
  EXPECT_THAT(out, StartsWith(warning + "\njob "));
  // The stored command is argv joined with single spaces and no quoting. It is fit for display,
  // but the bounds of the third argument are gone, so argv cannot be rebuilt from it.
  EXPECT_EQ(GetJob(host_->starts.back().id).Command, "sh -c make test; echo done");
}

TEST_F(JobToolTest, AHostThatRefusesTheStartLeavesAFailedRowAndNotice) {
  host_->start_answer = Fail(Error("exec: make: not found"));
  EXPECT_EQ(JobErr(R"({"verb":"start","cmd":"make","timeout":"1h"})"),
            "job.start: host \"lab\" did not start it: exec: make: not found");
  auto jobs = db::JobsBySession(*db_, ctx_, owner_, 0);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].State, "failed");
  // A job that never ran still stores exit code 0, so the code means nothing without the state
  // beside it.
  EXPECT_EQ((*jobs)[0].ExitCode, 0);
  db::Activity a = ActivityByID((*jobs)[0].ActivityID);
  EXPECT_EQ(a.State, "failed");
  // Its record, filed as told: the tool's own error told it, and no turn runs to tell it again.
  EXPECT_TRUE(Pending(owner_).empty());
  // AllNotices also returns the delivered notices that Pending leaves out, which is how a record
  // can be present here while the list above is empty.
  auto notes = AllNotices(owner_);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, "failed");
  EXPECT_EQ(notes[0].activity, a.ID);
  EXPECT_EQ(notes[0].body, "job.start: host \"lab\" did not start it: exec: make: not found");
  EXPECT_TRUE(notes[0].delivered);
  EXPECT_TRUE(hooks_->wakes().empty()) << "the owner learns it from the tool's own error";
}

TEST_F(JobToolTest, AJobThatEndedBeforeTheStartAnswerKeepsItsOutcome) {
  // The host reports the start after the row already ended: the end stays.
  host_->start_answer = jobs::Status{.id = 0, .state = "running", .pid = 77, .pgid = 77, .spool = "/s", .mode = "pipe"};
  JobOK(R"({"verb":"start","cmd":"true","timeout":"1h"})");
  int64_t id = host_->starts.back().id;
  // The late answer is replayed by hand: the row is ended first, and the started update is applied
  // after it. SetJobStarted then succeeds with false, meaning that no row changed, so a caller has
  // to look at the value and not just at the error.
  ASSERT_TRUE(db::FinishJob(*db_, ctx_, id, "exited", 0, "", 0));
  auto changed = db::SetJobStarted(*db_, ctx_, id, 77, 77, "/s", 0);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(GetJob(id).State, "exited");
}

// ---- start: watchers ----

TEST_F(JobToolTest, AWatcherThatCannotBeSpawnedFailsTheStart) {
  // The alias is left unbound on purpose; BindWatcher is what the tests below call to give it a
  // model.
  std::string err = JobErr(R"({"verb":"start","cmd":"make","timeout":"1h","watch":"the test run"})");
  EXPECT_THAT(err, StartsWith("job.start: spawn watcher: "));
  EXPECT_THAT(err, HasSubstr("uses alias \"watcher\", which no model is bound to"));
  EXPECT_THAT(err, HasSubstr("(the job was not started: a job that goes unwatched is worse than one that never ran)"));
  // The watcher is spawned after the job and its activity are written but before the host is
  // asked. A failure at this point therefore leaves two failed rows and no start request.
  EXPECT_TRUE(host_->starts.empty());
  auto jobs = db::JobsBySession(*db_, ctx_, owner_, 0);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].State, "failed");
  EXPECT_EQ(ActivityByID((*jobs)[0].ActivityID).State, "failed");
  EXPECT_TRUE(Pending(owner_).empty());
  auto notes = AllNotices(owner_);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].delivered);
  // The notice has its own wording and does not repeat the tool's error text, unlike the one for a
  // host refusal.
  EXPECT_THAT(notes[0].body, StartsWith("job.start: no watcher could be spawned, so the job was not started: spawn "
                                        "watcher: "));
  // The failed spawn leaves no child session behind, whereas a watcher retired after a host
  // refusal keeps its row.
  auto kids = db::ChildrenSessions(*db_, ctx_, owner_);
  ASSERT_TRUE(kids);
  EXPECT_TRUE(kids->empty());
}

TEST_F(JobToolTest, AWatchedStartSpawnsBriefsAndWakesTheWatcher) {
  BindWatcher();
  // The brief is padded to show that it is trimmed. Of the thresholds, no_output_for is set,
  // disk_over is 0 and the memory one is absent; the last two both appear as 2048 MB in the brief,
  // so zero means the default and does not switch the check off.
  std::string out = JobOK(
      R"({"verb":"start","argv":["sh","-c","make test; echo done"],"timeout":"1h","watch":"  the nightly tests  ","watch_thresholds":{"no_output_for":120,"disk_over":0}})");
  auto kids = db::ChildrenSessions(*db_, ctx_, owner_);
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 1u);
  const db::Session& w = (*kids)[0];
  db::Job j = GetJob(host_->starts.back().id);
  EXPECT_THAT(out, HasSubstr(fmt::format("; watched by session {}", w.ID)));
  EXPECT_EQ(j.WatcherSessionID, w.ID);
  EXPECT_EQ(Session(w.ID).Purpose, "monitor");
  EXPECT_EQ(w.Title, "owner — watcher");
  EXPECT_EQ(w.ProjectName, "lab-app/watcher");
  EXPECT_EQ(w.Alias, "watcher");
  EXPECT_EQ(w.Depth, 1);
  EXPECT_EQ(w.WorkspacePath, "/work/tree");
  EXPECT_EQ(w.Host, "lab");
  // The list is parsed and encoded again, so the comparison does not hang on how the stored JSON
  // is spaced. job.kill is the verb that is missing: a watcher without leave to kill is granted
  // the tool verb by verb.
  auto allowed = json::Parse(w.AllowedTools);
  ASSERT_TRUE(allowed) << w.AllowedTools;
  EXPECT_EQ(json::Encode(*allowed),
            R"(["keep_watching","job.start","job.status","job.output","job.grep","job.ps","job.input","job.signal",)"
            R"("job.wait","job.extend","ask_parent"])");
  db::Activity wa = ActivityOf(w.ID);
  EXPECT_EQ(wa.OwnerSession, owner_);
  EXPECT_EQ(wa.State, "starting");
  // The watcher lives exactly as long as the job it watches, and takes the job's stored deadline,
  // not one computed again.
  EXPECT_EQ(wa.DeadlineAt, ActivityByID(j.ActivityID).DeadlineAt);
  // The brief reaches the watcher as a pending notice of kind "input" filed under its own
  // activity, and the wake checked at the end is what makes it run. The activity still says
  // "starting" because no turn has run yet.
  auto notes = Pending(w.ID);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Kind, "input");
  EXPECT_EQ(notes[0].ActivityID, wa.ID);
  const std::string& brief = notes[0].Body;
  EXPECT_THAT(brief, StartsWith(fmt::format(
                         "the nightly tests\n\nYou are watching one job and nothing else. It is job {} on host \"lab\": "
                         "sh -c make test; echo done\nIt runs in /work/tree, and its deadline is {}.\n",
                         j.ID, RFC3339(wa.DeadlineAt, true))));
  EXPECT_THAT(brief, HasSubstr("- no output for 120 seconds\n- its spool grows past 2048 MB\n- its resident memory "
                               "grows past 2048 MB\n- the job ends\n"));
  EXPECT_THAT(brief, HasSubstr("You may kill it: false.\n"));
  EXPECT_THAT(brief, HasSubstr(fmt::format("The job id you were started for is {}: every job tool takes it.\n\n{}",
                                           j.ID, prompt::JobExitStatusWarning({"echo"}))));
  // The watcher is the one session woken; the owner has the tool's answer already.
  EXPECT_EQ(hooks_->wakes(), std::vector<int64_t>{w.ID});
}

TEST_F(JobToolTest, AWatcherThatMayKillKeepsTheWholeJobTool) {
  BindWatcher();
  JobOK(R"({"verb":"start","cmd":"make","timeout":"1h","watch":"tests","watch_may_kill":true})");
  auto kids = db::ChildrenSessions(*db_, ctx_, owner_);
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 1u);
  // The bare name "job" covers the whole tool, kill included, in place of the list of single
  // verbs.
  EXPECT_EQ((*kids)[0].AllowedTools, R"(["keep_watching","job","ask_parent"])");
  EXPECT_THAT(Pending((*kids)[0].ID)[0].Body, HasSubstr("You may kill it: true."));
}

TEST_F(JobToolTest, AHostRefusalRetiresTheSpawnedWatcher) {
  BindWatcher();
  host_->start_answer = Fail(Error("no such program"));
  EXPECT_EQ(JobErr(R"({"verb":"start","cmd":"make","timeout":"1h","watch":"tests"})"),
            "job.start: host \"lab\" did not start it: no such program");
  auto kids = db::ChildrenSessions(*db_, ctx_, owner_);
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 1u);
  // The spawn comes before the host's answer, so a refusal has to undo it: the session stops being
  // live and its activity ends as killed, but the row stays as a record.
  EXPECT_FALSE(Session((*kids)[0].ID).live());
  EXPECT_EQ(ActivityOf((*kids)[0].ID).State, "killed");
  EXPECT_TRUE(Pending((*kids)[0].ID).empty()) << "no brief for a watcher whose job never ran";
  EXPECT_THAT(sink_->Text(), HasSubstr("watcher retired"));
}

TEST_F(JobToolTest, ABlankBriefStartsUnwatched) {
  // A brief of white space counts as none. The alias is unbound in this test, so an attempt to
  // spawn a watcher would have failed the start.
  std::string out = JobOK(R"({"verb":"start","cmd":"make","timeout":"1h","watch":" \n "})");
  EXPECT_THAT(out, ::testing::Not(HasSubstr("watched")));
  auto kids = db::ChildrenSessions(*db_, ctx_, owner_);
  ASSERT_TRUE(kids);
  EXPECT_TRUE(kids->empty());
}

// ---- the watcher spawn's refusals ----

TEST_F(JobToolTest, SpawnWatcherRefusesParentsItCannotFollow) {
  BindWatcher();
  const int64_t deadline = NowMs() + 3600000;
  // A session that pins no tool host.
  db::Project free;
  free.Name = "free";
  ASSERT_TRUE(db::AddProject(*db_, ctx_, free));
  auto fs = db::CreateSession(*db_, ctx_, "f", db::ProjectByName(*db_, ctx_, "free")->ID, "");
  ASSERT_TRUE(fs);
  // With a workspace set, the absent tool host is what remains for the refusal to name.
  ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, fs->ID, "/w"));
  auto r = SpawnWatcher(*svc_, ctx_, fs->ID, 0, false, deadline);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("spawn watcher: parent session {} runs on a calling connection (project \"free\" pins no tool "
                        "host, or pins 'caller'); a watcher cannot inherit it. Pin a tool host (project set "
                        "free host <name>) or run one: kiv-agent tool-host",
                        fs->ID));
  // A parent without a workspace.
  auto nows = db::CreateSession(*db_, ctx_, "n", lab_.ID, "");
  ASSERT_TRUE(nows);
  r = SpawnWatcher(*svc_, ctx_, nows->ID, 0, false, deadline);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("has no workspace to attach to"));
  // A watcher cannot spawn a watcher.
  auto w = SpawnWatcher(*svc_, ctx_, owner_, 0, false, deadline);
  ASSERT_TRUE(w) << w.error().message();
  r = SpawnWatcher(*svc_, ctx_, w->ID, 0, false, deadline);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("spawn watcher: session {} has purpose \"monitor\", so it is itself a watcher: a watcher "
                        "cannot spawn a watcher",
                        w->ID));
  // No deadline: the half-made session is deleted again.
  auto before = db::ChildrenSessions(*db_, ctx_, owner_);
  r = SpawnWatcher(*svc_, ctx_, owner_, 0, false, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("spawn watcher: no deadline for watcher of session {} (every activity declares one)",
                        owner_));
  auto after = db::ChildrenSessions(*db_, ctx_, owner_);
  EXPECT_EQ(after->size(), before->size());
}

TEST_F(JobToolTest, AWatcherProjectChangedByHandIsRefusedNotRepaired) {
  BindWatcher();
  // The watcher project has to exist before its strategy can be altered, so it is obtained here
  // ahead of any spawn.
  auto wp = db::WatcherProject(*db_, ctx_, lab_);
  ASSERT_TRUE(wp) << wp.error().message();
  auto set = db::UpdateProjectField(*db_, ctx_, wp->Name, "strategy", "shared");
  ASSERT_TRUE(set) << set.error().message();
  auto r = SpawnWatcher(*svc_, ctx_, owner_, 0, false, NowMs() + 60000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "spawn watcher: project \"lab-app/watcher\" is the watcher project of \"lab-app\", but its strategy is "
            "\"shared\", not \"attach\" — a job start refuses a row it cannot run in rather than repair it (project "
            "set lab-app/watcher strategy attach, or delete it and let the start write it)");
  // The refusal must leave the row as the operator set it; a silent change back to "attach" would
  // fail here.
  EXPECT_EQ(db::ProjectByName(*db_, ctx_, "lab-app/watcher")->Strategy, "shared");
}

TEST_F(JobToolTest, AWatcherOfASubagentEndsWithTheSubagent) {
  BindWatcher();
  db::Activity own;
  int64_t child = Child(owner_, "worker", "running", &own, 20 * 60000);
  ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, child, "/work/tree"));
  ASSERT_TRUE(db::SetSessionSubagent(*db_, ctx_, child, owner_, "main", 1, "lab", "", "", "", 0));
  // An hour is asked for while the subagent has twenty minutes left, so the earlier deadline wins.
  // The depth comes from the parent too: the child was set to 1, which makes its watcher 2.
  auto w = SpawnWatcher(*svc_, ctx_, child, 0, false, NowMs() + 3600000);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(ActivityOf(w->ID).DeadlineAt, own.DeadlineAt);
  EXPECT_EQ(w->Depth, 2);
}

}  // namespace
}  // namespace kiv::agent::testing
