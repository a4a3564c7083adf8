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

namespace kiv::cmd {
namespace {

using ::testing::HasSubstr;

struct Outcome {
  int status = -1;
  std::string out, err;
};

using kiv::testing::WithoutLogLines;

class StateVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.Join("home").c_str(), 0700), 0);
    auto cert = netcfg::GenerateCert("127.0.0.1");
    ASSERT_TRUE(cert.has_value());
    auto fp = netcfg::Fingerprint(cert->CertPEM);
    ASSERT_TRUE(fp.has_value());
    auto db = db::DB::Open(dir_.Join("server.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    svc_ = agent::NewService(*db_, {});
    sink_ = std::make_shared<MemorySink>();
    server_ = std::make_unique<rpc::Server>(db_.get(), svc_.get(), kToken,
                                            std::make_shared<Logger>(sink_, Logger::Format::kStructured));
    auto port = server_->Serve("127.0.0.1", 0, cert->CertPEM, cert->KeyPEM);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    Outcome login = run({"login"}, "kiv-agent login\nalias: local\nhost: 127.0.0.1:" + std::to_string(*port) +
                                       "\ntoken: " + kToken + "\nfingerprint: " + *fp + "\n");
    ASSERT_EQ(login.status, 0) << login.err;
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }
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

  const std::string kToken = std::string(64, 'd');
  kiv::testing::TempDir dir_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<agent::Service> svc_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<rpc::Server> server_;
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
