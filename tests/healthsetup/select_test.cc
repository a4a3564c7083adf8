// The pilot's survival rule, its spend, and the size totals.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "healthsetup/fixture.h"
#include "healthsetup/healthsetup.h"

namespace kiv::healthsetup {
namespace {

using codehealth::Outcome;
using RunRec = codehealth::Run;

// Checks how the outcomes of pilot runs turn into a keep-or-drop decision per question, a token
// spend and a map of file sizes. Small builders make outcomes with the few fields a case needs and
// leave the rest at their defaults. The survival table hands them straight to survivalOf, while
// the Select and SpendOf tests pack them into runs first, so grouping by id is exercised there.
// The size tests write real files into the Checkout tree and compare the whole returned map, so an
// unexpected key fails as surely as a wrong number.
Outcome Correct(std::string id, int64_t calls, int64_t tokens = 0) {
  return {.id = std::move(id), .ok = true, .tool_calls = calls, .input_tokens = tokens};
}
Outcome Missed(std::string id, int64_t tokens = 0) { return {.id = std::move(id), .input_tokens = tokens}; }
Outcome Degen(std::string id) { return {.id = std::move(id), .outcome = "degenerate"}; }

TEST(SurvivalOf, Rules) {
  struct Case {
    std::string name;
    std::vector<Outcome> outcomes;
    // Fields left out of want take their defaults, so a row without keep expects a dropped
    // question. A question stays when at least one outcome is correct and not all of them are
    // quiet: two quiet answers plus one degenerate make quiet 2 of 3, so it is kept.
    Survival want;
  } cases[] = {
      {"quiet every time",
       {Correct("q", 1), Correct("q", 0), Correct("q", 1)},
       {.id = "q", .correct = 3, .quiet = 3, .why = "answered 3/3 with at most 1 tool call(s) \u2014 no navigation needed"}},
      {"one run navigated", {Correct("q", 1), Correct("q", 0), Correct("q", 2)}, {.id = "q", .correct = 3, .quiet = 2, .keep = true}},
      {"never answered",
       {Missed("q"), Degen("q"), Missed("q")},
       {.id = "q", .degener = 1, .why = "answered 0/3 \u2014 unanswerable"}},
      {"quiet but one degenerate", {Correct("q", 1), Correct("q", 1), Degen("q")}, {.id = "q", .correct = 2, .degener = 1, .quiet = 2, .keep = true}},
      {"an error without an outcome is degenerate",
       {{.id = "q", .error = "timeout", .ok = true}, Correct("q", 3)},
       {.id = "q", .correct = 1, .degener = 1, .keep = true}},
      {"a named outcome decides over the error",
       {{.id = "q", .outcome = "answered", .error = "late", .ok = true, .tool_calls = 4}},
       {.id = "q", .correct = 1, .keep = true}},
      {"tokens of every outcome", {Correct("q", 5, 10), Missed("q", 20), {.id = "q", .outcome = "degenerate", .input_tokens = 30}},
       {.id = "q", .correct = 1, .degener = 1, .tokens = 60, .keep = true}},
      {"no outcomes", {}, {.id = "q"}},
  };
  for (const Case& c : cases) EXPECT_EQ(survivalOf("q", c.outcomes), c.want) << c.name;
}

TEST(Select, GroupsByIdInByteOrder) {
  std::vector<RunRec> runs(3);
  for (auto& r : runs) {
    // The outcome with an empty id must appear in neither list. "b" stands before "a" here so that
    // the order of the dropped list cannot come from the order of arrival.
    r.outcomes = {Correct("b", 4), Correct("a", 1), Missed("c"), {.id = "", .input_tokens = 99}};
  }
  runs[2].outcomes[1].tool_calls = 0;
  Selection sel = Select(runs);
  ASSERT_EQ(sel.kept.size(), 1u);
  EXPECT_EQ(sel.kept[0].id, "b");
  ASSERT_EQ(sel.dropped.size(), 2u);
  EXPECT_EQ(sel.dropped[0].id, "a");
  EXPECT_EQ(sel.dropped[1].id, "c");
  EXPECT_EQ(json::Encode(ToJSON(sel.kept[0])),
            R"({"id":"b","correct":3,"degenerate":0,"quiet":0,"input_tokens":0,"keep":true})");
  // A dropped question carries its reason under "why"; a kept one has no such key. The dash is
  // written as plain UTF-8, not as an escape.
  EXPECT_EQ(json::Encode(ToJSON(sel.dropped[1])),
            R"({"id":"c","correct":0,"degenerate":0,"quiet":0,"input_tokens":0,"keep":false,"why":"answered 0/3 — unanswerable"})");
  Selection none = Select({});
  EXPECT_TRUE(none.kept.empty());
  EXPECT_TRUE(none.dropped.empty());
}

TEST(SpendOf, Cases) {
  auto runs_of = [](std::vector<int64_t> tokens) {
    std::vector<RunRec> runs;
    for (int64_t t : tokens) {
      RunRec r;
      // The second half is t - t / 2 so that odd totals lose nothing: 200001 splits into 100000
      // and 100001.
      r.outcomes = {Missed("a", t / 2), Missed("b", t - t / 2)};
      runs.push_back(r);
    }
    return runs;
  };
  struct Case {
    std::string name;
    std::vector<RunRec> runs;
    Spend want;
  } cases[] = {
      {"one over the ceiling", runs_of({200000, 200000, 200001}),
       {.runs = 3, .questions = 2, .input_tokens = 600001, .per_run = 200000, .per_question = 300000, .over_ceiling = true}},
      {"at the ceiling", runs_of({200000, 200000, 200000}),
       {.runs = 3, .questions = 2, .input_tokens = 600000, .per_run = 200000, .per_question = 300000}},
      {"no runs", {}, {}},
  };
  // Both averages round down, so 600001 and 600000 tokens give the same 200000 per run and 300000
  // per question. Only the undivided total tells the two ceiling rows apart, and reaching the
  // ceiling exactly is not over it.
  for (const Case& c : cases) EXPECT_EQ(SpendOf(c.runs), c.want) << c.name;
  // Outcomes without an id spend tokens but name no question; runs without outcomes still count.
  std::vector<RunRec> odd(2);
  odd[0].outcomes = {{.id = "", .input_tokens = 7}, Missed("x", 2)};
  // 7 + 2 tokens over two runs give 4 per run, and over the single named question 9.
  EXPECT_EQ(SpendOf(odd), (Spend{.runs = 2, .questions = 1, .input_tokens = 9, .per_run = 4, .per_question = 9}));
  EXPECT_EQ(json::Encode(ToJSON(SpendOf(odd))),
            R"({"runs":2,"questions":1,"input_tokens":9,"tokens_per_run":4,"tokens_per_question":9,"over_ceiling":false})");
}

using Totals_ = Checkout;

TEST_F(Totals_, EntryFilesAndLargestFiles) {
  Write("docs/Guide.MD", std::string(10, 'g'));
  Write("data.JSON", std::string(50, 'j'));
  Write("long.markdown", std::string(90, 'm'));
  auto t = Totals(root_);
  ASSERT_TRUE(t) << t.error().message();
  // The upper-case extension is no configuration extension here; .markdown counts as neither.
  EXPECT_EQ(*t, (std::map<std::string, int64_t>{{"largest_doc_bytes", 10}}));

  Write("AGENTS.md", std::string(3, 'a'));
  Write("README.md", std::string(40, 'r'));
  std::filesystem::create_directories(root_ + "/CLAUDE.md");  // a directory is no entry file
  Write("conf/a.yaml", std::string(20, 'y'));
  Write("conf/b.toml", std::string(30, 't'));
  Write("build/huge.json", std::string(900, 'x'));
  Write(".kiv/wt/1/huge.md", std::string(900, 'x'));
  Write(".kiv/health/config.json", std::string(25, 'c'));
  t = Totals(root_);
  ASSERT_TRUE(t) << t.error().message();
  // README.md counts twice, as an entry file and as the largest document. The 900-byte files under
  // build and .kiv/wt are not seen, and b.toml with 30 bytes beats the 25 of
  // .kiv/health/config.json, which is.
  EXPECT_EQ(*t, (std::map<std::string, int64_t>{{"agents_md_bytes", 3},
                                                {"largest_config_bytes", 30},
                                                {"largest_doc_bytes", 40},
                                                {"readme_md_bytes", 40}}));
}

TEST_F(Totals_, EmptyAndMissing) {
  Write("main.c", "int main;\n");
  auto t = Totals(root_);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->empty());
  auto missing = Totals(tmp_.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "lstat " + tmp_.Join("nope") + ": no such file or directory");
}

TEST(EntryName, Cases) {
  EXPECT_EQ(entryName("AGENTS.md"), "agents_md_bytes");
  EXPECT_EQ(entryName("README.md"), "readme_md_bytes");
  EXPECT_EQ(entryName("CLAUDE.md"), "claude_md_bytes");
  EXPECT_EQ(entryName("a.b.C"), "a_b_c_bytes");
}

}  // namespace
}  // namespace kiv::healthsetup
