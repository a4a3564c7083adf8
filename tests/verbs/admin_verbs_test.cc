// The credential, catalogue, tool-host, purpose and model-fact verbs: what each sends, what it
// refuses before sending anything, and the text pieces they print.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "verbs/catalog.h"
#include "verbs/credentials.h"
#include "verbs/model_facts.h"
#include "verbs/purposes.h"

#include "recorder.h"

namespace kiv::verbs {
namespace {

using Json = nlohmann::ordered_json;

using Recorder = RecordingCaller;

// Numbers print with at most six significant digits, in the manner of printf's %g: plain notation
// while the decimal exponent lies between -4 and 5, exponent form outside that range. So 123456
// stays whole, 1234567 is rounded to 1.23457e+06, and 0.0001 is the smallest power of ten shown
// without an exponent.
TEST(VerbTexts, GeneralNumbersPaddingAndLines) {
  struct {
    double v;
    const char* want;
  } numbers[] = {{0.15, "0.15"}, {2, "2"},           {1000000, "1e+06"},     {0.0001, "0.0001"},
                 {0.00001, "1e-05"}, {123456, "123456"}, {1234567, "1.23457e+06"}, {0, "0"}, {3.75, "3.75"}};
  for (const auto& n : numbers) EXPECT_EQ(formatG6(n.v), n.want) << n.v;

  // Width is counted in characters, not bytes: "é" takes two bytes in UTF-8, yet it still gets two
  // spaces to fill three columns.
  EXPECT_EQ(padRight("é", 3), "é  ");
  // Text wider than its column is kept whole, so nothing is cut, but whatever follows on the line
  // shifts right.
  EXPECT_EQ(padRight("longer-than", 4), "longer-than");
  // Lines of blanks and tabs are passed over and the line found loses its outer blanks. With no
  // such line the result is empty, not an error.
  EXPECT_EQ(firstNonEmptyLine("\n \t\n  value here \nnext"), "value here");
  EXPECT_EQ(firstNonEmptyLine("\n  \n"), "");
  // The input is milliseconds since the epoch, and the odd 999 are dropped rather than rounded up,
  // so 53.999 seconds prints as 53.
  EXPECT_EQ(credentialTime(1773480413999), "2026-03-14T09:26:53Z");
  // The text reads user@host, the reverse of the field order in HostPin, and an empty part on
  // either side becomes "any".
  EXPECT_EQ(hostPinText(HostPin{"n", "", ""}), "any@any");
  EXPECT_EQ(hostPinText(HostPin{"n", "box", ""}), "any@box");
}

TEST(VerbTexts, NamedLines) {
  // Each line is trimmed at its outer ends and then split at its first equals sign. The blanks
  // around that sign survive, giving the name "a " and the value " b", and "api_key=x=y" keeps
  // "x=y" as its value.
  auto ok = parseNamedLines("\n a = b \n\napi_key=x=y\n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (std::map<std::string, std::string>{{"a ", " b"}, {"api_key", "x=y"}}));
  struct {
    std::string text, err;
  } refused[] = {
      {"\n\n", "no secret value read from stdin: pipe one name=value per line, or pass '-' to store the whole piped "
               "value (key add <service> <name> -)"},
      {"a=1\n\n\nb=2\nc\n", "stdin line 3: not a name=value line; to store the whole piped value as the api_key "
                            "field pass '-' (key add <service> <name> -), or use --from-env/--from-file"},
      {"=v", "stdin line 1: empty field name in a name=value line"},
      {"a=1\nb=", "stdin line 2: empty value in a name=value line"},
      {"a=1\na=2", "stdin line 2: a field set on an earlier line is set again"},
  };
  for (const auto& r : refused) {
    auto got = parseNamedLines(r.text);
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error().message(), r.err);
  }
}

// Flags may stand between the two positional words, which are taken in order as service and name.
// The value read from the environment lands in the api_key field, while "account=a=b" is split at
// its first equals sign only. A name given twice to --public is sent twice, since the verb does
// not fold duplicates.
TEST(CredentialVerbs, AddSendsOneWholeCredential) {
  ::setenv("KIV_VERBS_TEST_SECRET", "s3cret", 1);
  Recorder c;
  c.answers["credential.add"] = Json{{"service", "web"}, {"name", "n"}, {"created_at", 1}, {"updated_at", 1}};
  auto out = KeyAdd(kCtx, c,
                    {"web", "--public", "account", "n", "--field", "account=a=b", "--public", "account", "--from-env",
                     "KIV_VERBS_TEST_SECRET"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "credential web/n stored");
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0].second,
            (Json{{"service", "web"},
                  {"name", "n"},
                  {"fields", {{"account", "a=b"}, {"api_key", "s3cret"}}},
                  {"public", {"account", "account"}}}));

