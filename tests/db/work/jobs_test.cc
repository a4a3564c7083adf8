/*
 * Checks how jobs are stored, how their state moves from starting to running to an end, and who
 * may access them. The tests create a job through the fixture, drive it with the Set and Finish
 * functions, and read the row again to see what was really stored. Much of the file is about
 * guarded updates, which report true when they changed the row and false when the guard held, and
 * keep errors for bad input. Stream naming, cursors and the placeholder list need no database and
 * are tested on plain values. The last test runs the variants that work inside a caller's
 * transaction.
 */
#include "db/work/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/work/activities.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

// Gives each test one project and one open session that owns the jobs. The Must helpers record a
// failure and return an empty Job with ID 0, so a test goes on past them.
class JobsTest : public testing::StoreTest {
 protected:
  void Seed() override {
    project_ = MustAddProject("work").ID;
    ASSERT_NE(project_, 0);
    owner_ = NewSession();
  }

  // A parent of 0 is stored as no parent at all, and an ended_at of 0 is passed on for a session
  // that is still open.
  int64_t NewSession(int64_t parent = 0, const std::string& purpose = "code", int64_t ended_at = 0) {
    return InsertSession({.project_id = project_,
                          .parent_id = parent == 0 ? std::nullopt : std::optional<int64_t>(parent),
                          .purpose = purpose,
                          .ended_at = ended_at});
  }

  Job MustCreate(int64_t session, const std::string& mode = "", const std::string& host = "h1") {
    Job j;
    j.SessionID = session;
    j.Host = host;
    j.Command = "make test";
    // An empty mode is passed through unchanged, which lets the tests see the default that
    // CreateJob fills in.
    j.Mode = mode;
    auto r = CreateJob(*db_, ctx_, j);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Job{};
  }

  Job MustGet(int64_t id) {
    auto r = GetJob(*db_, ctx_, id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Job{};
  }

  int64_t NewJobActivity(int64_t job_id, const std::string& state, const std::string& kind = "job") {
    Activity a;
    a.Kind = kind;
    a.RefID = job_id;
    a.OwnerSession = owner_;
    a.State = state;
    // Set whatever the state, so that a revival has a finish time to clear. The activity points at
    // the job through RefID; the job's own link to an activity is a separate field, set by
    // SetJobActivity.
    a.FinishedAt = 55;
    auto r = CreateActivity(*db_, ctx_, a);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->ID : 0;
  }

  static std::vector<int64_t> IDs(const std::vector<Job>& list) {
    std::vector<int64_t> out;
    for (const auto& j : list) out.push_back(j.ID);
    return out;
  }

  int64_t project_ = 0;
  int64_t owner_ = 0;
};

TEST_F(JobsTest, CreateFillsDefaultsAndRereads) {
  Job j = MustCreate(owner_);
  EXPECT_GT(j.ID, 0);
  // The mode and state were left empty by the helper, so these values come from CreateJob, and the
  // returned record already carries them.
  EXPECT_EQ(j.Mode, "pipe");
  EXPECT_EQ(j.State, "starting");
  EXPECT_EQ(j.PID, 0);
  EXPECT_EQ(j.StartedAt, 0);
  EXPECT_EQ(j.StdoutRead, 0);
  EXPECT_TRUE(j.StdinOpen);
  EXPECT_EQ(j.Command, "make test");

  Job closed;
  closed.SessionID = owner_;
  // Stdin is open unless the caller says otherwise, and an explicit false must survive the filling
  // of defaults.
  closed.StdinOpen = false;
  auto r = CreateJob(*db_, ctx_, closed);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->StdinOpen);

  // Has no session set, which must fail the insert rather than store a job without an owner.
  Job orphan;
  auto bad = CreateJob(*db_, ctx_, orphan);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("create job: "));
}

