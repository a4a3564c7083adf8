/*
 * Checks the records that track subagents and jobs on behalf of an owning session: state changes,
 * heartbeats and output, deadlines, extensions, reported outcomes and answers. An activity is live
 * in the states starting, running and idle, and much of the behaviour turns on that, from finish
 * times and guarded failures to the list queries. The kind matters as well, because a ref number
 * can be the same for a job and a subagent while lookups by child session must find only the
 * subagent. Times are compared with a clock reading taken just before the call, or planted as
 * small numbers to show whether a call rewrites them.
 */
#include "db/work/activities.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class ActivitiesTest : public testing::StoreTest {
 protected:
  // Sessions made by NewSession need a project, so project_ must be set before a test body creates
  // one.
  void Seed() override {
    project_ = MustAddProject("work").ID;
    ASSERT_NE(project_, 0);
  }

  int64_t NewSession(const std::string& title = "s") {
    return InsertSession({.project_id = project_, .title = title});
  }

  // Fills in small fixed numbers that the round-trip test looks for again, and leaves CreatedAt at
  // zero so that the store stamps it.
  Activity MustCreate(const std::string& kind, int64_t ref, int64_t owner, const std::string& state = "starting") {
    Activity a;
    a.Kind = kind;
    a.RefID = ref;
    a.OwnerSession = owner;
    a.State = state;
    a.DeadlineAt = 5000;
    a.OriginalDurationMs = 4000;
    a.HeartbeatInterval = 100;
    auto r = CreateActivity(*db_, ctx_, a);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Activity{};
  }

  Activity MustGet(int64_t id) {
    auto r = ActivityByID(*db_, ctx_, id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Activity{};
  }

  static std::vector<int64_t> IDs(const std::vector<Activity>& list) {
    std::vector<int64_t> out;
    for (const auto& a : list) out.push_back(a.ID);
    return out;
  }

  int64_t project_ = 0;
};

TEST_F(ActivitiesTest, CreateStampsCreationTimeAndRoundTrips) {
  const int64_t owner = NewSession();
  const int64_t before = NowMs();
  Activity a = MustCreate("subagent", 42, owner);
  EXPECT_GT(a.ID, 0);
  EXPECT_GE(a.CreatedAt, before);
  Activity got = MustGet(a.ID);
  EXPECT_EQ(got.Kind, "subagent");
  EXPECT_EQ(got.RefID, 42);
  EXPECT_EQ(got.OwnerSession, owner);
  EXPECT_EQ(got.State, "starting");
  EXPECT_EQ(got.DeadlineAt, 5000);
  EXPECT_EQ(got.OriginalDurationMs, 4000);
  EXPECT_EQ(got.HeartbeatInterval, 100);
  EXPECT_FALSE(got.WarningSent);
  EXPECT_FALSE(got.FinishedAt.has_value());
  EXPECT_EQ(got.Reason, "");

  Activity fixed;
  fixed.Kind = "job";
  fixed.OwnerSession = owner;
  fixed.State = "starting";
  // A creation time supplied by the caller is kept; only a missing one is stamped.
  fixed.CreatedAt = 777;
  auto r = CreateActivity(*db_, ctx_, fixed);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(MustGet(r->ID).CreatedAt, 777);
}

TEST_F(ActivitiesTest, CreateRefusesOwnerZero) {
  Activity a;
  a.Kind = "job";
  a.State = "starting";
  // The owner was left at 0, which creation refuses. The next test shows that 0 can still be read
  // back later, and that it then means the owning session was deleted.
  auto r = CreateActivity(*db_, ctx_, a);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("create activity: ")) << r.error().message();
}

TEST_F(ActivitiesTest, DeletedOwnerReadsAsZero) {
  const int64_t owner = NewSession();
  Activity a = MustCreate("job", 1, owner);
  ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM sessions WHERE id = ?", owner));
  EXPECT_EQ(MustGet(a.ID).OwnerSession, 0);
}

