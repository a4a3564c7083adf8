// The verdict and the comment: every block and summary form, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codehealth/codehealth.h"

namespace kiv::codehealth {
namespace {

// Starts with a newline because the preceding block already ends its line; together they give the
// blank line that separates Markdown paragraphs.
const std::string kDueLine =
    "\n**A cleanup round is due**: the closing pull request rewrites the baseline file, and that rewrite is the round's "
    "record.\n";
// Follows the closing sentence whether or not a round is due, so both whole-text comparisons end
// with it.
const std::string kFooter =
    "\n*The benchmark threshold is 1.5×, re-derived when the epoch was: three sequential runs of one tree under one "
    "model moved 1.29× on this metric with no code change, so anything lower "
    "investigates noise. Comparisons are aggregates over the non-degenerate questions, never one question, never one "
    "run, and only across runs measured under the same model identity over the same question set.*\n";

// Round numbers keep the limits easy to work out. At 50% over, the watched metrics trip at 15 and
// 3000, and need = 1 means that one is enough. The single epoch run makes the benchmark mean
// 100000, so the trigger trips at 150000.
Baseline MakeBaseline() {
  Baseline b;
  b.schema = 4;
  // Longer than seven characters on purpose, so the report has something to shorten.
  b.tree = "0123456789abcdef";
  b.taken = "2026-01-05T10:00:00Z";
  b.metrics = {{"funcs > 80 lines", {10, "d"}}, {"docs/index.md bytes", {2000, "d"}}};
  b.benchmark.question_set = {"qs-1", "q.json"};
  b.benchmark.model_resolved = ModelResolved{.provider = "acme", .model = "m1", .effort = "high"};
  b.benchmark.runs = {{.tag = "epoch", .tree = "fedcba9876", .questions = 20, .scored = 19, .tool_calls = 300,
                       .input_tokens = 100000}};
  b.trigger.metrics = {.over_pct = 50, .need = 1, .watch = {"funcs > 80 lines", "docs/index.md bytes"}};
  b.trigger.benchmark = {.metric = "clean input tokens", .window = 3, .threshold = 1.5};
  return b;
}

// The defaults match MakeBaseline's model and question set, so a run is comparable unless a test
// says otherwise.
codehealth::Run MakeRun(std::string tag, int64_t tokens, std::string qs = "qs-1",
            std::optional<ModelResolved> model = ModelResolved{.provider = "acme", .model = "m1", .effort = "high"}) {
  codehealth::Run r;
  r.tag = std::move(tag);
  r.started = "2026-01-06T01:00:00Z";
  r.tree = "aaaaaaaaaa";
  r.questions = 20;
  r.scored = 18;
  r.question_set = std::move(qs);
  r.model = std::move(model);
  // The second question has an error and no outcome, so its 5 calls and 1000 tokens stay out of
  // the clean sums. The clean token count is therefore exactly the tokens argument, and the clean
  // calls are 10.
  r.outcomes = {{.id = "q1", .tool_calls = 10, .input_tokens = tokens}, {.id = "q2", .error = "x", .tool_calls = 5, .input_tokens = 1000}};
  return r;
}

// Mixes the two triggers on purpose: the metrics one fires and the benchmark one does not, and the
// round is still due. Any change in wording, spacing or block order in Markdown shows up here
// first.
TEST(Markdown, WholeCommentByteForByte) {
  Baseline b = MakeBaseline();
  Measurement m;
  // 15 against 10 is exactly 50% over and counts as over; 2100 against 2000 is 1.05. The last
  // entry is neither watched nor in the baseline, so it goes to the second table with a dash for
  // its baseline.
  m.values = {{"funcs > 80 lines", 15}, {"docs/index.md bytes", 2100}, {"extra", 12.5}};
  m.failures = {{"\"x\"", "exit status 1"}};
  // The namespace is spelled out because a TEST body is a member of a class derived from
  // testing::Test, whose own member function named Run would be found first.
  codehealth::Run second = MakeRun("n2", 110000);
  second.started = "2026-01-07T01:00:00Z";
  second.tree = "bbbbbbbbbbbb";
  second.scored = 20;
  // The empty tag must print as "(untagged)". The two runs average (90000 + 110000) / 2 = 100000,
  // which gives the ratio 1.00.
  std::vector<codehealth::Run> runs = {MakeRun("", 90000), second};
  Verdict v = Evaluate(b, &m, runs);
  EXPECT_TRUE(v.due);
  EXPECT_EQ(Markdown(v, b, "cafebabe1234", runs),
            "## Code health against the baseline\n\n"
            "Baseline: `0123456` (taken 2026-01-05T10:00:00Z). Current tree: `cafebab`.\n\n"
            "### Watched metrics — due when 1 or more of the watched reach 50% over baseline\n\n"
            "| metric | baseline | current | ratio | status |\n|---|---|---|---|---|\n"
            "| funcs > 80 lines | 10 | 15 | 1.50× | **over** |\n"
            "| docs/index.md bytes | 2000 | 2100 | 1.05× | not over |\n"
            "\nOver baseline: 1 of 2 watched. **Metrics trigger: DUE.**\n"
            "\n**Measurement failed:** `\"x\"` — exit status 1. The number is not scored (a failed measurement is never a zero).\n"
            "\n### Other metrics (measured, not watched)\n\n| metric | baseline | current |\n|---|---|---|\n"
            "| extra | — | 12.5 |\n"
            "\n### Navigation benchmark — clean input tokens, due at 1.5× baseline\n\n"
            "| run | started | tree | scored | clean tool calls | clean input tokens |\n|---|---|---|---|---|---|\n"
            "| epoch (baseline) | — | `fedcba9` | 19/20 | 300 | 100000 |\n"
            "| (untagged) | 2026-01-06T01:00:00Z | `aaaaaaa` | 18/20 | 10 | 90000 |\n"
            "| n2 | 2026-01-07T01:00:00Z | `bbbbbbb` | 20/20 | 10 | 110000 |\n"
            "\nBaseline mean: 100000 input tokens over 1 recorded runs. Current: 100000 over the newest 2 run(s).\n"
            "Ratio: 1.00× baseline.\n"
            "\n**Benchmark trigger: not due.**\n" +
                kDueLine + kFooter);
}

TEST(Markdown, NoRunsAndNoOthers) {
  Baseline b = MakeBaseline();
  Measurement m;
  // Both values equal their baselines and nothing else is measured, so neither trigger can fire
  // and the table of other metrics must vanish with its heading.
  m.values = {{"funcs > 80 lines", 10}, {"docs/index.md bytes", 2000}};
  Verdict v = Evaluate(b, &m, {});
  EXPECT_FALSE(v.due);
  std::string md = Markdown(v, b, "c", {});
  EXPECT_EQ(md.find("Other metrics"), std::string::npos);
  // Matches from the epoch's row through the footer, which proves that no run row, mean or ratio
  // slips in between when there are no runs.
  EXPECT_NE(md.find("| epoch (baseline) | — | `fedcba9` | 19/20 | 300 | 100000 |\n"
                    "\nNo run record has landed since the baseline, so the benchmark trigger cannot be evaluated — the "
                    "daily timer's runs accumulate in the state file and this comparison reads the newest ones.\n"
                    "\n**Benchmark trigger: not evaluable yet.**\n"
                    "\nNo cleanup round is due.\n" + kFooter),
            std::string::npos)
      << md;
  EXPECT_NE(md.find("Current tree: `c`."), std::string::npos);
}

TEST(Evaluate, WatchedMetricStatuses) {
  Baseline b = MakeBaseline();
  // A zero baseline has no ordinary ratio. Zero against zero is taken as 1, and 3 against zero as
  // infinite, which is over whatever over_pct says.
  b.metrics = {{"zero", {0, "d"}}, {"zero2", {0, "d"}}, {"edge", {100, "d"}}, {"amb", {1, "d"}}, {"gone", {1, "d"}}};
  b.trigger.metrics.watch = {"zero", "zero2", "edge", "amb", "gone", "unarmed"};
  // Two metrics go over and three can't be scored. With need at 3 the round is not due, which
  // shows that unscored metrics are not counted as over.
  b.trigger.metrics.need = 3;
  Measurement m;
  // "gone" has a baseline but no value here, and "unarmed" has a value but no baseline. The two
  // gaps get different statuses.
  m.values = {{"zero", 0}, {"zero2", 3}, {"edge", 150}, {"amb", 1}, {"unarmed", 4}};
  // The failure mark wins over the value stored under the same name, so the number 1 is not
  // scored.
  m.Failed("amb");
  Verdict v = Evaluate(b, &m, {});
  // Results follow the order of the watch list, one entry for each name, so the indexes below line
  // up with it.
  ASSERT_EQ(v.metrics.size(), 6u);
  EXPECT_EQ(v.metrics[0].ratio, 1);
  EXPECT_EQ(v.metrics[0].status, "not over");
  EXPECT_TRUE(std::isinf(v.metrics[1].ratio));
  EXPECT_EQ(v.metrics[1].status, "over");
  EXPECT_EQ(v.metrics[2].status, "over");
  EXPECT_EQ(v.metrics[3].status, "measurement failed");
  EXPECT_EQ(v.metrics[4].status, "not measured");
  EXPECT_EQ(v.metrics[5].status, "not armed");
  EXPECT_EQ(v.metrics_over, 2);
  // Counts "amb", "gone" and "unarmed": a failed measurement, a missing value and a missing
  // baseline all leave the comparison incomplete.
  EXPECT_EQ(v.incomplete, 3);
  EXPECT_FALSE(v.due);
  std::string md = Markdown(v, b, "c", {});
  // An unscored row shows dashes in all three number columns, even when a baseline or current
  // value is known, as for "gone" and "unarmed".
  for (const char* row : {"| zero | 0 | 0 | 1.00× | not over |\n", "| zero2 | 0 | 3 | ∞ | **over** |\n",
                          "| edge | 100 | 150 | 1.50× | **over** |\n", "| amb | — | — | — | measurement failed |\n",
                          "| gone | — | — | — | not measured |\n", "| unarmed | — | — | — | not armed |\n"}) {
    EXPECT_NE(md.find(row), std::string::npos) << row;
  }
  // Without a measurement nothing is measured and nothing else is listed.
  Verdict none = Evaluate(b, nullptr, {});
  // A null measurement is allowed. All six watched names then go unscored, and there is no failure
  // to list because nothing was attempted.
  EXPECT_EQ(none.incomplete, 6);
  EXPECT_TRUE(none.others.empty());
  EXPECT_TRUE(none.failures.empty());
}

TEST(Markdown, SummaryForms) {
  struct {
    // The first number is how many metrics are pushed over, the second becomes need. Reaching need
    // makes the round due even when a metric is missing; falling short with one missing is
    // reported as incomplete, since the missing one might have tipped it.
    int64_t over, watched_over_needed;
    bool incomplete;
    std::string want;
  } cases[] = {
      {2, 2, true,
       "\nOver baseline: 2 of 3 watched; 1 of the watched could not be scored (failures and missing numbers are named "
       "below). **Metrics trigger: DUE.**\n"},
      {1, 2, true,
       "\nOver baseline: 1 of 3 watched; 1 of the watched could not be scored (failures and missing numbers are named "
       "below). **Metrics trigger: not due — the comparison is incomplete.**\n"},
      {1, 2, false, "\nOver baseline: 1 of 3 watched. **Metrics trigger: not due.**\n"},
      {2, 2, false, "\nOver baseline: 2 of 3 watched. **Metrics trigger: DUE.**\n"},
  };
  for (const auto& c : cases) {
    Baseline b = MakeBaseline();
    b.metrics = {{"a", {1, "d"}}, {"b", {1, "d"}}, {"c", {1, "d"}}};
    b.trigger.metrics.watch = {"a", "b", "c"};
    b.trigger.metrics.need = c.watched_over_needed;
    Measurement m;
    m.values = {{"a", 1}, {"b", 1}, {"c", 1}};
    // Raises "a", then "b", to five times the baseline of 1. No case raises "c", so erasing it
    // next leaves the count of metrics over unchanged.
    for (int i = 0; i < c.over; ++i) m.values[std::string(1, static_cast<char>('a' + i))] = 5;
    if (c.incomplete) m.values.erase("c");
    Verdict v = Evaluate(b, &m, {});
    // There are no runs, so the overall verdict rests on the metrics trigger alone.
    EXPECT_EQ(v.due, c.over >= c.watched_over_needed);
    std::string md = Markdown(v, b, "c", {});
    EXPECT_NE(md.find(c.want), std::string::npos) << md;
  }
}

TEST(Evaluate, BenchmarkPart) {
  // Same identity as the default runs apart from the fingerprint.
  auto fp = [](std::string f) {
    return std::optional<ModelResolved>(ModelResolved{.provider = "acme", .model = "m1", .effort = "high", .fingerprint = f});
  };
  struct Case {
    const char* name;
    // Oldest first. In the four-run case the window of 3 drops the first run; had it been kept,
    // the mean would be 900300 / 4 = 225075 and the trigger would fire.
    std::vector<codehealth::Run> runs;
    bool due;
    // The "just under" case prints 1.50× yet is not due: 149990 / 100000 is 1.4999, and the
    // decision uses the ratio before it is rounded for display.
    std::string line;  // must appear in the comment
    // Text that must not appear, such as a ratio across models. Left empty, the check is skipped.
    std::string absent = "";
  } cases[] = {
      {"equality is due", {MakeRun("a", 150000)}, true, "Ratio: 1.50× baseline.\n\n**Benchmark trigger: DUE.**\n"},
      {"just under", {MakeRun("a", 149990)}, false, "Ratio: 1.50× baseline.\n\n**Benchmark trigger: not due.**\n"},
      {"window of three over two runs", {MakeRun("a", 100000), MakeRun("b", 200000)}, true,
       "Current: 150000 over the newest 2 run(s).\n"},
      {"newest three of four", {MakeRun("old", 900000), MakeRun("a", 100), MakeRun("b", 100), MakeRun("c", 100)}, false,
       "| c |", "| old |"},
      {"fingerprint changed", {MakeRun("a", 900000, "qs-1", fp("f2"))}, false,
       "\n**Model changed, no comparison.** The baseline epoch measured `acme/m1 (high)`; the newest runs measured "
       "`acme/m1 (high)` (the code must stay the only variable between runs). No ratio is reported "
       "across models.\n\n**Benchmark trigger: not evaluable — model changed, no comparison.**\n",
       "Ratio:"},
      {"unrecorded model then another", {MakeRun("a", 1, "qs-1", std::nullopt), MakeRun("b", 1, "qs-1", ModelResolved{.provider = "o", .model = "x"})}, false,
       "the newest runs measured `o/x`"},
      {"only unrecorded", {MakeRun("a", 1, "qs-1", std::nullopt)}, false, "the newest runs measured `(unrecorded)`"},
      {"set unrecorded", {MakeRun("a", 900000, "")}, false,
       "\n**Question set changed, no comparison.** The baseline epoch measured question set `qs-1`; the newest runs "
       "measured `(unrecorded)` (the set is measured state, and a ratio "
       "across sets is noise, not trend). No ratio is reported across sets.\n\n**Benchmark trigger: not evaluable — "
       "question set changed, no comparison.**\n"},
      {"both changed", {MakeRun("a", 900000, "qs-2", std::nullopt)}, false,
       "**Benchmark trigger: not evaluable — model and question set changed, no comparison.**"},
  };
  for (const auto& c : cases) {
    Baseline b = MakeBaseline();
    // Default runs carry no fingerprint and still match f1, while f2 conflicts with it. The report
    // then names the same label on both sides, because the label leaves the fingerprint out.
    b.benchmark.model_resolved = fp("f1");
    Measurement m;
    // Both metrics sit at their baselines, so the overall verdict can only follow the benchmark
    // and the two due checks below must agree.
    m.values = {{"funcs > 80 lines", 10}, {"docs/index.md bytes", 2000}};
    Verdict v = Evaluate(b, &m, c.runs);
    EXPECT_EQ(v.benchmark.due, c.due) << c.name;
    EXPECT_EQ(v.due, c.due) << c.name;
    std::string md = Markdown(v, b, "c", c.runs);
    EXPECT_NE(md.find(c.line), std::string::npos) << c.name << "\n" << md;
    if (!c.absent.empty()) {
      EXPECT_EQ(md.find(c.absent), std::string::npos) << c.name;
    }
  }
}

// Whole numbers print in full up to 999999999999999 and turn to exponent form at 1e15. Fractions
// turn sooner: 123456.5 stays plain but 1500000.5 does not. On the small side 0.0001 is still
// plain and 0.00001 is not.
TEST(Num, Forms) {
  struct {
    double v;
    const char* want;
  } cases[] = {{12, "12"},
               {12.5, "12.5"},
               {0, "0"},
               {-3, "-3"},
               {999999999999999, "999999999999999"},
               {1e15, "1e+15"},
               {1500000.5, "1.5000005e+06"},
               {123456.5, "123456.5"},
               {0.0001, "0.0001"},
               {0.00001, "1e-05"},
               {std::numeric_limits<double>::infinity(), "+Inf"},
               {-std::numeric_limits<double>::infinity(), "-Inf"},
               {std::nan(""), "NaN"}};
  for (const auto& c : cases) EXPECT_EQ(Num(c.v), c.want) << c.want;
  // Short keeps the first seven characters and returns a shorter text unchanged, without padding.
  EXPECT_EQ(Short("0123456789"), "0123456");
  EXPECT_EQ(Short("abc"), "abc");
  EXPECT_EQ(RunTag(""), "(untagged)");
  EXPECT_EQ(RunTag("t"), "t");
}

}  // namespace
}  // namespace kiv::codehealth
