// The provider, purpose and model families over the wire: real clients over TLS on loopback
// against a server on a real store file, with the agent service's live client table observed
// directly.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/service.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/transcript/sessions.h"
#include "llm/anthropic.h"
#include "llm/mock.h"
#include "llm/openai.h"
#include "rpc/admin/dispatch_model.h"
#include "rpc/admin/dispatch_provider.h"
#include "rpc/admin/provider_url.h"
#include "store_server_fixture.h"

namespace kiv::rpc {
namespace {

// The helpers register providers with this one key, so a search for it in an answer or in the log
// shows whether a key got out.
const std::string kSecret = "sk-test-0123456789-secret";

// Must and Refusal wrap Call for the two outcomes a request can have, and the Add helpers build on
// Must. Tests act over the wire and then look at svc_, db_ or server_ directly for the effect. A
// provider has to be added before its models, because the model methods refuse an unknown
// provider.
class AdminTest : public StoreServerTest {
 protected:
  // Returns the answer, so it uses EXPECT: the ASSERT macros return without a value and do not
  // compile here. After a failure the caller gets a null value and the test runs on, already
  // marked as failed.
  json::Value Must(const std::string& method, std::optional<json::Value> params) {
    auto out = Call(method, std::move(params));
    EXPECT_TRUE(out) << method << ": " << out.error().message();
    return out ? *out : json::Value();
  }
  // The text of a refusal, after the failure code every refusal of these families carries.
  std::string Refusal(const std::string& method, std::optional<json::Value> params) {
    // Strips the code so that callers can compare whole messages: "rpc -32000: model name is
    // empty" comes back as "model name is empty".
    auto out = Call(method, std::move(params));
    EXPECT_FALSE(out) << method << " answered " << out->dump();
    // An unexpected success has no error to read, so this returns before error() is called.
    if (out) return "";
    const std::string text = out.error().message();
    constexpr std::string_view kCode = "rpc -32000: ";
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(kCode, 0), 0u) << text;
    return text.starts_with(kCode) ? text.substr(kCode.size()) : text;
  }
  // The kind comes before the URL here but after the key in ProviderAddParams. Both are strings,
  // so swapping them still compiles.
  void AddProvider(const std::string& name, const std::string& kind, const std::string& url) {
    Must("provider.add", ProviderAddParams{name, url, kSecret, kind}.ToJSON());
  }
  // The empty third value leaves the reasoning effort unset.
  void AddModel(const std::string& provider, const std::string& name) {
    Must("model.add", ModelAddParams{provider, name, ""}.ToJSON());
  }

};

// ---- providers ----

TEST_F(AdminTest, ProviderAddChoosesTheKindAndInstallsItsClient) {
  // The kind is left empty, so the name decides: mock gets the mock client, and local below gets
  // openai.
  auto mock = Must("provider.add", ProviderAddParams{"mock", "http://127.0.0.1:9", kSecret, ""}.ToJSON());
  EXPECT_EQ(mock["kind"], "mock");
  auto echo = std::dynamic_pointer_cast<llm::Mock>(svc_->provider("mock"));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->prefix, "[mock] ");

  auto other = Must("provider.add", ProviderAddParams{"local", "http://127.0.0.1:9/v1", kSecret, ""}.ToJSON());
  EXPECT_EQ(other["kind"], "openai");
  EXPECT_TRUE(std::dynamic_pointer_cast<llm::OpenAI>(svc_->provider("local")));
  // A stated kind is used whatever the name is, and an empty key is accepted.
  Must("provider.add", ProviderAddParams{"claude", "https://api.example.test", "", "anthropic"}.ToJSON());
  EXPECT_TRUE(std::dynamic_pointer_cast<llm::Anthropic>(svc_->provider("claude")));

  auto list = Must("provider.list", std::nullopt);
  ASSERT_EQ(list["providers"].size(), 3u);
  // claude was added last and is listed first, so the listing does not follow the order of
  // registration.
  EXPECT_EQ(list["providers"][0]["name"], "claude");
  // Not even the field name may appear in an answer, so an empty or masked key would fail as well.
  for (const auto& answer : {mock, other, list}) EXPECT_EQ(answer.dump().find("api_key"), std::string::npos);
  EXPECT_EQ(list.dump().find(kSecret), std::string::npos);

