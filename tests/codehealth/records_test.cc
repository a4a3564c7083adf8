// The health configuration, baseline and run-line readers against real files.
#include <gtest/gtest.h>

#include <chrono>

#include "codehealth/codehealth.h"
#include "codehealth/fixture.h"

namespace kiv::codehealth {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Each TEST_F gets a fresh instance, so no file written by one test is visible to another. Within
// one test, writing the same name again has to replace the earlier text; the table tests count on
// that for their shared file names.
class Records : public ::testing::Test {
 protected:
  // Returns the full path, since the loaders take a path and put it in front of their error
  // messages, which the tests compare.
  std::string Put(const std::string& name, const std::string& text) {
    std::string p = tmp_.Join(name);
    WriteFile(p, text);
    return p;
  }
  // The unqualified testing here can't be GoogleTest's, where TempDir is a function and not a
  // type. It resolves to a namespace inside kiv, which is why the base class above is written with
  // a leading ::.
  testing::TempDir tmp_;
};

// Returned by value, so each caller may damage its copy freely. It has to pass every check in
// LoadConfig; otherwise a case below could fail for a reason other than the one it names.
Json GoodConfig() {
  return Json::parse(R"({"questions": ".kiv/health/questions.json", "alias": "nav", "per_question": "15m",
    "runs_per_night": 2, "baseline": ".kiv/health/baseline.json",
    "metrics": [{"command": ["kiv-agent", "structreport", "-totals"]}, {"command": ["x"], "server_only": true}]})");
}

TEST_F(Records, ConfigLoadsAndWritesBack) {
  std::string p = Put("c.json", GoodConfig().dump());
  auto c = LoadConfig(p);
  ASSERT_TRUE(c) << c.error().message();
  // The value is a chrono duration, so the comparison converts units and 15min matches whatever
  // resolution is stored.
  EXPECT_EQ(c->per_question.value, 15min);
  EXPECT_EQ(c->runs_per_night, 2);
  ASSERT_EQ(c->metrics.size(), 2u);
  EXPECT_EQ(c->metrics[0].command, (std::vector<std::string>{"kiv-agent", "structreport", "-totals"}));
  EXPECT_TRUE(c->metrics[1].server_only);
  // Writing is not an echo of the input: "15m" comes back as "15m0s", and server_only is left out
  // for the first metric, where it is false, but kept for the second. The exact string also pins
  // the key order.
  EXPECT_EQ(json::Encode(ToJSON(*c)),
            R"({"questions":".kiv/health/questions.json","alias":"nav","per_question":"15m0s","runs_per_night":2,)"
            R"("baseline":".kiv/health/baseline.json","metrics":[{"command":["kiv-agent","structreport","-totals"]},)"
            R"({"command":["x"],"server_only":true}]})");
  // Keys match without regard to case; unknown keys are ignored.
  Json upper = GoodConfig();
  // The lower-case key has to go first, or it would satisfy the alias check by itself and the test
  // would prove nothing about letter case.
  upper.erase("alias");
  upper["ALIAS"] = "nav";
  upper["extra"] = {1, 2};
  EXPECT_TRUE(LoadConfig(Put("u.json", upper.dump())));
}

