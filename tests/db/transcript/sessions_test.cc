/*
 * Exercises the session functions against the fixture's database, from creation through listing,
 * linking and ending to deletion. A typical case adds projects, creates sessions in them, and
 * reads the rows back with a second call, so the assertions see what was stored and not just what
 * the creating call returned. Raw UPDATE statements between calls plant small known values such as
 * 5 or 7 in time columns; a later comparison then tells a fresh stamp from a kept one without
 * waiting for the clock. An alias is not given at creation: it is worked out on read from the
 * project and its ancestors.
 */
#include "db/transcript/sessions.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/core/db.h"
#include "db/transcript/messages.h"
#include "db/projects/projects.h"
#include "db/transcript/repair.h"
#include "db/projects/purposes.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

// The Must helpers record a failure with EXPECT, because ASSERT can only be used in functions
// returning void, and then hand back id 0 or an empty Session. A test therefore runs on after a
// failed helper, and its later assertions may fail as a consequence.
class SessionsTest : public testing::StoreTest {
 protected:
  int64_t MustCreate(int64_t project_id, const std::string& title = "s") {
    auto s = CreateSession(*db_, ctx_, title, project_id, "code");
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->ID : 0;
  }
  Session MustGet(int64_t id) {
    auto s = GetSession(*db_, ctx_, id);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : Session{};
  }
  // Keeps the order of the list, so comparing the result checks sorting as well as membership.
  static std::vector<int64_t> IDs(const std::vector<Session>& list) {
    std::vector<int64_t> out;
    for (const auto& s : list) out.push_back(s.ID);
    return out;
  }
};

TEST_F(SessionsTest, CreateThenReadJoinsProjectAndAlias) {
  auto app = MustAddProject("app", [](Project& p) { p.Model = "fast"; });
  auto created = CreateSession(*db_, ctx_, "first", app.ID, "code");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Title, "first");
  EXPECT_EQ(created->Purpose, "code");
  EXPECT_EQ(created->ProjectID, app.ID);
  // Creation returns the bare row. Project name and alias come from other rows and are filled in
  // by the read further down, so a caller that needs them has to fetch the session again.
  EXPECT_EQ(created->ProjectName, "");
  EXPECT_EQ(created->Alias, "");
  EXPECT_EQ(created->WorkspacePath, "");
  EXPECT_FALSE(created->ModelID);
  EXPECT_GT(created->CreatedAt, 0);
  // Equality needs one clock reading for both columns; two separate readings could fall on either
  // side of a tick.
  EXPECT_EQ(created->CreatedAt, created->UpdatedAt);

  Session s = MustGet(created->ID);
  EXPECT_EQ(s.ProjectName, "app");
  EXPECT_EQ(s.Alias, "fast");
  EXPECT_EQ(s.Purpose, "code");
  EXPECT_TRUE(s.live());
  auto j = s.ToJSON();
  EXPECT_EQ(j["project_name"], "app");
  // Unset optional fields are left out of the JSON altogether, not written as 0 or null.
  EXPECT_FALSE(j.contains("ended_at"));
  EXPECT_FALSE(j.contains("seed_from"));
}

TEST_F(SessionsTest, AliasInheritedThroughTheProjectChain) {
  MustAddProject("app", [](Project& p) { p.Model = "deep"; });
  // The parent is given only by the path in the name. This project sets no model, so "deep" can
  // only have come from "app".
  auto sub = MustAddProject("app/sub");
  Session s = MustGet(MustCreate(sub.ID));
  EXPECT_EQ(s.Alias, "deep");
  // The listings resolve the same way, in one batch.
  auto list = SessionsByProject(*db_, ctx_, sub.ID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Alias, "deep");
}

TEST_F(SessionsTest, MissingSessionIsNotFound) {
  EXPECT_TRUE(Is(GetSession(*db_, ctx_, 999).error(), ErrNotFound));
}