  EXPECT_EQ(Refusal("provider.add", ProviderAddParams{"x", "http://h", "", "gemini"}.ToJSON()),
            "add provider: unknown kind \"gemini\" (valid: openai | anthropic | mock)");
  // A refused add must not leave a client behind.
  EXPECT_FALSE(svc_->provider("x"));
}

TEST_F(AdminTest, ProviderSetChecksTheBaseURLForTheKind) {
  AddProvider("oa", "openai", "https://api.example.test/v1");
  AddProvider("an", "anthropic", "https://api.example.test");
  AddProvider("m", "mock", "http://127.0.0.1:9");
  // The rows run in order against the same three providers. The second stores a URL ending in
  // /chat/completions on m, which mock accepts; the later switch of m to openai is refused because
  // of that stored URL. Moving either row breaks the pair.
  struct Case {
    std::string name, field, value, refusal;  // empty refusal: accepted
  } cases[] = {
      {"oa", "base_url", "https://api.example.test/v1/chat/completions",
       "openai: provider base_url \"https://api.example.test/v1/chat/completions\" already ends in "
       "/chat/completions, which this client appends to it — every call would send that path twice; register "
       "\"https://api.example.test/v1\""},
      {"m", "base_url", "http://127.0.0.1:9/chat/completions", ""},
      {"an", "base_url", "https://api.example.test/v1/",
       "anthropic: provider base_url \"https://api.example.test/v1/\" already ends in /v1, which this client "
       "appends to it — every call would send that path twice; register \"https://api.example.test\""},
      {"an", "base_url", "not a url", "anthropic: provider base_url \"not a url\" is not absolute: it needs a "
                                      "scheme and a host"},
      // The stored URL is checked against the new kind.
      {"m", "kind", "openai",
       "openai: provider base_url \"http://127.0.0.1:9/chat/completions\" already ends in /chat/completions, which "
       "this client appends to it — every call would send that path twice; register \"http://127.0.0.1:9\""},
      {"oa", "kind", "gemini", "provider \"oa\": unknown kind \"gemini\" (valid: openai | anthropic | mock)"},
      {"nope", "base_url", "https://h", "provider \"nope\" not found; `provider list` shows the ones that exist"},
      {"oa", "colour", "red", "provider \"oa\": unknown field \"colour\" (valid: name | base_url | api_key | kind)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.field + " " + c.value);
    // Holding the old client keeps its address in use, so a different pointer afterwards proves a
    // new object. For the unknown provider this is null, and it must still be null after the
    // refusal.
    auto before = svc_->provider(c.name);
    auto params = ProviderSetParams{c.name, c.field, c.value}.ToJSON();
    if (c.refusal.empty()) {
      auto row = Must("provider.set", params);
      // The answer is the stored row, keyed by the same field names that the request uses.
      EXPECT_EQ(row[c.field], c.value);
      EXPECT_NE(svc_->provider(c.name), before);
    } else {
      std::string got = Refusal("provider.set", params);
      // The store may put its own words in front of its refusal.
      EXPECT_TRUE(got.ends_with(c.refusal)) << got;
      EXPECT_EQ(svc_->provider(c.name), before);  // a refused write leaves the live client
    }
  }
}

TEST_F(AdminTest, ProviderSetKeySwapsTheClientWithoutShowingTheKey) {
  AddProvider("oa", "openai", "https://api.example.test/v1");
  auto before = svc_->provider("oa");
  auto row = Must("provider.set", ProviderSetParams{"oa", "api_key", "sk-new-key-42"}.ToJSON());
  // The answer leaves the key out completely, so the new value is confirmed from the store further
  // down.
  EXPECT_FALSE(row.contains("api_key"));
  EXPECT_EQ(row.dump().find("sk-new-key-42"), std::string::npos);
  auto after = svc_->provider("oa");
  ASSERT_TRUE(std::dynamic_pointer_cast<llm::OpenAI>(after));
  // The client is replaced by a new object even though the provider's name and kind stay the same.
  EXPECT_NE(after, before);
  auto stored = db::ProviderByName(*db_, ctx_, "oa");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->APIKey, "sk-new-key-42");

  // A rename installs the client under the new name.
  Must("provider.set", ProviderSetParams{"oa", "name", "oa2"}.ToJSON());
  EXPECT_TRUE(std::dynamic_pointer_cast<llm::OpenAI>(svc_->provider("oa2")));

  // Refusals are logged; keys never are.
  Refusal("provider.set", ProviderSetParams{"oa2", "base_url", "https://h/chat/completions"}.ToJSON());
  const std::string log = sink_->Text();
  // Finding the logged failure shows that the sink did capture text; without it the two searches
  // for keys would pass on an empty log.
  EXPECT_NE(log.find("method failed"), std::string::npos);
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  EXPECT_EQ(log.find("sk-new-key-42"), std::string::npos);
}

