/*
 * Checks the retention rules: which API log rows and ended sessions are due, how log rows are
 * deleted in batches, and which live session still hangs below an ended one. Tests work from a
 * fixed time, so rows can be placed a millisecond to either side of a cutoff. Each cutoff is
 * exclusive: a row exactly at it is kept. Failure tests use cancelled contexts, a renamed column,
 * a trigger or a bad value, and check which step the error names.
 */
#include "db/work/retention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "db/core/db.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// A fixed present keeps every expected cutoff exact and independent of the clock.
constexpr int64_t kNowMs = 1700000000000;
constexpr int64_t kDayMs = 24 * 3600 * 1000;
const system_clock::time_point kNow{milliseconds(kNowMs)};
constexpr int64_t kLogCutoff = kNowMs - 7 * kDayMs;
constexpr int64_t kSessionCutoff = kNowMs - 30 * kDayMs;

class RetentionTest : public testing::StoreTest {
 protected:
  void Seed() override {
    project_ = InsertProject("app");
    // The owner of all log rows is live, so it never shows up among the ended sessions. The
    // project must come first, because AddSession stores its id.
    owner_ = AddSession(0);
  }

  // An ended_at of 0 means live, and an absent parent is stored as NULL. On failure the id is 0
  // and the test is marked as failed.
  int64_t AddSession(int64_t ended_at, std::optional<int64_t> parent = std::nullopt) {
    auto r = db_->Exec(ctx_,
                       "INSERT INTO sessions (title, created_at, updated_at, project_id, parent_id, ended_at) "
                       "VALUES ('s', 1, 1, ?, ?, ?)",
                       project_, parent, ended_at);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }

