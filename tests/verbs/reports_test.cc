// The report verbs against a recording caller: what each sends, and the text it makes of the
// store's figures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "verbs/reports.h"
#include "verbs/verbs.h"
#include "recorder.h"

namespace kiv::verbs {
namespace {

using Json = nlohmann::ordered_json;

// Unlike the shared RecordingCaller, this one answers a method it has no entry for with an empty
// object instead of an error, and it can be switched to fail every call.
class ReportRecorder : public Caller {
 public:
  std::map<std::string, Json> answers;
  // While this is non-empty every call fails with this text, even where an answer exists.
  std::string refusal;
  std::vector<std::pair<std::string, Json>> calls;
  Status Call(const Context&, const std::string& method, std::optional<Json> params, Json* result) override {
    // Recorded before the refusal is looked at, so `calls` also holds the requests that failed.
    calls.emplace_back(method, params ? *params : Json());
    if (!refusal.empty()) return Fail(refusal);
    // A null result pointer means the caller doesn't want the answer. The count() check keeps
    // operator[] from adding a null entry to the table for an unknown method.
    if (result != nullptr) *result = answers.count(method) ? answers[method] : Json::object();
    return Ok();
  }
};

TEST(ProfileFigures, SeparatorsSpansAndRates) {
  // Commas go in from four digits on, but a negative number is printed without them: -1234 stays
  // "-1234".
  for (const auto& [n, want] : std::vector<std::pair<int64_t, std::string>>{
           {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-1234, "-1234"}}) {
    EXPECT_EQ(sep(n), want) << n;
  }
  // Under ten seconds the span is rounded to a tenth of a second, halves up: 40 ms gives 0s, 50 ms
  // gives 100ms, and 9960 ms reaches 10s. Longer spans show whole seconds, so 12345 ms is 12s.
  // Once minutes or hours appear, the smaller units stay even when zero, as in 1h0m0s.
  for (const auto& [ms, want] : std::vector<std::pair<int64_t, std::string>>{{0, "0s"},
                                                                             {40, "0s"},
                                                                             {50, "100ms"},
                                                                             {949, "900ms"},
                                                                             {1234, "1.2s"},
                                                                             {9960, "10s"},
                                                                             {12345, "12s"},
                                                                             {65000, "1m5s"},
                                                                             {3600000, "1h0m0s"}}) {
    EXPECT_EQ(fmtSpan(ms), want) << ms;
  }
  // Rates from 100 up are whole numbers with commas, smaller ones keep one decimal. The form is
  // chosen before rounding, so 99.96 prints as "100.0" and not "100". 100.5 goes up to 101.
  EXPECT_EQ(perMin(20000), "20,000");
  EXPECT_EQ(perMin(99.96), "100.0");
  EXPECT_EQ(perMin(80), "80.0");
  EXPECT_EQ(perMin(100.5), "101");
}

TEST(SessionProfileVerb, NoCallsAndTheFullReport) {
  ReportRecorder r;
  r.answers["session.profile"] = Json::parse(R"({"profile": {"session_id": 5, "calls": null, "call_count": 0}})");
  auto empty = SessionProfileArgs(kCtx, r, {"5"});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "session 5: no model calls");
  // dump() compares the exact text, key order included, which ordered_json keeps as inserted.
  // Without --price the request has no price key at all.
  EXPECT_EQ(r.calls.back().second.dump(), R"({"session_id":5})");

