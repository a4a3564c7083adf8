// The catalogue and credential families over the wire: a real client over TLS on loopback
// against a server on a real store file, with the agent service's fingerprint ledger fed the way
// a turn feeds it.
#include <gtest/gtest.h>

#include "agent/service.h"
#include "catalog/catalog.h"
#include "db/config/credentials.h"
#include "db/core/db.h"
#include "rpc/admin/dispatch_catalog.h"
#include "rpc/admin/dispatch_credential.h"
#include "store_server_fixture.h"

namespace kiv::rpc {
namespace {

// Stored as the value of secret fields and later searched for in answers and in the captured text,
// so it must be a string that can't turn up there by chance.
const std::string kMarker = "MARKER-sk-7f3a9c-never-shown";
constexpr std::string_view kFingerprinted = "deepseek/deepseek-flash";
// Must equal the fingerprint in the catalogue block of kFingerprinted; otherwise the first
// observation in the staleness test would read as "stale" instead of "current".
constexpr std::string_view kBlockFingerprint = "3f9c2a7e5b1d4086a2c7e91f0b6d3a58";
// A model whose block names no fingerprint, so its staleness stays "unknown" whatever is observed.
constexpr std::string_view kUnfingerprinted = "anthropic/claude-opus-5";

class CatalogCredentialTest : public StoreServerTest {
 protected:
  // Expects the call to fail and returns the message without its code prefix, so tests compare the
  // bare text. An unexpected answer is recorded as a failure and gives "", which lets the test go
  // on.
  std::string Refusal(const std::string& method, std::optional<json::Value> params) {
    auto out = Call(method, std::move(params));
    EXPECT_FALSE(out) << method << " answered " << out->dump();
    if (out) return "";
    const std::string text = out.error().message();
    // The code for a method that exists but refuses the request. An unknown method answers -32601
    // instead, so that case can't go through this helper.
    constexpr std::string_view kCode = "rpc -32000: ";
    EXPECT_EQ(text.rfind(kCode, 0), 0u) << text;
    return text.starts_with(kCode) ? text.substr(kCode.size()) : text;
  }
  // For keys that must exist: an error is recorded as a failure and null is returned. Keys that
  // should be refused go through Refusal.
  json::Value Show(std::string_view key) {
    auto out = Call("catalog.show", CatalogShowParams{std::string(key)}.ToJSON());
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : json::Value();
  }
};

TEST_F(CatalogCredentialTest, CatalogListMatchesTheCompiledCatalogue) {
  // Loaded directly in the test as the reference for what the server answers.
  auto cat = catalog::Load();
  ASSERT_TRUE(cat) << cat.error().message();
  auto list = Call("catalog.list", std::nullopt);
  ASSERT_TRUE(list) << list.error().message();
  const auto& providers = (*list)["providers"];
  const auto& models = (*list)["models"];
  ASSERT_EQ(providers.size(), (*cat)->providers().size());
  ASSERT_EQ(models.size(), (*cat)->models().size());
  // Strictly less, so this checks the order by name and also that no name occurs twice.
  for (size_t i = 1; i < providers.size(); ++i) EXPECT_LT(providers[i - 1]["name"], providers[i]["name"]);
  for (size_t i = 1; i < models.size(); ++i) EXPECT_LT(models[i - 1]["name"], models[i]["name"]);
  // Without this flag the key check below would pass unnoticed if no provider carried a "models"
  // list.
  bool saw_model_list = false;
  for (const auto& p : providers) {
    if (p.contains("models")) {
      saw_model_list = true;
      for (const auto& key : p["models"]) EXPECT_TRUE(std::string(key).starts_with(std::string(p["name"]) + "/"));
    }
  }
  EXPECT_TRUE(saw_model_list);
  for (const auto& m : models) {
    if (m["name"] == kUnfingerprinted) {
      // The member is left out altogether, not sent as null or 0.
      EXPECT_FALSE(m.contains("usable_context")) << m.dump();
    }
    if (m["name"] == kFingerprinted) {
      EXPECT_EQ(m["usable_context"], 125000);
    }
  }
  // No params at all is fine for a method that takes none.
  EXPECT_TRUE(Call("catalog.list", json::Value(nullptr)));
}

TEST_F(CatalogCredentialTest, CatalogShowJudgesStaleness) {
  auto provider = Show("deepseek");
  EXPECT_TRUE(std::string(provider["yaml"]).find("providers/deepseek") != std::string::npos) << provider.dump();
  // Staleness belongs to models; a key without a slash shows a provider, which has none.
  EXPECT_FALSE(provider.contains("staleness"));

  // Right after a start: nothing observed.
  auto plain = Show(kUnfingerprinted);
  // This and the next check must come before the first Observe, since the ledger keeps its entries
  // for the rest of the test.
  EXPECT_EQ(plain["staleness"],
            (json::Value{{"state", "unknown"},
                         {"note", "the block names no system_fingerprint: staleness cannot be judged, last checked is "
                                  "the only bound"}}));
  auto unseen = Show(kFingerprinted);
  EXPECT_EQ(unseen["staleness"],
            (json::Value{{"state", "unknown"},
                         {"note", "no response through provider row \"deepseek\" has observed this model yet: nothing "
                                  "to compare the block's fingerprint against"}}));

  // 2026-03-14T09:26:53Z
  const int64_t at = 1773480413000;
  // A reference to the service's own ledger, so what is observed here shows up in the next
  // catalog.show without a restart.
  auto& ledger = svc_->ObservedFingerprints();
  // The arguments are provider row, requested model, name it was served as, fingerprint and time
  // in milliseconds.
  ledger.Observe("deepseek", "deepseek-flash", "deepseek-flash-0914", std::string(kBlockFingerprint), at);
  auto current = Show(kFingerprinted)["staleness"];
  EXPECT_EQ(current["state"], "current");
  EXPECT_EQ(current["provider"], "deepseek");
  EXPECT_EQ(current["served_as"], "deepseek-flash-0914");
  EXPECT_EQ(current["fingerprint"], kBlockFingerprint);
  EXPECT_EQ(current["at"], "2026-03-14T09:26:53Z");
  EXPECT_EQ(current["note"],
            "provider row \"deepseek\" last observed fingerprint 3f9c2a7e5b1d4086a2c7e91f0b6d3a58 at "
            "2026-03-14T09:26:53Z, served as deepseek-flash-0914: it matches the block's");

  // Two things change: the fingerprint no longer matches, and the served name is empty, so
  // served_as falls back to the requested model. The added 1000 ms move the reported time from
  // 09:26:53 to 09:26:54, which shows that the later observation is the one judged.
  ledger.Observe("deepseek", "deepseek-flash", "", "fp-new", at + 1000);
  auto stale = Show(kFingerprinted)["staleness"];
  EXPECT_EQ(stale["state"], "stale");
  EXPECT_EQ(stale["served_as"], "deepseek-flash");
  EXPECT_EQ(stale["note"],
            "provider row \"deepseek\" last observed fingerprint fp-new at 2026-03-14T09:26:54Z, served as "
            "deepseek-flash: it differs from the block's — treat the block's numbers as unmeasured and re-measure "
            "before use");

  // An observation of a block without a fingerprint still cannot be judged, but is reported.
  ledger.Observe("anthropic", "claude-opus-5", "", "fp-x", at);
  auto observed = Show(kUnfingerprinted)["staleness"];
  EXPECT_EQ(observed["state"], "unknown");
  EXPECT_EQ(observed["fingerprint"], "fp-x");
  EXPECT_EQ(observed["provider"], "anthropic");
  EXPECT_TRUE(std::string(observed["note"]).starts_with("the block names no system_fingerprint")) << observed.dump();

  // The slash decides which kind of thing is looked up: with one the message speaks of a model,
  // without one of a provider.
  const std::string unknown = Refusal("catalog.show", CatalogShowParams{"nosuch/model"}.ToJSON());
  EXPECT_TRUE(unknown.starts_with("no model \"nosuch/model\" in the catalog (models: ")) << unknown;
  EXPECT_TRUE(Refusal("catalog.show", CatalogShowParams{"nosuch"}.ToJSON()).starts_with("no provider \"nosuch\""));
  EXPECT_EQ(Refusal("catalog.show", std::nullopt), "missing parameter \"params\": catalog.show takes its parameters as a JSON object");
  // Called directly because the failure carries a different code from the one Refusal strips.
  auto unknown_name = Call("catalog.drop", json::Value::object());
  ASSERT_FALSE(unknown_name);
  EXPECT_EQ(unknown_name.error().message(), "rpc -32601: method not found: catalog.drop");
}

TEST_F(CatalogCredentialTest, CredentialsNeverAnswerASecretValue) {
  // The last list names the public fields. Here account is public, and api_key, being unlisted, is
  // secret.
  CredentialAddParams add{"web", "firecrawl", {{"api_key", kMarker}, {"account", "team-7"}}, {"account"}};
  auto stored = Call("credential.add", add.ToJSON());
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ((*stored)["service"], "web");
  EXPECT_EQ((*stored)["name"], "firecrawl");
  EXPECT_GT((*stored)["created_at"].get<int64_t>(), 0);
  // The exact size makes an additional member, such as an echoed field, fail the test.
  EXPECT_EQ(stored->size(), 4u) << stored->dump();

  auto got = Call("credential.get", CredentialKeyParams{"web", "firecrawl"}.ToJSON());
  ASSERT_TRUE(got) << got.error().message();
  // Public fields come back with their values, secret ones as bare names.
  EXPECT_EQ((*got)["public"], (json::Value{{"account", "team-7"}}));
  EXPECT_EQ((*got)["secret"], (json::Value::array({"api_key"})));

  // No public field: "public" is left out; secret names come sorted.
  ASSERT_TRUE(Call("credential.add",
                   CredentialAddParams{"web", "b", {{"zeta", kMarker}, {"api_key", kMarker}}, {}}.ToJSON()));
  auto bare = Call("credential.get", CredentialKeyParams{"web", "b"}.ToJSON());
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->contains("public"));
  EXPECT_EQ((*bare)["secret"], (json::Value::array({"api_key", "zeta"})));