  // n API log rows created at, their bytes 1, 2, ... n.
  void AddLogRows(int64_t n, int64_t created_at, bool pinned = false) {
    // The recursive query emits its first row before it tests the limit, so without this return a
    // count of 0 would still insert one row.
    if (n <= 0) return;
    auto r = db_->Exec(ctx_,
                       "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
                       "INSERT INTO api_log (session_id, direction, bytes, payload, created_at, pinned) "
                       "SELECT ?, 'request', i, '', ?, ? FROM k",
                       n, owner_, created_at, pinned);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Success and failure both become one string, so a test can compare either with a single
  // expectation.
  std::string Scan(const Context& ctx) {
    auto s = GetRetentionScan(*db_, ctx, kNow);
    if (!s) return "error: " + s.error().message();
    return json::Encode(s->ToJSON());
  }

  int64_t project_ = 0, owner_ = 0;
};

TEST_F(RetentionTest, ScanCountsWhatIsDue) {
  EXPECT_EQ(Scan(ctx_), R"({"raw_log_rows":0,"raw_log_bytes":0,"ended_sessions":0,"oldest_ended":0})");
  AddLogRows(1, kLogCutoff);             // exactly 7 days old: not due
  AddLogRows(2, kLogCutoff - 1);         // a millisecond older: due, 1 + 2 bytes
  AddLogRows(3, 1, /*pinned=*/true);     // pinned: never due
  AddLogRows(1, kNowMs);
  // Of these sessions, the one at the cutoff and the one ended now are not due. The one with 0
  // must be left out as live, although 0 is smaller than the cutoff. Two remain, and the older of
  // them ended at the cutoff minus 5000.
  AddSession(kSessionCutoff);
  AddSession(kSessionCutoff - 1);
  AddSession(kSessionCutoff - 5000);
  AddSession(kNowMs);
  AddSession(0);
  EXPECT_EQ(Scan(ctx_), R"({"raw_log_rows":2,"raw_log_bytes":3,"ended_sessions":2,"oldest_ended":)" +
                            std::to_string(kSessionCutoff - 5000) + "}");
}

TEST_F(RetentionTest, ScanFailuresNameTheirPart) {
  auto [cancelled, cancel] = Context::WithCancel(ctx_);
  cancel();
  // The log is scanned before the sessions, so a context that is already cancelled fails in the
  // raw log part.
  EXPECT_EQ(Scan(cancelled), "error: retention scan: raw log: context canceled");
  // Renaming the column breaks only the sessions query; the log part before it still succeeds. The
  // rest of the message is the database's own, so only the prefix is compared.
  Exec("ALTER TABLE sessions RENAME COLUMN ended_at TO ended_gone");
  const std::string got = Scan(ctx_);
  EXPECT_EQ(got.rfind("error: retention scan: sessions: ", 0), 0u) << got;
}

TEST_F(RetentionTest, CutoffsAreFixedSpans) {
  EXPECT_EQ(RetentionCutoff(kNow, kAPILogRetention), kLogCutoff);
  EXPECT_EQ(RetentionCutoff(kNow, kEndedSessionRetention), kSessionCutoff);
  // Below a millisecond, the cutoff moves to the earlier millisecond.
  EXPECT_EQ(RetentionCutoff(kNow + std::chrono::microseconds(999), kAPILogRetention), kLogCutoff);
}

// Each batch asks for at most 5000 rows. The loop ends when a batch deletes fewer than it asked
// for or when the maximum is reached. That is why 5000 due rows need a second, empty batch, while
// a maximum of 7000 asks for 5000, then 2000, and stops on a full batch.
TEST_F(RetentionTest, PruneInBatchesOldestFirst) {
  struct Case {
    const char* name;
    int64_t due;
    int64_t max;
    std::vector<std::pair<int64_t, int64_t>> batches;  // asked, deleted
  };
  const Case cases[] = {
      {"three batches", 12000, 0, {{5000, 5000}, {5000, 5000}, {5000, 2000}}},
      {"a full last batch ends on an empty one", 5000, 0, {{5000, 5000}, {5000, 0}}},
      {"a maximum stops early", 12000, 7000, {{5000, 5000}, {2000, 2000}}},
      {"nothing due", 0, -1, {{5000, 0}}},
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM api_log");
    AddLogRows(c.due, kLogCutoff - 1);
    // Pinned rows are older than the due ones, so oldest-first deletion would take them first if
    // it ignored the pin. The three rows at the cutoff test the other boundary.
    AddLogRows(2, kLogCutoff - 10, /*pinned=*/true);
    AddLogRows(3, kLogCutoff);
    std::vector<std::pair<int64_t, int64_t>> batches;
    PrunedAPILog pruned;
    // The callback runs after each batch, including one that deleted nothing. The rows it inserts
    // are dated now, so they never become due in this loop.
    auto st = pruneAPILogBatches(*db_, ctx_, kLogCutoff, c.max, pruned, [&](int64_t asked, int64_t deleted) {
      batches.emplace_back(asked, deleted);
      // Between two batches the connection is free: a turn's write goes through at once.
      auto [ctx, cancel] = Context::WithTimeout(ctx_, std::chrono::seconds(10));
      // If the loop still held the connection here, the timeout would turn the wait into a failed
      // write instead of a hung test.
      auto w = db_->Exec(ctx, "INSERT INTO api_log (session_id, direction, bytes, payload, created_at) "
                              "VALUES (?, 'response', 0, '', ?)",
                         owner_, kNowMs);
      EXPECT_TRUE(w) << w.error().message();
    });
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(batches, c.batches) << c.name;
    // A maximum of 0 sets no limit: the first case deletes all 12000 rows.
    const int64_t want = c.max > 0 ? std::min(c.due, c.max) : c.due;
    EXPECT_EQ(pruned.Rows, want) << c.name;
    // The rows' bytes are 1..due in id order, so the oldest `want` rows sum to want*(want+1)/2.
    EXPECT_EQ(pruned.Bytes, want * (want + 1) / 2) << c.name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM api_log WHERE pinned = 1"), 2) << c.name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM api_log WHERE created_at = " + std::to_string(kLogCutoff)), 3) << c.name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM api_log WHERE pinned = 0 AND created_at < " + std::to_string(kLogCutoff)),
              c.due - want)
        << c.name;
  }
  // The handle's own entry point: same loop, default maximum.
  Exec("DELETE FROM api_log");
  // The table was emptied first, so the totals below cover these rows alone.
  AddLogRows(12000, kLogCutoff - 1);
  PrunedAPILog pruned;
  ASSERT_TRUE(PruneAPILogBefore(*db_, ctx_, kLogCutoff, 0, pruned));
  EXPECT_EQ(pruned.Rows, 12000);
  EXPECT_EQ(pruned.Bytes, int64_t{12000} * 12001 / 2);
}

