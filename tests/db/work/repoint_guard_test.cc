/*
 * Checks that RefuseDetectBaseRepoint rejects a new base for a project while sessions under the
 * projects it would move are still live. The tests build a small project tree, add sessions and
 * activities, and compare the refusal text, which lists each live session. A project with a base
 * of its own shields itself and what lies below it, and movedByBaseWrite is checked for exactly
 * that set.
 */
#include "db/work/repoint_guard.h"

#include <set>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "db/core/db.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class RepointGuardTest : public testing::StoreTest {
 protected:
  // An ended_at of 0 marks a session as live, so callers pass a time only for an ended one.
  int64_t AddSession(int64_t project_id, const std::string& title, int64_t ended_at = 0) {
    return InsertSession({.project_id = project_id, .title = title, .ended_at = ended_at});
  }
  // ASSERT_TRUE leaves only this helper; the calling test runs on after a failed insert.
  void AddActivity(int64_t session_id, const std::string& state) {
    auto r = db_->Exec(ctx_,
                       "INSERT INTO activities (kind, owner_session, state, deadline_at, original_duration_ms, "
                       "heartbeat_interval_ms, created_at) VALUES ('job', ?, ?, 0, 0, 0, 1)",
                       session_id, state);
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_F(RepointGuardTest, RefusesUnderLiveWorkOfTheMovedSubtree) {
  auto app = MustAddProject("app", [](Project& p) { p.Base = "/src/app"; });
  auto child = MustAddProject("app/child");
  // Having its own base, app/own does not follow app, and neither does app/own/deep, which takes
  // its base from there. Live sessions in both must not block the write.
  auto shielded = MustAddProject("app/own", [](Project& p) { p.Base = "/src/own"; });
  auto below = MustAddProject("app/own/deep");
  AddSession(shielded.ID, "shielded");
  AddSession(below.ID, "below shielded");
  AddSession(app.ID, "ended", 5);

  // Only ended or shielded sessions: accepted.
  EXPECT_TRUE(RefuseDetectBaseRepoint(*db_, ctx_, "app", "base", "/src/new", false));

  // The quotes in the title check that the refusal escapes them.
  int64_t s1 = AddSession(child.ID, "fix \"it\"");
  // Running and idle activities count as in flight and done does not, hence "+2 in flight". The
  // session without activities gets no such suffix.
  AddActivity(s1, "running");
  AddActivity(s1, "idle");
  AddActivity(s1, "done");
  int64_t s2 = AddSession(app.ID, "root work");

  // Same base, other field, force: accepted.
  EXPECT_TRUE(RefuseDetectBaseRepoint(*db_, ctx_, "app", "base", "/src/app", false));
  EXPECT_TRUE(RefuseDetectBaseRepoint(*db_, ctx_, "app", "test", "x", false));
  EXPECT_TRUE(RefuseDetectBaseRepoint(*db_, ctx_, "app", "base", "/src/new", true));

  auto st = RefuseDetectBaseRepoint(*db_, ctx_, "app", "base", "/src/new", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            fmt::format("project \"app\": refusing to re-point the base from \"/src/app\" to \"/src/new\" under 2 live "
                        "session(s): {} \"fix \\\"it\\\"\" (app/child) +2 in flight, {} \"root work\" (app) — "
                        "detection does not move the base under live work; end them first, or force the write anyway "
                        "(--force on the CLI, force true on the configure-project tool)",
                        s1, s2));

  auto moved = movedByBaseWrite(*db_, ctx_, "app");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, (std::set<std::string>{"app", "app/child"}));

  // An unknown project is an error, not a write with nothing to block it.
  auto missing = RefuseDetectBaseRepoint(*db_, ctx_, "nosuch", "base", "/x", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
}

// With no base set before, the message says "set the base to" and names no old value. Live work
// blocks this first setting as well.
TEST_F(RepointGuardTest, SetFromEmpty) {
  auto app = MustAddProject("app");
  int64_t s = AddSession(app.ID, "t");
  auto st = RefuseDetectBaseRepoint(*db_, ctx_, "app", "base", "/src/app", false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(fmt::format(
      "project \"app\": refusing to set the base to \"/src/app\" under 1 live session(s): {} \"t\" (app) — ", s)))
      << st.error().message();
}

}  // namespace
}  // namespace kiv::db