  // The figures are picked so that each derived number can be followed. The wall time of 90 s is
  // 1.5 minutes: 3 calls give 2.0 a minute, 30000 output tokens 20,000 and 120 input tokens 80.0.
  // The rates use the span_ fields, not the totals. The transcript is 100 + 100 + 300 bytes by
  // role plus 500 of tool arguments, 1,000 in all, which is the base of the percentages. The tool
  // output of 4,000 stays outside that sum.
  r.answers["session.profile"] = Json::parse(R"({"profile": {
    "session_id": 5, "title": "", "parent_id": 2, "call_count": 3, "priced_at": "p/m",
    "input_total": 2500, "output_total": 1000, "cached_total": 1200, "cache_write_total": 7,
    "first_in": 500, "max_in": 1200, "last_in": 800,
    "wall_seconds": 90, "span_calls": 3, "span_input": 120, "span_output": 30000,
    "bytes_by_role": {"user": 100, "tool": 100, "assistant": 300}, "tool_arg_bytes": 500, "tool_output_bytes": 4000,
    "refetch_elide": 1, "refetch_digest": 0, "refetch_plain": 2, "refetch_other": 0,
    "arg_aliases": [{"tool": "read_file", "calls": 9, "drifted": 2,
                     "aliases": [{"alias": "file", "argument": "path", "calls": 2}]}],
    "last_elide": {"verdict": "elide", "bytes": 12000, "tail": 4, "freed": 9000, "r": 1000000, "n_remaining": 3,
                   "rent": 1500, "shrunk": 1, "realized_uncached": 2000, "usable_context": 100000,
                   "tokens_in": 50000, "pressure": 0.5, "overrode": true},
    "unpriced_calls": 2,
    "calls": [
      {"tokens_in": 500, "tokens_out": 100, "tokens_cached": 0, "tool_calls": true, "provider": "p",
       "model": "m", "cost": 1.5, "currency": "$"},
      {"tokens_in": 1200, "tokens_out": 800, "tokens_cached": 1000, "tool_calls": false, "model": "bare",
       "duration_ms": 1234},
      {"tokens_in": 800, "tokens_out": 100, "tokens_cached": 200, "tool_calls": false, "duration_ms": 65000}]}})");
  // The three calls above cover the row forms: one with a cost, one with a model but no cost, and
  // one with no model at all.
  auto out = SessionProfileArgs(kCtx, r, {"5", "--price", "p/m"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(r.calls.back().second.dump(), R"({"session_id":5,"price":"p/m"})");
  // An empty title becomes "(untitled)", and 2500:1000 is rounded to 3:1. Unpriced calls make the
  // total unavailable instead of giving a partial sum, and the models without a price are named.
  // Transcript shares run from largest to smallest, with tool before user at equal size. A zero
  // refetch_other is left out although a zero digest count is shown. The absent next_uncached
  // reads "not observed". In the table, a missing duration is "-" and a missing model is blank.
  EXPECT_EQ(*out,
            "session 5 ((untitled)): 3 calls, priced at p/m (subagent of 2)\n"
            "  input 2,500, output 1,000, cached 1,200, cache-written 7 tokens (in:out 3:1)\n"
            "  cost: unavailable — no cost set for bare, (unknown model) (2 of 3 calls unpriced; `model cost list` lists "
            "the priced models)\n"
            "  wall 1m30s: 2.0 calls/min, out 20,000 tok/min, in 80.0 tok/min\n"
            "  input per call: first 500, max 1,200, last 800\n"
            "  transcript 1,000 bytes: assistant tool_calls 500 (50.0%), assistant 300 (30.0%), tool 100 (10.0%), "
            "user 100 (10.0%) (+ 4,000 out-of-band in tool_calls.output)\n"
            "  tool_output re-fetches: 3 (1 elided, 0 digest-capped, 2 verbatim)\n"
            "  argument aliases: read_file 2 of 9 calls (file->path 2)\n"
            "  elision elide: bytes 12,000, tail 4, freed 9,000, r 1e+06, n_remaining 3, rent 1,500, shrunk 1\n"
            "  elision realized: uncached 2,000, next_uncached not observed\n"
            "  elision headroom: tokens_in 50,000, usable_context 100,000, pressure 0.500 (ran over the brake)\n"
            "\n"
            "call  in     out  cached  tool  took  model  cost\n"
            "1     500    100  0       yes   -     m      $1.50\n"
            "2     1,200  800  1,000   no    1.2s  bare   unpriced\n"
            "3     800    100  200     no    1m5s         unpriced");
}

// Column widths count characters, not bytes: a model name with an accented letter widens its
// column by its six characters.
TEST(SessionProfileVerb, TableColumnsCountCharacters) {
  // "modèle" is six characters but seven bytes. Padding by bytes would move the cost column by one
  // place between the two rows.
  const Json profile = Json::parse(R"({"session_id": 1, "title": "t", "call_count": 2, "cost_currency": "€",
    "cost_amount": 2, "calls": [
      {"tokens_in": 1, "tokens_out": 1, "tokens_cached": 0, "model": "modèle", "cost": 1, "currency": "€"},
      {"tokens_in": 1, "tokens_out": 1, "tokens_cached": 0, "model": "m", "cost": 1, "currency": "€"}]})");
  const std::string report = formatSessionProfile(profile);
  // The table follows the first blank line of the report; adding 2 skips both newlines, so the
  // text starts at "call".
  const std::string table = report.substr(report.find("\n\ncall") + 2);
  EXPECT_EQ(table,
            "call  in  out  cached  tool  took  model   cost\n"
            "1     1   1    0       no    -     modèle  €1.00\n"
            "2     1   1    0       no    -     m       €1.00");
}

