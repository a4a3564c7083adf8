/*
 * Checks the notices that are queued for a session until they are delivered, and the session
 * queries that go with them. A test adds notices through the fixture, then marks, consumes or
 * retracts some, and looks at what is still undelivered. The recurring rule is that a notice is
 * handed over once: consuming it takes it out of the queue, and racing consumers get one winner.
 * The later tests cover the sets of notice kinds and the queries on parent and child sessions,
 * which depend on the state of subagent activities.
 */
#include "db/work/notices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "db/work/activities.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

// Holds one project; sessions, activities and notices are made by the tests. The project's model,
// "fast", comes back as the alias of the child sessions in the last test.
class NoticesTest : public testing::StoreTest {
 protected:
  void Seed() override {
    project_ = MustAddProject("work", [](Project& p) { p.Model = "fast"; }).ID;
    ASSERT_NE(project_, 0);
  }

  int64_t NewSession(const std::string& title = "s", int64_t parent = 0, int64_t ended_at = 0) {
    return InsertSession({.project_id = project_,
                          .title = title,
                          .parent_id = parent == 0 ? std::nullopt : std::optional<int64_t>(parent),
                          .ended_at = ended_at});
  }

  int64_t NewActivity(const std::string& kind, int64_t ref, int64_t owner, const std::string& state) {
    Activity a;
    a.Kind = kind;
    a.RefID = ref;
    a.OwnerSession = owner;
    a.State = state;
    auto r = CreateActivity(*db_, ctx_, a);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->ID : 0;
  }

  // An activity of 0 means that the notice belongs to none. A failure is recorded, and the empty
  // notice returned then has ID 0.
  Notice MustAdd(int64_t session, const std::string& kind, const std::string& body, int64_t activity = 0) {
    Notice n;
    n.SessionID = session;
    n.Kind = kind;
    n.Body = body;
    n.ActivityID = activity;
    auto r = AddNotice(*db_, ctx_, n);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Notice{};
  }

  // Flattens the queue to "kind:body" strings in the order it is returned, so that one comparison
  // covers content and order.
  std::vector<std::string> UndeliveredKinds(int64_t session) {
    auto list = UndeliveredNotices(*db_, ctx_, session);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    if (list) {
      for (const auto& n : *list) out.push_back(n.Kind + ":" + n.Body);
    }
    return out;
  }

  int64_t project_ = 0;
};

TEST_F(NoticesTest, AddStoresUndeliveredAndStamps) {
  const int64_t s = NewSession();
  Notice n;
  n.SessionID = s;
  n.Kind = "message";
  n.Body = "hello";
  // A delivery time set by the caller is not stored: a new notice always enters the queue
  // undelivered, as the reread below shows.
  n.DeliveredAt = 123;
  const int64_t before = NowMs();
  auto r = AddNotice(*db_, ctx_, n);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(r->ID, 0);
  EXPECT_GE(r->CreatedAt, before);
  EXPECT_EQ(r->DeliveredAt, 123);  // the returned record keeps what it was given
  auto list = UndeliveredNotices(*db_, ctx_, s);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].DeliveredAt.has_value());
  EXPECT_EQ((*list)[0].Body, "hello");

  // No session has this ID, so the insert must fail rather than queue a notice that nobody can
  // receive.
  n.SessionID = 999;
  auto bad = AddNotice(*db_, ctx_, n);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("add notice: "));
}

TEST_F(NoticesTest, MarkDeliveredKeepsFirstTime) {
  const int64_t s = NewSession();
  Notice n = MustAdd(s, "poke", "p");
  ASSERT_TRUE(MarkNoticeDelivered(*db_, ctx_, n.ID));
  // Replaces the delivery time with 5, a value the clock cannot give. Two marks within one
  // millisecond would look alike, whereas now a second mark that overwrote the first would show.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE notices SET delivered_at = 5 WHERE id = ?", n.ID));
  ASSERT_TRUE(MarkNoticeDelivered(*db_, ctx_, n.ID));
  int64_t at = 0;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT delivered_at FROM notices WHERE id = ?", n.ID).Scan({&at}));
  EXPECT_EQ(at, 5);
  EXPECT_TRUE(UndeliveredKinds(s).empty());
}

TEST_F(NoticesTest, MarkActivityNoticesDeliveredOnlyOutcomes) {
  const int64_t s = NewSession();
  const int64_t a = NewActivity("job", 1, s, "running");
  // Two of the five kinds are not outcomes and must stay queued although they belong to the same
  // activity. The notice added after the loop is an outcome, but of another activity, so it stays
  // as well.
  for (const char* k : {"exited", "message", "poke", "finished", "killed"}) MustAdd(s, k, "x", a);
  MustAdd(s, "failed", "other", a + 100);
  ASSERT_TRUE(MarkActivityNoticesDelivered(*db_, ctx_, s, a));
  EXPECT_EQ(UndeliveredKinds(s), (std::vector<std::string>{"message:x", "poke:x", "failed:other"}));
}