TEST_F(AdminTest, ProviderRmAnswersTheModelsThatWentWithIt) {
  AddProvider("oa", "openai", "https://api.example.test/v1");
  AddModel("oa", "m1");
  AddModel("oa", "m2");
  // The alias points at a model that is about to go, to show that removing the provider clears
  // aliases too.
  Must("model.alias.set", ModelAliasSetParams{"fast", "oa", "m1", ""}.ToJSON());
  auto out = Must("provider.rm", ProviderRmParams{"oa"}.ToJSON());
  // The answer lists the removed models, each with the name of the provider it belonged to.
  ASSERT_EQ(out["models"].size(), 2u);
  EXPECT_EQ(out["models"][0]["name"], "m1");
  EXPECT_EQ(out["models"][1]["provider_name"], "oa");
  EXPECT_TRUE(Must("provider.list", std::nullopt)["providers"].empty());
  EXPECT_TRUE(Must("model.alias.list", std::nullopt)["aliases"].empty());
  // Sending no parameters at all is refused by naming "params", before any provider is looked up.
  EXPECT_EQ(Refusal("provider.rm", std::nullopt), "missing parameter \"params\": provider.rm takes its parameters as a JSON object");
}

// Calls the URL check directly, without a server. Which ending is refused depends on the client:
// /chat/completions for openai, /v1 or /v1/messages for anthropic, and none for mock.
TEST(ProviderURL, EndingsDependOnKindAndName) {
  // The name mock is enough to be treated as mock, even beside another kind, and then an empty URL
  // passes too. Any other name with an empty kind is held to the openai rule, so p is refused
  // where mock is accepted.
  struct Case {
    std::string name, kind, url;
    bool ok;
  } cases[] = {
      {"p", "mock", "http://h/chat/completions", true},
      {"mock", "", "http://h/chat/completions", true},
      {"mock", "other", "", true},
      {"p", "", "http://h/chat/completions", false},
      {"p", "openai", "http://h/v1/", true},
      {"p", "anthropic", "http://h/v1/messages", false},
      {"p", "anthropic", "http://h/api", true},
      {"p", "openai", "", false},
  };
  for (const auto& c : cases) {
    // The result converts to bool only to say accepted or refused; the name, kind and URL are
    // printed to identify a failing row.
    EXPECT_EQ(bool(CheckProviderBaseURL(c.name, c.kind, c.url)), c.ok) << c.name << " " << c.kind << " " << c.url;
  }
  auto st = CheckProviderBaseURL("p", "openai", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "openai: the provider has no base_url");
}

// ---- purposes ----