  auto list = Call("credential.list", std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["credentials"].size(), 2u);
  // The name "b" was added second but is listed before "firecrawl", so the order is by name and
  // not by insertion.
  EXPECT_EQ((*list)["credentials"][0]["name"], "b");

  // The store really holds the value the server never answers with.
  auto row = db::GetCredential(*db_, ctx_, "web", "firecrawl");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Fields.at("api_key"), kMarker);

  EXPECT_EQ(Refusal("credential.add", CredentialAddParams{"mail", "x", {{"api_key", kMarker}}, {}}.ToJSON()),
            "unknown credential service \"mail\" (services: web)");
  EXPECT_EQ(Refusal("credential.add", CredentialAddParams{"web", "", {{"api_key", kMarker}}, {}}.ToJSON()),
            "credential name must not be empty");
  // Built by hand in order to send a number where a field value must be a string; the message
  // names the exact field.
  EXPECT_EQ(Refusal("credential.add", json::Value{{"service", "web"}, {"name", "n"}, {"fields", {{"api_key", 7}}}}),
            "fields.api_key: want a string, got a number");
  EXPECT_EQ(Refusal("credential.get", CredentialKeyParams{"web", "nosuch"}.ToJSON()),
            "no credential web/nosuch; `key list` shows the ones that exist");
  // Deleting a missing credential is refused with the same text as reading one; it is not silently
  // accepted.
  EXPECT_EQ(Refusal("credential.delete", CredentialKeyParams{"web", "nosuch"}.ToJSON()),
            "no credential web/nosuch; `key list` shows the ones that exist");
  EXPECT_EQ(Refusal("credential.get", std::nullopt), "missing parameter \"params\": credential.get takes its parameters as a JSON object");

  auto deleted = Call("credential.delete", CredentialKeyParams{"web", "b"}.ToJSON());
  ASSERT_TRUE(deleted);
  // The answer repeats only the key of the deleted row. The following get confirms that the row is
  // gone.
  EXPECT_EQ(*deleted, (json::Value{{"service", "web"}, {"name", "b"}}));
  EXPECT_EQ(Refusal("credential.get", CredentialKeyParams{"web", "b"}.ToJSON()),
            "no credential web/b; `key list` shows the ones that exist");

  // Covers the successful answers that described stored credentials; the refusals above were
  // compared with their full text.
  for (const auto& answer : {*stored, *got, *list}) EXPECT_EQ(answer.dump().find(kMarker), std::string::npos);
  // Stands last so that the text gathered in sink_ includes that of the calls above, refused ones
  // too.
  EXPECT_EQ(sink_->Text().find(kMarker), std::string::npos);
}

}  // namespace
}  // namespace kiv::rpc