TEST_F(NoticesTest, ConsumeTakesOldestOfItsKind) {
  const int64_t s = NewSession();
  MustAdd(s, "steer", "a");
  MustAdd(s, "input", "i");
  MustAdd(s, "steer", "b");
  auto first = ConsumeSteerNotice(*db_, ctx_, s);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Body, "a");
  // The record is returned as it was before it was taken, without a delivery time, although the
  // row has left the queue.
  EXPECT_FALSE(first->DeliveredAt.has_value());
  auto second = ConsumeSteerNotice(*db_, ctx_, s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Body, "b");
  // An empty queue gives ErrNotFound. The input notice is still there at this point, so consuming
  // a steer does not fall back to it.
  EXPECT_TRUE(Is(ConsumeSteerNotice(*db_, ctx_, s), ErrNotFound));
  EXPECT_EQ(UndeliveredKinds(s), (std::vector<std::string>{"input:i"}));
  auto input = ConsumeInputNotice(*db_, ctx_, s);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->Body, "i");
  EXPECT_TRUE(Is(ConsumeInputNotice(*db_, ctx_, s), ErrNotFound));
}

TEST_F(NoticesTest, RacingConsumersGetOneWinner) {
  const int64_t s = NewSession();
  MustAdd(s, "steer", "only");
  std::atomic<int> winners{0};
  std::atomic<int> not_found{0};
  {
    // The inner block joins the threads before the counters are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        auto r = ConsumeSteerNotice(*db_, ctx_, s);
        if (r) {
          // The two counters must add up to the eight threads, so a call that failed for another
          // reason, such as a locked database, would show as a missing count.
          winners++;
        } else if (Is(r.error(), ErrNotFound)) {
          not_found++;
        }
      });
    }
  }
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(not_found.load(), 7);
}

TEST_F(NoticesTest, RetractAndPendingSteer) {
  const int64_t s = NewSession();
  MustAdd(s, "steer", "one");
  MustAdd(s, "input", "in");
  MustAdd(s, "steer", "two");
  MustAdd(s, "steer", "three");
  // A count of zero or less retracts nothing and is no error; the fallback of -1 keeps an error
  // apart from a real 0.
  EXPECT_EQ(RetractSteerNotices(*db_, ctx_, s, 0).value_or(-1), 0);
  EXPECT_EQ(RetractSteerNotices(*db_, ctx_, s, -3).value_or(-1), 0);
  // Takes the two oldest steers, "one" and "two", and steps over the input notice queued between
  // them.
  EXPECT_EQ(RetractSteerNotices(*db_, ctx_, s, 2).value_or(-1), 2);
  auto pending = PendingSteerNotices(*db_, ctx_, s);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (std::vector<std::string>{"three"}));
  // The answer is the number really retracted: five were asked for, one was left.
  EXPECT_EQ(RetractSteerNotices(*db_, ctx_, s, 5).value_or(-1), 1);
  EXPECT_EQ(UndeliveredKinds(s), (std::vector<std::string>{"input:in"}));
}

TEST_F(NoticesTest, DeliverRestartWake) {
  const int64_t live = NewSession();
  const int64_t ended = NewSession("e", 0, 42);
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET restart_wake = 'carry on' WHERE id IN (?, ?)", live, ended));

  auto r = DeliverRestartWake(*db_, ctx_, ended);
  ASSERT_TRUE(r) << r.error().message();
  // An ended session gets no notice, and its wake text is left in place, not lost.
  EXPECT_EQ(*r, (std::pair<std::string, bool>{"", false}));
  std::string kept;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT restart_wake FROM sessions WHERE id = ?", ended).Scan({&kept}));
  EXPECT_EQ(kept, "carry on");

  r = DeliverRestartWake(*db_, ctx_, live);
  ASSERT_TRUE(r) << r.error().message();
  // The text turns into a notice of kind "restart" and is returned with true. The second call
  // finds nothing to deliver, so the wake is queued once even if the caller repeats it.
  EXPECT_EQ(*r, (std::pair<std::string, bool>{"carry on", true}));
  EXPECT_EQ(UndeliveredKinds(live), (std::vector<std::string>{"restart:carry on"}));
  r = DeliverRestartWake(*db_, ctx_, live);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->second);
  EXPECT_EQ(UndeliveredKinds(live).size(), 1u);

  // A missing session is answered like one with nothing to deliver, without an error.
  r = DeliverRestartWake(*db_, ctx_, 999);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->second);
}

TEST_F(NoticesTest, OutcomeDuplicate) {
  const int64_t s = NewSession();
  const int64_t other = NewSession();
  const int64_t a = NewActivity("subagent", 50, s, "exited");
  const int64_t b = NewActivity("subagent", 51, s, "exited");
  ASSERT_TRUE(MarkActivityOutcomeReported(*db_, ctx_, a, s));
  // Activity b was reported to the other session, so its outcome is still news to s.
  ASSERT_TRUE(MarkActivityOutcomeReported(*db_, ctx_, b, other));
  struct Case {
    const char* kind;
    int64_t activity;
    bool want;
  };
  // Only the first case meets every condition: an outcome kind, an activity that exists, and an
  // outcome already reported to this very session. The notices are never added, so the question
  // can be asked before storing one.
  for (const Case& tc : std::vector<Case>{{"finished", a, true},
                                          {"message", a, false},
                                          {"finished", 0, false},
                                          {"failed", b, false},
                                          {"lost", 999, false}}) {
    Notice n;
    n.Kind = tc.kind;
    n.ActivityID = tc.activity;
    auto r = OutcomeNoticeIsDuplicate(*db_, ctx_, s, n);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, tc.want) << tc.kind << " " << tc.activity;
  }
}