TEST_F(SessionsTest, CreationRefusals) {
  // Fits neither way of creating a session: the purpose is closed to creation by hand, and the
  // strategy is not the "attach" that a watcher session needs.
  auto monitor = MustAddProject("mon", [](Project& p) {
    p.Purpose = "monitor";
    p.Strategy = "shared";
  });
  auto app = MustAddProject("app");
  struct Case {
    std::string name;
    std::function<Result<Session>()> create;
    std::string want;
  };
  // The first two cases reach the same refusal from different sides: first the project's own
  // purpose is closed although "code" was asked for, then the requested purpose is closed although
  // the project is an ordinary one. The lambdas capture by reference and run while the projects
  // are still in scope.
  const std::vector<Case> cases = {
      {"project purpose monitor", [&] { return CreateSession(*db_, ctx_, "t", monitor.ID, "code"); },
       "project \"mon\" has purpose \"monitor\", which is closed: a watcher session is created by job.start, not by "
       "hand"},
      {"purpose monitor", [&] { return CreateSession(*db_, ctx_, "t", app.ID, "monitor"); },
       "project \"app\" has purpose \"monitor\", which is closed: a watcher session is created by job.start, not by "
       "hand"},
      {"watcher on a shared project", [&] { return CreateWatcherSession(*db_, ctx_, "t", monitor.ID); },
       "project \"mon\" is not a watcher project: its purpose is \"monitor\" and its strategy \"shared\" (want "
       "\"monitor\" and \"attach\")"},
  };
  for (const auto& c : cases) {
    auto r = c.create();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // A refusal must leave no row behind, so the count is taken after the three attempts.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 0);
  // An unknown project gives a not-found error, which callers can tell apart from the refusals
  // above.
  EXPECT_TRUE(Is(CreateSession(*db_, ctx_, "t", 4242, "code").error(), ErrNotFound));
  EXPECT_TRUE(Is(CreateWatcherSession(*db_, ctx_, "t", 4242).error(), ErrNotFound));
}

TEST_F(SessionsTest, WatcherSessionTakesTheProjectPurpose) {
  auto app = MustAddProject("app");
  // The refusal text in the previous test states what is needed here: purpose "monitor" with
  // strategy "attach". WatcherProject supplies such a project for "app", and the session takes its
  // purpose from there, as no purpose is passed in.
  auto watcher = WatcherProject(*db_, ctx_, app);
  ASSERT_TRUE(watcher) << watcher.error().message();
  auto s = CreateWatcherSession(*db_, ctx_, "w", watcher->ID);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Purpose, "monitor");
}