  // Every refusal comes before anything is sent.
  Recorder quiet;
  // The usage column separates misused words, which answer with the usage line, from well-formed
  // words that break a rule about secrets. A flag standing where a file name belongs counts as a
  // missing value. "--field x=1" is refused while "account" above passed, because only account was
  // also named by --public. Making api_key public leaves the credential without any secret field,
  // which is refused too.
  struct {
    Args args;
    std::string err;
    bool usage;
  } refused[] = {
      {{"web"}, "usage: key add", true},
      {{"web", "n", "extra", "--from-env", "KIV_VERBS_TEST_SECRET"}, "usage: key add", true},
      {{"web", "n", "--public", ""}, "usage: key add", true},
      {{"web", "n", "--from-file", "--from-env"}, "usage: key add", true},
      {{"web", "n", "--field"}, "usage: key add", true},
      {{"web", "n", "--from-env", "A", "--from-file", "B"}, "at most one secret source", false},
      {{"web", "n", "--field", "=v", "--from-env", "KIV_VERBS_TEST_SECRET"}, "invalid --field \"=v\"", false},
      {{"web", "n", "--field", "x=1", "--from-env", "KIV_VERBS_TEST_SECRET"}, "refusing --field x:", false},
      {{"web", "n", "--public", "api_key", "--from-env", "KIV_VERBS_TEST_SECRET"}, "no secret field", false},
  };
  for (const auto& r : refused) {
    auto got = KeyAdd(kCtx, quiet, r.args);
    ASSERT_FALSE(got) << ::testing::PrintToString(r.args);
    // Finding the text at position 0 makes this a prefix test, so the table needs only the start
    // of each message.
    EXPECT_EQ(got.error().message().rfind(r.err, 0), 0u) << got.error().message();
    EXPECT_EQ(IsUsageError(got.error()), r.usage) << got.error().message();
  }
  // This must come before the next call, whose arguments are valid and so are not covered by the
  // promise that nothing is sent.
  EXPECT_TRUE(quiet.calls.empty());
  // No answer is stored for credential.add in this recorder, so valid words still end in an error.
  // That error must not carry the secret that was read from the environment.
  EXPECT_EQ(std::string(KeyAdd(kCtx, quiet, {"web", "n", "--from-env", "KIV_VERBS_TEST_SECRET"}).error().message())
                .find("s3cret"),
            std::string::npos);
}

TEST(CredentialVerbs, ShowSortsSecretNamesAndPublicFields) {
  Recorder c;
  // Both the public fields and the secret names arrive out of alphabetical order here, and the
  // parsed JSON keeps the order it was given. The sorted output below can therefore only come from
  // the verb.
  c.answers["credential.get"] = Json::parse(R"({"service": "web", "name": "n", "created_at": 1773480413000,
    "updated_at": 1773480414000, "public": {"zone": "eu", "account": "a"}, "secret": ["zeta", "api_key"]})");
  auto out = KeyShowArgs(kCtx, c, {"web", "-v", "n"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "key web/n\n  service: web  # the credential service (which tool family the key belongs to)\n  name: n  # "
            "the credential's name within the service\n  created: 2026-03-14T09:26:53Z  # when the credential was "
            "stored\n  updated: 2026-03-14T09:26:54Z  # when the credential was last changed\n  secret: api_key, zeta "
            " # the secret field names; values are never read back\n  public: account=a  # a "
            "public field and its value (not secret)\n  public: zone=eu  # a public field and its value (not secret)");
  // The plain form puts both times on the heading line and drops the descriptions, but keeps the
  // same sorted secret and public lines.
  auto plain = KeyShow(kCtx, c, "web", "n", false);
  EXPECT_EQ(*plain, "web/n  created 2026-03-14T09:26:53Z  updated 2026-03-14T09:26:54Z\n  secret: api_key, zeta\n  "
                    "public: account=a\n  public: zone=eu");
  // A flag that is not known is named in the message ahead of the usage text, whereas a missing
  // word gives the usage text alone.
  auto unknown = KeyShowArgs(kCtx, c, {"web", "n", "-x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown flag: -x (usage: key show [-v|--verbose] <service> <name>)");
  EXPECT_EQ(KeyShowArgs(kCtx, c, {"web"}).error().message(), "usage: key show [-v|--verbose] <service> <name>");
  EXPECT_EQ(KeyRmArgs(kCtx, c, {"web"}).error().message(), "usage: key rm <service> <name>");
}

TEST(CatalogVerbs, ListColumnsAndEmptyParts) {
  Recorder c;
  // The second provider and the second model leave out optional keys on purpose. A missing kind or
  // context prints as "-", and a missing check date leaves its label with nothing after it.
  c.answers["catalog.list"] = Json::parse(R"({"providers": [
      {"name": "p", "kind": "openai", "models": ["p/a", "p/bb"], "last_checked": "2026-01-02"},
      {"name": "longer"}],
    "models": [{"name": "p/a", "usable_context": 9000, "last_checked": "2026-01-03"}, {"name": "p/bb"}]})");
  auto out = CatalogList(kCtx, c, {});
  ASSERT_TRUE(out) << out.error().message();
  // Names are padded to the longest one of their own section plus two spaces: six characters for
  // "longer" among the providers, four for "p/bb" among the models. The kind column is not padded.
  EXPECT_EQ(*out,
            "providers:\n"
            "  p       openai  models: p/a, p/bb  last checked 2026-01-02\n"
            "  longer  -  no model blocks under it  last checked \n"
            "models:\n"
            "  p/a   usable_context 9000  last checked 2026-01-03\n"
            "  p/bb  -  last checked ");
  // A null list and an empty list count the same, and when both sections are empty one sentence
  // replaces the two headings.
  c.answers["catalog.list"] = Json{{"providers", nullptr}, {"models", Json::array()}};
  EXPECT_EQ(*CatalogList(kCtx, c, {}), "the catalog carries no blocks");
  EXPECT_EQ(CatalogList(kCtx, c, {"x"}).error().message(), "usage: catalog list");
  EXPECT_EQ(CatalogShow(kCtx, c, {"-p"}).error().message(), "usage: catalog show <provider-or-model>");