TEST_F(RetentionTest, PruneFailuresKeepWhatWasDeleted) {
  AddLogRows(7000, kLogCutoff - 1);
  PrunedAPILog pruned;
  {
    auto [cancelled, cancel] = Context::WithCancel(ctx_);
    cancel();
    // Nothing may be deleted under a cancelled context. The 2000 rows left further down confirm
    // it, since 7000 - 5000 leaves just that.
    auto st = PruneAPILogBefore(*db_, cancelled, kLogCutoff, 0, pruned);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "prune api log: context canceled");
    EXPECT_TRUE(Is(st.error(), Canceled));
  }
  // A row the second batch meets refuses to go: the first batch stays deleted and counted.
  Exec("CREATE TRIGGER keep BEFORE DELETE ON api_log WHEN old.id = (SELECT MAX(id) FROM api_log) "
       "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // The trigger fires on the highest id, which belongs to the second batch. ABORT undoes that
  // whole statement, so the rows it had already deleted come back and all 2000 remain.
  auto st = PruneAPILogBefore(*db_, ctx_, kLogCutoff, 0, pruned);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("prune api log: rows: ", 0), 0u) << st.error().message();
  EXPECT_NE(st.error().message().find("kept"), std::string::npos) << st.error().message();
  // Counts are kept up per finished batch, so the caller still learns what is gone when the call
  // fails: rows 1 to 5000, or 12502500 bytes.
  EXPECT_EQ(pruned.Rows, 5000);
  EXPECT_EQ(pruned.Bytes, int64_t{5000} * 5001 / 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_log"), 2000);
  // While the trigger stood, the next call would fail in the delete and never get as far as
  // reading a value.
  Exec("DROP TRIGGER keep");
  // A returned value that is not a number.
  Exec("UPDATE api_log SET bytes = 'lots'");
  // The error now says "scan" instead of "rows", which separates a value that cannot be read from
  // a delete that was refused.
  st = PruneAPILogBefore(*db_, ctx_, kLogCutoff, 0, pruned);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("prune api log: scan: ", 0), 0u) << st.error().message();
}

TEST_F(RetentionTest, EndedSessionsOldestFirst) {
  // 120 sessions ended before the cutoff, later ids ending earlier.
  std::vector<int64_t> ended;
  // Ids and end times run in opposite directions, so ordering by id instead of by end time would
  // fail every list below.
  for (int i = 0; i < 120; ++i) ended.push_back(AddSession(kSessionCutoff - 1 - i));
  const int64_t at_cutoff = AddSession(kSessionCutoff);
  AddSession(0);
  auto list = [&](int64_t limit, std::span<const int64_t> exclude) {
    std::vector<int64_t> ids;
    auto st = EndedSessionsBefore(*db_, ctx_, kSessionCutoff, limit, exclude, ids);
    EXPECT_TRUE(st) << st.error().message();
    return ids;
  };
  const std::vector<int64_t> oldest_first(ended.rbegin(), ended.rend());
  // A limit of 0 or less falls back to 100 sessions, fewer than the 120 that are due.
  for (int64_t limit : {int64_t{0}, int64_t{-5}}) {
    EXPECT_EQ(list(limit, {}), std::vector<int64_t>(oldest_first.begin(), oldest_first.begin() + 100)) << limit;
  }
  EXPECT_EQ(list(3, {}), std::vector<int64_t>(oldest_first.begin(), oldest_first.begin() + 3));
  const auto all = list(1000, {});
  EXPECT_EQ(all, oldest_first);  // neither the session at the cutoff nor the live one
  EXPECT_EQ(std::count(all.begin(), all.end(), at_cutoff), 0);

  // An exclusion list far longer than a statement's bound parameters may be.
  std::vector<int64_t> exclude;
  // These 40000 ids match no session. The 110 real ones stand at the end, so a list cut short
  // would let them through.
  for (int64_t id = 1; id <= 40000; ++id) exclude.push_back(id + 1000000);
  exclude.insert(exclude.end(), oldest_first.begin(), oldest_first.begin() + 110);
  // Exclusion has to come before the limit. Were the oldest 100 picked first, all of them would be
  // excluded and the result empty, instead of the ten sessions left.
  EXPECT_EQ(list(0, exclude), std::vector<int64_t>(oldest_first.begin() + 110, oldest_first.end()));
}