TEST_F(JobsTest, LookupsUseTheirOwnSentinel) {
  auto r = GetJob(*db_, ctx_, 999);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrJobNotFound));
  // The two sentinels are distinct: a caller that tests for ErrNotFound does not catch a missing
  // job.
  EXPECT_FALSE(Is(r.error(), ErrNotFound));
  EXPECT_TRUE(Is(JobByActivity(*db_, ctx_, 5), ErrJobNotFound));
  EXPECT_TRUE(Is(JobWatchedBy(*db_, ctx_, owner_), ErrJobNotFound));

  Job j = MustCreate(owner_);
  // Links the job to activity 5 although this test creates no such activity; setting the link does
  // not require one.
  ASSERT_TRUE(SetJobActivity(*db_, ctx_, j.ID, 5));
  EXPECT_EQ(JobByActivity(*db_, ctx_, 5)->ID, j.ID);
  const int64_t watcher = NewSession(owner_, "monitor");
  ASSERT_TRUE(SetJobWatcher(*db_, ctx_, j.ID, watcher));
  EXPECT_EQ(JobWatchedBy(*db_, ctx_, watcher)->ID, j.ID);

  // Setting a field on a missing job is an error that names the job and wraps the sentinel.
  // FinishJob differs: it answers false for an unknown ID.
  auto missing = SetJobWatcher(*db_, ctx_, 999, watcher);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrJobNotFound));
  EXPECT_EQ(missing.error().message(), "set job 999 watcher: job not found");
}

TEST_F(JobsTest, StartedGuard) {
  Job j = MustCreate(owner_);
  // The fallback given to value_or is the opposite of the expected answer, here and in the tests
  // below, so an error fails the check just as a wrong answer does. The last argument, 0, asks for
  // the current time as the start.
  EXPECT_EQ(SetJobStarted(*db_, ctx_, j.ID, 100, 100, "/spool/1", 0).value_or(false), true);
  Job got = MustGet(j.ID);
  EXPECT_EQ(got.State, "running");
  EXPECT_EQ(got.PID, 100);
  EXPECT_EQ(got.Spool, "/spool/1");
  EXPECT_GT(got.StartedAt, 0);

  // A killed row stays as it ended.
  ASSERT_TRUE(FinishJob(*db_, ctx_, j.ID, "killed", 137, "SIGKILL", 5000));
  // The refused start must leave no trace: the PID stays 100, not 200, and the exit code and end
  // time are those of the kill.
  EXPECT_EQ(SetJobStarted(*db_, ctx_, j.ID, 200, 200, "/spool/2", 10).value_or(true), false);
  got = MustGet(j.ID);
  EXPECT_EQ(got.State, "killed");
  EXPECT_EQ(got.PID, 100);
  EXPECT_EQ(got.ExitCode, 137);
  EXPECT_EQ(got.EndedAt, 5000);

  // A lost row comes back running with its end cleared.
  Job lost = MustCreate(owner_);
  ASSERT_TRUE(SetJobStarted(*db_, ctx_, lost.ID, 300, 300, "/s", 10));
  ASSERT_TRUE(FinishJob(*db_, ctx_, lost.ID, "lost", 3, "SIGHUP", 6000));
  // Lost is the one end state this test brings back. Exit code 3, the signal and end time 6000 are
  // wiped, and the start becomes 20, the time passed in.
  EXPECT_EQ(SetJobStarted(*db_, ctx_, lost.ID, 301, 301, "/s", 20).value_or(false), true);
  got = MustGet(lost.ID);
  EXPECT_EQ(got.State, "running");
  EXPECT_EQ(got.EndedAt, 0);
  EXPECT_EQ(got.ExitCode, 0);
  EXPECT_EQ(got.TermSignal, "");
  EXPECT_EQ(got.StartedAt, 20);
}

TEST_F(JobsTest, FinishFirstEndWins) {
  Job j = MustCreate(owner_);
  // A state that is not an end is refused with an error before the row is touched, so the job is
  // still starting afterwards.
  auto refused = FinishJob(*db_, ctx_, j.ID, "running", 0, "", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), fmt::format("finish job {}: \"running\" is not a terminal state", j.ID));
  EXPECT_EQ(MustGet(j.ID).State, "starting");

  // Also shows that a job may end without ever having been started. The end time of 0 is replaced
  // by the current time.
  EXPECT_EQ(FinishJob(*db_, ctx_, j.ID, "exited", 0, "", 0).value_or(false), true);
  // A second end is no error, just false, and neither its state nor its signal reaches the row.
  EXPECT_EQ(FinishJob(*db_, ctx_, j.ID, "killed", 1, "SIGTERM", 0).value_or(true), false);
  Job got = MustGet(j.ID);
  EXPECT_EQ(got.State, "exited");
  EXPECT_EQ(got.TermSignal, "");
  EXPECT_GT(got.EndedAt, 0);
  // An unknown job gives false as well, so false alone does not tell an ended job from a missing
  // one.
  EXPECT_EQ(FinishJob(*db_, ctx_, 999, "killed", 0, "", 0).value_or(true), false);
}

