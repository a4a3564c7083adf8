// The project verbs run from the shell: the real binary as a one-shot command against a real
// server on loopback with a real store file.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/projects/config_sync.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "served_store.h"

namespace kiv::cmd {
namespace {

using Outcome = kiv::testing::Finished;

using ::testing::HasSubstr;
using kiv::testing::WithoutLogLines;

// Drives the project verbs through the agent binary and checks the text a person reads back, above
// all where a field's value comes from: set here, inherited from a parent project, or the default.
// Each test builds its projects step by step in one served store, so the order of the commands
// matters. Sessions and sync records are written straight to the store through db_ and ctx_, and
// the next command has to take them into account.
class ProjectVerbs : public ServedStoreTest {
 protected:
  ProjectVerbs() : ServedStoreTest('q') {}
  void SetUp() override { ServeAndLogin(); }
  Outcome run(const std::vector<std::string>& args) {
    return RunBinary(args);
  }
  // For commands that must succeed. A non-zero status is recorded with the arguments and standard
  // error, but the test goes on with whatever output there was.
  std::string ok(const std::vector<std::string>& args) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << ": " << r.err;
    return r.out;
  }

  Context ctx_ = Context::Background();
};

TEST_F(ProjectVerbs, AddListShowEditAndRemoveFromTheShell) {
  EXPECT_EQ(ok({"project", "add", "app", "/src/app"}), "project \"app\" configured (purpose (none), host caller)\n");
  // Adding a name that is taken still exits 0, but the base stays /src/app and /elsewhere is
  // dropped.
  EXPECT_EQ(ok({"project", "add", "app", "/elsewhere"}),
            "project \"app\" already configured (base /src/app, purpose (none)) — left as it is; project set \"app\" "
            "<field> <value> changes it\n");
  Outcome builtin = run({"project", "add", "local"});
  EXPECT_EQ(builtin.status, 1);
  EXPECT_THAT(builtin.err, HasSubstr("project \"local\" is built-in and cannot be re-created"));
  ok({"project", "add", "app/web"});
  ok({"project", "add", "app/web/ui"});

  std::string list = ok({"project", "list"});
  // Each level indents by two spaces, and the indent counts towards the padded name column, so
  // purpose= lines up at every depth.
  EXPECT_THAT(list, HasSubstr("app                  purpose=(none)        lang=-\n"
                              "  app/web            purpose=(none)        lang=-\n"
                              "    app/web/ui       purpose=(none)        lang=-\n"));

  EXPECT_EQ(ok({"project", "set", "app", "test", "make check"}), "project \"app\": test = \"make check\"\n");
  EXPECT_EQ(ok({"project", "set", "app", "host", "box1"}), "project \"app\": host = \"box1\"\n");
  // Written directly because no sync runs in this test; with drift but no sync noted, show has to
  // say never synced and still name the drifted field.
  db::ConfigSyncRecord rec;
  rec.Root = "app";
  rec.Drift = {"app.instructions"};
  ASSERT_TRUE(db::SetConfigSync(*db_, ctx_, rec));
  std::string show = ok({"project", "show", "app"});
  EXPECT_THAT(show, HasSubstr("project \"app\"\n  base: /src/app (set here)\n"
                              "  tool host: box1 (NOT registered — start it: kiv-agent tool-host -name box1) (set "
                              "here)\n"));
  EXPECT_THAT(show, HasSubstr("\n  test: make check (set here)\n"));
  EXPECT_THAT(show, HasSubstr("\n  config sync: recorded, never synced; out of sync: app.instructions\n"));
  EXPECT_THAT(ok({"project", "show", "app/web"}), HasSubstr("\n  test: make check (from app)\n"));

  // app/web never had a test of its own, so the unset changes nothing, succeeds, and reports the
  // value inherited from app.
  EXPECT_EQ(ok({"project", "unset", "app/web", "test"}),
            "project \"app/web\": test unset, reads as \"make check\" (from app)\n");
  EXPECT_EQ(ok({"project", "attribute", "add", "app", "team:infra"}), "project \"app\" attributes:\n  team:infra\n");
  EXPECT_EQ(ok({"project", "template", "copy", "app"}), "project \"copy\" cloned from \"app\" (purpose (none))\n");

  // A live session of a grandchild keeps the whole tree, with or without -r.
  auto ui = db::ProjectByName(*db_, ctx_, "app/web/ui");
  ASSERT_TRUE(ui);
  auto s = db::CreateSession(*db_, ctx_, "work", ui->ID, "");
  ASSERT_TRUE(s);
  // The element type is spelled out because it cannot be deduced from nested braces. The first
  // command starts two levels above the bound project, the second names it directly.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"project", "rm", "-r", "app"},
                                               std::vector<std::string>{"project", "rm", "app/web/ui"}}) {
    Outcome refused = run(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("is still bound to 1 live session(s): " + std::to_string(s->ID) +
                                       " \"work\" (app/web/ui)"));
  }
  ASSERT_TRUE(db::EndSession(*db_, ctx_, s->ID));
  // With the session ended, the child projects alone still block a removal without -r.
  Outcome children = run({"project", "rm", "app"});
  EXPECT_EQ(children.status, 1);
  EXPECT_EQ(ok({"project", "rm", "-r", "app"}), "project \"app\" and its subtree removed\n");
  EXPECT_EQ(ok({"project", "delete", "copy"}), "project \"copy\" removed\n");
  // The subtree's names all contain "app", so this one search covers app/web and app/web/ui too.
  EXPECT_EQ(ok({"project", "list"}).find("app"), std::string::npos);

  // Refused words exit 2 with the row's help.
  Outcome usage = run({"project", "rm", "--all", "x"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_THAT(usage.err, HasSubstr("unknown flag: --all (usage: project rm [-r] <name>)"));
}

// An unset spawns allows every project and reads so; one set to nothing allows none and reads "[]".
TEST_F(ProjectVerbs, SpawnsReadsAsWhatItAllows) {
  ok({"project", "add", "app", "/src/app"});
  ok({"project", "add", "app/web"});
  EXPECT_THAT(ok({"project", "show", "app"}), HasSubstr("\n  spawns: any project (default)\n"));
  // An empty value counts as set: it overrides the default and is inherited by app/web, until the
  // unset below brings both back to any project.
  ok({"project", "set", "app", "spawns", ""});
  EXPECT_THAT(ok({"project", "show", "app"}), HasSubstr("\n  spawns: [] (set here)\n"));
  EXPECT_THAT(ok({"project", "show", "app/web"}), HasSubstr("\n  spawns: [] (from app)\n"));
  EXPECT_EQ(ok({"project", "unset", "app", "spawns"}),
            "project \"app\": spawns unset, reads as \"any project\" (default)\n");
  EXPECT_THAT(ok({"project", "show", "app/web"}), HasSubstr("\n  spawns: any project (default)\n"));
  // A field that reads as nothing says so once, not as a quoted pair of quotes.
  ok({"project", "set", "app", "test_command", "make check"});
  EXPECT_EQ(ok({"project", "unset", "app", "test_command"}),
            "project \"app\": test_command unset, reads as \"\" (default)\n");
}

TEST_F(ProjectVerbs, ContextRefreshFromTheShellListsSkippedProjects) {
  EXPECT_EQ(ok({"project", "context", "refresh"}),
            "context refresh: nothing to do — no project lists context files\n");
  ok({"project", "add", "app", "/src/app"});
  ok({"project", "set", "app", "context_files", "AGENTS.md"});
  // A listed context file without a tool host is not a failure: the command exits 0 with zero
  // counts and gives the reason for the skipped project.
  EXPECT_EQ(ok({"project", "context", "refresh"}),
            "context refresh: 0 group(s) asked, 0 cache(s) replaced\n"
            "  skipped app: no pinned tool host — the refresh reads checkouts on named hosts only; run `project "
            "context sync` from the client that reaches the checkout\n");
}

}  // namespace
}  // namespace kiv::cmd