// Cases that break two fields fix which one is reported. With questions and alias both gone,
// questions wins. An absolute questions path together with a missing baseline reports the
// baseline, so presence is checked before path shape. Reordering checks in LoadConfig changes
// these messages.
TEST_F(Records, ConfigChecksInOrder) {
  struct Case {
    // Edits a good config in place. Note the pair of argv cases: an empty first element counts as
    // an empty command, while an empty later one is named by its zero-based index, 1 for {"a", "",
    // "c"}.
    std::function<void(Json&)> bend;
    std::string want;  // after "<path>: "
  } cases[] = {
      {[](Json& j) { j = Json::object(); }, "questions is required"},
      {[](Json& j) { j.erase("questions"); j.erase("alias"); }, "questions is required"},
      {[](Json& j) { j.erase("alias"); j.erase("per_question"); }, "alias is required"},
      {[](Json& j) { j.erase("per_question"); }, "per_question is required (a duration like \"15m\")"},
      {[](Json& j) { j["per_question"] = "0s"; }, "per_question is required (a duration like \"15m\")"},
      {[](Json& j) { j["per_question"] = "-5m"; }, "per_question is required (a duration like \"15m\")"},
      {[](Json& j) { j["per_question"] = 15; }, "duration: expected a string like \"15m\", got 15"},
      {[](Json& j) { j["per_question"] = "15 minutes"; },
       "duration \"15 minutes\": \"15 minutes\" is not a duration (want numbers with units such as \"90s\", \"5m\" or \"1h30m\")"},
      {[](Json& j) { j["runs_per_night"] = 0; }, "runs_per_night must be at least 1"},
      {[](Json& j) { j.erase("baseline"); j["questions"] = "/abs"; }, "baseline is required"},
      {[](Json& j) { j["questions"] = "../q.json"; j["baseline"] = "/b"; },
       "questions \"../q.json\" is not a repository-root relative path"},
      {[](Json& j) { j["baseline"] = "a/../b.json"; }, "baseline \"a/../b.json\" is not a repository-root relative path"},
      {[](Json& j) { j["metrics"] = Json::array(); }, "metrics is required (at least one metric command)"},
      {[](Json& j) { j.erase("metrics"); }, "metrics is required (at least one metric command)"},
      {[](Json& j) { j["metrics"][1]["command"] = {"", "a"}; }, "metrics[1] has an empty command (an argv list, no shell)"},
      {[](Json& j) { j["metrics"][0]["command"] = Json::array(); }, "metrics[0] has an empty command (an argv list, no shell)"},
      {[](Json& j) { j["metrics"][0]["command"] = {"a", "", "c"}; }, "metrics[0] carries an empty argv element 1"},
      {[](Json& j) { j["runs_per_night"] = "2"; }, "runs_per_night: a string where a whole number is expected"},
  };
  for (const auto& c : cases) {
    // Rebuilt on every pass, so the damage from one case does not reach the next.
    Json j = GoodConfig();
    c.bend(j);
    std::string p = Put("c.json", j.dump());
    auto r = LoadConfig(p);
    // An ASSERT leaves the whole test, not just this pass, so the first config that wrongly loads
    // hides the cases after it. It has to stop here because error() is read next.
    ASSERT_FALSE(r) << j.dump();
    // Compares the whole message, path prefix included. A negative or zero duration parses but
    // gets the same "is required" text as a missing one, whereas "15 minutes" fails earlier, in
    // the parser.
    EXPECT_EQ(r.error().message(), p + ": " + c.want) << j.dump();
  }
  auto missing = LoadConfig(tmp_.Join("none.json"));
  ASSERT_FALSE(missing);
  // A missing file must stay distinguishable from a bad one, so callers can tell "not set up" from
  // "set up wrongly".
  EXPECT_TRUE(IsNotExist(missing.error()));
  auto garbage = LoadConfig(Put("g.json", "{nope"));
  ASSERT_FALSE(garbage);
  // Only the path prefix is checked, because the rest of the text depends on how the JSON parser
  // words a syntax error.
  EXPECT_TRUE(garbage.error().message().starts_with(tmp_.Join("g.json") + ": ")) << garbage.error().message();
}

// The rule works on whole path components split at "/". A ".." component is refused even where the
// path would resolve inside the root, as in "a/../b.json", while "..a" and "b.." are ordinary
// names. A backslash is not a separator, so "a\..\b" is one odd name and passes.
TEST(SafeRelPath, Cases) {
  struct {
    const char* path;
    bool ok;
  } cases[] = {{"", false},           {"/etc/x.json", false}, {"../x.json", false},  {"a/../b.json", false},
               {"a/..", false},       {"..", false},          {"./codehealth/baseline.json", true},
               {"a//b.json", true},   {"a\\..\\b", true},     {"..a/b", true},       {"a/b..", true},
               {".", true}};
  for (const auto& c : cases) EXPECT_EQ(SafeRelPath(c.path), c.ok) << c.path;
}