TEST_F(JobsTest, RacingFinishersGetOneWinner) {
  Job j = MustCreate(owner_);
  ASSERT_TRUE(SetJobStarted(*db_, ctx_, j.ID, 1, 1, "/s", 0));
  // Eight finishers for one job, with some states repeated. The winner's state is kept and
  // compared with the row, to show that the call that was told true is the one whose values were
  // stored.
  const std::vector<std::string> states = {"exited", "failed", "killed", "timed_out",
                                           "lost",   "exited", "killed", "failed"};
  std::atomic<int> winners{0};
  std::atomic<int> errors{0};
  std::string winner_state;
  std::mutex winner_mu;  // guards winner_state
  {
    // The threads are joined when this vector goes out of scope, so the counters and winner_state
    // are final by the time they are read after the block. The threads only record results; the
    // checks run on the test's own thread.
    std::vector<std::jthread> threads;
    for (const auto& s : states) {
      threads.emplace_back([&, s] {
        auto r = FinishJob(*db_, ctx_, j.ID, s, 0, "", 0);
        // Losing the race must come back as false. A call that fails because the others hold the
        // database would count as an error and fail the test.
        if (!r) {
          errors++;
        } else if (*r) {
          winners++;
          std::lock_guard lock(winner_mu);
          winner_state = s;
        }
      });
    }
  }
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(MustGet(j.ID).State, winner_state);
}

TEST_F(JobsTest, FinishUnaddressed) {
  Job j = MustCreate(owner_);
  // Of the end states tried here, "lost" is accepted and "failed" is an error, even though
  // FinishJob takes both.
  auto refused = FinishJobUnaddressed(*db_, ctx_, j.ID, "failed", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      fmt::format("finish job {} unaddressed: \"failed\" is not a state a row without an address can take", j.ID));

  Job addressed = MustCreate(owner_);
  // Starting the job stores its PID and spool, so it can be addressed, and the guard answers false
  // and leaves it running.
  ASSERT_TRUE(SetJobStarted(*db_, ctx_, addressed.ID, 4242, 4242, "/s", 0));
  EXPECT_EQ(FinishJobUnaddressed(*db_, ctx_, addressed.ID, "lost", 0).value_or(true), false);
  EXPECT_EQ(MustGet(addressed.ID).State, "running");

  // The job was never started, so it can be marked lost, with the given end time. The repeat below
  // finds it ended and answers false.
  EXPECT_EQ(FinishJobUnaddressed(*db_, ctx_, j.ID, "lost", 777).value_or(false), true);
  Job got = MustGet(j.ID);
  EXPECT_EQ(got.State, "lost");
  EXPECT_EQ(got.EndedAt, 777);
  EXPECT_EQ(FinishJobUnaddressed(*db_, ctx_, j.ID, "lost", 0).value_or(true), false);
}

TEST_F(JobsTest, ActivityRevivalGuard) {
  Job j = MustCreate(owner_);
  // The activity is eligible from the start, and the refusals that follow come from one unmet
  // condition each: the job must be running, the activity must be lost and of kind "job", and it
  // must belong to the job that is named.
  const int64_t lost = NewJobActivity(j.ID, "lost");
  // The job row is still starting.
  EXPECT_EQ(SetJobActivityRunning(*db_, ctx_, lost, j.ID).value_or(true), false);
  ASSERT_TRUE(SetJobStarted(*db_, ctx_, j.ID, 1, 1, "/s", 0));

  const int64_t timed_out = NewJobActivity(j.ID, "timed_out");
  const int64_t subagent = NewJobActivity(j.ID, "lost", "subagent");
  EXPECT_EQ(SetJobActivityRunning(*db_, ctx_, timed_out, j.ID).value_or(true), false);
  EXPECT_EQ(SetJobActivityRunning(*db_, ctx_, subagent, j.ID).value_or(true), false);
  EXPECT_EQ(SetJobActivityRunning(*db_, ctx_, lost, j.ID + 1).value_or(true), false);  // another job

  // The same activity that was refused twice now comes back, so the refusals left it as it was.
  // Its finish time of 55 is cleared along with the state.
  EXPECT_EQ(SetJobActivityRunning(*db_, ctx_, lost, j.ID).value_or(false), true);
  auto a = ActivityByID(*db_, ctx_, lost);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State, "running");
  EXPECT_FALSE(a->FinishedAt.has_value());
}