// A billed call that no message keeps names why it was made beside its model.
TEST(SessionProfileVerb, CallsNoMessageKeepsNameTheirPurpose) {
  // The purpose becomes part of the model cell, so it counts toward the column width: "claude-x
  // (failed turn call)" is 27 characters and sets it, and the 26 of the other cell get one more
  // space.
  const Json profile = Json::parse(R"({"session_id": 1, "title": "t", "call_count": 2, "cost_currency": "$",
    "cost_amount": 2, "calls": [
      {"tokens_in": 40, "tokens_out": 20, "tokens_cached": 0, "model": "claude-x", "purpose": "failed turn call",
       "cost": 1, "currency": "$"},
      {"tokens_in": 111, "tokens_out": 22, "tokens_cached": 0, "model": "claude-small", "purpose": "alias cheap",
       "cost": 1, "currency": "$"}]})");
  const std::string report = formatSessionProfile(profile);
  const std::string table = report.substr(report.find("\n\ncall") + 2);
  EXPECT_EQ(table,
            "call  in   out  cached  tool  took  model                        cost\n"
            "1     40   20   0       no    -     claude-x (failed turn call)  $1.00\n"
            "2     111  22   0       no    -     claude-small (alias cheap)   $1.00");
}

TEST(SessionProfileVerb, CostLineForms) {
  struct Case {
    std::string profile, want;
  };
  // Amounts in different currencies are listed side by side and not added up. "$" comes before "€"
  // although the profile gives them the other way round, and 2 is shown as $2.00 while 0.5 stays
  // €0.5. The clamped note is appended to the same line.
  for (const Case& c : std::vector<Case>{
           {R"({"cost_currency": "$", "cost_amount": 1.5})", "  cost: $1.50"},
           {R"({"cost_mixed": true, "cost_by_currency": {"€": 0.5, "$": 2}, "cost_clamped": true})",
            "  cost: mixed currencies ($2.00, €0.5) — not summed (clamped: a call reported more cached tokens than "
            "input)"},
       }) {
    EXPECT_EQ(profileCostLine(Json::parse(c.profile)), c.want) << c.profile;
  }
}

TEST(SessionProfileVerb, RefusedWordsSendNothing) {
  ReportRecorder r;
  // No id, a flag without its value, an unknown flag, and a second id: all four get the same usage
  // line.
  for (const Args& words : std::vector<Args>{{}, {"5", "--price"}, {"5", "--cost", "x"}, {"5", "6"}}) {
    auto out = SessionProfileArgs(kCtx, r, words);
    ASSERT_FALSE(out);
    EXPECT_TRUE(IsUsageError(out.error()));
    EXPECT_EQ(out.error().message(), "usage: session profile <id> [--price <provider>/<model>]");
  }
  EXPECT_TRUE(r.calls.empty());
  // From here the words are valid, so the call is made and fails. The server's text must come back
  // as it is, with no usage line added.
  r.refusal = "rpc -32000: no cost set for a/b";
  auto out = SessionProfileArgs(kCtx, r, {"5", "--price", "a/b"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), r.refusal);
}

