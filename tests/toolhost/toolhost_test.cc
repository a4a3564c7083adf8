#include "toolhost/core/toolhost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "testing/temp_dir.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RegistryTest, TwelveToolsInOrderWithTheirLimits) {
  auto tools = Tools();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"shell", "read_file", "write_file", "edit", "git",
                                             "system-info", "grep", "glob", "delete_file",
                                             "project-command", "forge", "question"}));
  struct Want {
    const char* name;
    const char* limit;
    bool read_only, model_bounded;
  };
  const Want want[] = {
      {"shell", "60 s", false, false},       {"read_file", "10 s", true, false},
      {"write_file", "10 s", false, false},  {"edit", "10 s", false, false},
      {"git", "60 s", true, false},          {"system-info", "10 s", true, false},
      {"grep", "60 s", true, false},         {"glob", "30 s", true, false},
      {"delete_file", "10 s", false, false}, {"project-command", "5 min", false, false},
      {"forge", "2 min", false, true},       {"question", "10 min", true, false}};
  for (size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(toolLimit(tools[i].Timeout), want[i].limit);
    EXPECT_EQ(tools[i].ReadOnly, want[i].read_only);
    EXPECT_EQ(tools[i].ModelBounded, want[i].model_bounded);
    EXPECT_THAT(tools[i].Description,
                ::testing::EndsWith(std::string(". The host kills the call at the ") +
                                    want[i].limit + " limit."));
    ASSERT_TRUE(tools[i].Parameters);
    const json::Value& p = *tools[i].Parameters;
    EXPECT_EQ(p["type"], "object");
    EXPECT_TRUE(p["properties"].is_object());
    bool no_required = tools[i].Name == "glob" || tools[i].Name == "system-info";
    EXPECT_EQ(p.contains("required"), !no_required);
  }
}

TEST(RegistryTest, SchemasCarryTheArguments) {
  auto tools = Tools();
  auto schema = [&](const std::string& name) {
    for (const auto& t : tools) {
      if (t.Name == name) return json::Encode(*t.Parameters);
    }
    return std::string();
  };
  EXPECT_EQ(
      schema("shell"),
      R"({"type":"object","properties":{"cmd":{"type":"string","description":"the program and its arguments, one string, given to sh -c"}},"required":["cmd"]})");
  EXPECT_EQ(schema("system-info"), R"({"type":"object","properties":{}})");
  EXPECT_EQ(
      schema("project-command"),
      R"({"type":"object","properties":{"which":{"type":"string","description":"which configured command to run","enum":["test","lint","build"]}},"required":["which"]})");
  EXPECT_THAT(schema("git"), HasSubstr(R"("args":{"type":"array","items":{"type":"string"})"));
  EXPECT_THAT(schema("delete_file"), HasSubstr(R"("properties":{"path":{"type":"string"}})"));
  EXPECT_THAT(schema("forge"), HasSubstr(R"("required":["verb"])"));
}

TEST(RegistryTest, ToolsHandsOutIndependentCopies) {
  auto a = Tools();
  auto b = Tools();
  a[0].Description = "changed";
  EXPECT_NE(b[0].Description, "changed");
  EXPECT_NE(Tools()[0].Description, "changed");
  EXPECT_EQ(registry()[0].Description.find("The host kills"), std::string::npos);
}

TEST(RegistryTest, LimitTexts) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {{60s, "60 s"},   {10s, "10 s"},    {120s, "2 min"},
                        {300s, "5 min"}, {600s, "10 min"}, {90s, "90 s"},
                        {150s, "150 s"}, {1500ms, "1.5s"}, {90500ms, "1m30.5s"}};
  for (const auto& c : cases) EXPECT_EQ(toolLimit(c.d), c.want);
}

TEST(ResultTest, JSONLeavesOutEmptyMembers) {
  EXPECT_EQ(json::Encode(Result{.Output = "hi"}.ToJSON()), R"({"output":"hi"})");
  EXPECT_EQ(json::Encode(Result{.Output = "", .ExitCode = -1}.ToJSON()),
            R"({"output":"","exit_code":-1})");
  EXPECT_EQ(json::Encode(Result{.Output = "x", .ExitCode = 2, .Error = "e"}.ToJSON()),
            R"({"output":"x","exit_code":2,"error":"e"})");
}

class ExecutorTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  Executor ex_;
};

TEST_F(ExecutorTest, WorkingDirectoryIsCheckedFirst) {
  auto empty = ex_.Run(Context::Background(), "", "no-such-tool", "{}");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "tool.run: cwd is empty — the server must supply the working directory per call");
  auto relative = ex_.Run(Context::Background(), "src/app", "shell", R"({"cmd":"true"})");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(),
            "tool.run: cwd \"src/app\" is not an absolute path");
  auto unknown = ex_.Run(Context::Background(), dir_.path(), "no-such-tool", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "tool \"no-such-tool\" not implemented on this host");
}

TEST_F(ExecutorTest, ForgeRefusesACallWithoutAVerb) {
  auto r = ex_.Run(Context::Background(), dir_.path(), "forge", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "forge: verb is required");
}

