/*
 * Checks how a project and a session id become a workspace directory, and how a project that lacks
 * settings is turned down with advice. The first tests work on Project values built by hand, with
 * a small reader function in place of the store, so they need no database. Worktree and clone
 * paths are built from the base and the session id, shared uses the base or the client's
 * directory, and attach uses the path handed in. The last test goes through the store to show that
 * a session's project arrives with inherited values filled in.
 */
#include "db/projects/workspace.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

Project Resolved(const std::string& name, const std::string& strategy, const std::string& base,
                 const std::string& host = "caller") {
  Project p;
  p.Name = name;
  p.Strategy = strategy;
  p.Base = base;
  p.Host = host;
  // Sources is set to an empty map rather than left unset, because later tests dereference it to
  // record which project supplied a field.
  p.Sources = StringMap{};
  return p;
}

TEST(WorkspaceResolveTest, Paths) {
  struct Case {
    Project p;
    int64_t id;
    std::string cwd, attach, want;
  };
  // Worktree and clone clean the base before adding to it: "/src//x/../app" with id 7 becomes
  // "/src/app" and then "/src/app/.kiv/wt/s7". Shared returns its base untouched, trailing slash
  // included, and prefers it to the client's directory. An empty strategy with an empty host acts
  // like shared on the caller, and attach ignores both base and client directory.
  const Case cases[] = {
      {Resolved("app", "worktree", "/src/app"), 12, "", "", "/src/app/.kiv/wt/s12"},
      {Resolved("app", "clone", "/src/app"), 12, "", "", "/src/app/.kiv/clone/s12"},
      {Resolved("app", "worktree", "/src/app/"), 12, "", "", "/src/app/.kiv/wt/s12"},
      {Resolved("app", "worktree", "/src//x/../app"), 7, "", "", "/src/app/.kiv/wt/s7"},
      {Resolved("app", "shared", "/src/app/"), 3, "/home/u", "", "/src/app/"},
      {Resolved("app", "shared", "", "caller"), 3, "/home/u/x", "", "/home/u/x"},
      {Resolved("app", "", "", ""), 3, "/home/u/x", "", "/home/u/x"},
      {Resolved("app", "attach", "/src/app"), 3, "/home/u", "/work/parent", "/work/parent"},
  };
  for (const auto& c : cases) {
    auto r = ResolveWorkspace(c.p, c.id, c.cwd, c.attach);
    ASSERT_TRUE(r) << c.want << ": " << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(WorkspaceResolveTest, Refusals) {
  struct Case {
    Project p;
    int64_t id;
    std::string cwd, attach, want;
  };
  // An id of 0 means no session yet. A relative base is refused even when the client's directory
  // is absolute; the two are not joined. With a pinned host the client's directory is no
  // substitute for a base, since it is a path on another machine. Attach looks at the attach path
  // alone, so its rows fail whether or not there is a base.
  const Case cases[] = {
      {Resolved("app", "worktree", "/src/app"), 0, "", "",
       "project \"app\" uses strategy \"worktree\", which names its workspace by session id — no session id available"},
      {Resolved("app", "clone", ""), 1, "", "",
       "project \"app\" uses strategy \"clone\", which needs a base path (the repository its workspaces come from) — "
       "set one (project set app base <abs-path>)"},
      {Resolved("app", "clone", "src"), 1, "", "", "project \"app\" base \"src\" is not an absolute path"},
      {Resolved("app", "shared", "src"), 1, "/home", "", "project \"app\" base \"src\" is not an absolute path"},
      {Resolved("app", "shared", "", "build-box"), 1, "/home/u", "",
       "project \"app\" pins tool host \"build-box\" but has no base path — set one (project set app base "
       "<abs-path>)"},
      {Resolved("app", "shared", "", "build-box"), 1, "", "",
       "project \"app\" pins tool host \"build-box\" but has no base path — set one (project set app base "
       "<abs-path>)"},
      {Resolved("app", "shared", ""), 1, "rel/dir", "", "client working directory \"rel/dir\" is not an absolute path"},
      {Resolved("app", "shared", ""), 1, "", "",
       "project \"app\" has no base path; a client binding to it must state its working directory (host: caller)"},
      {Resolved("app", "attach", "/src/app"), 1, "/home", "",
       "project \"app\" uses strategy \"attach\", which needs a parent session's workspace to attach to, and this "
       "session has none — a session created on its own cannot attach"},
      {Resolved("app", "attach", ""), 1, "", "rel",
       "project \"app\" attaches to workspace \"rel\", which is not an absolute path"},
  };
  for (const auto& c : cases) {
    auto r = ResolveWorkspace(c.p, c.id, c.cwd, c.attach);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// A reader that finds only the built-in local (and no project of the person's own).
Result<Project> OnlyLocal(std::string_view name) {
  // Other names give ErrNotFound, which lets the tests below cover ancestors that cannot be looked
  // up.
  if (name != "local") return Fail(Error(ErrNotFound));
  Project p = Resolved("local", "shared", "");
  p.Builtin = true;
  return p;
}

TEST(WorkspaceResolveTest, IncompleteForSession) {
  Project root = Resolved("app", "worktree", "");
  // With true as the second argument, a host of "caller" counts as no host for this strategy. Both
  // gaps are reported in one message, joined by a semicolon. "app" has no parent, so it is named
  // as its own source.
  auto st = IncompleteForSession(root, true, OnlyLocal);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "project \"app\" cannot run a session: no host, and \"app\" (from which it would be inherited) sets none "
            "either — project set app host <name>; no base, which the \"worktree\" strategy needs, and \"app\" (from "
            "which it would be inherited) sets none either — project set app base <abs-path>");

  // The strategy comes from the child itself and no source is recorded for base, so the advice
  // goes to the parent "a". With false, the "caller" host is accepted and only the base is
  // reported.
  Project child = Resolved("a/b", "worktree", "");
  (*child.Sources)["strategy"] = "a/b";
  auto cs = IncompleteForSession(child, false, OnlyLocal);
  ASSERT_FALSE(cs);
  EXPECT_EQ(cs.error().message(),
            "project \"a/b\" cannot run a session: no base, which the \"worktree\" strategy needs, and \"a\" (from "
            "which it would be inherited) sets none either — project set a base <abs-path>");

  // A base set empty by an ancestor names that ancestor.
  Project deep = Resolved("a/b/c", "clone", "");
  (*deep.Sources)["base"] = "a";
  // A recorded source wins. Without one, the last part of the name is dropped, so "a/b/c" gives
  // "a/b".
  EXPECT_EQ(wouldInheritFrom(deep, "base"), "a");
  EXPECT_EQ(wouldInheritFrom(deep, "host"), "a/b");

  // Attach passes without a host or base of its own, even with true. Shared needs no base here;
  // its "caller" host passes with false, a named host passes with true, and an empty host does
  // not.
  EXPECT_TRUE(IncompleteForSession(Resolved("x", "attach", "", "caller"), true, OnlyLocal));
  EXPECT_TRUE(IncompleteForSession(Resolved("x", "shared", "", "caller"), false, OnlyLocal));
  EXPECT_TRUE(IncompleteForSession(Resolved("x", "shared", "", "box"), true, OnlyLocal));
  EXPECT_FALSE(IncompleteForSession(Resolved("x", "shared", "", ""), true, OnlyLocal));
}

// A built-in project takes no host or base: lacking one itself, the advice is a project of one's
// own; as the one a project of the person's own would inherit it from, that project takes it.
TEST(WorkspaceResolveTest, IncompleteForSessionNeverAdvisesAnEditOfABuiltInProject) {
  const std::string own =
      "project add <project> <dir>, then project set <project> host <name>, and start the session in <project> "
      "(project local is built-in and takes no edit but its limits)";
  // Here the project that lacks the host is also the one that would be told to set it, and it is
  // built in. The advice therefore switches to adding a project of one's own.
  Project local = *OnlyLocal("local");
  auto st = IncompleteForSession(local, true, OnlyLocal);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "project \"local\" cannot run a session: no host, and \"local\" (from which it "
                                  "would be inherited) sets none either — " + own);
  // The value would be inherited from "local", which takes no such edit, so both commands name the
  // child "local/mine" instead.
  Project under = Resolved("local/mine", "clone", "");
  auto inherited = IncompleteForSession(under, true, OnlyLocal);
  ASSERT_FALSE(inherited);
  EXPECT_EQ(inherited.error().message(),
            "project \"local/mine\" cannot run a session: no host, and \"local\" (from which it would be inherited) "
            "sets none either — project set local/mine host <name>; no base, which the \"clone\" strategy needs, and "
            "\"local\" (from which it would be inherited) sets none either — project set local/mine base <abs-path>");
  // An ancestor that cannot be read is advised as a project of one's own.
  auto unread = IncompleteForSession(Resolved("web/api", "shared", ""), true, OnlyLocal);
  ASSERT_FALSE(unread);
  // The reader does not know "web", the parent of "web/api", yet the command still names it.
  // Comparing the end of the message also shows that no missing base is reported after the host,
  // as shared needs none.
  EXPECT_TRUE(unread.error().message().ends_with("— project set web host <name>")) << unread.error().message();
}

class ProjectBySessionTest : public testing::StoreTest {
 protected:
  int64_t AddSession(int64_t project_id) { return InsertSession({.project_id = project_id}); }
};

TEST(WorkspaceColumnsTest, PrefixedByAlias) {
  // The cut at 20 characters ends inside the third column name, enough to show that the alias is
  // repeated on each column and not just put before the first. Without it, names such as id would
  // be ambiguous in a join.
  EXPECT_EQ(projectColsOf("pr").substr(0, 20), "pr.id, pr.name, pr.b");
}

TEST_F(ProjectBySessionTest, ResolvesChain) {
  // The callback sets the command on the parent only; the child below is added without one.
  MustAddProject("a", [](Project& p) { p.TestCmd = "make test"; });
  auto child = MustAddProject("a/b");
  int64_t s = AddSession(child.ID);
  auto p = ProjectBySession(*db_, ctx_, s);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->TestCmd, "make test");
  // The value comes from the parent, so its source must be "a" and not "a/b". Sources are looked
  // up by the key "test_command", not by the member name TestCmd.
  EXPECT_EQ(p->FieldSource("test_command"), "a");
}

}  // namespace
}  // namespace kiv::db