TEST_F(SessionsTest, Listings) {
  auto app = MustAddProject("app");
  auto sub = MustAddProject("app/sub");
  auto deeper = MustAddProject("app/sub/deeper");
  auto other = MustAddProject("other");
  // The creation order is deliberately not the tree order: the deeper project's session gets a
  // lower id than the session of its parent project.
  int64_t a = MustCreate(app.ID), o = MustCreate(other.ID), d = MustCreate(deeper.ID), s = MustCreate(sub.ID);
  // Puts text into both columns of the rows, so that blanks in the full listing below prove the
  // listing leaves them out.
  Exec("UPDATE sessions SET purpose = 'x', restart_wake = 'wake'");
  // With ids 1 to 4 in creation order, a gets 10, d 30 and s 40, while o gets 1000 despite its
  // lower id. Newest first is then o, s, d, a, which differs from both id order and reverse id
  // order.
  Exec(fmt::format("UPDATE sessions SET updated_at = id * 10 WHERE id <> {}", o));
  Exec(fmt::format("UPDATE sessions SET updated_at = 1000 WHERE id = {}", o));

  auto tree = SessionsByProjectTree(*db_, ctx_, app.ID);
  ASSERT_TRUE(tree) << tree.error().message();
  // The tree covers the project itself and its descendants at any depth, but not "other".
  // Ascending id and ascending update time agree on these rows.
  EXPECT_EQ(IDs(*tree), (std::vector<int64_t>{a, d, s}));
  auto subtree = SessionsByProjectTree(*db_, ctx_, sub.ID);
  ASSERT_TRUE(subtree);
  EXPECT_EQ(IDs(*subtree), (std::vector<int64_t>{d, s}));
  auto own = SessionsByProject(*db_, ctx_, app.ID);
  ASSERT_TRUE(own);
  EXPECT_EQ(IDs(*own), (std::vector<int64_t>{a}));

  auto all = ListSessions(*db_, ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(IDs(*all), (std::vector<int64_t>{o, s, d, a}));
  // The listing returns these two fields empty although the rows hold text, so an empty value in a
  // listed session says nothing about the stored one. The single read at the end of the test does
  // return the wake.
  for (const auto& x : *all) {
    EXPECT_EQ(x.Purpose, "");
    EXPECT_EQ(x.RestartWake, "");
  }
  EXPECT_EQ((*all)[0].ProjectName, "other");
  EXPECT_EQ(MustGet(a).RestartWake, "wake");
}

TEST_F(SessionsTest, SubagentModelAndStamps) {
  auto app = MustAddProject("app");
  int64_t parent = MustCreate(app.ID), child = MustCreate(app.ID);
  // The last argument is the seed session, and 0 leaves SeedFrom unset. The role is checked
  // through SQL afterwards.
  ASSERT_TRUE(SetSessionSubagent(*db_, ctx_, child, parent, "fast", 2, "h", "box", "me", "[\"read\"]", 0));
  Session c = MustGet(child);
  EXPECT_EQ(c.ParentID, parent);
  EXPECT_EQ(c.Depth, 2);
  EXPECT_EQ(c.Host, "h");
  EXPECT_EQ(c.Hostname, "box");
  EXPECT_EQ(c.User, "me");
  EXPECT_EQ(c.AllowedTools, "[\"read\"]");
  EXPECT_FALSE(c.SeedFrom);
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM sessions WHERE id = {} AND role = 'fast'", child)), 1);
  // A second call replaces the earlier values and this time sets the seed.
  ASSERT_TRUE(SetSessionSubagent(*db_, ctx_, child, parent, "fast", 2, "", "", "", "", parent));
  EXPECT_EQ(MustGet(child).SeedFrom, parent);
  EXPECT_TRUE(SetSessionSubagent(*db_, ctx_, 999, parent, "a", 1, "", "", "", "", 0));  // missing: no error

  // Unlike the subagent link above, setting the model reports an unknown session.
  EXPECT_TRUE(Is(SetSessionModel(*db_, ctx_, 999, 0, "high").error(), ErrNotFound));
  // Plants an old time so the next check can show that a model change does not count as activity
  // on the session.
  Exec(fmt::format("UPDATE sessions SET updated_at = 5 WHERE id = {}", child));
  ASSERT_TRUE(SetSessionModel(*db_, ctx_, child, 0, "high"));
  c = MustGet(child);
  EXPECT_EQ(c.ModelEffort, "high");
  EXPECT_EQ(c.UpdatedAt, 5);

  // Stamps the turn time and the update time with the same value, which moves the planted 5
  // forward.
  ASSERT_TRUE(SetSessionLastTurn(*db_, ctx_, child));
  c = MustGet(child);
  EXPECT_GT(c.LastTurnAt, 5);
  EXPECT_EQ(c.LastTurnAt, c.UpdatedAt);
  Exec(fmt::format("UPDATE sessions SET updated_at = 5 WHERE id = {}", child));
  ASSERT_TRUE(TouchSession(*db_, ctx_, child));
  EXPECT_GT(MustGet(child).UpdatedAt, 5);
  ASSERT_TRUE(SetSessionContextCutoff(*db_, ctx_, child, 0));
  EXPECT_EQ(MustGet(child).ContextCutoff, 0);
}

TEST_F(SessionsTest, RestartWakes) {
  auto app = MustAddProject("app");
  int64_t a = MustCreate(app.ID), b = MustCreate(app.ID);
  // b is set before a, yet a comes first in the result, so the list does not follow the order of
  // these calls. The second prompt for a replaces the first, which leaves two wakes and not three.
  ASSERT_TRUE(SetRestartWake(*db_, ctx_, b, "go on"));
  ASSERT_TRUE(SetRestartWake(*db_, ctx_, a, "first"));
  ASSERT_TRUE(SetRestartWake(*db_, ctx_, a, "again"));
  auto wakes = PendingRestartWakes(*db_, ctx_);
  ASSERT_TRUE(wakes);
  ASSERT_EQ(wakes->size(), 2u);
  EXPECT_EQ((*wakes)[0].SessionID, a);
  EXPECT_EQ((*wakes)[0].Prompt, "again");
  EXPECT_EQ((*wakes)[0].ToJSON().dump(), "{\"session_id\":" + std::to_string(a) + ",\"prompt\":\"again\"}");
  // Ending a session takes its wake off the pending list but keeps the text in the row, as the
  // last line of the test shows. New wakes for an ended session are refused with the same error as
  // for an unknown id.
  ASSERT_TRUE(EndSession(*db_, ctx_, b));
  wakes = PendingRestartWakes(*db_, ctx_);
  ASSERT_TRUE(wakes);
  EXPECT_EQ(wakes->size(), 1u);
  EXPECT_TRUE(Is(SetRestartWake(*db_, ctx_, b, "x").error(), ErrNotFound));
  EXPECT_TRUE(Is(SetRestartWake(*db_, ctx_, 999, "x").error(), ErrNotFound));
  EXPECT_EQ(MustGet(b).RestartWake, "go on");
}

TEST_F(SessionsTest, EndIsIdempotentAndWorkspaceQueries) {
  auto app = MustAddProject("app");
  int64_t a = MustCreate(app.ID), b = MustCreate(app.ID), c = MustCreate(app.ID), d = MustCreate(app.ID);
  Exec(fmt::format("UPDATE sessions SET workspace_base = '/w', workspace_path = '/w/' || id"));
  Exec(fmt::format("UPDATE sessions SET workspace_path = '/w/shared' WHERE id IN ({}, {}, {})", b, c, d));
  // An ended session with an empty path keeps its base "/w"; the path query must skip it and not
  // return an empty string.
  Exec(fmt::format("UPDATE sessions SET workspace_path = '' WHERE id = {}", a));

  ASSERT_TRUE(EndSession(*db_, ctx_, a));
  ASSERT_TRUE(EndSession(*db_, ctx_, d));
  int64_t ended_at = MustGet(d).EndedAt;
  EXPECT_GT(ended_at, 0);
  // Plants 7 so that a second end that stamped the time again would show.
  Exec(fmt::format("UPDATE sessions SET ended_at = 7 WHERE id = {}", d));
  ASSERT_TRUE(EndSession(*db_, ctx_, d));
  EXPECT_EQ(MustGet(d).EndedAt, 7);
  EXPECT_TRUE(Is(EndSession(*db_, ctx_, 999).error(), ErrNotFound));

  auto paths = EndedWorkspacePaths(*db_, ctx_, "/w");
  ASSERT_TRUE(paths);
  // The path is reported because d has ended, even though b and c are still live in it. Whoever
  // acts on these paths has to ask LiveSessionAtWorkspace whether one is still in use.
  EXPECT_EQ(*paths, (std::vector<std::string>{"/w/shared"}));
  auto none = EndedWorkspacePaths(*db_, ctx_, "/other");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    int64_t except;
    int64_t want;
  };
  // An exception of 0 excludes nobody and yields b. Excluding b yields c, and excluding c yields b
  // again; d shares the path but has ended, so it is not returned.
  for (const auto& cs : std::vector<Case>{{0, b}, {b, c}, {c, b}}) {
    auto live = LiveSessionAtWorkspace(*db_, ctx_, "/w/shared", cs.except);
    ASSERT_TRUE(live);
    EXPECT_EQ(*live, cs.want) << "except " << cs.except;
  }
  // With b alone in its workspace and excluded, the answer is 0, meaning no other live session is
  // there.
  Exec(fmt::format("UPDATE sessions SET workspace_path = '/w/solo' WHERE id = {}", b));
  auto only = LiveSessionAtWorkspace(*db_, ctx_, "/w/solo", b);
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, 0);
}