TEST_F(JobsTest, ReadOffsetsOnlyGrow) {
  Job j = MustCreate(owner_);
  ASSERT_TRUE(SetJobReadOffset(*db_, ctx_, j.ID, "stdout", 100));
  // A smaller offset is accepted without error and ignored, so a late or repeated report cannot
  // move the cursor back and have output read twice.
  ASSERT_TRUE(SetJobReadOffset(*db_, ctx_, j.ID, "stdout", 40));
  ASSERT_TRUE(SetJobReadOffset(*db_, ctx_, j.ID, "stderr", 7));
  // A pty job has one stream and shares the stdout offset: 50 is below the stored 100 and changes
  // nothing. Had it gone to stderr, 7 would have become 50.
  ASSERT_TRUE(SetJobReadOffset(*db_, ctx_, j.ID, "pty", 50));
  Job got = MustGet(j.ID);
  EXPECT_EQ(got.StdoutRead, 100);
  EXPECT_EQ(got.StderrRead, 7);

  struct Case {
    std::string stream;
    int64_t offset;
    std::string want;
  };
  // Stream names are matched exactly, upper case included, and "merged" is not accepted here
  // although SpoolStream takes it for a pty job. A negative offset is an error, unlike one that is
  // merely smaller.
  for (const auto& tc : std::vector<Case>{
           {"merged", 1, fmt::format("set job {} read offset: unknown stream \"merged\"", j.ID)},
           {"STDOUT", 1, fmt::format("set job {} read offset: unknown stream \"STDOUT\"", j.ID)},
           {"stdout", -1, fmt::format("set job {} read offset: negative offset -1", j.ID)},
       }) {
    auto st = SetJobReadOffset(*db_, ctx_, j.ID, tc.stream, tc.offset);
    ASSERT_FALSE(st) << tc.stream;
    EXPECT_EQ(st.error().message(), tc.want);
  }
}

TEST_F(JobsTest, ProgressOnlyGrows) {
  Job j = MustCreate(owner_);
  ASSERT_TRUE(SetJobProgress(*db_, ctx_, j.ID, 1000, 5000));
  // Lower than the stored values in both the byte count and the output time. The call succeeds,
  // and the row keeps 1000 and 5000.
  ASSERT_TRUE(SetJobProgress(*db_, ctx_, j.ID, 10, 4000));
  Job got = MustGet(j.ID);
  EXPECT_EQ(got.BytesProduced, 1000);
  EXPECT_EQ(got.LastOutputAt, 5000);
  ASSERT_TRUE(SetJobProgress(*db_, ctx_, j.ID, 2000, 6000));
  got = MustGet(j.ID);
  EXPECT_EQ(got.BytesProduced, 2000);
  EXPECT_EQ(got.LastOutputAt, 6000);
}

TEST_F(JobsTest, StdinStopAndDelete) {
  Job j = MustCreate(owner_);
  const int64_t act = NewJobActivity(j.ID, "running");
  // Stdin starts out open, so false here is a real change.
  ASSERT_TRUE(SetJobStdin(*db_, ctx_, j.ID, false));
  ASSERT_TRUE(StopJobBySession(*db_, ctx_, j.ID));
  Job got = MustGet(j.ID);
  EXPECT_FALSE(got.StdinOpen);
  EXPECT_TRUE(got.StoppedBySession);
  ASSERT_TRUE(DeleteJob(*db_, ctx_, j.ID));
  EXPECT_TRUE(Is(GetJob(*db_, ctx_, j.ID), ErrJobNotFound));
  EXPECT_TRUE(ActivityByID(*db_, ctx_, act));  // the activity stays
}