TEST_F(AdminTest, PurposeToolsAbsentAreOpenAndEmptyAreNone) {
  // Written as raw JSON so that the tools key is absent. Absent tools come back as null, meaning
  // open, while an empty list comes back as an empty array, meaning none. Treating the two alike
  // would give the quiet purpose every tool.
  auto open = Must("purpose.add", json::Value{{"name", "critic"}, {"write", "none"}});
  EXPECT_TRUE(open["tools"].is_null());
  PurposeAddParams none{"quiet", "d", "none", std::vector<std::string>{}, "be brief", true};
  auto closed = Must("purpose.add", none.ToJSON());
  ASSERT_TRUE(closed["tools"].is_array());
  EXPECT_TRUE(closed["tools"].empty());
  EXPECT_EQ(closed["bare"], true);

  auto got = Must("purpose.get", PurposeGetParams{"quiet"}.ToJSON());
  EXPECT_EQ(got["purpose"]["instructions"], "be brief");
  // The projects entry is an array even for a purpose that was only just created.
  EXPECT_TRUE(got["projects"].is_array());
  EXPECT_EQ(Refusal("purpose.get", PurposeGetParams{"nope"}.ToJSON()),
            "purpose \"nope\" not found; `purpose list` shows the ones that exist");
  EXPECT_NE(Refusal("purpose.add", json::Value{{"name", "critic"}, {"write", "none"}}).find("already exists"),
            std::string::npos);

  auto list = Must("purpose.list", std::nullopt)["purposes"];
  // The listing can hold purposes this test did not add, so it searches by name instead of relying
  // on a position or count.
  bool saw = false;
  for (const auto& p : list) saw = saw || p["name"] == "critic";
  EXPECT_TRUE(saw);
}

TEST_F(AdminTest, PurposeSetCancelsTurnsOfItsSessionsOnly) {
  Must("purpose.add", json::Value{{"name", "alpha"}, {"write", "any"}});
  Must("purpose.add", json::Value{{"name", "beta"}, {"write", "any"}});
  // This project is not added by the test; the sessions need its ID.
  auto local = db::ProjectByName(*db_, ctx_, "local");
  ASSERT_TRUE(local) << local.error().message();
  auto a = db::CreateSession(*db_, ctx_, "a", local->ID, "alpha");
  auto b = db::CreateSession(*db_, ctx_, "b", local->ID, "beta");
  ASSERT_TRUE(a && b);
  // The counters are atomic because a cancel function may run on a thread other than the test's.
  // The callbacks hold them by reference, so both turns must end before this function returns.
  std::atomic<int> cancelled_a{0}, cancelled_b{0};
  // The turns are registered with the gate by hand, so no model has to run. The two sessions
  // differ in purpose, which is what the edit must tell apart.
  server_->gate().beginTurn(a->ID, CancelFunc([&] { cancelled_a++; }));
  server_->gate().beginTurn(b->ID, CancelFunc([&] { cancelled_b++; }));

  auto row = Must("purpose.set", PurposeSetParams{"alpha", "instructions", "new rules"}.ToJSON());
  EXPECT_EQ(row["instructions"], "new rules");
  // At least one call is required, not exactly one, so repeated cancellation of the same turn is
  // allowed. The other purpose's turn must see none.
  EXPECT_GE(cancelled_a.load(), 1);
  EXPECT_EQ(cancelled_b.load(), 0);

  // A refused edit stops nothing.
  cancelled_a = 0;
  EXPECT_NE(Refusal("purpose.set", PurposeSetParams{"alpha", "colour", "x"}.ToJSON()).find("has no field"),
            std::string::npos);
  EXPECT_EQ(cancelled_a.load(), 0);
  // Ending the turns drops the gate's use of callbacks that refer to local variables.
  server_->gate().endTurn(a->ID);
  server_->gate().endTurn(b->ID);
}

TEST_F(AdminTest, PurposeDeleteRefusesBuiltInsAndAnswersTheName) {
  // Built-in purposes are refused by name, while one added by a user is deleted and its name
  // returned.
  for (const std::string name : {"monitor", "setup"}) {
    EXPECT_EQ(Refusal("purpose.delete", PurposeDeleteParams{name}.ToJSON()),
              fmt::format("purpose \"{}\" is built in and cannot be deleted", name));
  }
  Must("purpose.add", json::Value{{"name", "gone"}, {"write", "none"}});
  EXPECT_EQ(Must("purpose.delete", PurposeDeleteParams{"gone"}.ToJSON()), (json::Value{{"name", "gone"}}));
  EXPECT_EQ(Refusal("purpose.get", PurposeGetParams{"gone"}.ToJSON()),
            "purpose \"gone\" not found; `purpose list` shows the ones that exist");
}