TEST_F(SessionsTest, DeleteCascades) {
  auto app = MustAddProject("app");
  int64_t parent = MustCreate(app.ID), child = MustCreate(app.ID);
  // Links the child to the parent twice, as parent and as seed, so that deletion has both
  // references to clear.
  ASSERT_TRUE(SetSessionSubagent(*db_, ctx_, child, parent, "a", 1, "", "", "", "", parent));
  NewMessage m;
  m.SessionID = parent;
  m.Role = "user";
  m.Content = "hi";
  auto msg = AddMessage(*db_, ctx_, m);
  ASSERT_TRUE(msg);
  Exec(fmt::format("INSERT INTO tool_calls (session_id, call_id, tool, created_at, message_id) "
                   "VALUES ({}, 'c', 't', 1, {})",
                   parent, msg->ID));
  Exec(fmt::format("INSERT INTO api_log (session_id, direction, bytes, payload, created_at) "
                   "VALUES ({}, 'out', 1, 'x', 1)",
                   parent));
  Exec(fmt::format("INSERT INTO elide_pins (session_id, kind, key, message_id, refetched_at) "
                   "VALUES ({}, 'file', 'k', {}, 1)",
                   parent, msg->ID));
  ASSERT_TRUE(DeleteSession(*db_, ctx_, parent));
  // The parent owns the only rows in these tables, so whole-table counts are enough.
  for (const char* table : {"messages", "tool_calls", "api_log", "elide_pins"}) {
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  }
  // The child outlives its parent: the links are cleared and the session itself stays.
  Session c = MustGet(child);
  EXPECT_FALSE(c.ParentID);
  EXPECT_FALSE(c.SeedFrom);
  EXPECT_TRUE(Is(DeleteSession(*db_, ctx_, parent).error(), ErrNotFound));
}