TEST_F(RetentionTest, EndedSessionsFailureNamesTheCutoff) {
  auto [cancelled, cancel] = Context::WithCancel(ctx_);
  cancel();
  // The vector starts out filled to show that a failed call empties it, so no caller can mistake
  // old ids for a result.
  std::vector<int64_t> ids{7};
  auto st = EndedSessionsBefore(*db_, cancelled, 123, 0, {}, ids);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ended sessions before 123: context canceled");
  EXPECT_TRUE(Is(st.error(), Canceled));
  EXPECT_TRUE(ids.empty());
}

TEST_F(RetentionTest, LiveDescendantDepthFirst) {
  // An answer of 0 means that no live descendant exists, so a failed call returns -1 to stay
  // distinct from it.
  auto live = [&](int64_t id) {
    auto r = HasLiveDescendant(*db_, ctx_, id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : -1;
  };
  // root: an ended child with a live child of its own, then a live child.
  const int64_t root = AddSession(5);
  const int64_t early = AddSession(5, root);
  const int64_t grandchild = AddSession(0, early);
  const int64_t later = AddSession(0, root);
  // Depth first, the search goes down the ended child before it tries the next sibling. Level by
  // level, it would return later instead.
  EXPECT_EQ(live(root), grandchild);
  EXPECT_EQ(live(early), grandchild);
  // The session is live itself, but it is not its own descendant.
  EXPECT_EQ(live(later), 0);  // no children
  // Everything below ended, three levels down.
  const int64_t quiet = AddSession(5);
  // The innermost call runs first and hangs its session under quiet; each outer call adds a level
  // below that.
  AddSession(5, AddSession(5, AddSession(5, quiet)));
  EXPECT_EQ(live(quiet), 0);
  // Deeper than the first level and after an ended branch.
  const int64_t deep = AddSession(5, AddSession(5, quiet));
  const int64_t deepest = AddSession(0, deep);
  EXPECT_EQ(live(quiet), deepest);
  // A corrupt cycle of parent links ends the search.
  const int64_t a = AddSession(5);
  const int64_t b = AddSession(5, a);
  // Now a and b are each other's parent. Following child links without an end condition would
  // circle between them forever.
  Exec("UPDATE sessions SET parent_id = " + std::to_string(b) + " WHERE id = " + std::to_string(a));
  EXPECT_EQ(live(a), 0);
}

TEST_F(RetentionTest, LiveDescendantFailureNamesTheSession) {
  auto [cancelled, cancel] = Context::WithCancel(ctx_);
  cancel();
  // Cancelling the derived context leaves ctx_ usable, so the session can still be inserted.
  const int64_t root = AddSession(5);
  auto r = HasLiveDescendant(*db_, cancelled, root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "live descendant of session " + std::to_string(root) + ": context canceled");
  EXPECT_TRUE(Is(r.error(), Canceled));
}

}  // namespace
}  // namespace kiv::db
