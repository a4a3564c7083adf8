#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "db/core/db.h"
#include "testing/temp_dir.h"

namespace kiv::db {
namespace {

using namespace std::chrono_literals;
using kiv::testing::TempDir;

const std::vector<Migration> kTables = {
    {.name = "tables",
     .sql = "CREATE TABLE sessions (id INTEGER PRIMARY KEY, title TEXT); "
            "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id INTEGER, body TEXT); "
            "CREATE TABLE jobs (id INTEGER PRIMARY KEY)"},
};

class ChangeFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::OpenWithMigrations(tmp_.Join("feed.db"), kTables);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO sessions(id, title) VALUES (1, 't')"));
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(ctx_, sql)) << sql; }
  static Context Short() { return Context::WithTimeout(Context::Background(), 50ms).first; }

  TempDir tmp_;
  Context ctx_ = Context::Background();
  std::unique_ptr<DB> db_;
};

TEST_F(ChangeFeedTest, CommitReportsSortedTablesToAWaitingSubscriber) {
  auto feed = db_->SubscribeChanges();
  uint64_t gen = feed->Gen();
  Result<ChangeFeed::Update> got = Fail(std::string("not run"));
  std::thread waiter([&] { got = feed->Wait(Context::Background(), gen); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(db_->WithTx(ctx_, DB::TxMode::kDeferred, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx_, "INSERT INTO messages(session_id, body) VALUES (1, 'hi')"); !r) return Fail(r.error());
    if (auto r = tx.Exec(ctx_, "UPDATE sessions SET title = 'u' WHERE id = 1"); !r) return Fail(r.error());
    return Ok();
  }));
  waiter.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->gen, gen + 1);
  EXPECT_EQ(got->tables, (std::vector<std::string>{"messages", "sessions"}));
}

// A mark of the row changes answers for the rows at or below a rowid: later rows come and go
// unseen; a change behind, another handle's commit or another handle's mark answers "changed".
TEST_F(ChangeFeedTest, MarksAnswerForTheRowsBehindThem) {
  for (int i = 1; i <= 3; ++i) Exec("INSERT INTO messages(id, session_id, body) VALUES (" + std::to_string(i) + ", 1, 'b')");
  // Enough commits before the mark that the record is full, and forgets as it goes.
  for (int i = 0; i < 1100; ++i) Exec("INSERT INTO messages(id, session_id, body) VALUES (" + std::to_string(1000 + i) + ", 1, 'early')");
  auto changed = [&](const ChangeMark& mark, int64_t upto) {
    auto c = db_->RowsChanged(ctx_, mark, "messages", upto);
    EXPECT_TRUE(c) << c.error().message();
    return c && *c;
  };
  auto mark = db_->MarkChanges(ctx_);
  ASSERT_TRUE(mark) << mark.error().message();
  EXPECT_FALSE(changed(*mark, 3));
  Exec("INSERT INTO messages(id, session_id, body) VALUES (4, 1, 'b')");
  Exec("DELETE FROM messages WHERE id = 4");
  Exec("UPDATE sessions SET title = 'other table' WHERE id = 1");
  for (int i = 0; i < 30; ++i) Exec("INSERT INTO messages(session_id, body) VALUES (1, 'many')");
  EXPECT_FALSE(changed(*mark, 3)) << "rows above, and other tables";
  EXPECT_TRUE(changed(*mark, 4)) << "row 4 came and went";
  {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(ctx_, "UPDATE messages SET body = 'rolled back' WHERE id = 1"));
    ASSERT_TRUE((*tx)->Rollback());
  }
  EXPECT_FALSE(changed(*mark, 3)) << "a rolled-back change";
  Exec("UPDATE messages SET body = 'edited' WHERE id = 2");
  EXPECT_TRUE(changed(*mark, 3));
  EXPECT_FALSE(changed(*mark, 1));
  mark = db_->MarkChanges(ctx_);
  ASSERT_TRUE(mark);
  Exec("UPDATE messages SET id = 5000 WHERE id = 3");
  EXPECT_TRUE(changed(*mark, 3)) << "a row moved away from below";
  EXPECT_FALSE(changed(*mark, 2));

  mark = db_->MarkChanges(ctx_);
  ASSERT_TRUE(mark);
  EXPECT_FALSE(changed(*mark, 3));
  auto other = DB::OpenWithMigrations(tmp_.Join("feed.db"), kTables);
  ASSERT_TRUE(other) << other.error().message();
  auto theirs = (*other)->MarkChanges(ctx_);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(changed(*theirs, 3)) << "another handle's mark";
  ASSERT_TRUE((*other)->Exec(ctx_, "INSERT INTO jobs(id) VALUES (7)"));
  EXPECT_TRUE(changed(*mark, 3)) << "another connection committed";

  // A mark older than what the record remembers.
  mark = db_->MarkChanges(ctx_);
  ASSERT_TRUE(mark);
  for (int i = 0; i < 1100; ++i) Exec("INSERT INTO messages(session_id, body) VALUES (1, 'late')");
  EXPECT_TRUE(changed(*mark, 3)) << "a mark older than the record";
}