// Reading accepts several spellings of one length, and writing gives a single form: "2.5h" is 150
// minutes and is written "2h30m0s". Smaller units are kept even when zero, and lengths under a
// second use a smaller unit, such as "300ms".
TEST(DurationForms, ReadAndWrite) {
  struct {
    // The bytes C2 B5 in one of the cases are the UTF-8 encoding of the micro sign, which must
    // survive both reading and writing.
    const char* text;
    std::chrono::nanoseconds want;
    const char* back;
  } good[] = {{"15m", 15min, "15m0s"},       {"1h30m", 90min, "1h30m0s"}, {"90s", 90s, "1m30s"},
              {"2.5h", 150min, "2h30m0s"},   {"0", 0s, "0s"},             {"1.5s", 1500ms, "1.5s"},
              {"-5m", -5min, "-5m0s"},       {"300ms", 300ms, "300ms"},   {"1\xC2\xB5s", 1us, "1\xC2\xB5s"},
              {"+2h", 2h, "2h0m0s"}};
  for (const auto& c : good) {
    auto d = DecodeDuration(Json(c.text));
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->value, c.want) << c.text;
    EXPECT_EQ(EncodeDuration(*d), c.back) << c.text;
  }
  // A bare "15" fails for want of a unit, though a bare "0" is accepted above. The last entry
  // shows that a sign may stand at the front but not between parts.
  for (const char* bad : {"", "15", "m", "1x", "1h-2m"}) {
    auto d = DecodeDuration(Json(bad));
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(d.error().message().starts_with("duration \"" + std::string(bad) + "\": ")) << d.error().message();
  }
  // Anything but a JSON string is refused before parsing, and the message quotes the value as
  // JSON. The number 15 is therefore not taken as a count of some default unit.
  for (const Json& v : {Json(15), Json(true), Json::array(), Json::object()}) {
    auto d = DecodeDuration(v);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "duration: expected a string like \"15m\", got " + json::Encode(v));
  }
}

TEST_F(Records, BaselineLoadsAndCarriesTheStructureReport) {
  Json j = GoodBaseline();
  // The raw string needs its j delimiter: the text contains "(total)" followed by a quote, and
  // that pair of characters would end a plain R"(...)" literal early.
  j["structural"] = Json::parse(
      R"j({"name":"(total)","source_lines":10,"comment_pct":2.5,"docs_index_bytes":7,"packages":[{"name":"a","funcs_over_80":1}]})j");
  auto b = Load(Put("b.json", j.dump()));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->metrics.at("funcs > 80 lines").value, 10);
  EXPECT_TRUE(HasMetric(*b, "docs/index.md bytes"));
  EXPECT_FALSE(HasMetric(*b, "nope"));
  ASSERT_TRUE(b->structural);
  // The total's fields sit at the top level of the JSON object, next to docs_index_bytes and
  // packages, but are read into a nested total.
  EXPECT_EQ(b->structural->total.source_lines, 10);
  // Exact equality is fine here because 2.5 has an exact binary representation.
  EXPECT_EQ(b->structural->total.comment_pct, 2.5);
  EXPECT_EQ(b->structural->docs_index_bytes, 7);
  ASSERT_EQ(b->structural->packages.size(), 1u);
  EXPECT_EQ(b->structural->packages[0].funcs_over_80, 1);
  EXPECT_EQ(b->benchmark.runs[0].input_tokens, 100000);
  EXPECT_EQ(String(b->benchmark.model_resolved), "acme/m1 (high)");
  EXPECT_EQ(b->trigger.benchmark.threshold, 1.5);
}