// SpoolStream turns the stream a caller asks for into the one that is stored, or explains why
// there is none. The IDs are set by hand because the refusals quote them.
TEST(JobStreamsTest, SpoolStream) {
  Job pipe;
  pipe.ID = 3;
  pipe.Mode = "pipe";
  Job pty;
  pty.ID = 4;
  pty.Mode = "pty";
  // An empty refusal marks a case that must succeed; otherwise the text is compared in full, as it
  // tells the caller what to ask for instead.
  struct Case {
    const Job* job;
    std::string requested;
    std::string want;     // the stream, when accepted
    std::string refusal;  // the text, when refused
  };
  // An empty request picks stdout for a pipe job and "pty" for a pty job. On a pty job "merged"
  // and "stdout" also lead to "pty", but stderr is refused, since its output cannot be told apart
  // there. A pipe job refuses both names of the single stream with the same text.
  const std::vector<Case> cases = {
      {&pipe, "", "stdout", ""},
      {&pipe, "stdout", "stdout", ""},
      {&pipe, "stderr", "stderr", ""},
      {&pipe, "merged", "",
       "job 3 is a pipe job: there is no merged stream. Read stdout and stderr separately, or start the job with "
       "mode \"pty\" to get one"},
      {&pipe, "pty", "",
       "job 3 is a pipe job: there is no merged stream. Read stdout and stderr separately, or start the job with "
       "mode \"pty\" to get one"},
      {&pipe, "Stdout", "", "job 3 has no stream \"Stdout\" (it has stdout and stderr)"},
      {&pty, "", "pty", ""},
      {&pty, "merged", "pty", ""},
      {&pty, "stdout", "pty", ""},
      {&pty, "pty", "pty", ""},
      {&pty, "stderr", "", "job 4 runs on a terminal: its output is one stream, read it as \"pty\""},
      {&pty, "out", "", "job 4 has no stream \"out\" (a pty job's stream is \"pty\")"},
  };
  for (const auto& tc : cases) {
    auto r = tc.job->SpoolStream(tc.requested);
    if (tc.refusal.empty()) {
      ASSERT_TRUE(r) << tc.job->Mode << " " << tc.requested << ": " << r.error().message();
      EXPECT_EQ(*r, tc.want) << tc.job->Mode << " " << tc.requested;
    } else {
      ASSERT_FALSE(r) << tc.job->Mode << " " << tc.requested;
      EXPECT_EQ(r.error().message(), tc.refusal);
    }
  }
}

TEST(JobStreamsTest, CursorsAndFailingStream) {
  Job j;
  j.StdoutRead = 10;
  j.StderrRead = 20;
  // The pty cursor is the stdout one, matching the way SetJobReadOffset stores it.
  EXPECT_EQ(j.ReadCursor("pty"), 10);
  EXPECT_EQ(j.ReadCursor("stdout"), 10);
  EXPECT_EQ(j.ReadCursor("stderr"), 20);

  j.State = "failed";
  j.ExitCode = 2;
  // Names the stream to look at after a failure. It takes state "failed", a nonzero exit code and
  // no signal; the steps below break these conditions in turn and expect an empty name, while pty
  // mode only changes which stream is named.
  EXPECT_EQ(j.FailingStream(), "stderr");
  j.Mode = "pty";
  EXPECT_EQ(j.FailingStream(), "pty");
  j.Mode = "pipe";
  j.TermSignal = "SIGSEGV";
  EXPECT_EQ(j.FailingStream(), "");
  j.TermSignal = "";
  j.ExitCode = 0;
  EXPECT_EQ(j.FailingStream(), "");
  j.ExitCode = 2;
  j.State = "killed";
  EXPECT_EQ(j.FailingStream(), "");
}

TEST(JobStreamsTest, Placeholders) {
  // No values give an empty string, and the separator stands only between marks, so there is no
  // trailing comma.
  EXPECT_EQ(placeholders(0), "");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?, ?, ?");
}