TEST(SessionOrientationVerb, WindowsQuantilesAndRefusals) {
  ReportRecorder r;
  // An answer with null sessions exercises the report with nothing to average.
  r.answers["session.orientation"] = Json::parse(R"({"orientation": {"since": 0, "sessions_without_edit": 0,
                                                    "sessions": null}})");
  auto empty = SessionOrientationArgs(kCtx, r, {"--days", "0"});
  ASSERT_TRUE(empty) << empty.error().message();
  // An explicit 0 is sent as 0 and isn't replaced by the default of 30 that the call without words
  // uses.
  EXPECT_EQ(r.calls.back().second.dump(), R"({"days":0})");
  // Searched in the raw text, because parsing would hide the layout: the list must print as [] and
  // not null. The comma after the median's 0 pins the full number.
  EXPECT_NE(empty->find("\"per_session\": []"), std::string::npos) << *empty;
  EXPECT_NE(empty->find("\"median_orient_bytes\": 0,"), std::string::npos) << *empty;
  EXPECT_NE(empty->find("\"caveat\": \"the mix of tasks is not controlled for"), std::string::npos) << *empty;
  EXPECT_EQ(empty->back(), '}');

  // Two sessions, small enough to check by hand. The bytes sum to 20 + 10 = 30 and 80 + 20 = 100,
  // a share of 0.3.
  r.answers["session.orientation"] = Json::parse(R"({"orientation": {"since": 77, "sessions_without_edit": 1,
    "sessions": [{"session_id": 1, "orient_bytes": 20, "read_bytes": 80, "reads_before_edit": 1},
                 {"session_id": 2, "orient_bytes": 10, "read_bytes": 20, "reads_before_edit": 3}]}})");
  auto two = SessionOrientationArgs(kCtx, r, {});
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(r.calls.back().second.dump(), R"({"days":30})");
  const Json rep = Json::parse(*two);
  // The window comes from the default in the request, since the answer carries only `since`.
  EXPECT_EQ(rep["window_days"], 30);
  EXPECT_EQ(rep["since"], 77);
  EXPECT_EQ(rep["sessions"], 2);
  EXPECT_EQ(rep["orient_bytes"], 30);
  EXPECT_EQ(rep["read_bytes"], 100);
  EXPECT_EQ(rep["orient_share"], 0.3);
  // Quantiles interpolate between the sorted values 10 and 20: the median is 15, and the 75% point
  // is 10 + 0.75 * 10 = 17.5. The middle of 1 and 3 reads is 2.
  EXPECT_EQ(rep["median_orient_bytes"], 15.0);
  EXPECT_EQ(rep["p75_orient_bytes"], 17.5);
  EXPECT_EQ(rep["median_reads_before_edit"], 2.0);
  EXPECT_EQ(rep["per_session"].size(), 2u);

  const size_t before = r.calls.size();
  // The value has to be a word of its own, so "--days=3" is refused like an unknown flag.
  for (const Args& words : std::vector<Args>{{"--days"}, {"--days=3"}, {"-v", "3"}}) {
    auto out = SessionOrientationArgs(kCtx, r, words);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "usage: session orientation [--days N]");
  }
  // A negative number is well formed but out of range, so the usage line gains a note that says
  // why.
  auto neg = SessionOrientationArgs(kCtx, r, {"--days", "-1"});
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "usage: session orientation [--days N] (--days is a non-negative number of days)");
  EXPECT_EQ(r.calls.size(), before);
}