// The first case breaks both the schema and the metrics and expects the schema message, so a file
// of another schema is turned away before its contents are judged. A missing schema reads as 0 and
// fails the same way.
TEST_F(Records, BaselineChecksInOrder) {
  struct Case {
    // Works on a fresh GoodBaseline each time. The watch-list cases show that the list is checked
    // against the baseline itself: a watched name must be non-empty, appear once and have a
    // baseline number.
    std::function<void(Json&)> bend;
    std::string want;
  } cases[] = {
      {[](Json& j) { j["schema"] = 3; j.erase("metrics"); }, "schema 3, this reader speaks 4"},
      {[](Json& j) { j.erase("schema"); }, "schema 0, this reader speaks 4"},
      {[](Json& j) { j.erase("metrics"); }, "no metrics (each metric command's value; kiv-agent manual health-setup)"},
      {[](Json& j) { j["metrics"] = Json::object(); },
       "no metrics (each metric command's value; kiv-agent manual health-setup)"},
      {[](Json& j) { j["metrics"]["a\tb"] = {{"value", 1}, {"taken", "d"}}; },
       "metric name \"a\\tb\" is not a name a table can carry"},
      {[](Json& j) { j["metrics"]["a\nb"] = {{"value", 1}, {"taken", "d"}}; },
       "metric name \"a\\nb\" is not a name a table can carry"},
      {[](Json& j) { j["metrics"][""] = {{"value", 1}, {"taken", "d"}}; }, "metric name \"\" is not a name a table can carry"},
      {[](Json& j) { j["metrics"]["x"] = {{"value", 1}}; }, "metric \"x\" carries no taken date"},
      {[](Json& j) { j["trigger"]["metrics"]["over_pct"] = 0; }, "metrics trigger needs a positive over_pct and need"},
      {[](Json& j) { j["trigger"]["metrics"]["need"] = 0; }, "metrics trigger needs a positive over_pct and need"},
      {[](Json& j) { j["trigger"]["metrics"]["watch"] = Json::array(); }, "metrics trigger names no watch list"},
      {[](Json& j) { j["trigger"]["metrics"]["watch"] = {"funcs > 80 lines", ""}; }, "the watch list carries an empty name"},
      {[](Json& j) { j["trigger"]["metrics"]["watch"] = {"funcs > 80 lines", "funcs > 80 lines"}; },
       "the watch list names \"funcs > 80 lines\" twice"},
      {[](Json& j) { j["trigger"]["metrics"]["watch"] = {"gone"}; },
       "the watch list names \"gone\", which the baseline holds no number for — arm it into the baseline before watching it"},
      {[](Json& j) { j["benchmark"]["model_resolved"] = nullptr; },
       "no model identity in the benchmark epoch"},
      {[](Json& j) { j["benchmark"]["question_set"]["version"] = ""; },
       "no question-set version in the benchmark epoch"},
      {[](Json& j) { j["benchmark"]["question_set"].erase("file"); }, "the benchmark epoch names no question file"},
      {[](Json& j) { j["benchmark"]["runs"] = Json::array(); }, "no benchmark runs"},
      {[](Json& j) { j["trigger"]["benchmark"]["window"] = 0; }, "benchmark trigger needs a window and a threshold above 1"},
      {[](Json& j) { j["trigger"]["benchmark"]["threshold"] = 1; },
       "benchmark trigger needs a window and a threshold above 1"},
      {[](Json& j) { j["tree"] = 5; }, "tree: a number where a string is expected"},
  };
  for (const auto& c : cases) {
    Json j = GoodBaseline();
    c.bend(j);
    std::string p = Put("b.json", j.dump());
    auto r = Load(p);
    ASSERT_FALSE(r) << j.dump();
    // Names are quoted with escapes in the message, so a tab inside a metric name shows up as \t
    // and the message stays on one line.
    EXPECT_EQ(r.error().message(), p + ": " + c.want) << j.dump();
  }
  // Names a table can carry; a threshold just above 1.
  Json j = GoodBaseline();
  // A pipe and a space are accepted, unlike the tab, newline and empty name refused above. The
  // nested braces build a JSON object, since each inner list is a pair that starts with a string.
  j["metrics"]["a|b c"] = {{"value", 1}, {"taken", "d"}};
  // The limit is strict: exactly 1 is refused in the table above, and 1.01 passes.
  j["trigger"]["benchmark"]["threshold"] = 1.01;
  EXPECT_TRUE(Load(Put("b.json", j.dump())));
}