TEST_F(JobsTest, Listings) {
  const int64_t other = NewSession();
  std::vector<int64_t> mine;
  // Two more than the 20 rows that a limit of 0 stands for, so the default limit is seen to cut
  // the list. The newest job comes first.
  for (int i = 0; i < 22; ++i) mine.push_back(MustCreate(owner_).ID);
  auto newest = JobsBySession(*db_, ctx_, owner_, 0);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 20u);
  EXPECT_EQ(newest->front().ID, mine.back());
  EXPECT_EQ(JobsBySession(*db_, ctx_, owner_, 3)->size(), 3u);

  // Differs from the others in both session and host, so the two filtered listings below must each
  // return just this job.
  Job remote = MustCreate(other, "pty", "h2");
  ASSERT_TRUE(FinishJob(*db_, ctx_, mine[0], "exited", 0, "", 1000));
  ASSERT_TRUE(FinishJob(*db_, ctx_, mine[1], "failed", 1, "", 3000));
  // A live row with an end time (a revived one, say) is no terminal job.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE jobs SET ended_at = 500 WHERE id = ?", mine[2]));

  auto live = LiveJobs(*db_, ctx_);
  ASSERT_TRUE(live);
  // 22 jobs less the two that ended, plus the remote one: 21. The job with an end time but a live
  // state is among them.
  EXPECT_EQ(live->size(), 21u);
  auto by_session = LiveJobsBySession(*db_, ctx_, other);
  ASSERT_TRUE(by_session);
  EXPECT_EQ(IDs(*by_session), (std::vector<int64_t>{remote.ID}));
  auto by_host = LiveJobsByHost(*db_, ctx_, "h2");
  ASSERT_TRUE(by_host);
  EXPECT_EQ(IDs(*by_host), (std::vector<int64_t>{remote.ID}));

  // Only mine[0], ended at 1000, lies before 2000. mine[2] carries an end time of 500 and would
  // show up here if the state were not checked.
  auto terminal = TerminalJobsBefore(*db_, ctx_, 2000, 0);
  ASSERT_TRUE(terminal);
  EXPECT_EQ(IDs(*terminal), (std::vector<int64_t>{mine[0]}));
  // Both ended jobs lie before 5000, so the limit of 1 decides, and it keeps the one that ended
  // first.
  terminal = TerminalJobsBefore(*db_, ctx_, 5000, 1);
  ASSERT_TRUE(terminal);
  EXPECT_EQ(IDs(*terminal), (std::vector<int64_t>{mine[0]}));
}

TEST_F(JobsTest, AccessForSessions) {
  Job j = MustCreate(owner_);
  Job other_job = MustCreate(owner_);
  const int64_t watcher = NewSession(owner_, "monitor");
  const int64_t stranger = NewSession();
  ASSERT_TRUE(SetJobWatcher(*db_, ctx_, j.ID, watcher));

  // Two sessions may reach the job: its owner and the monitor session set as its watcher.
  EXPECT_EQ(JobForSession(*db_, ctx_, owner_, j.ID)->ID, j.ID);
  EXPECT_EQ(JobForSession(*db_, ctx_, watcher, j.ID)->ID, j.ID);

  struct Case {
    int64_t session;
    int64_t job;
    std::string want;
  };
  // A watcher gets at the job it was set on and no other, even when both have the same owner. A
  // session that does not exist is refused with the same text as a stranger.
  for (const auto& tc : std::vector<Case>{
           {watcher, other_job.ID,
            fmt::format("job {} is not the job session {} was spawned to watch", other_job.ID, watcher)},
           {stranger, j.ID, fmt::format("job {} belongs to session {}, not to this session", j.ID, owner_)},
           {9999, j.ID, fmt::format("job {} belongs to session {}, not to this session", j.ID, owner_)},
       }) {
    auto r = JobForSession(*db_, ctx_, tc.session, tc.job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
  }
  // A missing job is reported with the sentinel, even to a session that owns other jobs.
  EXPECT_TRUE(Is(JobForSession(*db_, ctx_, owner_, 9999), ErrJobNotFound));

  // An ended watcher is no watcher any more.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET ended_at = 5 WHERE id = ?", watcher));
  EXPECT_FALSE(JobForSession(*db_, ctx_, watcher, j.ID));

  // The job row outlives its session. The refusal then says that there is no owner, instead of
  // naming a session that no longer exists.
  ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM sessions WHERE id = ?", owner_));
  auto orphan = JobForSession(*db_, ctx_, stranger, j.ID);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), fmt::format("job {} has no owner: the session it belonged to is gone", j.ID));
}

