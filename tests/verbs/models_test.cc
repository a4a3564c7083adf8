// The word parsing and text pieces of the provider and model verbs.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "verbs/models.h"

namespace kiv::verbs {
namespace {

using Json = nlohmann::ordered_json;

// The last segment is an effort only if it is a known effort word and a provider and name remain
// before it. So "p/a/b/max" splits off "max", "openrouter/z-ai/glm-5" keeps its slash in the name,
// and in "p/high" the word "high" is the name.
TEST(ModelPath, SegmentsEffortsAndRefusals) {
  // One leading slash is ignored: "/p/m" reads as "p/m", and "/m" fails like "nomodel" for want of
  // a separator. "//m" still has a slash after that, but an empty provider, so it gets the longer
  // refusal.
  struct Case {
    std::string word, provider, name, effort, refusal;
  } cases[] = {
      {"openrouter/z-ai/glm-5", "openrouter", "z-ai/glm-5", "", ""},
      {"anthropic/sonnet/medium", "anthropic", "sonnet", "medium", ""},
      {"anthropic/sonnet/", "anthropic", "sonnet", "", ""},
      {"/p/m", "p", "m", "", ""},
      {"p/a/b/max", "p", "a/b", "max", ""},
      {"p/", "", "", "", "usage: <provider>/<name>[/<effort>] (provider and name are required)"},
      {"p//", "", "", "", "usage: <provider>/<name>[/<effort>] (provider and name are required)"},
      {"//m", "", "", "", "usage: <provider>/<name>[/<effort>] (provider and name are required)"},
      {"p/high", "p", "high", "", ""},
      {"nomodel", "", "", "", "usage: <provider>/<name>[/<effort>]"},
      {"/m", "", "", "", "usage: <provider>/<name>[/<effort>]"},
  };
  for (const auto& c : cases) {
    // The trace adds the word under test to any failure message, which otherwise would not tell
    // which row of the table failed.
    SCOPED_TRACE(c.word);
    auto p = parseModelPath(c.word);
    // An empty refusal marks a row that must parse. A refused row skips the field checks below,
    // because its result holds an error and no path to read.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(p);
      EXPECT_TRUE(IsUsageError(p.error()));
      EXPECT_EQ(p.error().message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->provider, c.provider);
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->effort, c.effort);
  }
}

// Repeating the verbose flag does no harm. Any other flag returns the usage text that was passed
// in, without naming the flag.
TEST(ModelPath, ListFlags) {
  EXPECT_EQ(parseListFlags({}, "x list").value(), false);
  EXPECT_EQ(parseListFlags({"-v", "-v", "--verbose"}, "x list").value(), true);
  auto bad = parseListFlags({"-v", "--all"}, "model list [-v|--verbose]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "usage: model list [-v|--verbose]");
}

TEST(ModelListing, DriftSummaryLabelsAndBands) {
  Json tallies = Json::parse(R"([
    {"tool": "write", "calls": 10, "drifted": 3},
    {"tool": "bash", "calls": 4, "drifted": 0},
    {"tool": "edit", "calls": 7, "drifted": 7}
  ])");
  // A tool without a drifted call is left out, so bash disappears, and edit comes before write
  // although the answer lists them the other way round.
  EXPECT_EQ(argAliasSummary(tallies), "edit 7/7, write 3/10");
  EXPECT_EQ(argAliasSummary(Json::array()), "");

  Json bindings = Json::parse(R"([{"alias": "main", "effort": "low"}, {"alias": "fast"}])");
  EXPECT_EQ(aliasLabels(bindings), "main (effort low), fast");

  // Bounds are printed in thousands with a single "k" at the end. A MaxTokens of 0 means that the
  // band has no upper end, and turns the label into ">300k".
  EXPECT_EQ(driftBandLabel(Json{{"MinTokens", 0}, {"MaxTokens", 25000}}), "0-25k");
  EXPECT_EQ(driftBandLabel(Json{{"MinTokens", 250000}, {"MaxTokens", 300000}}), "250-300k");
  EXPECT_EQ(driftBandLabel(Json{{"MinTokens", 300000}, {"MaxTokens", 0}}), ">300k");

  // The names are sorted by character code, so the capital in "Bash" puts it before the lower-case
  // names.
  EXPECT_EQ(sortedToolNames(Json{{"write", 1}, {"Bash", 1}, {"edit", 1}}),
            (std::vector<std::string>{"Bash", "edit", "write"}));

  std::string out;
  // The field is appended to `out`, not assigned, so a page can be built up line by line. The flag
  // decides only whether the explanation after the # is written.
  vfield(out, true, "kind", "mock", "what it speaks");
  vfield(out, false, "kind", "mock", "what it speaks");
  EXPECT_EQ(out, "  kind: mock  # what it speaks\n  kind: mock\n");
}


// Canned answers by method; a method without one is refused as the server would.
class Canned : public Caller {
 public:
  std::map<std::string, Json> answers;
  std::vector<std::string> calls;
  Status Call(const Context&, const std::string& method, std::optional<Json>, Json* result) override {
    // The name is noted before the lookup, so a refused call is recorded too. The parameters are
    // not kept: tests with this caller can check which methods were asked and in what order, but
    // not what was sent.
    calls.push_back(method);
    auto it = answers.find(method);
    if (it == answers.end()) return Fail(Errorf("rpc -32601: method not found: {}", method));
    if (result != nullptr) *result = it->second;
    return Ok();
  }
};

TEST(ModelListing, PlainAndVerboseWithDriftBands) {
  Canned c;
  c.answers["model.list"] = Json::parse(R"({"models": [
    {"id": 7, "provider_name": "p", "name": "m", "reasoning_effort": "high", "reasoning_roundtrip": "current-turn",
     "usable_context": 90000, "max_output_tokens": 4096},
    {"id": 8, "provider_name": "p", "name": "n"}]})");
  // Aliases are matched to a model by its id, while budgets and capabilities are keyed by
  // "provider/name". Model 8 has none of these, so its line is the bare "p/n".
  c.answers["model.alias.list"] = Json::parse(R"({"aliases": [{"alias": "main", "model_id": 7, "effort": "low"},
    {"alias": "fast", "model_id": 7}]})");
  c.answers["model.budgets"] = Json::parse(R"({"budgets": {"p/m": 12}})");
  c.answers["model.capabilities"] = Json::parse(R"({"capabilities": {"p/m": ["vision", "tools"]}})");
  Json buckets = Json::array();
  // This builds eleven bands: eight of 25,000 tokens up to 200,000, two of 50,000 up to 300,000,
  // and an open one with an upper bound of 0. Only the first and the last have calls, 4 with 1
  // drifted and 2 with none.
  for (int i = 0; i < 11; ++i) {
    int64_t lo = i < 8 ? i * 25000 : 200000 + (i - 8) * 50000;
    int64_t hi = i == 10 ? 0 : (i < 7 ? lo + 25000 : lo + (i < 8 ? 25000 : 50000));
    buckets.push_back(Json{{"MinTokens", lo}, {"MaxTokens", hi}, {"Calls", i == 0 ? 4 : (i == 10 ? 2 : 0)},
                           {"Drifted", i == 0 ? 1 : 0}});
  }
  c.answers["model.argalias"] = Json{{"tallies", {{"7", Json::array({Json{{"tool", "edit"}, {"calls", 6}, {"drifted", 1}}})}}},
                                     {"drift", {{"7", {{"edit", buckets}}}}}};
  Context ctx = Context::Background();

  auto plain = ModelList(ctx, c, false);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain,
            "p/m (default effort high) (reasoning: current-turn; on a caching endpoint, a full-turn cache miss on "
            "every user message: the turn that just finished is re-sent without its reasoning) (usable context: "
            "90000) (system-prompt budget: 12 KiB) aliases: main (effort low), fast (argument drift: edit 1/6)\np/n");
  // The calls come in a fixed order with model.list first. Capabilities are fetched for the plain
  // list as well, although its text does not show them.
  EXPECT_EQ(c.calls, (std::vector<std::string>{"model.list", "model.alias.list", "model.argalias", "model.budgets",
                                               "model.capabilities"}));

  auto verbose = ModelList(ctx, c, true);
  ASSERT_TRUE(verbose);
  EXPECT_NE(verbose->find("  capabilities: vision, tools  # the model's declared capabilities (e.g. vision)\n"),
            std::string::npos);
  EXPECT_NE(verbose->find("  max output tokens: 4096  # "), std::string::npos);
  EXPECT_NE(verbose->find("  argument drift: edit 1/6  # "), std::string::npos);
  // Bands without calls are skipped, so the nine empty ones do not appear between these two lines.
  // A band with calls but no drift stays, as 0/2; the first band gives 1/4, or 25.0%.
  EXPECT_NE(verbose->find("\n    edit by prompt size:\n      0-25k  1/4  25.0%\n      >300k  0/2  0.0%\nmodel p/n\n"),
            std::string::npos)
      << *verbose;
  EXPECT_FALSE(verbose->ends_with("\n"));

  // Only model.list is needed: the rest is left out when refused.
  c.answers.erase("model.argalias");
  c.answers.erase("model.alias.list");
  auto without = ModelList(ctx, c, false);
  ASSERT_TRUE(without);
  EXPECT_EQ(*without,
            "p/m (default effort high) (reasoning: current-turn; on a caching endpoint, a full-turn cache miss on "
            "every user message: the turn that just finished is re-sent without its reasoning) (usable context: "
            "90000) (system-prompt budget: 12 KiB)\np/n");
  // Without the models there is nothing to list, so this refusal is returned as it came.
  c.answers.erase("model.list");
  auto failed = ModelList(ctx, c, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "rpc -32601: method not found: model.list");
}

}  // namespace
}  // namespace kiv::verbs