TEST_F(ActivitiesTest, LookupsReportNotFound) {
  EXPECT_TRUE(Is(ActivityByID(*db_, ctx_, 999), ErrNotFound));
  const int64_t owner = NewSession();
  // Uses 77 as a job's ref, so the lookup by session that follows has a tempting wrong row to
  // find.
  Activity job = MustCreate("job", 77, owner);
  // Only subagent activities are searched, even when the number equals a job's ref.
  EXPECT_TRUE(Is(ActivityBySession(*db_, ctx_, 77), ErrNotFound));
  Activity sub = MustCreate("subagent", 78, owner);
  auto found = ActivityBySession(*db_, ctx_, 78);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->ID, sub.ID);
  EXPECT_NE(found->ID, job.ID);
}

TEST_F(ActivitiesTest, SetStateKeepsOrStampsFinishTime) {
  const int64_t owner = NewSession();
  Activity a = MustCreate("subagent", 1, owner);
  ASSERT_TRUE(SetActivityState(*db_, ctx_, a.ID, "running"));
  EXPECT_FALSE(MustGet(a.ID).FinishedAt.has_value());

  ASSERT_TRUE(SetActivityState(*db_, ctx_, a.ID, "timed_out"));
  // Plants an old finish time so the next change can show that it stamps again.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE activities SET finished_at = 5 WHERE id = ?", a.ID));
  const int64_t before = NowMs();
  // Moving from one finished state to another is allowed here: it replaces the state and renews
  // the finish time.
  ASSERT_TRUE(SetActivityState(*db_, ctx_, a.ID, "killed"));
  Activity killed = MustGet(a.ID);
  EXPECT_EQ(killed.State, "killed");
  ASSERT_TRUE(killed.FinishedAt.has_value());
  EXPECT_GE(*killed.FinishedAt, before);

  // A live state written on a finished activity leaves the finish time.
  ASSERT_TRUE(SetActivityState(*db_, ctx_, a.ID, "running"));
  Activity revived = MustGet(a.ID);
  EXPECT_EQ(revived.State, "running");
  // Because the finish time survives a return to a live state, a set finish time alone does not
  // prove that an activity is over; the state has to be checked.
  EXPECT_EQ(revived.FinishedAt, killed.FinishedAt);

  EXPECT_TRUE(SetActivityState(*db_, ctx_, 999, "killed"));  // unknown id: no error
}

TEST_F(ActivitiesTest, SetFailureWritesReasonAndStamps) {
  const int64_t owner = NewSession();
  Activity a = MustCreate("subagent", 1, owner);
  // An empty reason is accepted, and the finish time is stamped just as for a failure that has
  // one.
  ASSERT_TRUE(SetActivityFailure(*db_, ctx_, a.ID, "unstarted", ""));
  Activity got = MustGet(a.ID);
  EXPECT_EQ(got.State, "unstarted");
  EXPECT_EQ(got.Reason, "");
  EXPECT_TRUE(got.FinishedAt.has_value());
  // This form is unguarded and overwrites the end recorded just before it.
  ASSERT_TRUE(SetActivityFailure(*db_, ctx_, a.ID, "failed", "provider_refused"));
  EXPECT_EQ(MustGet(a.ID).Reason, "provider_refused");

  // The guarded form writes only over a live activity: an end recorded first stays.
  Activity live = MustCreate("subagent", 2, owner);
  // The boolean says whether the row was changed, which is separate from whether the call worked.
  auto set = SetActivityFailureIfLive(*db_, ctx_, live.ID, "failed", "host_unreachable");
  ASSERT_TRUE(set);
  EXPECT_TRUE(*set);
  EXPECT_EQ(MustGet(live.ID).State, "failed");
  Activity timed = MustCreate("subagent", 3, owner);
  ASSERT_TRUE(SetActivityState(*db_, ctx_, timed.ID, "timed_out"));
  set = SetActivityFailureIfLive(*db_, ctx_, timed.ID, "failed", "host_unreachable");
  ASSERT_TRUE(set);
  // The time-out was recorded first, so nothing is written: the state stays and the reason remains
  // empty. Two parties that end an activity at about the same time can use this form without the
  // later one hiding the earlier cause.
  EXPECT_FALSE(*set);
  EXPECT_EQ(MustGet(timed.ID).State, "timed_out");
  EXPECT_EQ(MustGet(timed.ID).Reason, "");
}

