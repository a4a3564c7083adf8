// The cleanup-issue rule against a forge held in memory.
#include <gtest/gtest.h>

#include "codehealth/codehealth.h"

namespace kiv::codehealth {
namespace {

const std::string kTitle(kCleanupTitle);

class FakeForge : public CleanupForge {
 public:
  std::map<std::string, std::vector<std::vector<IssueRef>>> pages;  // state -> pages
  std::map<int64_t, std::string> bodies;
  std::optional<Error> list_error;
  std::vector<std::string> calls;

  Status CommentIssue(int64_t number, const std::string& body) override {
    calls.push_back("comment " + std::to_string(number) + ": " + body);
    return Ok();
  }
  Result<int64_t> CreateIssue(const std::string& title, const std::string& body,
                              const std::vector<std::string>& labels) override {
    calls.push_back("create " + title + " [" + labels.at(0) + "]: " + body);
    return 20;
  }
  Result<Issue> GetIssue(int64_t number) override {
    calls.push_back("get " + std::to_string(number));
    return Issue{number, kTitle, bodies[number]};
  }
  Result<std::vector<IssueRef>> ListIssues(const std::string& state, const std::vector<std::string>& labels,
                                           int page) override {
    calls.push_back("list " + state + " " + labels.at(0) + " " + std::to_string(page));
    if (list_error) return Fail(*list_error);
    auto& p = pages[state];
    if (page - 1 < static_cast<int>(p.size())) return p[page - 1];
    return std::vector<IssueRef>{};
  }
};

TEST(Handle, Cases) {
  const std::string commit = "abcdef0123456789";
  struct Case {
    const char* name;
    std::vector<std::vector<IssueRef>> open, closed;
    std::map<int64_t, std::string> bodies;
    std::string action;
    int64_t number;
    std::string error;
    std::vector<std::string> calls;
  } cases[] = {
      {"one open round", {{{3, kTitle}, {4, "Code health cleanup round."}}}, {}, {}, "commented", 3, "",
       {"list open code-health-cleanup 1", "list open code-health-cleanup 2", "comment 3: BODY"}},
      {"duplicates", {{{12, kTitle}}, {{15, kTitle}}}, {}, {}, "", 0,
       "2 open \"Code health cleanup round\" issues (12, 15) — the loop needs exactly one; close the duplicate by hand",
       {"list open code-health-cleanup 1", "list open code-health-cleanup 2", "list open code-health-cleanup 3"}},
      {"quiet", {}, {{{7, kTitle}, {9, kTitle}, {11, "other"}}},
       {{9, "text\nBaseline: .kiv/health/baseline.json at " + commit + "\nmore"}}, "quiet", 0, "",
       {"list open code-health-cleanup 1", "list closed code-health-cleanup 1", "list closed code-health-cleanup 2", "get 9"}},
      {"another commit opens", {}, {{{9, kTitle}}}, {{9, "Baseline: b.json at 1234567"}}, "opened", 20, "",
       {"list open code-health-cleanup 1", "list closed code-health-cleanup 1", "list closed code-health-cleanup 2", "get 9",
        "create Code health cleanup round [code-health-cleanup]: BODY"}},
      {"shortened commit opens", {}, {{{9, kTitle}}}, {{9, "Baseline: b.json at abcdef0"}}, "opened", 20, "", {}},
      {"no baseline line opens", {}, {{{9, kTitle}}}, {{9, "nothing"}}, "opened", 20, "", {}},
      {"closed with another title is not consulted", {{{5, "Code health cleanup"}}}, {{{11, "other"}}}, {}, "opened", 20, "",
       {"list open code-health-cleanup 1", "list open code-health-cleanup 2", "list closed code-health-cleanup 1",
        "list closed code-health-cleanup 2", "create Code health cleanup round [code-health-cleanup]: BODY"}},
  };
  for (const auto& c : cases) {
    FakeForge f;
    f.pages["open"] = c.open;
    f.pages["closed"] = c.closed;
    f.bodies = c.bodies;
    auto r = Handle(f, commit, "BODY");
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->action, c.action) << c.name;
      EXPECT_EQ(r->number, c.number) << c.name;
    }
    if (!c.calls.empty()) {
      EXPECT_EQ(f.calls, c.calls) << c.name;
    }
  }
}

TEST(Handle, ListingFailures) {
  FakeForge f;
  f.list_error = Error("the forge tool refused list-issues (exit 1): ERROR: boom");
  auto r = Handle(f, "abc1234", "B");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "listing the project's open cleanup issues: the forge tool refused list-issues (exit 1): ERROR: boom");
  FakeForge endless;
  endless.pages["open"] = std::vector<std::vector<IssueRef>>(60, {{1, "x"}});
  auto e = ListCleanup(endless, "open");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "the listing did not end within 50 pages");
  EXPECT_EQ(endless.calls.size(), 50u);
}

TEST(CleanupBodyText, RoundTripsItsBaselineLine) {
  std::string body = CleanupBody("docs/a at b/baseline.json", "0123456789abcdef", "COMMENT\n");
  EXPECT_EQ(body,
            "COMMENT\n\nBaseline: docs/a at b/baseline.json at 0123456789abcdef\n"
            "\nThis issue is the project's one cleanup round: while it is open, a later\n"
            "firing comments here instead of opening another. Closing it ends the round;\n"
            "the round's closing pull request rewrites the baseline file, and that\n"
            "rewrite re-arms the trigger — until the baseline moves, this round's numbers\n"
            "do not open a second round.");
  EXPECT_EQ(BaselineAt(body), "0123456789abcdef");
  EXPECT_EQ(BaselineAt("Baseline: x at ABCDEF0"), std::nullopt);
  EXPECT_EQ(BaselineAt("Baseline: x at abc12"), std::nullopt);
  EXPECT_EQ(Latest({{7, kTitle}, {9, kTitle}, {12, "no"}}, kTitle), 9);
  EXPECT_EQ(Latest({{12, "no"}}, kTitle), std::nullopt);
}

TEST(ForgeAdapter, NoForgeToolInTheRegistry) {
  ForgeCleanup f(Context::Background(), "/", [] { return std::vector<toolhost::Tool>{}; });
  EXPECT_EQ(f.CommentIssue(1, "x").error().message(), "this binary registers no forge tool");
  EXPECT_EQ(f.CreateIssue("t", "b", {}).error().message(), "this binary registers no forge tool");
  EXPECT_EQ(f.GetIssue(1).error().message(), "this binary registers no forge tool");
  EXPECT_EQ(f.ListIssues("open", {}, 1).error().message(), "this binary registers no forge tool");
}

}  // namespace
}  // namespace kiv::codehealth
