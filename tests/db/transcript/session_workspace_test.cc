/*
 * Checks how a session is bound to a project and a workspace. The database tests bind a session by
 * project name, then read the row's raw columns and look the project up through the session. The
 * last test runs on plain structs and covers how gaps in a session's workspace are filled from its
 * project.
 */
#include "db/transcript/session_workspace.h"

#include <gtest/gtest.h>

#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/workspace.h"
#include "db/transcript/sessions.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class WorkspaceBindingTest : public testing::StoreTest {
 protected:
  int64_t AddSession(int64_t project_id) { return InsertSession({.project_id = project_id}); }
};

TEST_F(WorkspaceBindingTest, BindAndReadBack) {
  auto a = MustAddProject("a", [](Project& p) { p.Model = "cheap"; });
  auto b = MustAddProject("b", [](Project& p) { p.Base = "/src/b"; });
  // The session starts in project a, so finding b's id later shows that binding also moves it to
  // the named project.
  int64_t s = AddSession(a.ID);
  WorkspaceSnapshot ws{"/src/b/.kiv/wt/s1", "worktree", "/src/b", "box", "host1", "u1"};
  ASSERT_TRUE(SetSessionBinding(*db_, ctx_, s, "b", ws));

  std::string path, strategy, base, host, hostname, user;
  int64_t pid = 0;
  auto st = db_->QueryRow(ctx_,
                          "SELECT project_id, workspace_path, workspace_strategy, workspace_base, workspace_host, "
                          "workspace_hostname, workspace_user FROM sessions WHERE id = ?",
                          s)
                .Scan({&pid, &path, &strategy, &base, &host, &hostname, &user});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(pid, b.ID);
  // The selected columns, the Scan targets and the snapshot's fields all follow the same order,
  // and a change to one must be made in all three.
  EXPECT_EQ((WorkspaceSnapshot{path, strategy, base, host, hostname, user}), ws);

  auto p = ProjectBySession(*db_, ctx_, s);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "b");
  EXPECT_TRUE(p->Resolved());
  EXPECT_EQ(p->Base, "/src/b");

  ASSERT_TRUE(SetSessionWorkspace(*db_, ctx_, s, "/elsewhere"));
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT workspace_path FROM sessions WHERE id = ?", s).Scan({&path}));
  EXPECT_EQ(path, "/elsewhere");
}

TEST_F(WorkspaceBindingTest, MissingSessionOrProject) {
  auto a = MustAddProject("a");
  int64_t s = AddSession(a.ID);
  auto miss = SetSessionBinding(*db_, ctx_, s + 100, "a", WorkspaceSnapshot{"/x"});
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), "not found");
  // Here the session exists and only the project name is unknown.
  auto nop = SetSessionBinding(*db_, ctx_, s, "nosuch", WorkspaceSnapshot{"/x"});
  ASSERT_FALSE(nop);
  EXPECT_TRUE(Is(nop.error(), ErrNotFound));
  std::string path;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT workspace_path FROM sessions WHERE id = ?", s).Scan({&path}));
  // The failed binding carried the path "/x", so an empty column shows that nothing was written to
  // the session before the project lookup failed.
  EXPECT_EQ(path, "");
  auto ws = SetSessionWorkspace(*db_, ctx_, s + 100, "/x");
  ASSERT_FALSE(ws);
  EXPECT_TRUE(Is(ws.error(), ErrNotFound));
  auto p = ProjectBySession(*db_, ctx_, s + 100);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "not found");
}

TEST(WorkspaceBoundTest, FillsGapsFromProject) {
  Session s;
  s.WorkspacePath = "/w";
  s.WorkspaceStrategy = "";
  s.WorkspaceBase = "/own";
  Project p;
  p.Name = "x";
  p.Strategy = "clone";
  p.Base = "/proj";
  p.Host = "box";
  p.Sources = StringMap{};
  auto ws = BoundWorkspace(s, &p);
  // Each field is settled separately: a non-empty session value wins, otherwise the project's is
  // used. The base stays "/own" over "/proj", while the empty strategy becomes "clone" and the
  // host becomes "box".
  EXPECT_EQ(ws, (WorkspaceSnapshot{"/w", "clone", "/own", "box", "", ""}));
  // A null project is accepted, and the gaps then simply stay empty.
  auto bare = BoundWorkspace(s, nullptr);
  EXPECT_EQ(bare, (WorkspaceSnapshot{"/w", "", "/own", "", "", ""}));
}

}  // namespace
}  // namespace kiv::db