TEST_F(ActivitiesTest, HeartbeatOutputWarningAndDeadline) {
  const int64_t owner = NewSession();
  Activity a = MustCreate("job", 1, owner);
  const int64_t before = NowMs();
  ASSERT_TRUE(TouchActivityHeartbeat(*db_, ctx_, a.ID));
  // A heartbeat of a job that printed nothing is no output.
  ASSERT_TRUE(SetActivityOutput(*db_, ctx_, a.ID, 0));
  EXPECT_EQ(MustGet(a.ID).LastOutputAt, 0);
  // The count rises from 0 to 500, and it is this change that stamps the output time; the
  // heartbeat has a stamp of its own.
  ASSERT_TRUE(SetActivityOutput(*db_, ctx_, a.ID, 500));
  Activity got = MustGet(a.ID);
  EXPECT_GE(got.LastHeartbeatAt, before);
  EXPECT_GE(got.LastOutputAt, before);
  EXPECT_EQ(got.BytesProduced, 500);
  // The same count again leaves the output time where the output put it.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE activities SET last_output_at = 7 WHERE id = ?", a.ID));
  ASSERT_TRUE(SetActivityOutput(*db_, ctx_, a.ID, 500));
  EXPECT_EQ(MustGet(a.ID).LastOutputAt, 7);
  ASSERT_TRUE(SetActivityOutput(*db_, ctx_, a.ID, 200));  // not a maximum
  EXPECT_EQ(MustGet(a.ID).BytesProduced, 200);

  ASSERT_TRUE(MarkActivityWarningSent(*db_, ctx_, a.ID));
  EXPECT_TRUE(MustGet(a.ID).WarningSent);
  // Extending the deadline also clears the warning mark, so a warning can be given again for the
  // new deadline.
  ASSERT_TRUE(ExtendActivityDeadline(*db_, ctx_, a.ID, 99999));
  got = MustGet(a.ID);
  EXPECT_EQ(got.DeadlineAt, 99999);
  EXPECT_FALSE(got.WarningSent);
}

TEST_F(ActivitiesTest, Extensions) {
  const int64_t owner = NewSession();
  Activity a = MustCreate("job", 1, owner);
  auto none = ActivityExtensions(*db_, ctx_, a.ID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(AddActivityExtension(*db_, ctx_, a.ID, owner, 60000, "more tests"));
  // The session number 12345 belongs to no session created here and is still accepted, so the
  // recorded extender need not exist. The activity itself must exist, as the refusal for 999
  // shows.
  ASSERT_TRUE(AddActivityExtension(*db_, ctx_, a.ID, 12345, 1000, ""));
  auto list = ActivityExtensions(*db_, ctx_, a.ID);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].BySession, owner);
  EXPECT_EQ((*list)[0].DurationMs, 60000);
  EXPECT_EQ((*list)[0].Reason, "more tests");
  EXPECT_EQ((*list)[1].BySession, 12345);
  // Extensions come back in the order in which they were added.
  EXPECT_LT((*list)[0].ID, (*list)[1].ID);
  auto bad = AddActivityExtension(*db_, ctx_, 999, owner, 1, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("add activity extension: "));
}

TEST_F(ActivitiesTest, OwnerAndLiveLists) {
  const int64_t owner = NewSession();
  const int64_t other = NewSession();
  // The five rows cross kind, owner and liveness, so a query that ignores any one of the three
  // returns a wrong id list.
  Activity live_sub = MustCreate("subagent", 10, owner, "running");
  Activity done_sub = MustCreate("subagent", 11, owner, "exited");
  Activity job = MustCreate("job", 1, owner, "idle");
  Activity done_job = MustCreate("job", 2, owner, "failed");
  Activity other_live = MustCreate("subagent", 12, other, "starting");

  auto live = LiveActivitiesByOwner(*db_, ctx_, owner);
  ASSERT_TRUE(live);
  EXPECT_EQ(IDs(*live), (std::vector<int64_t>{live_sub.ID, job.ID}));

  auto all_live = LiveActivities(*db_, ctx_);
  ASSERT_TRUE(all_live);
  EXPECT_EQ(IDs(*all_live), (std::vector<int64_t>{live_sub.ID, job.ID, other_live.ID}));

  // A finished subagent stays waitable until its outcome is reported; jobs never are.
  auto waitable = WaitableSubagentActivitiesByOwner(*db_, ctx_, owner);
  ASSERT_TRUE(waitable);
  EXPECT_EQ(IDs(*waitable), (std::vector<int64_t>{live_sub.ID, done_sub.ID}));
  ASSERT_TRUE(MarkActivityOutcomeReported(*db_, ctx_, done_sub.ID, owner));
  // Reporting does not remove the live subagent from the waitable list. Its end is still to come,
  // so an owner must be able to go on waiting for it.
  ASSERT_TRUE(MarkActivityOutcomeReported(*db_, ctx_, live_sub.ID, owner));
  waitable = WaitableSubagentActivitiesByOwner(*db_, ctx_, owner);
  ASSERT_TRUE(waitable);
  EXPECT_EQ(IDs(*waitable), (std::vector<int64_t>{live_sub.ID}));
  (void)done_job;
}