// ---- models ----

TEST_F(AdminTest, ModelMethodsReadTheProviderFirst) {
  // An unknown provider is named with the verbs that list and add providers.
  const std::string nope =
      "provider \"nope\" not found; `provider list` shows the ones that exist, and `provider add \"nope\" "
      "<base_url> [api_key]` adds it";
  // The model m does not exist either, so comparing the whole message proves that the provider is
  // looked up first. The store has no providers at all here.
  EXPECT_EQ(Refusal("model.add", ModelAddParams{"nope", "m", ""}.ToJSON()), nope);
  EXPECT_EQ(Refusal("model.cap.add", ModelCapabilityParams{"nope", "m", "vision"}.ToJSON()), nope);
  EXPECT_EQ(Refusal("model.cost", ModelCostParams{"nope", "m", 1, 0, 0, 2, ""}.ToJSON()), nope);
  EXPECT_EQ(Refusal("model.alias.set", ModelAliasSetParams{"main", "nope", "m", ""}.ToJSON()), nope);
  // None of the refused calls may have created a model on the way.
  EXPECT_TRUE(Must("model.list", std::nullopt)["models"].empty());
}

TEST_F(AdminTest, ModelSettersAnswerTheStoredRow) {
  AddProvider("oa", "openai", "https://api.example.test/v1");
  auto added = Must("model.add", ModelAddParams{"oa", "m", "high"}.ToJSON());
  EXPECT_EQ(added["reasoning_effort"], "high");
  // This was not given in the request, so "all" is the default.
  EXPECT_EQ(added["reasoning_roundtrip"], "all");

  EXPECT_EQ(Must("model.effort", ModelEffortParams{"oa", "m", "low"}.ToJSON())["reasoning_effort"], "low");
  // Three methods share ModelCountParams, and the argument of ToJSON is the key the count is sent
  // under. The key in the answer can differ: tokens is returned as usable_context, and kib as
  // max_system_prompt_kib.
  EXPECT_EQ(Must("model.maxtokens", ModelCountParams{"oa", "m", 4096}.ToJSON("max_output_tokens"))["max_output_tokens"],
            4096);
  EXPECT_EQ(Must("model.usablecontext", ModelCountParams{"oa", "m", 100000}.ToJSON("tokens"))["usable_context"],
            100000);
  EXPECT_EQ(Must("model.budget", ModelCountParams{"oa", "m", 12}.ToJSON("kib"))["max_system_prompt_kib"], 12);
  // The report is an object keyed by provider/model.
  EXPECT_EQ(Must("model.budgets", std::nullopt)["budgets"], (json::Value{{"oa/m", 12}}));
  EXPECT_EQ(Must("model.roundtrip", ModelRoundtripParams{"oa", "m", "none"}.ToJSON())["reasoning_roundtrip"], "none");

  EXPECT_NE(Refusal("model.effort", ModelEffortParams{"oa", "m", "huge"}.ToJSON()).find("invalid reasoning_effort"),
            std::string::npos);
  EXPECT_NE(Refusal("model.maxtokens", ModelCountParams{"oa", "m", -1}.ToJSON("max_output_tokens")).find("negative"),
            std::string::npos);
  // 1 << 40 is 1099511627776, which does not fit in 32 bits; cutting it down to the low 32 bits
  // would give 0. It has to be refused, with the full number in the message. The int64_t is needed
  // because shifting a plain int that far is undefined.
  EXPECT_EQ(Refusal("model.maxtokens", ModelCountParams{"oa", "m", int64_t{1} << 40}.ToJSON("max_output_tokens")),
            "max_output_tokens: 1099511627776 is out of range");
  EXPECT_EQ(Refusal("model.effort", ModelEffortParams{"oa", "ghost", "low"}.ToJSON()),
            "model \"oa/ghost\" not found; `model list` shows the ones that exist");

  // Every write above shows in the listing; refused ones changed nothing.
  auto list = Must("model.list", std::nullopt)["models"];
  ASSERT_EQ(list.size(), 1u);
  // The last accepted values are still there: "huge" did not replace low, and neither -1 nor 1 <<
  // 40 replaced 4096.
  EXPECT_EQ(list[0]["reasoning_effort"], "low");
  EXPECT_EQ(list[0]["max_output_tokens"], 4096);
}

