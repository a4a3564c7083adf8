// The forge verb against a fake forge client on PATH: the call bag, the usage text and the exit
// codes 0, 1 and 2.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "cmd/kiv-agent/forgecmd.h"
#include "testing/temp_dir.h"
#include "toolhost/forge/forge.h"

namespace kiv::cmd {
namespace {

// Puts a shell script named gh in a temporary directory. The script appends each argument to the
// file log on its own line, prints the file out and exits with the number in status, so a test
// sets the client's next answer by rewriting those two files.
class ForgeVerbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH");
    Sh("mkdir -p bin repo && git init -q repo && git -C repo remote add origin "
       "git@github.com:o/r.git");
    std::ofstream(tmp_.Join("bin/gh"))
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << tmp_.Join("log")
        << "'\ncat '" << tmp_.Join("out") << "'\nexit $(cat '" << tmp_.Join("status") << "')\n";
    Sh("chmod +x bin/gh && echo 0 > status && printf '%s' '{\"login\":\"me\",\"id\":1}' > out");
    // The fake's directory goes first so that gh resolves to it, while the old path behind it
    // still finds sh, cat and git. The environment belongs to the whole process, hence the restore
    // in TearDown.
    setenv("PATH", (tmp_.Join("bin") + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  void Sh(const std::string& cmd) {
    auto r = process::Run(Context::Background(),
                          {.program = "sh", .args = {"-c", cmd}, .dir = tmp_.path()});
    ASSERT_TRUE(r && r->status.Success()) << cmd;
  }
  // Clears both streams, so a check sees the latest call only. The log file is not cleared and
  // grows over a test.
  int Run(std::vector<std::string> words) {
    out_.str("");
    err_.str("");
    return RunForge(Context::Background(), words, out_, err_);
  }
  // A log that was never created reads as an empty string, which is how a test sees that the
  // client did not run.
  std::string Log() {
    std::ifstream in(tmp_.Join("log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::TempDir tmp_;
  std::string old_path_;
  std::ostringstream out_, err_;
};

TEST_F(ForgeVerbTest, CallsTheToolAndExitsWithItsCode) {
  // The fake answers with login and id; fields keeps login alone and does not show up among the
  // client's logged arguments.
  EXPECT_EQ(Run({"-C", tmp_.Join("repo"), "current-user", "fields=[\"login\"]"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "{\"login\":\"me\"}\n");
  EXPECT_EQ(Log(), "api\n-X\nGET\n/user\n");

  Sh("echo 2 > status && printf '%s' 'bad token' > out");
  // The client's exit status 2 becomes exit code 1 here, with the failure text on standard output;
  // 2 is the verb's code for misuse.
  EXPECT_EQ(Run({"-C", tmp_.Join("repo"), "list-repos", "limit=3"}), 1);
  EXPECT_EQ(out_.str(), "ERROR: forge(gh api -X GET /user/repos?per_page=3) exited non-zero: exit status 2\n");

  // A refusal of the tool itself comes back as the executor's error.
  EXPECT_EQ(Run({"-C", tmp_.Join("repo"), "current-user", "query=x"}), 1);
  // The tool's text begins "forge: " already: the prefix is printed once.
  EXPECT_EQ(err_.str(), "kiv-agent: forge: verb \"current-user\" takes no query (list-issues is the only verb that "
                        "searches)\n");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ForgeVerbTest, BadBagsAndFlagsExitTwoWithTheUsage) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{}, "kiv-agent: forge: no verb given\n"},
      {{"get-issue", "id"}, "kiv-agent: forge: argument \"id\" is not key=value\n"},
      {{"get-issue", "=3"}, "kiv-agent: forge: argument \"=3\" is not key=value\n"},
      {{"get-issue", "verb=x"}, "kiv-agent: forge: \"verb\" is the first argument, not a key\n"},
      {{"get-issue", "colour=red"}, "kiv-agent: forge: the forge tool declares no \"colour\" argument (it takes: assignee, base, body, comment_id, delete_branch, draft, fields, head, host, id, inline_comments, labels, limit, merge_strategy, owner, page, query, review_event, review_id, set_state, state, title, verb, wait)\n"},
      {{"nope"}, "kiv-agent: forge: unknown verb \"nope\" (want one of " + toolhost::SortedForgeVerbs() + ")\n"},
      {{"-x"}, "flag provided but not defined: -x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.words), 2);
    // Each want holds just the complaint; the usage text must follow it directly.
    EXPECT_EQ(err_.str(), c.want + ForgeUsageText());
  }
  // Help asked for is the answer: on standard output, exit 0.
  EXPECT_EQ(Run({"-h"}), 0);
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(out_.str(), ForgeUsageText());
  // Covers all the runs above: neither the refusals nor the help request reached the client.
  EXPECT_EQ(Log(), "");
  size_t lines = 0;
  for (char ch : ForgeUsageText()) lines += ch == '\n';
  // Pins the length of the usage text, so adding or removing a line there means changing this
  // number.
  EXPECT_EQ(lines, 16u);
}

TEST(ForgeCallBag, ValuesAreJSONOrText) {
  // Each word after the verb splits at its first "=", so "title=a=b" gives "a=b". A value that
  // reads as JSON keeps its type: 5 is a number and true a boolean, while the quoted "true" stays
  // a string. Other text, such as open, becomes a string, and a repeated key keeps its last value.
  auto bag = ForgeCallBag({"list-issues", "limit=5", "labels=[\"a\",\"b\"]", "body=\"true\"",
                           "title=a=b", "query=", "state=open", "state=closed", "draft=true"},
                          {});
  ASSERT_TRUE(bag.has_value());
  EXPECT_EQ(*bag,
            R"({"body":"true","draft":true,"labels":["a","b"],"limit":5,"query":"","state":"closed","title":"a=b","verb":"list-issues"})");
}

}  // namespace
}  // namespace kiv::cmd