TEST_F(ActivitiesTest, LeastReaderCallersKeepWorking) {
  const int64_t owner = NewSession();
  MustCreate("job", 1, owner, "running");
  MustCreate("job", 2, owner, "killed");
  // Held in a named variable because the span below only points at it and does not copy it.
  const Arg arg(owner);
  auto got =
      activitiesWhere(*db_, ctx_, "WHERE owner_session = ? AND state IN ('starting', 'running', 'idle') ORDER BY id",
                      std::span<const Arg>(&arg, 1));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].RefID, 1);
}

TEST_F(ActivitiesTest, CleanupTurnsCount) {
  const int64_t owner = NewSession();
  Activity a = MustCreate("subagent", 1, owner);
  auto n = ActivityCleanupTurns(*db_, ctx_, a.ID);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // Returns the count after the increment. The fallback of -1 turns an error into a failed
  // comparison.
  EXPECT_EQ(IncrementActivityCleanupTurns(*db_, ctx_, a.ID).value_or(-1), 1);
  EXPECT_EQ(IncrementActivityCleanupTurns(*db_, ctx_, a.ID).value_or(-1), 2);
  auto missing = IncrementActivityCleanupTurns(*db_, ctx_, 999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("activity cleanup turns: ")) << missing.error().message();
  // An unknown activity is an error here but not the not-found one, unlike in the lookups, so a
  // caller testing for ErrNotFound will miss it.
  EXPECT_FALSE(Is(missing.error(), ErrNotFound));
}

TEST_F(ActivitiesTest, OutcomeReportedTo) {
  const int64_t owner = NewSession();
  Activity a = MustCreate("subagent", 1, owner);
  // Before any report the value is 0, and afterwards it is the id of the session that was told.
  EXPECT_EQ(ActivityOutcomeReportedTo(*db_, ctx_, a.ID).value_or(-1), 0);
  ASSERT_TRUE(MarkActivityOutcomeReported(*db_, ctx_, a.ID, owner));
  EXPECT_EQ(ActivityOutcomeReportedTo(*db_, ctx_, a.ID).value_or(-1), owner);
  EXPECT_TRUE(Is(ActivityOutcomeReportedTo(*db_, ctx_, 999), ErrNotFound));
}

TEST_F(ActivitiesTest, FirstAnswerWinsUntilCleared) {
  const int64_t owner = NewSession();
  const int64_t child = NewSession("child");
  // The ref of a subagent activity is its child session. Recording an answer goes by that child
  // id, while reading and clearing go by the activity id, so the two must not be mixed up.
  Activity a = MustCreate("subagent", child, owner);
  MustCreate("job", child, owner);  // a job whose ref equals the child id takes no answer
  // The fallbacks are the opposite of the expected value, so a store error fails the check and
  // cannot pass as an answer.
  EXPECT_EQ(RecordActivityAnswer(*db_, ctx_, child, 100).value_or(false), true);
  EXPECT_EQ(RecordActivityAnswer(*db_, ctx_, child, 200).value_or(true), false);
  EXPECT_EQ(ActivityAnswerMessage(*db_, ctx_, a.ID).value_or(-1), 100);
  // Clearing sets the message back to 0, which opens the slot again: 200 was turned away while 100
  // was held, and 300 is accepted now.
  ASSERT_TRUE(ClearActivityAnswer(*db_, ctx_, a.ID));
  EXPECT_EQ(ActivityAnswerMessage(*db_, ctx_, a.ID).value_or(-1), 0);
  EXPECT_EQ(RecordActivityAnswer(*db_, ctx_, child, 300).value_or(false), true);
  EXPECT_EQ(ActivityAnswerMessage(*db_, ctx_, a.ID).value_or(-1), 300);
  EXPECT_EQ(RecordActivityAnswer(*db_, ctx_, 4242, 1).value_or(true), false);  // no subagent activity
  EXPECT_TRUE(Is(ActivityAnswerMessage(*db_, ctx_, 999), ErrNotFound));
  // Starts at -1 so that the 0 below must come from the row. It shows that the job with the same
  // ref was left alone.
  int64_t job_answer = -1;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT answer_message_id FROM activities WHERE kind = 'job'").Scan({&job_answer}));
  EXPECT_EQ(job_answer, 0);
}