// ---- the alias fill-in and the live sessions of a purpose ----


TEST_F(SessionsTest, AliasFillIn) {
  Project parent = MustAddProject("p", [](Project& p) { p.Model = "cheap"; });
  Project child = MustAddProject("p/c");
  Project plain = MustAddProject("plain");

  // This session is never stored. Resolving works on the struct in memory and needs just the
  // project id and the current alias.
  Session s;
  s.ProjectID = child.ID;
  ASSERT_TRUE(resolveAlias(*db_, ctx_, s));
  EXPECT_EQ(s.Alias, "cheap");

  Session own;
  own.ProjectID = child.ID;
  own.Alias = "vision";
  ASSERT_TRUE(resolveAlias(*db_, ctx_, own));
  EXPECT_EQ(own.Alias, "vision") << "a session that carries an alias keeps it";

  // An unknown project is no error and leaves the alias empty, whereas a known project with no
  // model anywhere in its chain gets "main".
  Session gone;
  gone.ProjectID = 424242;
  ASSERT_TRUE(resolveAlias(*db_, ctx_, gone));
  EXPECT_EQ(gone.Alias, "");

  // One batch mixes the four outcomes: inherited, default, unknown project, and an alias already
  // set, which wins over the project's "cheap".
  std::vector<Session> list(4);
  list[0].ProjectID = child.ID;
  list[1].ProjectID = plain.ID;
  list[2].ProjectID = 424242;
  list[3].ProjectID = parent.ID;
  list[3].Alias = "kept";
  ASSERT_TRUE(resolveAliases(*db_, ctx_, list));
  EXPECT_EQ(list[0].Alias, "cheap");
  EXPECT_EQ(list[1].Alias, "main");
  EXPECT_EQ(list[2].Alias, "");
  EXPECT_EQ(list[3].Alias, "kept");

  auto m = aliasByProject(*db_, ctx_);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at(parent.ID), "cheap");
  EXPECT_EQ(m->at(MustGetProject("local").ID), "main");
  // The count includes projects that were not added here, such as "local", so it changes with the
  // set a new database starts with.
  EXPECT_EQ(m->size(), 6u);
}

TEST_F(SessionsTest, LiveSessionsWithPurposeFillsAlias) {
  Purpose triage;
  triage.Name = "triage";
  triage.Write = "none";
  ASSERT_TRUE(AddPurpose(*db_, ctx_, triage));
  Project a;
  a.Name = "a";
  a.Model = "cheap";
  ASSERT_TRUE(AddProject(*db_, ctx_, a));
  auto b = MustAddProject("a/b");
  // Of the three rows just this one qualifies; the next has another purpose and the last has
  // already ended. The alias has to come from "a", since "a/b" is added without a model.
  int64_t s = InsertSession({.project_id = b.ID, .title = "t", .purpose = "triage"});
  InsertSession({.project_id = b.ID, .title = "other", .purpose = "review"});
  InsertSession({.project_id = b.ID, .title = "ended", .purpose = "triage", .ended_at = 3});
  auto list = LiveSessionsWithPurpose(*db_, ctx_, "triage");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, s);
  EXPECT_EQ((*list)[0].ProjectName, "a/b");
  EXPECT_EQ((*list)[0].Alias, "cheap");
  EXPECT_EQ((*list)[0].Purpose, "triage");
}

}  // namespace
}  // namespace kiv::db