TEST_F(ChangeFeedTest, RollbackPublishesNothing) {
  auto feed = db_->SubscribeChanges();
  uint64_t gen = feed->Gen();
  {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO jobs DEFAULT VALUES"));
    ASSERT_TRUE((*tx)->Rollback());
  }
  auto got = feed->Wait(Short(), gen);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), DeadlineExceeded));
  // The rolled-back table does not leak into the next commit either.
  Exec("INSERT INTO messages(session_id, body) VALUES (1, 'x')");
  auto next = feed->Wait(ctx_, gen);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->tables, std::vector<std::string>{"messages"});
}

TEST_F(ChangeFeedTest, CommitThatChangedNoRowStillWakes) {
  auto feed = db_->SubscribeChanges();
  uint64_t gen = feed->Gen();
  ASSERT_TRUE(db_->WithTx(ctx_, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx_, "UPDATE sessions SET title = 'x' WHERE id = 999"); !r) return Fail(r.error());
    return Ok();
  }));
  auto got = feed->Wait(ctx_, gen);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->gen, gen + 1);
  EXPECT_TRUE(got->tables.empty());
}

TEST_F(ChangeFeedTest, CommitsBeforeTheWaitMerge) {
  auto feed = db_->SubscribeChanges();
  uint64_t gen = feed->Gen();
  Exec("INSERT INTO jobs DEFAULT VALUES");
  Exec("INSERT INTO messages(session_id, body) VALUES (1, 'a')");
  Exec("UPDATE jobs SET id = id");
  auto got = feed->Wait(ctx_, gen);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->gen, gen + 3);
  EXPECT_EQ(got->tables, (std::vector<std::string>{"jobs", "messages"}));
  // The token left by the merged publishes makes no second result.
  auto again = feed->Wait(Short(), got->gen);
  EXPECT_FALSE(again);
}

TEST_F(ChangeFeedTest, PendingChangeIsReturnedEvenWithAnEndedContext) {
  auto feed = db_->SubscribeChanges();
  Exec("INSERT INTO jobs DEFAULT VALUES");
  auto [ended, cancel] = Context::WithCancel(ctx_);
  cancel();
  auto got = feed->Wait(ended, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tables, std::vector<std::string>{"jobs"});
  auto none = feed->Wait(ended, got->gen);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "context canceled");
}

TEST_F(ChangeFeedTest, ClosedAndLateFeedsSeeOnlyWhatFollows) {
  Exec("INSERT INTO jobs DEFAULT VALUES");
  auto late = db_->SubscribeChanges();
  EXPECT_EQ(late->Gen(), 0u);
  EXPECT_FALSE(late->Wait(Short(), 0));  // the earlier commit is not seen

  auto closed = db_->SubscribeChanges();
  closed->Close();
  Exec("INSERT INTO messages(session_id, body) VALUES (1, 'b')");
  EXPECT_FALSE(closed->Wait(Short(), 0));
  auto got = late->Wait(ctx_, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tables, std::vector<std::string>{"messages"});
}

TEST_F(ChangeFeedTest, ReadOnlyHandleFeedNeverWakes) {
  auto ro = DB::OpenReadOnly(tmp_.Join("feed.db"));
  ASSERT_TRUE(ro);
  auto feed = (*ro)->SubscribeChanges();
  Exec("INSERT INTO jobs DEFAULT VALUES");  // through the read-write handle
  auto got = feed->Wait(Short(), 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), DeadlineExceeded));
}

// Several writers and one subscriber: every commit is counted once and the subscriber's reads
// through the same handle see the committed rows.
TEST_F(ChangeFeedTest, ConcurrentWritersAndSubscriber) {
  auto feed = db_->SubscribeChanges();
  constexpr int kWriters = 4, kEach = 50;
  std::atomic<bool> done{false};
  uint64_t last = feed->Gen();
  std::set<std::string> seen;
  std::thread sub([&] {
    while (true) {
      auto got = feed->Wait(Context::WithTimeout(Context::Background(), 200ms).first, last);
      if (!got) {
        if (done) return;
        continue;
      }
      last = got->gen;
      seen.insert(got->tables.begin(), got->tables.end());
      // A wake never runs ahead of the data: every commit it counts is visible.
      int64_t n = 0;
      ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT COUNT(*) FROM messages").Scan({&n}));
      EXPECT_GE(n, static_cast<int64_t>(got->gen));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO messages(session_id, body) VALUES (?, ?)", w, i));
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  sub.join();
  EXPECT_EQ(last, static_cast<uint64_t>(kWriters * kEach));
  EXPECT_EQ(seen, std::set<std::string>{"messages"});
}

}  // namespace
}  // namespace kiv::db