// One bad line must not cost the rest of the log, so undecodable lines and runs without outcomes
// are dropped silently and the load still succeeds.
TEST_F(Records, LoadRunsSkipsWhatDoesNotDecode) {
  std::string good1 = R"({"tag":"a","started":"2026-01-06T01:00:00Z","tree":"t1","questions":2,"scored":2,"question_set":"qs-1",)"
                      R"("model_resolved":{"provider":"acme","model":"m1"},"outcomes":[{"id":"q1","outcome":"found","tool_calls":3,"input_tokens":10}],"extra":[1]})";
  // One failed and one clean outcome, so that the plain and the clean sums differ below.
  std::string good2 = R"({"tag":"b","outcomes":[{"id":"q1","error":"boom","tool_calls":5,"input_tokens":7},{"id":"q2","tool_calls":1,"input_tokens":2}]})";
  // In order: an empty line, a good run, a line of spaces, garbage, an empty outcomes list, no
  // outcomes at all, a tag of the wrong type, and a good run with leading spaces and no final
  // newline. Two of these survive, in file order.
  std::string text = "\n" + good1 + "\n   \ngarbage line\n" + R"({"tag":"empty","outcomes":[]})" + "\n" +
                     R"({"tag":"none"})" + "\n" + R"({"tag":5,"outcomes":[{"id":"q"}]})" + "\n  " + good2;
  auto runs = LoadRuns(Put("runs.jsonl", text));
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].tag, "a");
  EXPECT_EQ((*runs)[0].question_set, "qs-1");
  EXPECT_EQ(String((*runs)[0].model), "acme/m1");
  EXPECT_EQ((*runs)[1].tag, "b");
  // The plain sums cover both outcomes, 5 + 1 = 6 calls and 7 + 2 = 9 tokens. The clean sums leave
  // out q1, which carries an error and no outcome, so 1 call and 2 tokens remain.
  EXPECT_EQ(ToolCalls((*runs)[1]), 6);
  EXPECT_EQ(InputTokens((*runs)[1]), 9);
  EXPECT_EQ(CleanToolCalls((*runs)[1]), 1);
  EXPECT_EQ(CleanInputTokens((*runs)[1]), 2);

  auto missing = LoadRuns(tmp_.Join("nope.jsonl"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // A directory exists but can't be read as a run file. It must be an error of another kind than a
  // missing file, or a misdirected path would look like a log not yet started.
  auto dir = LoadRuns(tmp_.path());
  ASSERT_FALSE(dir);
  EXPECT_FALSE(IsNotExist(dir.error()));
}

// A recorded outcome takes precedence over the error text: "missed" with an error is still a real
// answer. An error makes a question degenerate when no outcome was recorded, and an entry with
// neither is not degenerate.
TEST(Identity, DegenerateAndString) {
  EXPECT_FALSE(Degenerate({.outcome = "missed", .error = "x"}));
  EXPECT_TRUE(Degenerate({.outcome = "degenerate"}));
  EXPECT_TRUE(Degenerate({.error = "x"}));
  EXPECT_FALSE(Degenerate({}));
  EXPECT_EQ(String(std::nullopt), "(unrecorded)");
  EXPECT_EQ(String(ModelResolved{.provider = "p", .model = "m"}), "p/m");
}

// Provider, model and effort must match exactly, so an empty effort differs from "high".
// Fingerprint, served and local count against a match when both sides recorded them and they
// differ; one-sided knowledge is no evidence of change. Two missing identities are equal, but a
// missing one never equals a recorded one.
TEST(Identity, SameIdentity) {
  ModelResolved base{.provider = "p", .model = "m", .effort = "high"};
  // Copies base before the edit, so a pair built this way differs in just the fields that its
  // lambdas touch.
  auto with = [&](auto bend) {
    ModelResolved m = base;
    bend(m);
    return std::optional<ModelResolved>(m);
  };
  std::optional<ModelResolved> none;
  struct {
    const char* name;
    std::optional<ModelResolved> a, b;
    bool same;
  } cases[] = {
      {"both missing", none, none, true},
      {"one missing", base, none, false},
      {"equal", base, base, true},
      {"provider", base, with([](ModelResolved& m) { m.provider = "q"; }), false},
      {"model", base, with([](ModelResolved& m) { m.model = "n"; }), false},
      {"effort on one side", base, with([](ModelResolved& m) { m.effort = ""; }), false},
      {"fingerprint on one side", base, with([](ModelResolved& m) { m.fingerprint = "fp1"; }), true},
      {"fingerprints differ", with([](ModelResolved& m) { m.fingerprint = "fp0"; }),
       with([](ModelResolved& m) { m.fingerprint = "fp1"; }), false},
      {"served on one side", with([](ModelResolved& m) { m.served = "s"; }), base, true},
      {"served differ", with([](ModelResolved& m) { m.served = "s"; }), with([](ModelResolved& m) { m.served = "t"; }),
       false},
      {"local on one side", with([](ModelResolved& m) { m.local = LocalServing{.context = 8}; }), base, true},
      {"local context differs", with([](ModelResolved& m) { m.local = LocalServing{.context = 8}; }),
       with([](ModelResolved& m) { m.local = LocalServing{.context = 9}; }), false},
      {"local sampler differs", with([](ModelResolved& m) { m.local = LocalServing{.sampler = "a"}; }),
       with([](ModelResolved& m) { m.local = LocalServing{.sampler = "b"}; }), false},
      {"local equal", with([](ModelResolved& m) { m.local = LocalServing{.context = 8, .output_cap = 2}; }),
       with([](ModelResolved& m) { m.local = LocalServing{.context = 8, .output_cap = 2}; }), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameIdentity(c.a, c.b), c.same) << c.name;
    // Checked in both directions, because the one-sided cases would expose a comparison that looks
    // at just its first argument's optional fields.
    EXPECT_EQ(SameIdentity(c.b, c.a), c.same) << c.name;
  }
}

TEST_F(Records, PathsAndConfigPresence) {
  EXPECT_EQ(ConfigPath("/w/repo/"), "/w/repo/.kiv/health/config.json");
  EXPECT_EQ(ConfigPath("."), ".kiv/health/config.json");
  HealthConfig c;
  // Both the leading "./" and the doubled slash must disappear from the joined path, just as the
  // trailing slash and the "." root do in ConfigPath above.
  c.baseline = "./codehealth//baseline.json";
  EXPECT_EQ(BaselinePath(c, "/w/repo"), "/w/repo/codehealth/baseline.json");
  EXPECT_FALSE(HasConfig(tmp_.path()));
  // Creates config.json itself as a directory, to show that existence alone is not enough.
  std::filesystem::create_directories(tmp_.Join(".kiv/health/config.json"));
  EXPECT_FALSE(HasConfig(tmp_.path())) << "a directory is no configuration";
  // Removes just the last, empty directory. Its parent .kiv/health has to remain, because the
  // symlink is created there.
  std::filesystem::remove(tmp_.Join(".kiv/health/config.json"));
  WriteFile(tmp_.Join("real.json"), "{}");
  std::filesystem::create_symlink(tmp_.Join("real.json"), tmp_.Join(".kiv/health/config.json"));
  // The link is followed to a regular file. That file holds an empty object, which LoadConfig
  // would refuse, so presence says nothing about validity.
  EXPECT_TRUE(HasConfig(tmp_.path()));
}

}  // namespace
}  // namespace kiv::codehealth
