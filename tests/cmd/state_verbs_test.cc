// The todo, settings and memory verbs run from the shell: the real binary as a one-shot command
// against a real server on loopback with a real store file.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/service.h"
#include "base/log.h"
#include "db/config/prompts.h"
#include "db/core/db.h"
#include "db/work/todos.h"
#include "netcfg/cert.h"
#include "rpc/server.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "served_store.h"

namespace kiv::cmd {
namespace {

using ::testing::HasSubstr;

struct Outcome {
  int status = -1;
  std::string out, err;
};

using kiv::testing::WithoutLogLines;

class StateVerbs : public ServedStoreTest {
 protected:
  StateVerbs() : ServedStoreTest('d') {}
  void SetUp() override { ServeAndLogin(); }
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    const std::string in = dir_.Join("stdin"), out = dir_.Join("stdout");
    std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
    Outcome r;
    {
      testing::Child child(KIV_AGENT_PATH, args, dir_.Join("home"), in, out, {});
      r.status = child.Wait().value_or(-1);
      r.err = WithoutLogLines(child.Err());
    }
    std::ifstream f(out, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    r.out = s.str();
    return r;
  }
  // Runs a command that must succeed and answers its standard output.
  std::string ok(const std::vector<std::string>& args) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << ": " << r.err;
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
    return r.out;
  }

  Context ctx_ = Context::Background();
};

TEST_F(StateVerbs, SettingsAreListedAndSetAndARefusedValueNamesTheAllowedOnes) {
  EXPECT_EQ(ok({"settings", "list"}), "elision_notice\toff\n");
  EXPECT_EQ(ok({"settings", "list", "-v"}), "elision_notice\toff\n");
  EXPECT_EQ(ok({"settings", "set", "elision_notice", "trial"}), "elision_notice\ttrial\n");
  EXPECT_EQ(ok({"settings", "list"}), "elision_notice\ttrial\n");

  Outcome refused = run({"settings", "set", "elision_notice", "maybe"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("rpc -32000: elision_notice: settings: unknown key \"elision_notice\" or value "
                                     "\"maybe\" (known: [off on trial])"));
  EXPECT_EQ(run({"settings", "list", "all"}).status, 2);
  EXPECT_EQ(run({"settings", "set", "elision_notice"}).status, 2);
}

TEST_F(StateVerbs, TodoListsAreListedShownAndRemoved) {
  EXPECT_EQ(ok({"todo", "list"}), "no todo lists\n");
  auto child = db::CreateTodoListWithItems(*db_, ctx_, "child steps", {{"c1", "do c1"}});
  const std::string long_title(33, 'L');
  auto other = db::CreateTodoListWithItems(*db_, ctx_, long_title, {{"x", "y"}});
  auto parent = db::CreateTodoListWithItems(*db_, ctx_, "Release 2", {{"build", "run make"}, {"ship", "tag it"}});
  ASSERT_TRUE(child && other && parent);
  auto items = db::TodoItems(*db_, ctx_, parent->ID);
  ASSERT_TRUE(items && items->size() == 2);
  ASSERT_TRUE(db::SetItemChildList(*db_, ctx_, (*items)[0].ID, child->ID).has_value());
  ASSERT_TRUE(db::UpdateTodoItem(*db_, ctx_, (*items)[1].ID, std::nullopt, std::nullopt, std::string("done")));

  EXPECT_EQ(ok({"todo", "list"}), "TITLE                            ITEMS  OPEN\n"
                                  "Release 2                            2     1\n" +
                                      std::string(31, 'L') + "…     1     1\n"
                                      "child steps                          1     1\n");
  EXPECT_EQ(ok({"todo", "show", "release", "2"}), "\"Release 2\" — 2 items, 1 open\n"
                                                  "  1. [open] build → child list \"child steps\"\n"
                                                  "      prompt: run make\n"
                                                  "  2. [done] ship\n"
                                                  "      prompt: tag it\n");

  Outcome missing = run({"todo", "show", "no", "such"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err, HasSubstr("no todo list titled \"no such\""));
  EXPECT_EQ(run({"todo", "rm", "nothing"}).status, 2);

  Outcome in_use = run({"todo", "rm", "child", "steps"});
  EXPECT_EQ(in_use.status, 1);
  EXPECT_THAT(in_use.err, HasSubstr("todo list is referenced as a child list by an item"));
  EXPECT_EQ(ok({"todo", "rm", "RELEASE", "2"}), "removed todo list \"Release 2\"\n");
  EXPECT_EQ(ok({"todo", "rm", "child", "steps"}), "removed todo list \"child steps\"\n");
}

TEST_F(StateVerbs, MemoriesAreAddedListedAndRemoved) {
  EXPECT_EQ(ok({"memory", "list"}), "no memories\n");
  EXPECT_EQ(ok({"memory", "add", "prefers", "tabs"}), "memory #1 stored\n");
  EXPECT_EQ(ok({"memory", "add", "ships on fridays"}), "memory #2 stored\n");
  EXPECT_EQ(ok({"memory", "list"}), "2  ships on fridays\n1  prefers tabs\n");
  EXPECT_EQ(ok({"memory", "rm", "1"}), "memory #1 deleted\n");
  EXPECT_EQ(ok({"memory", "list"}), "2  ships on fridays\n");

  Outcome gone = run({"memory", "delete", "1"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_THAT(gone.err, HasSubstr("rpc -32000: not found"));
  EXPECT_EQ(run({"memory", "rm", "one"}).status, 2);
  EXPECT_EQ(run({"memory", "add", ""}).status, 2);
  auto rows = db::ListMemories(*db_, ctx_);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

}  // namespace
}  // namespace kiv::cmd