TEST_F(NoticesTest, KindSets) {
  EXPECT_TRUE(IsInputNoticeKind("input"));
  EXPECT_TRUE(IsInputNoticeKind("steer"));
  // Kinds are compared with case.
  EXPECT_FALSE(IsInputNoticeKind("Steer"));
  for (auto k : newsNoticeKinds) EXPECT_TRUE(IsNewsNoticeKind(k)) << k;
  EXPECT_FALSE(IsNewsNoticeKind("input"));
  // Every kind an end is told with: a subagent's "finished", and each end state a job's end notice
  // takes as its kind, "exited" included. Each interrupts a waiting tool, and each is filed as
  // delivered once a wait or kill has answered it.
  for (const char* k : {"finished", "exited", "failed", "killed", "timed_out", "lost"}) {
    EXPECT_TRUE(IsOutcomeNoticeKind(k)) << k;
    EXPECT_TRUE(IsNewsNoticeKind(k)) << k;
  }
  for (const char* k : {"message", "poke", "restart", "deadline_warning", "input", "steer"}) {
    EXPECT_FALSE(IsOutcomeNoticeKind(k)) << k;
  }
}

TEST_F(NoticesTest, SessionsWithUndelivered) {
  const int64_t a = NewSession();
  const int64_t b = NewSession("ended", 0, 7);
  const int64_t c = NewSession();
  // The higher ID gets its notice first and a gets two, so the result {a, b} shows ascending order
  // without repeats. The ended session is included, and c is not, since its one notice was
  // delivered.
  MustAdd(b, "poke", "1");
  MustAdd(a, "poke", "1");
  MustAdd(a, "poke", "2");
  Notice done = MustAdd(c, "poke", "1");
  ASSERT_TRUE(MarkNoticeDelivered(*db_, ctx_, done.ID));
  auto ids = SessionsWithUndeliveredNotices(*db_, ctx_);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<int64_t>{a, b}));
}

TEST_F(NoticesTest, SessionTreeQueries) {
  const int64_t parent = NewSession("parent");
  const int64_t live_child = NewSession("Worker", parent);
  const int64_t finished_child = NewSession("worker", parent);
  const int64_t ended_child = NewSession("done", parent, 99);
  const int64_t watcher = NewSession("watch", parent);
  // Shares its title with the live child but has no parent, so a lookup by name that ignored the
  // parent could pick the wrong session.
  const int64_t stranger = NewSession("Worker");
  NewActivity("subagent", live_child, parent, "running");
  NewActivity("subagent", finished_child, parent, "exited");
  NewActivity("subagent", ended_child, parent, "killed");
  NewActivity("subagent", watcher, parent, "idle");
  NewActivity("subagent", stranger, stranger, "running");

  auto finished = FinishedSubagentSessions(*db_, ctx_);
  ASSERT_TRUE(finished);
  // Asks for a finished activity whose session is still open. The ended child also has a finished
  // activity, but its session is already closed.
  EXPECT_EQ(*finished, (std::vector<int64_t>{finished_child}));

  // The running child and the idle one count; those whose activities exited or were killed do not.
  EXPECT_EQ(LiveChildCount(*db_, ctx_, parent).value_or(-1), 2);
  EXPECT_EQ(LiveChildCount(*db_, ctx_, live_child).value_or(-1), 0);

  // The answer is a session ID, with 0 for no match, so a missing name is not an error.
  EXPECT_EQ(LiveChildByName(*db_, ctx_, parent, "Worker").value_or(-1), live_child);
  EXPECT_EQ(LiveChildByName(*db_, ctx_, parent, "worker").value_or(-1), 0);  // case-sensitive; finished
  EXPECT_EQ(LiveChildByName(*db_, ctx_, parent, "nobody").value_or(-1), 0);

  auto children = ChildrenSessions(*db_, ctx_, parent);
  ASSERT_TRUE(children) << children.error().message();
  std::vector<int64_t> ids;
  for (const auto& s : *children) {
    ids.push_back(s.ID);
    EXPECT_EQ(s.Purpose, "");
    EXPECT_EQ(s.ProjectName, "work");
    EXPECT_EQ(s.Alias, "fast");
    EXPECT_EQ(s.ParentID, parent);
  }
  // The listing, unlike the live count, includes finished and ended children, here in the order
  // they were created.
  EXPECT_EQ(ids, (std::vector<int64_t>{live_child, finished_child, ended_child, watcher}));
  EXPECT_EQ((*children)[2].EndedAt, 99);
  // The stranger owns a running subagent activity yet has no children: the listing follows the
  // parent link, not the owner of an activity.
  auto none = ChildrenSessions(*db_, ctx_, stranger);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kiv::db