TEST_F(JobsTest, WatcherLive) {
  // No job at all is a valid question with the answer false, not an error.
  EXPECT_EQ(JobWatcherLive(*db_, ctx_, nullptr).value_or(true), false);
  Job j = MustCreate(owner_);
  EXPECT_EQ(JobWatcherLive(*db_, ctx_, &j).value_or(true), false);

  const int64_t watcher = NewSession(owner_, "monitor");
  ASSERT_TRUE(SetJobWatcher(*db_, ctx_, j.ID, watcher));
  // Reads the job again so that the copy handed over carries the new watcher link.
  j = MustGet(j.ID);
  EXPECT_EQ(JobWatcherLive(*db_, ctx_, &j).value_or(true), false);  // no activity yet

  Activity a;
  // A watcher counts as live through its own subagent activity, whose RefID is the watching
  // session, not the job.
  a.Kind = "subagent";
  a.RefID = watcher;
  a.OwnerSession = owner_;
  a.State = "running";
  auto act = CreateActivity(*db_, ctx_, a);
  ASSERT_TRUE(act);
  EXPECT_EQ(JobWatcherLive(*db_, ctx_, &j).value_or(false), true);
  // The job copy is not read again after this, so the change to false shows that the activity's
  // state is looked up at the time of the call.
  ASSERT_TRUE(SetActivityState(*db_, ctx_, act->ID, "killed"));
  EXPECT_EQ(JobWatcherLive(*db_, ctx_, &j).value_or(true), false);

  // A plain child session linked as a watcher is not one.
  const int64_t plain = NewSession(owner_, "code");
  ASSERT_TRUE(SetJobWatcher(*db_, ctx_, j.ID, plain));
  // The struct still says "running" and "subagent", so this session has a live activity just as
  // the monitor had. What rules it out is its purpose, "code".
  a.RefID = plain;
  ASSERT_TRUE(CreateActivity(*db_, ctx_, a));
  j = MustGet(j.ID);
  EXPECT_EQ(JobWatcherLive(*db_, ctx_, &j).value_or(true), false);
}

TEST_F(JobsTest, HeartbeatWritesThroughATransactionLandOnlyWithItsCommit) {
  Job j = MustCreate(owner_);
  const int64_t act = NewJobActivity(j.ID, "running");
  // The rollback runs first, so the row still holds its initial zeros when the second pass begins
  // and both passes start from the same state.
  for (bool commit : {false, true}) {
    auto tx = db_->Begin(ctx_, DB::TxMode::kImmediate);
    ASSERT_TRUE(tx) << tx.error().message();
    // Works on the transaction rather than the database handle, which lets a caller group several
    // heartbeat writes into one commit.
    auto row = GetJobOn(**tx, ctx_, j.ID);
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->Command, "make test");
    EXPECT_TRUE(Is(GetJobOn(**tx, ctx_, 999).error(), ErrJobNotFound));
    ASSERT_TRUE(SetJobProgressOn(**tx, ctx_, j.ID, 300, 4000));
    ASSERT_TRUE(SetJobProgressOn(**tx, ctx_, j.ID, 100, 1000));  // never lowers, inside one too
    ASSERT_TRUE(TouchActivityHeartbeatOn(**tx, ctx_, act));
    ASSERT_TRUE(SetActivityOutputOn(**tx, ctx_, act, 300));
    if (commit) {
      ASSERT_TRUE((*tx)->Commit());
    } else {
      ASSERT_TRUE((*tx)->Rollback());
    }
    // Read through the database handle once the transaction is over. After the rollback the job
    // and the activity show zeros; after the commit both have 300 bytes, and the job keeps 4000 as
    // its output time despite the lower second report.
    Job after = MustGet(j.ID);
    auto a = ActivityByID(*db_, ctx_, act);
    ASSERT_TRUE(a);
    EXPECT_EQ(after.BytesProduced, commit ? 300 : 0);
    EXPECT_EQ(after.LastOutputAt, commit ? 4000 : 0);
    EXPECT_EQ(a->BytesProduced, commit ? 300 : 0);
    EXPECT_EQ(a->LastHeartbeatAt > 0, commit);
  }
}

}  // namespace
}  // namespace kiv::db