TEST_F(AdminTest, CapabilitiesAreKeptOnce) {
  AddProvider("oa", "openai", "https://api.example.test/v1");
  AddModel("oa", "m");
  Must("model.cap.add", ModelCapabilityParams{"oa", "m", "vision"}.ToJSON());
  auto twice = Must("model.cap.add", ModelCapabilityParams{"oa", "m", "vision"}.ToJSON());
  // Adding the same capability twice succeeds both times and leaves one entry.
  EXPECT_EQ(twice, (ModelCapabilityResult{"oa", "m", {"vision"}}.ToJSON()));
  EXPECT_EQ(Must("model.capabilities", std::nullopt)["capabilities"],
            (json::Value{{"oa/m", json::Value::array({"vision"})}}));
  // Adding is repeatable but removing is not: a capability the model lacks is refused.
  EXPECT_EQ(Refusal("model.cap.rm", ModelCapabilityParams{"oa", "m", "tools"}.ToJSON()),
            "model oa/m has no capability \"tools\"");
  EXPECT_TRUE(Must("model.cap.rm", ModelCapabilityParams{"oa", "m", "vision"}.ToJSON())["capabilities"].empty());
  // Once its last capability is gone, the model drops out of this report instead of staying with
  // an empty list.
  EXPECT_TRUE(Must("model.capabilities", std::nullopt)["capabilities"].empty());
}

TEST_F(AdminTest, CostsNeedNoRegisteredModel) {
  AddProvider("oa", "openai", "https://api.example.test/v1");
  // Only the provider is registered. The empty currency is stored as "$".
  auto row = Must("model.cost", ModelCostParams{"oa", "unlisted", 3, 0.3, 3.75, 15, ""}.ToJSON());
  EXPECT_EQ(row["currency"], "$");
  EXPECT_EQ(row["output"], 15.0);
  Must("model.cost", ModelCostParams{"oa", "unlisted", 1, 0.1, 0, 5, "EUR"}.ToJSON());
  auto costs = Must("model.cost.list", std::nullopt)["costs"];
  // The second cost for the same provider and model replaces the first, so one row remains, in
  // EUR.
  ASSERT_EQ(costs.size(), 1u);
  EXPECT_EQ(costs[0]["currency"], "EUR");
  EXPECT_EQ(costs[0]["model_name"], "unlisted");
  // The model need not be registered, but it must have a name.
  EXPECT_EQ(Refusal("model.cost", ModelCostParams{"oa", "", 1, 0, 0, 1, ""}.ToJSON()), "model name is empty");
}

