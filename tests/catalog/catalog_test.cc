/*
 * Pins how a catalog text is parsed, refused, rendered and listed. Load supplies the built-in
 * catalog, whose names and figures are written out here, so a change to those facts needs a change
 * here too. Small YAML texts put together by Providers, ProviderField and ModelField go to
 * Catalog::Parse; the refused ones sit in one parameter table and are compared with the whole
 * error message. A parsed catalog answers typed lookups, while Render gives back a block's source
 * text. Load and Parse return a result that holds either a catalog or an error, so it is tested
 * before it is dereferenced.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "catalog/catalog.h"
#include "catalog/fingerprint.h"

namespace kiv::catalog {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(BuiltIn, Parses) {
  auto cat = Load();
  // ASSERT rather than EXPECT: the lines below dereference the result, which on failure holds an
  // error and no catalog.
  ASSERT_TRUE(cat) << cat.error().message();
  // ElementsAre checks the order as well as the names. They come out sorted, which is also the
  // order the parser demands of block keys.
  EXPECT_THAT((*cat)->ProviderNames(), ElementsAre("anthropic", "deepseek", "opencode-zen", "openrouter"));
  EXPECT_THAT((*cat)->ModelNames(), ElementsAre("anthropic/claude-opus-5", "deepseek/deepseek-flash"));
  auto anthropic = (*cat)->FindProvider("anthropic");
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->auth, "x-api-key");
  EXPECT_EQ(anthropic->default_max_tokens, 32000);
  EXPECT_THAT(anthropic->efforts, ElementsAre("low", "medium", "high", "xhigh", "max"));
  EXPECT_EQ(anthropic->effort_field, "output_config.effort");
  EXPECT_EQ((*cat)->FindProvider("openrouter")->session_header, "x-session-id");
  EXPECT_EQ((*cat)->FindProvider("opencode-zen")->session_header, "x-opencode-session");
  auto flash = (*cat)->FindModel("deepseek/deepseek-flash");
  ASSERT_TRUE(flash);
  // The usable and the advertised window are separate facts, 125000 against 1000000 here, so a
  // mix-up of the two fields would show.
  EXPECT_EQ(flash->usable_context, 125000);
  EXPECT_EQ(flash->advertised_context, 1000000);
  EXPECT_DOUBLE_EQ(flash->cache_price_ratio, 49);
  // The length is compared and not the text, so a newly measured fingerprint of 32 characters
  // needs no edit in this test.
  EXPECT_EQ(flash->system_fingerprint.size(), 32u);
  // A fingerprint the block does not set reads as the empty string, the value for which
  // ClassifyStaleness answers StaleUnknown.
  EXPECT_TRUE((*cat)->FindModel("anthropic/claude-opus-5")->system_fingerprint.empty());
  // An unknown name is an empty result that tests false, not an error with a message; Render is
  // the call that explains what exists.
  EXPECT_FALSE((*cat)->FindModel("nope/x"));
  EXPECT_EQ((*cat)->ModelsFor("deepseek").size(), 1u);
  EXPECT_TRUE((*cat)->ModelsFor("openrouter").empty());
  // Load returns the one parse, also to concurrent first callers.
  EXPECT_EQ(Load()->get(), cat->get());
}

// Eight threads ask for the catalog at about the same time and must get one and the same object,
// so pointers are compared, not contents.
TEST(BuiltIn, LoadFromManyThreads) {
  // Sized before the threads start: each thread writes its own element and the vector does not
  // grow, so the writes need no lock.
  std::vector<const Catalog*> seen(8);
  {
    // The inner scope is needed: a jthread joins when it is destroyed, so at the closing brace the
    // writes are finished and the loop below may read them.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      // The index is captured by value. By reference, a thread could read it after the loop had
      // moved on and write to another thread's slot or past the end.
      threads.emplace_back([&seen, i] { seen[i] = Load()->get(); });
    }
  }
  for (const Catalog* c : seen) EXPECT_EQ(c, seen[0]);
}

// A valid provider block to build fixtures from.
const char* kGoodProvider = R"(
  p:
    kind: openai
    last_checked: "2026-01-01"
    evidence:
      kind: "docs read 2026-01-01"
)";

// One refused catalog text and the message it must produce.
struct Refusal {
  // Becomes the suffix of the test's name, so it has to be unique in the table and made of letters
  // and digits.
  std::string name;
  std::string text;
  // The whole message, compared for equality. Rewording an error in the parser means editing its
  // row here.
  std::string error;
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, Fire) {
  auto cat = Catalog::Parse(GetParam().text);
  // Prints the text when it is accepted by mistake, and stops there, because a successful result
  // has no error to read.
  ASSERT_FALSE(cat) << GetParam().text;
  EXPECT_EQ(cat.error().message(), GetParam().error);
}

// Puts the version line and the `providers:` key in front of a body. The body must bring its own
// indentation, two spaces for a block key and four for its fields, and its own final newline.
std::string Providers(std::string body) { return "catalog: 1\nproviders:\n" + body; }
// A provider block that sets kind and one more field, each with its evidence.
std::string ProviderField(std::string field) {
  // The field's name is what stands before the first colon, so "default_max_tokens: {a: 1}" gives
  // "default_max_tokens" although the value holds a colon too.
  std::string key = field.substr(0, field.find(':'));
  // The evidence mapping built below already has an entry for kind. A second one would be a
  // duplicate of its own and could hide the refusal of the repeated field that the FieldTwice row
  // is after.
  std::string evidence = key == "kind" ? "" : "      " + key + ": \"2026\"\n";
  // With "efforts: [low, turbo]" the block holds kind, efforts and last_checked, plus evidence for
  // kind and efforts. Nothing but the passed field can then be at fault, so the message names that
  // field.
  return Providers("  p:\n    kind: openai\n    " + field + "\n    last_checked: \"2026-01-01\"\n    evidence:\n" +
                   "      kind: \"2026\"\n" + evidence);
}
// A model block that sets cache_write and one more field, each with its evidence.
std::string ModelField(std::string field) {
  // Same cut as in ProviderField. The result is used as the name of the evidence entry, so the
  // field under test does not fail for want of a citation.
  std::string key = field.substr(0, field.find(':'));
  // cache_write is there so that the block holds a valid fact besides the one under test; passing
  // cache_write itself would set it twice. Its evidence comes first although the field comes last,
  // which works because evidence is matched by name and not by position.
  return "catalog: 1\nmodels:\n  p/m:\n    " + field +
         "\n    last_checked: \"2026\"\n    evidence:\n      cache_write: \"2026\"\n      " + key +
         ": \"2026\"\n    cache_write: none\n";
}

// The effort levels in the order the message prints them. The built-in provider checked above
// takes five of these seven.
const std::string kSevenEfforts = "none | minimal | low | medium | high | xhigh | max";

// Several rows break more than one rule, and so fix which check speaks first. Descending has no
// evidence, yet the order of the keys is reported; ModelNoSlash has an empty block, yet its name
// is. OnlyProvenanceNoEvidence differs from OnlyProvenance by the missing evidence mapping, and
// that is named before the missing fact. The two NaN rows take different paths: ".nan" does not
// parse as a number, while "nan" does and then fails the test for a positive ratio. Moving a check
// in the parser can therefore change the messages expected here.
INSTANTIATE_TEST_SUITE_P(
    Catalog, Refusals,
    ::testing::Values(
        Refusal{"RootSequence", "- 1\n",
                "a catalog file is a mapping of the format version and the `providers` and `models` blocks, got a "
                "sequence"},
        Refusal{"NoVersion", std::string("providers:") + kGoodProvider,
                "the file has no `catalog:` key: a catalog file names its format version (this binary reads 1)"},
        Refusal{"Version2", "catalog: 2\n", "unknown catalog format version 2 (this binary reads 1)"},
        Refusal{"QuotedVersion", "catalog: \"1\"\n", "catalog: expected a plain number, got a scalar"},
        Refusal{"HugeVersion", "catalog: 99999999999999999999\n", "catalog: \"99999999999999999999\" is not a number"},
        Refusal{"VersionTwice", "catalog: 1\ncatalog: 1\n", "the file: \"catalog\" appears twice"},
        Refusal{"FourthKey", "catalog: 1\nextras: {}\n",
                "unknown key \"extras\": a catalog file's keys are `catalog`, `providers` and `models`"},
        Refusal{"ProvidersNull", "catalog: 1\nproviders:\n", "providers: expected a mapping, got a scalar"},
        Refusal{"ProvidersEmpty", "catalog: 1\nproviders: {}\n",
                "providers: an empty mapping is no catalog: delete the key or fill the blocks"},
        Refusal{"Descending", Providers("  b:\n    kind: openai\n  a:\n    kind: openai\n"),
                "providers: block keys must be unique and sorted, and \"a\" does not come after \"b\""},
        Refusal{"NotUTF8", "catalog: 1\n# caf\xe9\n", "the file is not valid UTF-8 (line 2): save it as UTF-8"},
        Refusal{"UnclosedQuote", "catalog: 1\nproviders:\n  a:\n    kind: \"openai\n",
                "not a YAML document: the file ends inside a quoted text that is never closed: line 4, column 18: "
                "illegal EOF in scalar"},
        Refusal{"ControlInKey", Providers("  \"a\\nb\":\n    kind: openai\n"),
                "providers: \"a\\nb\" is not a key this file can carry: a block key holds no control characters"},
        Refusal{"SameKeyTwice", Providers("  a:\n    kind: openai\n  a:\n    kind: openai\n"),
                "providers: block keys must be unique and sorted, and \"a\" does not come after \"a\""},
        Refusal{"ModelNoSlash", "catalog: 1\nmodels:\n  x: {}\n",
                "models: \"x\" is not a model identity: a model block is keyed `provider/name`"},
        Refusal{"ModelTrailingSlash", "catalog: 1\nmodels:\n  x/: {}\n",
                "models: \"x/\" is not a model identity: a model block is keyed `provider/name`"},
        Refusal{"ModelLeadingSlash", "catalog: 1\nmodels:\n  /x: {}\n",
                "models: \"/x\" is not a model identity: a model block is keyed `provider/name`"},
        Refusal{"ModelTwoSlashes", "catalog: 1\nmodels:\n  x/y/z: {}\n",
                "models: \"x/y/z\" is not a model identity: a model block is keyed `provider/name`"},
        Refusal{"BlockNotMapping", Providers("  p: [1]\n"), "providers/p: expected a mapping of fields, got a sequence"},
        Refusal{"UnknownField", ProviderField("kinds: openai"),
                "providers/p: unknown field \"kinds\": a field this file does not know is a typo, and the parser "
                "refuses typos"},
        Refusal{"FieldTwice", ProviderField("kind: anthropic"), "providers/p: \"kind\" appears twice"},
        Refusal{"EmptyEfforts", ProviderField("efforts: []"),
                "providers/p: field \"efforts\": is empty: a field that is not measured is left out, not set to "
                "nothing"},
        Refusal{"UnknownEffort", ProviderField("efforts: [low, turbo]"),
                "providers/p: field \"efforts\": \"turbo\" is not one of " + kSevenEfforts},
        Refusal{"EffortsScalar", ProviderField("efforts: low"),
                "providers/p: field \"efforts\": expected a list of values, got a scalar"},
        Refusal{"UnknownKind", Providers("  p:\n    kind: grpc\n"),
                "providers/p: field \"kind\": \"grpc\" is not one of openai | anthropic"},
        Refusal{"ZeroRatio", ModelField("cache_price_ratio: 0"),
                "models/p/m: field \"cache_price_ratio\": 0 is not a positive ratio"},
        Refusal{"NaNRatio", ModelField("cache_price_ratio: .nan"),
                "models/p/m: field \"cache_price_ratio\": \".nan\" is not a number"},
        Refusal{"NotANumberRatio", ModelField("cache_price_ratio: nan"),
                "models/p/m: field \"cache_price_ratio\": nan is not a positive ratio"},
        Refusal{"WordRatio", ModelField("cache_price_ratio: cheap"),
                "models/p/m: field \"cache_price_ratio\": \"cheap\" is not a number"},
        Refusal{"FractionalTokens", ProviderField("default_max_tokens: 1.5"),
                "providers/p: field \"default_max_tokens\": \"1.5\" is not a number"},
        Refusal{"NegativeTokens", ProviderField("default_max_tokens: -4"),
                "providers/p: field \"default_max_tokens\": -4 is not a positive count"},
        Refusal{"TokensMapping", ProviderField("default_max_tokens: {a: 1}"),
                "providers/p: field \"default_max_tokens\": expected a number, got a mapping"},
        Refusal{"HeaderWithSpace", ProviderField("session_header: \"x session\""),
                "providers/p: field \"session_header\": \"x session\" is not a header name"},
        Refusal{"NullBaseURL", ProviderField("base_url: null"),
                "providers/p: field \"base_url\": is empty: a field that is not measured is left out, not set to "
                "nothing"},
        Refusal{"EmptyBaseURL", ProviderField("base_url: \"\""),
                "providers/p: field \"base_url\": is empty: a field that is not measured is left out, not set to "
                "nothing"},
        Refusal{"AliasValue", Providers("  p:\n    kind: &k openai\n    auth: *k\n"),
                "providers/p: field \"auth\": expected a value, got a alias"},
        Refusal{"OnlyProvenance", Providers("  p:\n    last_checked: \"2026-01-01\"\n    evidence: {}\n"),
                "providers/p: carries no fact: a block holds at least one measured fact, not only its provenance"},
        Refusal{"OnlyProvenanceNoEvidence", Providers("  p:\n    last_checked: \"2026-01-01\"\n"),
                "providers/p: no `evidence:` mapping: a fact without its evidence is folklore"},
        Refusal{"EvidenceList", Providers("  p:\n    kind: openai\n    evidence: [a]\n"),
                "providers/p: `evidence:` is a mapping of field name to citation, got a sequence"},
        Refusal{"EvidenceForProvenance",
                Providers("  p:\n    kind: openai\n    last_checked: x\n    evidence:\n      kind: \"2026\"\n"
                          "      last_checked: \"2026\"\n"),
                "providers/p: evidence for \"last_checked\", which the block does not carry: an evidence entry names "
                "a fact the block sets"},
        Refusal{"EvidenceForFingerprint",
                "catalog: 1\nmodels:\n  p/m:\n    system_fingerprint: fp\n    cache_write: none\n    last_checked: x\n"
                "    evidence:\n      cache_write: \"2026\"\n      system_fingerprint: \"2026\"\n",
                "models/p/m: evidence for \"system_fingerprint\", which the block does not carry: an evidence entry "
                "names a fact the block sets"},
        Refusal{"EvidenceTwice",
                Providers("  p:\n    kind: openai\n    last_checked: x\n    evidence:\n      kind: \"2026\"\n"
                          "      kind: \"2027\"\n"),
                "providers/p: evidence for \"kind\" appears twice"},
        Refusal{"EvidenceWithoutDate",
                Providers("  p:\n    kind: openai\n    last_checked: x\n    evidence:\n      kind: \"the docs\"\n"),
                "providers/p: evidence for \"kind\" names no date: every fact carries the date it was taken or "
                "checked"},
        Refusal{"FactWithoutEvidence",
                Providers("  p:\n    kind: openai\n    auth: bearer\n    last_checked: x\n    evidence:\n"
                          "      kind: \"2026\"\n"),
                "providers/p: no evidence for \"auth\": a fact without its evidence is folklore"},
        Refusal{"NoLastChecked", Providers("  p:\n    kind: openai\n    evidence:\n      kind: \"2026\"\n"),
                "providers/p: no `last_checked:`: a block says when it was last verified, or nothing in it can be "
                "trusted to age"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// The text opens a mapping inside a plain value and puts two colons on one line, so the YAML
// parser itself rejects it before the catalog's rules apply.
TEST(Parse, SyntaxErrorsNameTheParser) {
  auto cat = Catalog::Parse("a: b\n  c: d: e");
  ASSERT_FALSE(cat);
  // Only the prefix is compared, because the rest of the message is the wording of the YAML
  // library.
  EXPECT_THAT(cat.error().message(), ::testing::StartsWith("not a YAML document: "));
}

// The counterpart of the refusal table: inputs near the edge that must stay valid.
TEST(Parse, AcceptedForms) {
  // Both blocks may be absent. That differs from ProvidersEmpty above, where the key is present
  // with nothing under it and the file is refused.
  auto only_version = Catalog::Parse("catalog: 1\n");
  ASSERT_TRUE(only_version) << only_version.error().message();
  EXPECT_TRUE((*only_version)->ProviderNames().empty());
  EXPECT_TRUE((*only_version)->ModelNames().empty());

  // A level given twice is kept twice: the parser checks that the values are known, not that they
  // are distinct.
  auto repeated = Catalog::Parse(ProviderField("efforts: [low, low]"));
  ASSERT_TRUE(repeated) << repeated.error().message();
  EXPECT_THAT((*repeated)->FindProvider("p")->efforts, ElementsAre("low", "low"));

  // Digits given as text are still a count; a ratio may use an exponent.
  auto counted = Catalog::Parse(ProviderField("default_max_tokens: \"+4096\""));
  ASSERT_TRUE(counted) << counted.error().message();
  // The quotes and the plus sign do not matter to a count, so "+4096" becomes 4096. The version
  // key is stricter and refuses a quoted number.
  EXPECT_EQ((*counted)->FindProvider("p")->default_max_tokens, 4096);
  auto ratio = Catalog::Parse(ModelField("cache_price_ratio: 2.5e1"));
  ASSERT_TRUE(ratio) << ratio.error().message();
  // 2.5e1 is 2.5 times 10, hence 25. Counts such as default_max_tokens refuse a fraction, ratios
  // take one.
  EXPECT_DOUBLE_EQ((*ratio)->FindModel("p/m")->cache_price_ratio, 25);
}

// Render hands back source text and not a fresh encoding of the parsed values, so quoting, folding
// and comments survive. The first line names the block by its path in the file.
TEST(Render, KeepsTheBlockAsWritten) {
  auto cat = Load();
  ASSERT_TRUE(cat);
  auto openrouter = (*cat)->Render("openrouter");
  ASSERT_TRUE(openrouter) << openrouter.error().message();
  // The fields start in the first column: the indentation they have inside the file is taken off.
  EXPECT_THAT(*openrouter, ::testing::StartsWith("# providers/openrouter\nkind: openai\n"));
  // The text ends without a newline, so a caller that prints it adds one; the expected output of
  // `catalog show` does just that.
  EXPECT_FALSE(openrouter->ends_with("\n"));
  // Openrouter sorts last among the providers, so a cut made too late at the end of its block
  // could let the next top-level key in.
  EXPECT_THAT(*openrouter, ::testing::Not(HasSubstr("models:")));

  // A slash in the name is what sends the lookup to the models instead of the providers.
  auto flash = (*cat)->Render("deepseek/deepseek-flash");
  ASSERT_TRUE(flash) << flash.error().message();
  EXPECT_THAT(*flash, ::testing::StartsWith("# models/deepseek/deepseek-flash\nsystem_fingerprint: "));
  // The folded citation keeps its form.
  EXPECT_THAT(*flash, HasSubstr("  usable_context: >-\n    measured 2026-09-21"));

  // The refusal lists the names that exist on the side that was searched: providers for a name
  // without a slash, models for one with a slash, as in the next case.
  auto unknown = (*cat)->Render("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "no provider \"nobody\" in the catalog (providers: anthropic, deepseek, opencode-zen, openrouter)");
  auto unknown_model = (*cat)->Render("a/b");
  ASSERT_FALSE(unknown_model);
  EXPECT_EQ(unknown_model.error().message(),
            "no model \"a/b\" in the catalog (models: anthropic/claude-opus-5, deepseek/deepseek-flash)");
}

// Shows where a block's text begins and ends. Comments between its fields belong to it; blank
// lines and comments after its last field do not, since they stand before the next block.
TEST(Render, CommentsInsideStayAndTheNextBlocksHeadCommentGoes) {
  auto cat = Catalog::Parse(
      "catalog: 1\n"
      "providers:\n"
      "  a:\n"
      "    # about a's kind\n"
      "    kind: openai  # trailing\n"
      "    last_checked: \"true\"\n"
      "    evidence:\n"
      "      kind: |\n"
      "        line one 2026\n"
      "\n"
      "        line two\n"
      "\n"
      "  # belongs to b\n"
      "  b:\n"
      "    kind: openai\n"
      "    last_checked: x\n"
      "    evidence: {kind: \"2026\"}\n"
      "# the end\n"
      "models:\n"
      "  b/m: {cache_write: none, last_checked: x, evidence: {cache_write: \"2026\"}}\n");
  ASSERT_TRUE(cat) << cat.error().message();
  // Four columns come off each line, so the citation's text moves from column 8 to 4 and keeps its
  // place relative to `kind: |`. The empty line inside the citation stays, while the one after it
  // and the comment about b are dropped.
  EXPECT_EQ(*(*cat)->Render("a"),
            "# providers/a\n"
            "# about a's kind\n"
            "kind: openai  # trailing\n"
            "last_checked: \"true\"\n"
            "evidence:\n"
            "  kind: |\n"
            "    line one 2026\n"
            "\n"
            "    line two");
  // The comment that stands between the two top-level keys is not taken into the last provider
  // block either.
  EXPECT_EQ(*(*cat)->Render("b"),
            "# providers/b\n"
            "kind: openai\n"
            "last_checked: x\n"
            "evidence: {kind: \"2026\"}");
  // A block written in braces on its key's line has no indentation to take off and is given back
  // as one line, braces included.
  EXPECT_EQ(*(*cat)->Render("b/m"),
            "# models/b/m\n{cache_write: none, last_checked: x, evidence: {cache_write: \"2026\"}}");
  // The parsed value differs from the rendered text: a `|` scalar ends with one newline, however
  // many blank lines follow it, and the blank line in the middle is kept.
  EXPECT_EQ((*cat)->FindProvider("a")->evidence.at("kind"), "line one 2026\n\nline two\n");
}

// Fixes the JSON of the listings down to the order of the keys, since the encoded strings are
// compared and not the parsed objects.
TEST(Listings, BuiltIn) {
  auto cat = Load();
  ASSERT_TRUE(cat);
  std::vector<std::string> providers;
  for (const ProviderInfo& p : (*cat)->ProviderInfos()) providers.push_back(json::Encode(p.ToJSON()));
  // A provider that has no models leaves the "models" key out instead of carrying an empty array.
  EXPECT_THAT(providers,
              ElementsAre(R"({"name":"anthropic","kind":"anthropic","models":["anthropic/claude-opus-5"],"last_checked":"2026-09-24"})",
                          R"({"name":"deepseek","kind":"openai","models":["deepseek/deepseek-flash"],"last_checked":"2026-09-24"})",
                          R"({"name":"opencode-zen","kind":"openai","last_checked":"2026-09-24"})",
                          R"({"name":"openrouter","kind":"openai","last_checked":"2026-09-30"})"));
  std::vector<std::string> models;
  for (const ModelInfo& m : (*cat)->ModelInfos()) models.push_back(json::Encode(m.ToJSON()));
  // An unmeasured usable_context is left out too; a 0 in its place would read as a measured window
  // of no tokens.
  EXPECT_THAT(models, ElementsAre(R"({"name":"anthropic/claude-opus-5","last_checked":"2026-09-22"})",
                                  R"({"name":"deepseek/deepseek-flash","usable_context":125000,"last_checked":"2026-09-22"})"));
}

}  // namespace
}  // namespace kiv::catalog
