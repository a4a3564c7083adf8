/*
 * Checks how GetOrientationCost measures the tool output a session reads before its first write,
 * against everything it reads. Tests fill the store with sessions and tool calls in the order the
 * session made them, then fetch the report through Cost(). That order matters, because the first
 * write is the dividing point. Sessions that wrote get a row, sessions that read but never wrote
 * are only counted, and "monitor" sessions enter neither figure. The last tests pin the JSON form,
 * the extra SQL condition of orientationRows and the error prefix.
 */
#include "db/work/orientation.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/core/db.h"
#include "db/transcript/toolcalls.h"
#include "db/report_fixture.h"

namespace kiv::db {
namespace {

class OrientationTest : public testing::ReportStoreTest {
 protected:
  // Session() files its sessions under app_, so the project has to exist before a test adds the
  // first one.
  void Seed() override { app_ = InsertProject("app"); }
  int64_t Session(const std::string& purpose = "code", int64_t created_at = 1000) {
    return AddSession({.project_id = app_, .purpose = purpose, .created_at = created_at});
  }
  // A failed query is recorded as a test failure and yields an empty cost. Callers therefore
  // assert the row count before they index into Sessions.
  OrientationCost Cost(int64_t since = 0) {
    auto r = GetOrientationCost(*db_, ctx_, since);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : OrientationCost{};
  }
  int64_t app_ = 0;
};

TEST_F(OrientationTest, ReadsBeforeAndAfterTheFirstEdit) {
  const int64_t s = Session();
  AddRead(s, 1000);
  AddCall(s, "grep", "{}", std::string(2000, 'g'));
  AddCall(s, "shell", R"({"cmd":"sed -i x f"})", std::string(500, 's'));  // any shell call reads
  // The first write closes the orientation part: 1000 + 2000 + 500 = 3500 bytes in three reads.
  AddEdit(s);
  // A git call counts as a read even when it commits. Coming after the edit, it raises only the
  // totals, to 3800 bytes and four reads.
  AddCall(s, "git", R"({"args":["commit"]})", std::string(300, 'c'));
  AddCall(s, "webfetch", "{}", std::string(9999, 'w'));  // neither a read nor a write
  auto c = Cost();
  ASSERT_EQ(c.Sessions.size(), 1u);
  const auto& row = c.Sessions[0];
  EXPECT_EQ(row.SessionID, s);
  EXPECT_EQ(row.CreatedAt, 1000);
  EXPECT_EQ(row.Purpose, "code");
  EXPECT_EQ(row.OrientBytes, 3500);
  EXPECT_EQ(row.ReadBytes, 3800);
  EXPECT_EQ(row.ReadsBeforeEdit, 3);
  EXPECT_EQ(row.ReadsTotal, 4);
  EXPECT_EQ(c.SessionsWithoutEdit, 0);
}

TEST_F(OrientationTest, SessionShapes) {
  const int64_t edit_first = Session("freehand");
  // With the edit first, the later 70 bytes count as read but not as orientation. The row also
  // shows that "freehand" sessions are listed.
  AddEdit(edit_first);
  AddRead(edit_first, 70);
  const int64_t read_only = Session();
  AddRead(read_only, 10);
  // A session without any call appears nowhere, not even among those without an edit.
  const int64_t nothing = Session();
  (void)nothing;
  const int64_t write_only = Session();
  // A write alone is enough to be listed, with every figure at 0.
  AddCall(write_only, "write_file", R"({"path":"x"})", "");
  const int64_t deleted = Session();
  AddRead(deleted, 5);
  // Deleting a file is a write too, so only the 5 bytes before it are orientation; the total is 5
  // + 6 = 11.
  AddCall(deleted, "delete_file", R"({"path":"x"})", "");
  AddRead(deleted, 6);
  const int64_t failed_edit = Session();
  AddRead(failed_edit, 7);
  // A failed edit still ends the orientation part: 7 bytes before it, 7 + 8 = 15 in all. Its error
  // text is not counted as read output.
  AddCall(failed_edit, "edit", "{}", "ERROR: no such file", /*failed=*/true);
  AddRead(failed_edit, 8);
  const int64_t monitor = Session("monitor");
  AddRead(monitor, 1);
  AddEdit(monitor);
  // Were the purpose ignored, this session would raise SessionsWithoutEdit to 3, and the one above
  // would add a fifth row.
  const int64_t monitor_read = Session("monitor");
  AddRead(monitor_read, 1);
  // Another session's first write does not move this one's.
  const int64_t late = Session();
  AddRead(late, 9);

  auto c = Cost();
  ASSERT_EQ(c.Sessions.size(), 4u);
  struct Want {
    int64_t id, orient, read, before, total;
  };
  // Rows are matched by position, in the order the sessions were created; all of them share the
  // creation time 1000.
  const Want want[] = {{edit_first, 0, 70, 0, 1},
                       {write_only, 0, 0, 0, 0},
                       {deleted, 5, 11, 1, 2},
                       {failed_edit, 7, 15, 1, 2}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(c.Sessions[i].SessionID, want[i].id) << i;
    EXPECT_EQ(c.Sessions[i].OrientBytes, want[i].orient) << i;
    EXPECT_EQ(c.Sessions[i].ReadBytes, want[i].read) << i;
    EXPECT_EQ(c.Sessions[i].ReadsBeforeEdit, want[i].before) << i;
    EXPECT_EQ(c.Sessions[i].ReadsTotal, want[i].total) << i;
  }
  // read_only and late read without writing; the monitor session is of another purpose.
  EXPECT_EQ(c.SessionsWithoutEdit, 2);
}

TEST_F(OrientationTest, OutputSizesAreBytes) {
  const int64_t s = Session();
  // Nine ASCII letters take 9 bytes and the euro sign takes 3 in UTF-8, so a count of characters
  // would give 10.
  AddCall(s, "read_file", "{}", "abcdefghi\u20ac");  // 10 characters, 12 bytes
  AddEdit(s);
  auto c = Cost();
  ASSERT_EQ(c.Sessions.size(), 1u);
  EXPECT_EQ(c.Sessions[0].OrientBytes, 12);
  EXPECT_EQ(c.Sessions[0].ReadBytes, 12);
}

// A running read has streamed its output so far into pieces of its own, not yet into the row:
// they count as its output.
TEST_F(OrientationTest, ARunningReadCountsWhatItHasStreamed) {
  const int64_t s = Session();
  const int64_t early = AddCall(s, "shell", R"({"cmd":"make"})", std::string(100, 'a'));
  // Appended output adds to what the row already holds: 100 + 40 = 140 bytes, all before the edit.
  ASSERT_TRUE(AppendToolOutput(*db_, ctx_, early, std::string(40, 'b')));
  AddEdit(s);
  // The row's own output is empty here, so the 300 + 4 bytes come from the appended pieces alone.
  // The total is 140 + 304 = 444, and two pieces of one call still make one read.
  const int64_t running = AddCall(s, "shell", R"({"cmd":"make test"})", "");
  ASSERT_TRUE(AppendToolOutput(*db_, ctx_, running, std::string(300, 'c')));
  ASSERT_TRUE(AppendToolOutput(*db_, ctx_, running, "d\u20ac"));  // 4 bytes
  auto c = Cost();
  ASSERT_EQ(c.Sessions.size(), 1u);
  EXPECT_EQ(c.Sessions[0].OrientBytes, 140);
  EXPECT_EQ(c.Sessions[0].ReadBytes, 444);
  EXPECT_EQ(c.Sessions[0].ReadsTotal, 2);
}

TEST_F(OrientationTest, SinceBoundsCreation) {
  const int64_t old_s = Session("code", 500);
  AddRead(old_s, 1);
  AddEdit(old_s);
  // This session reads without writing, so it shows that the bound applies to the count as well as
  // to the rows.
  const int64_t old_r = Session("code", 500);
  AddRead(old_r, 1);
  const int64_t new_s = Session("code", 2000);
  AddRead(new_s, 1);
  AddEdit(new_s);
  EXPECT_EQ(Cost(0).Sessions.size(), 2u);
  EXPECT_EQ(Cost(0).SessionsWithoutEdit, 1);
  // The bound is inclusive: a session created at exactly 2000 stays in.
  auto c = Cost(2000);
  ASSERT_EQ(c.Sessions.size(), 1u);
  EXPECT_EQ(c.Sessions[0].SessionID, new_s);
  EXPECT_EQ(c.SessionsWithoutEdit, 0);
  EXPECT_EQ(c.Since, 2000);
}

TEST_F(OrientationTest, EmptyReportJSON) {
  auto c = Cost(42);
  // A report without rows encodes its list as null, not as an empty array, and still echoes the
  // bound it was asked for.
  EXPECT_EQ(json::Encode(c.ToJSON()), R"({"since":42,"sessions_without_edit":0,"sessions":null})");
  const int64_t s = Session();
  AddRead(s, 3);
  AddEdit(s);
  // Comparing the encoded text pins the key order too. Doubled braces are fmt's escape for literal
  // ones.
  EXPECT_EQ(json::Encode(Cost().ToJSON()),
            fmt::format(R"({{"since":0,"sessions_without_edit":0,"sessions":[{{"session_id":{},"created_at":1000,)"
                        R"("purpose":"code","orient_bytes":3,"read_bytes":3,"reads_before_edit":1,"reads_total":1}}]}})",
                        s));
}

TEST_F(OrientationTest, ConditionNarrowsAndErrorsWrap) {
  const int64_t other = InsertProject("other");
  const int64_t a = Session();
  AddRead(a, 4);
  AddEdit(a);
  const int64_t b = AddSession({.project_id = other});
  AddRead(b, 4);
  AddEdit(b);
  // Both sessions have the same calls, so only the project condition can tell them apart. The
  // value is bound to the placeholder in the condition's text.
  const Arg args[] = {Arg(other)};
  auto r = orientationRows(*db_, ctx_, "s.project_id = ?", args);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0].SessionID, b);

  // A cancelled context ends the measurement with the first query's message.
  auto [cancelled, cancel] = Context::WithCancel(ctx_);
  cancel();
  auto failed = GetOrientationCost(*db_, cancelled, 0);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("orientation cost: ")) << failed.error().message();
}

}  // namespace
}  // namespace kiv::db
