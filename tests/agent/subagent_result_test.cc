// A child's outcome as its parent receives it: the answer, the watched-job clause, the once-only
// handover and the duplicates drained after it, against a real store.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/work/jobs.h"
#include "subagent_fixture.h"

namespace kiv::agent {
namespace {

using ::testing::HasSubstr;
using testing::SubagentTest;

class SubagentResultTest : public SubagentTest {};

// Walks one child through three stages: no message, several messages, then a recorded answer. Each
// stage builds on the rows of the one before, so the order matters.
TEST_F(SubagentResultTest, AnswerIsTheRecordedMessageElseTheLastAssistantMessage) {
  db::Activity act;
  int64_t child = Child(session_, "w", "running", &act);
  // A child that has said nothing yields success with an empty string, not an error. Callers have
  // to handle the empty answer themselves.
  auto empty = SubagentAnswer(*svc_, ctx_, act);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");

  int64_t first = Say(child, "assistant", "first answer");
  Say(child, "user", "more?");
  Say(child, "assistant", "second answer");
  // The error record is the newest message, yet "second answer" is expected: only the assistant
  // role counts when looking for the last answer.
  Say(child, "error", "boom");
  auto last = SubagentAnswer(*svc_, ctx_, act);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(*last, "second answer");

  // The recorded id points at the older message and still wins over the newer one. act is the copy
  // from before the recording, so the recorded id cannot have come from the caller's copy.
  auto rec = db::RecordActivityAnswer(*db_, ctx_, child, first);
  ASSERT_TRUE(rec) << rec.error().message();
  auto recorded = SubagentAnswer(*svc_, ctx_, act);
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_EQ(*recorded, "first answer");
}

TEST_F(SubagentResultTest, WatchedJobClauseByState) {
  // No watched job is a normal case: the clause is empty, so it can be appended to a text without
  // a check.
  EXPECT_EQ(WatchedJobClause(nullptr), "");
  db::Job j;
  j.ID = 7;
  j.BytesProduced = 1234;
  // Set before the live states are tried, so the loop also shows that an exit code is not printed
  // while the job is live.
  j.ExitCode = 2;
  for (const char* live : {"idle", "starting", "running"}) {
    j.State = live;
    EXPECT_EQ(WatchedJobClause(&j), std::string("; the job it was watching (7) is still ") + live +
                                        " (1234 bytes produced so far)");
  }
  // Once the job has ended, the state and exit code replace the byte count: 1234 no longer appears
  // and 2 does.
  j.State = "failed";
  EXPECT_EQ(WatchedJobClause(&j), "; the job it was watching (7) has ended (failed, exit code 2)");
}

// One handover has three effects checked here: the text for the parent, the mark naming the
// session that received it, and the outcome notice leaving the pending list.
TEST_F(SubagentResultTest, ExitedChildHandsOverItsAnswerWithTheWatchedJob) {
  db::Activity act;
  int64_t child = Child(session_, "w", "exited", &act);
  Say(child, "assistant", "all green");
  // Neither state nor byte count is set, so the expected "starting" and "0 bytes" are what a newly
  // created job holds.
  db::Job j;
  j.SessionID = session_;
  j.Command = "make test";
  auto job = db::CreateJob(*db_, ctx_, j);
  ASSERT_TRUE(job) << job.error().message();
  // The watcher is the child's session id, not its activity id. This link is how the child's
  // result finds the job to mention.
  ASSERT_TRUE(db::SetJobWatcher(*db_, ctx_, job->ID, child));
  int64_t outcome = Notify(session_, "finished", act.ID, "subagent done");

  auto out = subagentResult(*svc_, ctx_, session_, act);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "finished: all green; the job it was watching (" + std::to_string(job->ID) +
                      ") is still starting (0 bytes produced so far)");
  // The mark holds the id of the receiving session. It is what makes a later notice about the same
  // outcome a duplicate.
  auto reported = db::ActivityOutcomeReportedTo(*db_, ctx_, act.ID);
  ASSERT_TRUE(reported);
  EXPECT_EQ(*reported, session_);
  for (const auto& n : Pending(session_)) EXPECT_NE(n.ID, outcome) << "the outcome notice stays undelivered";
}

// Each block uses its own child, since an outcome is handed over once. The text depends on the
// state and on which record of the outcome exists.
TEST_F(SubagentResultTest, OutcomeTextsByState) {
  // Exited without any assistant message: a sentence naming the child's session id takes the place
  // of "finished: " and an answer.
  db::Activity quiet;
  int64_t silent = Child(session_, "q", "exited", &quiet);
  auto a = subagentResult(*svc_, ctx_, session_, quiet);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "subagent " + std::to_string(silent) + " finished");