  c.answers["catalog.show"] = Json{{"yaml", "a: 1\n"}, {"staleness", {{"state", "unknown"}, {"note", "n"}}}};
  // An empty key is a word like any other and is sent to the server, unlike the "-p" above, which
  // looks like a flag and is refused. The YAML's own final newline is the break before the
  // staleness line, so no blank line appears.
  EXPECT_EQ(*CatalogShow(kCtx, c, {""}), "a: 1\nstaleness (unknown): n");
  EXPECT_EQ(c.calls.back().second, (Json{{"key", ""}}));
}

TEST(PurposeVerbs, AddSendsToolsAndRefusesLocally) {
  Recorder c;
  c.answers["purpose.add"] = Json{{"name", "x"}, {"write", "none"}, {"tools", nullptr}};
  // The word "open" is not sent as a tool name. It becomes a null list, which stands for no
  // restriction, and so differs from an empty list, which allows no tool.
  ASSERT_TRUE(PurposeAdd(kCtx, c, {"x", "--tools", "open", "-w", "none"}));
  EXPECT_TRUE(c.calls.back().second["tools"].is_null());
  // The list is split at commas and the blank after each comma is dropped. Options that were not
  // given still travel, as empty strings.
  ASSERT_TRUE(PurposeAdd(kCtx, c, {"x", "--tools", "read, grep", "--write", "any", "--bare"}));
  EXPECT_EQ(c.calls.back().second,
            (Json{{"name", "x"},
                  {"description", ""},
                  {"write", "any"},
                  {"tools", {"read", "grep"}},
                  {"instructions", ""},
                  {"bare", true}}));
  // The count is taken after the two accepted calls, so the check below proves that a repeated
  // tool, a --tools without a value and missing options are each refused before sending.
  const size_t sent = c.calls.size();
  EXPECT_FALSE(PurposeAdd(kCtx, c, {"x", "--tools", "a,a", "-w", "none"}));
  EXPECT_FALSE(PurposeAdd(kCtx, c, {"x", "--tools"}));
  EXPECT_FALSE(PurposeAdd(kCtx, c, {"x"}));
  EXPECT_EQ(c.calls.size(), sent);

  c.answers["purpose.list"] = Json::parse(R"({"purposes": [
      {"name": "free", "write": "any", "tools": null, "bare": true, "description": ""},
      {"name": "a-long-purpose-name", "write": "no-commit", "tools": [], "description": "d"}]})");
  // The name column is twelve wide with one space after it. A longer name pushes its own line to
  // the right but keeps that one space, so name and write level never run together.
  EXPECT_EQ(*PurposeList(kCtx, c, true),
            "free         write=any        tools=open  bare\n             (no description)\n"
            "a-long-purpose-name write=no-commit  tools=closed: \n             d");

  // A write level outside the known ones is shown and marked instead of failing the whole page,
  // and instructions made only of white space count as none.
  c.answers["purpose.get"] = Json::parse(R"({"purpose": {"name": "odd", "write": "maybe", "tools": ["x"],
      "instructions": "  \n"}, "projects": ["a", "b"]})");
  EXPECT_EQ(*PurposeShow(kCtx, c, "odd"),
            "purpose \"odd\"\n  write level: maybe — (unknown level)\n  tools: closed: x\n  projects: a, b\n  "
            "instructions: (none)");
  EXPECT_EQ(PurposeShow(kCtx, c, "").error().message(), "usage: purpose show <name>");
}