TEST_F(AdminTest, AliasesRebindAndResolveForProjects) {
  // "main" unbound: the run would measure nothing.
  EXPECT_EQ(Refusal("model.resolve", ModelResolveParams{"local"}.ToJSON()),
            "model alias \"main\" is unbound — no model is bound to it, so the run would measure nothing and "
            "cannot be compared; bind one first (model alias set \"main\" <provider>/<model>)");

  // With an empty kind, the name alone selects the mock client.
  AddProvider("mock", "", "http://127.0.0.1:9");
  AddModel("mock", "a");
  // The effort on b matters later: it is what a project gets when the alias sets none.
  Must("model.add", ModelAddParams{"mock", "b", "medium"}.ToJSON());
  EXPECT_EQ(Refusal("model.alias.set", ModelAliasSetParams{"main", "mock", "zzz", ""}.ToJSON()),
            "model \"mock/zzz\" not found; `model list` shows the ones that exist");
  Must("model.alias.set", ModelAliasSetParams{"main", "mock", "a", "high"}.ToJSON());
  // Rebinding replaces the whole alias. The empty effort clears the earlier "high" instead of
  // keeping it, so the answer has no effort key.
  auto rebound = Must("model.alias.set", ModelAliasSetParams{"main", "mock", "b", ""}.ToJSON());
  EXPECT_EQ(rebound["model_name"], "b");
  EXPECT_FALSE(rebound.contains("effort"));

  Must("model.serving", ModelServingParams{"mock", "b", false, 32768, 4096, "greedy"}.ToJSON());
  auto resolved = Must("model.resolve", ModelResolveParams{"local"}.ToJSON());
  // The alias main leads to mock/b. Since the alias has no effort of its own, "medium" comes from
  // the model, and the three serving values come from the call above.
  EXPECT_EQ(resolved, (ModelResolveResult{"main", "mock", "b", "medium", {32768, 4096, "greedy"}}.ToJSON()));

  // With the flag true the serving settings are removed, and the 999, 9 and "x" sent along are
  // ignored.
  auto cleared = Must("model.serving", ModelServingParams{"mock", "b", true, 999, 9, "x"}.ToJSON());
  EXPECT_FALSE(cleared.contains("serving"));
  EXPECT_FALSE(Must("model.resolve", ModelResolveParams{"local"}.ToJSON()).contains("serving"));
  // The search is anchored at position 0, so the refusal has to begin with the model's name.
  EXPECT_NE(Refusal("model.serving", ModelServingParams{"mock", "b", false, -1, 0, ""}.ToJSON())
                .rfind("model mock/b: ", 0),
            std::string::npos);
  EXPECT_NE(Refusal("model.resolve", ModelResolveParams{"ghost"}.ToJSON()).find("project \"ghost\": "),
            std::string::npos);

  // Setting main twice left one alias, because the second call rebound it.
  EXPECT_EQ(Must("model.alias.list", std::nullopt)["aliases"].size(), 1u);
  EXPECT_EQ(Must("model.alias.rm", ModelAliasRmParams{"main"}.ToJSON()), (json::Value{{"ok", true}}));
  // Removing the alias again is refused, so a mistyped name does not pass for a removal.
  EXPECT_EQ(Refusal("model.alias.rm", ModelAliasRmParams{"main"}.ToJSON()),
            "model alias \"main\" not found; `model alias list` shows the ones that exist");
  EXPECT_EQ(Must("model.rm", ModelRmParams{"mock", "a"}.ToJSON()), (json::Value{{"ok", true}}));
}

TEST_F(AdminTest, ObservedAndArgAliasReports) {
  // Neither the provider nor the model is registered, and the report still answers. The time is
  // then the year 1 placeholder, so a reader has to look at observed before using observed_at.
  auto nothing = Must("model.observed", ModelObservedParams{"oa", "m"}.ToJSON());
  EXPECT_EQ(nothing, (json::Value{{"provider", "oa"}, {"model", "m"}, {"observed", false},
                                  {"observed_at", "0001-01-01T00:00:00Z"}}));
  // The observation is recorded straight into the service, without a model call. The time is in
  // milliseconds since the Unix epoch: 1767225600000 is the start of 2026 in UTC.
  svc_->ObservedFingerprints().Observe("oa", "m", "m-2025", "fp_abc", 1767225600000);
  auto seen = Must("model.observed", ModelObservedParams{"oa", "m"}.ToJSON());
  EXPECT_EQ(seen["observed"], true);
  EXPECT_EQ(seen["served"], "m-2025");
  EXPECT_EQ(seen["fingerprint"], "fp_abc");
  // Only the beginning is compared, which leaves fractions of a second and the zone suffix open.
  EXPECT_EQ(seen["observed_at"].get<std::string>().rfind("2026-01-01T00:00:00", 0), 0u);

  // No calls were made that would fill this report, so only the presence of its two parts is
  // checked.
  auto report = Must("model.argalias", std::nullopt);
  EXPECT_TRUE(report.contains("tallies"));
  EXPECT_TRUE(report.contains("drift"));
}

}  // namespace
}  // namespace kiv::rpc