  db::Activity failed;
  int64_t f = Child(session_, "f", "running", &failed);
  // This changes the row only. The local copy still says "running", which is why it is read again
  // before subagentResult gets it.
  ASSERT_TRUE(db::SetActivityFailure(*db_, ctx_, failed.ID, "failed", "provider_refused"));
  Say(f, "error", "first error");
  // The newest error record is the one used, so "first error" must not show. At 517 characters
  // this one is past the 400 that cutLastError allows, and it keeps its newline, so neither
  // squeezing nor cutting happens on this path.
  Say(f, "error", std::string("provider said no\n") + std::string(500, 'x'));
  failed = ActivityOf(f);
  auto b = subagentResult(*svc_, ctx_, session_, failed);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, "subagent " + std::to_string(f) + " failed (provider_refused): provider said no\n" +
                    std::string(500, 'x'))
      << "the whole record, not shortened";

  // Failed outside any turn (the completion gate): no error record, the cause is in the notice.
  db::Activity gated;
  int64_t g = Child(session_, "g", "running", &gated);
  // The empty reason also leaves nothing to put in parentheses, so the notice body is expected
  // back word for word.
  ASSERT_TRUE(db::SetActivityFailure(*db_, ctx_, gated.ID, "failed", ""));
  const std::string cause = "subagent " + std::to_string(g) + " failed: the workspace stayed dirty";
  ASSERT_TRUE(db::AddNotice(*db_, ctx_,
                            db::Notice{.SessionID = session_, .Kind = "failed", .ActivityID = gated.ID, .Body = cause}));
  gated = ActivityOf(g);
  auto gd = subagentResult(*svc_, ctx_, session_, gated);
  ASSERT_TRUE(gd) << gd.error().message();
  EXPECT_EQ(*gd, cause);
  // Taking the text from the notice also has to deliver it; otherwise the parent would read the
  // same failure again as a pending notice.
  auto left = db::UndeliveredNotices(*db_, ctx_, session_);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "handed over once";

  db::Activity killed;
  // No message, no notice and no reason exist for this child, so only its id and state can be
  // told.
  int64_t k = Child(session_, "k", "killed", &killed);
  auto c = subagentResult(*svc_, ctx_, session_, killed);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, "subagent " + std::to_string(k) + " killed");
}

TEST_F(SubagentResultTest, DuplicatesAfterTheHandoverAreDrainedAsWarnings) {
  db::Activity act;
  Child(session_, "w", "exited", &act);
  // Marking the outcome reported first puts the activity in the state a finished handover leaves.
  // The "finished" notice filed after it therefore counts as a duplicate.
  ASSERT_TRUE(db::MarkActivityOutcomeReported(*db_, ctx_, act.ID, session_));
  int64_t dup = Notify(session_, "finished", act.ID, "  late news \n");
  int64_t news = Notify(session_, "message", act.ID, "a question");

  // An id with no notices of its own: the text comes back untouched. The call must also leave the
  // notices of session_ alone, since the next call still has to find them.
  auto unchanged = takeQueuedDuplicates(*svc_, ctx_, session_ + 1000, "still running");
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  EXPECT_EQ(*unchanged, "still running");

  auto out = takeQueuedDuplicates(*svc_, ctx_, session_, "still running");
  ASSERT_TRUE(out) << out.error().message();
  // The body is trimmed, so "  late news \n" becomes "late news". The warning goes on a line of
  // its own after the answer and names the notice's kind.
  EXPECT_EQ(*out, "still running\n⚠ notice (finished): late news");
  // Both notices belong to the same activity, so the kind decides: "message" is not an outcome and
  // must not be swallowed with the duplicate.
  auto left = Pending(session_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, news) << "news that is not a duplicate stays for the turn";
  EXPECT_NE(left[0].ID, dup);
}

TEST(CutLastError, SqueezesToOneLineOfAtMost400CodePoints) {
  // Each run of blanks, tabs and newlines becomes one blank, and the ends are trimmed.
  EXPECT_EQ(cutLastError("  a\n\n b\t c  "), "a b c");
  std::string long_text;
  // Squeezed, this is 300 letters with 299 blanks between them, 599 code points and so over the
  // limit. The letter takes two bytes in UTF-8, so a limit counted in bytes would cut at another
  // place.
  for (int i = 0; i < 300; ++i) long_text += "é\n";
  std::string cut = cutLastError(long_text);
  // 400 code points: 200 "é" and 200 blanks, the last one trimmed.
  std::string want;
  // The first letter has no blank before it and the other 199 do, which gives 399 code points
  // before the ellipsis.
  for (int i = 0; i < 200; ++i) want += i == 0 ? "é" : " é";
  EXPECT_EQ(cut, want + "…");
  // Exactly 400 is still within the limit: nothing is cut and no ellipsis is added.
  EXPECT_EQ(cutLastError(std::string(400, 'y')), std::string(400, 'y'));
}

}  // namespace
}  // namespace kiv::agent