TEST(ModelFactVerbs, WhatEachSends) {
  Recorder c;
  // The serving value is a string that itself holds JSON, so the verb has to parse it a second
  // time before it can print the context and the output cap.
  Json model{{"provider_name", "p"}, {"name", "m"}, {"serving", "{\"context\":10,\"output_cap\":5}"}};
  c.answers["model.serving"] = model;
  c.answers["model.cap.rm"] = Json{{"provider", "p"}, {"name", "m"}, {"capabilities", {"tools"}}};
  c.answers["model.cost.list"] = Json{{"costs", nullptr}};

  // The path may carry an effort as its third part, but serving belongs to the model, so "high" is
  // left out of both the request and the text.
  EXPECT_EQ(*ModelServing(kCtx, c, {"p/m/high", "10", "5"}), "model p/m serving: context 10, output cap 5");
  EXPECT_EQ(c.calls.back().second,
            (Json{{"provider_name", "p"}, {"name", "m"}, {"context", 10}, {"output_cap", 5}, {"sampler", ""}}));
  ASSERT_TRUE(ModelServing(kCtx, c, {"p/m", "clear"}));
  EXPECT_EQ(c.calls.back().second["clear"], true);

  // Words after the capability are ignored here rather than refused. The printed list is the one
  // in the answer, that is, what remains after the removal.
  EXPECT_EQ(*modelCap(kCtx, c, {"rm", "p/m", "vision", "ignored"}), "model p/m capabilities:\n  tools");
  EXPECT_EQ(c.calls.back().first, "model.cap.rm");
  EXPECT_EQ(c.calls.back().second, (Json{{"provider", "p"}, {"name", "m"}, {"cap", "vision"}}));

  EXPECT_EQ(*ModelCost(kCtx, c, {"list"}), "no model costs set");
  // With no costs stored, list succeeds with a sentence but show fails, because one given model
  // was asked for. It is not a usage error, since the words themselves were right.
  auto missing = ModelCost(kCtx, c, {"show", "p/m"});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(IsUsageError(missing.error()));
  EXPECT_EQ(missing.error().message(), "no cost set for p/m");

  const size_t sent = c.calls.size();
  // The currency must be a sign such as "$", not a code, and it may not be left out. "0x1p3" is
  // the C notation for 8, which strtod would accept, so refusing it shows that rates are held to
  // plain decimal notation.
  for (const Args& refused : std::vector<Args>{{"p/m", "1", "1", "1", "1", "USD"},
                                               {"p/m", "1", "1", "1", "0x1p3", "$"},
                                               {"p/m", "1", "1", "1", "1"},
                                               {"list", "x"}}) {
    auto got = ModelCost(kCtx, c, refused);
    ASSERT_FALSE(got) << ::testing::PrintToString(refused);
    EXPECT_TRUE(IsUsageError(got.error()));
  }
  EXPECT_FALSE(ModelEffort(kCtx, c, {"p", "high"}));  // the path is checked before the effort
  // Both words are wrong here, and the message speaks of the path, which shows the order of the
  // two checks.
  EXPECT_EQ(ModelEffort(kCtx, c, {"p", "bogus"}).error().message(), "usage: <provider>/<name>[/<effort>]");
  EXPECT_EQ(c.calls.size(), sent);
  EXPECT_EQ(formatModelCapabilities(Json{{"provider", "p"}, {"name", "m"}}), "model p/m: no capabilities");
}