TEST_F(ActivitiesTest, RowsFilter) {
  const int64_t s1 = NewSession();
  const int64_t s2 = NewSession();
  Activity a = MustCreate("subagent", 1, s1, "running");
  Activity b = MustCreate("job", 2, s1, "exited");
  Activity c = MustCreate("job", 3, s2, "idle");

  struct Case {
    const char* name;
    std::optional<ActivitiesFilter> filter;
    std::vector<int64_t> want;
  };
  // The members are the session and the live flag. A session of 0 or less does not filter by
  // owner, and giving both conditions requires both, which leaves just the running activity of s1.
  const std::vector<Case> cases = {
      {"no filter", std::nullopt, {a.ID, b.ID, c.ID}},
      {"empty filter", ActivitiesFilter{}, {a.ID, b.ID, c.ID}},
      {"negative session", ActivitiesFilter{-1, false}, {a.ID, b.ID, c.ID}},
      {"owner", ActivitiesFilter{s1, false}, {a.ID, b.ID}},
      {"live", ActivitiesFilter{0, true}, {a.ID, c.ID}},
      {"owner and live", ActivitiesFilter{s1, true}, {a.ID}},
  };
  for (const auto& tc : cases) {
    auto rows = ActivityRows(*db_, ctx_, tc.filter);
    ASSERT_TRUE(rows) << tc.name << ": " << rows.error().message();
    std::vector<int64_t> got;
    for (const auto& r : *rows) got.push_back(r.ID);
    EXPECT_EQ(got, tc.want) << tc.name;
  }
  auto rows = ActivityRows(*db_, ctx_, std::nullopt);
  ASSERT_TRUE(rows);
  // Fixes the key order and which fields appear. The creation time is published as "started_at",
  // while the ref and the deadline are absent although they were set.
  EXPECT_EQ((*rows)[0].ToJSON().dump(),
            fmt::format(R"({{"id":{},"kind":"subagent","owner_session":{},"state":"running","started_at":{}}})", a.ID,
                        s1, a.CreatedAt));
}

TEST(ActivitiesFilterTest, FromJSON) {
  auto f = ActivitiesFilter::FromJSON(nlohmann::ordered_json::parse(R"({"session_id": 7, "live": true})"));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->SessionID, 7);
  EXPECT_TRUE(f->Live);
  // Values of the wrong type are refused and not converted: neither a number in quotes nor 1 in
  // place of true is accepted.
  EXPECT_FALSE(ActivitiesFilter::FromJSON(nlohmann::ordered_json::parse(R"({"session_id": "7"})")));
  EXPECT_FALSE(ActivitiesFilter::FromJSON(nlohmann::ordered_json::parse(R"({"live": 1})")));
}

TEST(ActivityStatesTest, LiveAndTerminal) {
  for (const char* s : {"starting", "running", "idle"}) EXPECT_TRUE(IsActivityLive(s)) << s;
  // Matching is exact, so "Running" with a capital is not live, and neither is an empty or
  // unfamiliar state.
  for (const char* s : {"Running", "", "exited", "lost", "done"}) EXPECT_FALSE(IsActivityLive(s)) << s;
  // Runs through the store's own list, so a state added there is covered too and must not be live
  // as well as finished.
  for (auto s : terminalActivityStates) {
    EXPECT_TRUE(terminalActivity(s)) << s;
    EXPECT_FALSE(IsActivityLive(s)) << s;
  }
  EXPECT_FALSE(terminalActivity("running"));
}

}  // namespace
}  // namespace kiv::db