TEST_F(ExecutorTest, DeadlineGivesTheLimitError) {
  // Long enough for the shell to start and print on a sanitized build under load.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 3s);
  std::string streamed;
  auto r = ex_.Run(ctx, dir_.path(), "shell", R"({"cmd":"echo started; sleep 30"})",
                   [&](std::string_view, std::string_view t) { streamed.append(t); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "shell: killed after the 60 s tool limit");
  EXPECT_EQ(streamed, "started\n");  // what was streamed stays delivered

  // The same kind of command ending on its own with status 1 is no failure.
  auto own =
      ex_.Run(Context::Background(), dir_.path(), "shell", R"({"cmd":"echo partial; exit 1"})");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->Output, "partial");
  EXPECT_EQ(own->ExitCode, 1);
}

TEST_F(ExecutorTest, AnOwnFailureAfterTheDeadlineKeepsItsError) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1ms);
  while (!ctx.Done()) std::this_thread::yield();
  auto r = ex_.Run(ctx, dir_.path(), "shell", R"({"cmd":""})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "shell: cmd is empty");

  // A command that could not start because the deadline had passed is the limit error.
  auto late = ex_.Run(ctx, dir_.path(), "git", R"({"args":["status"]})");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "git: killed after the 60 s tool limit");
}

TEST_F(ExecutorTest, MaskedExitStatusWarningLeadsTheOutput) {
  auto r = ex_.Run(Context::Background(), dir_.path(), "shell", R"({"cmd":"false; echo done"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_THAT(r->Output, StartsWith("Warning: the command ran, but the exit status here is the "
                                    "final statement's, `echo`"));
  EXPECT_THAT(r->Output, ::testing::EndsWith("do not.\ndone"));

  auto alone = ex_.Run(Context::Background(), dir_.path(), "shell", R"({"cmd":"false; true"})");
  ASSERT_TRUE(alone);
  EXPECT_THAT(alone->Output, StartsWith("Warning:"));
  EXPECT_THAT(alone->Output, ::testing::EndsWith("do not."));

  auto plain =
      ex_.Run(Context::Background(), dir_.path(), "shell", R"({"cmd":"false && echo done"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Output, "");
  EXPECT_EQ(plain->ExitCode, 1);
}

// An output the command's own bound already filled, with the warning in front: the whole answer
// fits the bound the server keeps, with the warning, the command's line about its middle and its
// end, so the server cuts nothing again.
TEST_F(ExecutorTest, AMaskedOutputPastTheBoundFitsItWithTheWarningTheHostsLineAndTheEnd) {
  auto r = ex_.Run(Context::Background(), dir_.path(), "shell",
                   R"({"cmd":"seq 1 4000000; seq 1 5 | sed s/^/END-/; echo '3 tests FAILED'"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ExitCode, 0);
  const std::string& out = r->Output;
  EXPECT_LE(out.size(), kMaxCommandOutput);
  EXPECT_GE(out.size(), kMaxCommandOutput - 4096);
  EXPECT_THAT(out, StartsWith("Warning: the command ran, but the exit status here is the final statement's"));
  EXPECT_THAT(out, ::testing::EndsWith("\nEND-5\n3 tests FAILED"));
  const std::string host_line = " bytes of output dropped here: the command printed more than the 16 MiB a result "
                                "keeps; its beginning is above and its end below …]\n";
  const size_t host = out.find(host_line);
  ASSERT_NE(host, std::string::npos) << "the command's line about its middle";
  EXPECT_EQ(out.rfind(host_line), host);
  EXPECT_GT(host, kMaxCommandOutput - (2u << 20)) << "the beginning is kept";
  // What the warning took is said where it went, in the first part.
  const size_t fitted = out.find(" bytes of output dropped here: with what the tool host adds to it");
  ASSERT_NE(fitted, std::string::npos);
  EXPECT_LT(fitted, host);
  EXPECT_NE(out.find("do not.\n1\n2\n3\n"), std::string::npos) << "the output's beginning follows the warning";
}

TEST(CallValuesTest, ReadBackWhatWasSet) {
  Context bg = Context::Background();
  EXPECT_EQ(sessionIDFrom(bg), 0);
  EXPECT_EQ(callIDFrom(bg), 0);
  EXPECT_TRUE(deadTreesFrom(bg).empty());
  EXPECT_TRUE(ProjectEnvFrom(bg).empty());
  Context ctx =
      WithProjectEnv(WithDeadTrees(WithCallID(WithSessionID(bg, 42), 7), {"s3", "s9"}), {"A=1"});
  EXPECT_EQ(sessionIDFrom(ctx), 42);
  EXPECT_EQ(callIDFrom(ctx), 7);
  EXPECT_EQ(deadTreesFrom(ctx), (std::set<std::string>{"s3", "s9"}));
  EXPECT_EQ(ProjectEnvFrom(ctx), (std::vector<std::string>{"A=1"}));
}

}  // namespace
}  // namespace kiv::toolhost