// The rate of cache writes kept for an hour is an optional last word, sent and shown when given.
TEST(ModelFactVerbs, CostTakesAnHourLongCacheWriteRate) {
  Recorder c;
  c.answers["model.cost"] = Json{{"provider_name", "p"}, {"model_name", "m"}, {"input", 5},  {"cache_read", 0.5},
                                 {"cache_write", 6.25},  {"cache_write_1h", 10},  {"output", 25}, {"currency", "$"}};
  // On the command line the hour rate comes last, after the currency, but in the text it stands
  // beside the other cache rates and before the output rate.
  EXPECT_EQ(*ModelCost(kCtx, c, {"p/m", "5", "0.5", "6.25", "25", "$", "10"}),
            "cost for p/m: $5/M in, $0.5/M cache read, $6.25/M cache write, $10/M 1-hour cache write, $25/M out ($)");
  EXPECT_EQ(c.calls.back().second["cache_write_1h"], 10);
  // The text is built from the answer, so the rate has to go from the stored answer as well as
  // from the arguments for the shorter line to appear.
  c.answers["model.cost"].erase("cache_write_1h");
  EXPECT_EQ(*ModelCost(kCtx, c, {"p/m", "5", "0.5", "6.25", "25", "$"}),
            "cost for p/m: $5/M in, $0.5/M cache read, $6.25/M cache write, $25/M out ($)");
  // A rate that was not given is left out of the request altogether, so the server can tell it
  // from a rate of zero.
  EXPECT_FALSE(c.calls.back().second.contains("cache_write_1h"));
  const size_t sent = c.calls.size();
  // The optional word is checked like the other rates: a negative number, a word that is no number
  // and a second extra word are each refused.
  for (const Args& refused : std::vector<Args>{{"p/m", "5", "0.5", "6.25", "25", "$", "-1"},
                                               {"p/m", "5", "0.5", "6.25", "25", "$", "x"},
                                               {"p/m", "5", "0.5", "6.25", "25", "$", "1", "2"}}) {
    auto got = ModelCost(kCtx, c, refused);
    ASSERT_FALSE(got) << ::testing::PrintToString(refused);
    EXPECT_TRUE(IsUsageError(got.error()));
  }
  EXPECT_EQ(c.calls.size(), sent);
}

}  // namespace
}  // namespace kiv::verbs