TEST(ProjectEffortVerb, ReportMetricsAndRefusals) {
  ReportRecorder r;
  // A cold start: two sessions against a minimum of 20, with null and empty collections to show
  // how those are printed.
  r.answers["project.effort"] = Json::parse(R"({"effort": {"project_id": 1, "project_name": "app", "since": 0,
    "min_sessions": 20, "cold_start": true, "session_count": 2, "sessions": null, "median_cost": 0,
    "activity_bytes": {}, "repeated_research": [], "orientation_view": {"purposes": ["code"]}}})");
  auto cold = ProjectEffortArgs(kCtx, r, {"app", "--days", "0"});
  ASSERT_TRUE(cold) << cold.error().message();
  // min_sessions is sent as 0 when no flag sets it; the 20 in the report is the figure from the
  // answer.
  EXPECT_EQ(r.calls.back().second.dump(), R"({"name":"app","days":0,"min_sessions":0})");
  const Json rep = Json::parse(*cold);
  EXPECT_EQ(rep["project"], "app");
  EXPECT_EQ(rep["window_days"], 0);
  EXPECT_EQ(rep["min_sessions"], 20);
  EXPECT_EQ(rep["cold_start"], true);
  EXPECT_TRUE(rep["note"].get<std::string>().starts_with("cold start: the project tree holds fewer"));
  // The answer does hold a median_cost, but a cold report leaves it out, so that a figure from too
  // few sessions isn't read as a result.
  EXPECT_FALSE(rep.contains("median_cost"));
  // Null sessions become an empty array, so a reader of the JSON finds the same type in both
  // cases.
  EXPECT_EQ(rep["per_session"], Json::array());
  EXPECT_EQ(rep["activity_bytes"], Json::object());
  auto cold_metrics = ProjectEffortArgs(kCtx, r, {"app", "--metrics"});
  ASSERT_TRUE(cold_metrics);
  // Metrics of a cold start are an empty object, still valid JSON, and not a failure.
  EXPECT_EQ(*cold_metrics, "{}");

  r.answers["project.effort"] = Json::parse(R"({"effort": {"project_name": "app", "since": 5, "min_sessions": 1,
    "cold_start": false, "session_count": 1, "sessions": [{"session_id": 9}], "median_cost": 0, "p90_cost": 0.25,
    "runaway_sessions": 1, "runaway_share": 0.5, "median_input_tokens": 10, "p90_input_tokens": 12,
    "activity_bytes": {"read": 40, "run:test": 5, "run:build": 6}, "repeated_research": [],
    "orientation_view": {}}})");
  auto warm = ProjectEffortArgs(kCtx, r, {"app", "--min-sessions", "1", "--days", "3", "--days", "7"});
  ASSERT_TRUE(warm);
  // The repeated --days keeps its last value, 7.
  EXPECT_EQ(r.calls.back().second.dump(), R"({"name":"app","days":7,"min_sessions":1})");
  const Json w = Json::parse(*warm);
  // Once the start is no longer cold, a median of 0 is a real figure and is printed; it must not
  // be dropped for being zero.
  EXPECT_EQ(w["median_cost"], 0);
  EXPECT_EQ(w["p90_cost"], 0.25);
  EXPECT_EQ(w["sessions"], 1);
  EXPECT_FALSE(w.contains("note"));
  auto metrics = ProjectEffortArgs(kCtx, r, {"app", "--metrics"});
  ASSERT_TRUE(metrics);
  // Activity keys are merged on the part before the colon: run:test 5 and run:build 6 give
  // activity:run 11. This is compact JSON on one line, unlike the full report, and the costs and
  // token figures of the answer aren't in it.
  EXPECT_EQ(*metrics, R"({"activity:read":40,"activity:run":11,"runaway_share":0.5})");

  const std::string usage = "usage: project effort <name> [--days N] [--min-sessions N] [--metrics]";
  struct Case {
    Args words;
    std::string want;
  };
  // The last two rows fix the order of the checks: a missing value is reported before the flag's
  // name is looked at, so "--what" alone is told that it takes a number and is called unknown only
  // when a value follows.
  for (const Case& c : std::vector<Case>{{{}, usage},
                                          {{"app", "--days"}, usage + " (--days takes a number)"},
                                          {{"app", "--days", "-2"}, usage + " (--days is a non-negative number)"},
                                          {{"app", "--what", "2"}, usage + " (unknown argument: --what)"},
                                          {{"app", "--what"}, usage + " (--what takes a number)"}}) {
    auto out = ProjectEffortArgs(kCtx, r, c.words);
    ASSERT_FALSE(out);
    EXPECT_TRUE(IsUsageError(out.error()));
    EXPECT_EQ(out.error().message(), c.want);
  }
  // A project the server doesn't know is its refusal to make: the name passes the word checks, and
  // the server's text is returned unchanged.
  r.refusal = "rpc -32000: not found";
  auto missing = ProjectEffortArgs(kCtx, r, {"nosuch"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rpc -32000: not found");
}

}  // namespace
}  // namespace kiv::verbs
