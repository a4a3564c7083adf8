// The cleanup rule through this program's own forge tool, against fake forge clients on PATH.
#include <gtest/gtest.h>

#include "codehealth/codehealth.h"
#include "toolhost/forge_fixture.h"

namespace kiv::codehealth {
namespace {

class Adapter : public toolhost::ForgeTest {
 protected:
  void SetUp() override {
    ForgeTest::SetUp();
    Origin("https://gitea.example.com/o/r.git");
  }
};

TEST_F(Adapter, CommentsOnTheOpenRoundAndDropsPulls) {
  Answers({R"([{"number":3,"title":"Code health cleanup round"},{"number":4,"title":"Code health cleanup round","pull_request":{"merged":false}}])",
           "[]", R"({"id":77,"body":"BODY"})"});
  ForgeCleanup forge(Context::Background(), repo_);
  auto r = Handle(forge, "abcdef0", "BODY");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->action, "commented");
  EXPECT_EQ(r->number, 3);
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2], R"(tea: api -X POST /repos/{owner}/{repo}/issues/3/comments -d {"body":"BODY"})");
}

TEST_F(Adapter, RefusalNamesTheVerbAndExit) {
  Answer(R"({"message":"boom","url":"u"})");
  ForgeCleanup forge(Context::Background(), repo_);
  auto r = Handle(forge, "abcdef0", "BODY");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "listing the project's open cleanup issues: the forge tool refused list-issues (exit 1): ERROR: forge API error: boom");
}

}  // namespace
}  // namespace kiv::codehealth
