#include "db/config/providers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/config/aliases.h"
#include "db/config/capabilities.h"
#include "db/config/costs.h"
#include "db/core/db.h"
#include "db/config/models.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class ProvidersTest : public testing::StoreTest {
 protected:
  Provider MustAddProvider(const std::string& name, const std::string& key = "") {
    auto p = AddProvider(*db_, ctx_, name, "http://127.0.0.1:8080/v1", key, "");
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Provider{};
  }
  Model MustAddModel(int64_t provider_id, const std::string& name) {
    auto m = AddModel(*db_, ctx_, provider_id, name, "");
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Model{};
  }
};

TEST_F(ProvidersTest, DefaultKindFollowsTheName) {
  EXPECT_EQ(DefaultProviderKind("mock"), "mock");
  EXPECT_EQ(DefaultProviderKind("Mock"), "openai");
  EXPECT_EQ(DefaultProviderKind("openrouter"), "openai");
  EXPECT_EQ(MustAddProvider("mock").Kind, "mock");
  EXPECT_EQ(MustAddProvider("local").Kind, "openai");
  // A second provider of a name says so in the store's own words.
  auto dup = AddProvider(*db_, ctx_, "mock", "http://127.0.0.1:9", "", "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "add provider: provider \"mock\" already exists (provider set changes it)");
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
}

TEST_F(ProvidersTest, BaseURLCheck) {
  const char* kEmpty = "the base_url cannot be empty: no client has an endpoint to call";
  struct Case {
    std::string url;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"", kEmpty},
      {"localhost:8080", "base_url \"localhost:8080\" is not absolute: it needs a scheme and a host"},
      {"/v1", "base_url \"/v1\" is not absolute: it needs a scheme and a host"},
      {"api.example.com/v1", "base_url \"api.example.com/v1\" is not absolute: it needs a scheme and a host"},
      {"http://", "base_url \"http://\" is not absolute: it needs a scheme and a host"},
      {"http:///v1", "base_url \"http:///v1\" is not absolute: it needs a scheme and a host"},
      {"http:example.com", "base_url \"http:example.com\" is not absolute: it needs a scheme and a host"},
      {"http://user@/v1", "base_url \"http://user@/v1\" is not absolute: it needs a scheme and a host"},
      {"http://a b/", "base_url \"http://a b/\" is not absolute: it needs a scheme and a host"},
      {"http://host:80x/", "base_url \"http://host:80x/\" is not absolute: it needs a scheme and a host"},
      {"http://[::1/", "base_url \"http://[::1/\" is not absolute: it needs a scheme and a host"},
      {"1http://host/", "base_url \"1http://host/\" is not absolute: it needs a scheme and a host"},
      {"http://host\n/", "base_url \"http://host\\n/\" is not absolute: it needs a scheme and a host"},
      // A port alone is no host.
      {"http://:8080/v1", "base_url \"http://:8080/v1\" is not absolute: it needs a scheme and a host"},
      {"http://host%zz/", "base_url \"http://host%zz/\" is not absolute: it needs a scheme and a host"},
      {"http://localhost:8080", ""},
      {"https://bÃ¼" "cher.example/v1", ""},
      {"http://my%2Dhost:1/", ""},
      {"https://api.openai.com/v1", ""},
      {"http://[::1]:11434/v1", ""},
      {"http://user:secret@host.example/", ""},
      {"git+ssh://host", ""},
      {"http://127.0.0.1:8080/v1/chat?x=1#f", ""},
  };
  for (const auto& c : cases) {
    auto st = checkProviderBaseURL(c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().message(), c.want) << c.url;
    }
  }
}

TEST_F(ProvidersTest, AddRefusals) {
  struct Case {
    std::string name, base_url, kind, want;
  };
  const Case cases[] = {
      {"p", "http://h/", "Mock", "add provider: unknown kind \"Mock\" (valid: openai | anthropic | mock)"},
      {"p", "http://h/", "gemini", "add provider: unknown kind \"gemini\" (valid: openai | anthropic | mock)"},
      {"p", "", "openai", "add provider \"p\": the base_url cannot be empty: no client has an endpoint to call"},
      {"p", "localhost:8080", "",
       "add provider \"p\": base_url \"localhost:8080\" is not absolute: it needs a scheme and a host"},
      {"p", "http://", "anthropic",
       "add provider \"p\": base_url \"http://\" is not absolute: it needs a scheme and a host"},
  };
  for (const auto& c : cases) {
    auto p = AddProvider(*db_, ctx_, c.name, c.base_url, "k", c.kind);
    ASSERT_FALSE(p) << c.kind << " " << c.base_url;
    EXPECT_EQ(p.error().message(), c.want);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM providers"), 0);
}

TEST_F(ProvidersTest, AddStoresTheRowAndRefusesADuplicateName) {
  auto p = AddProvider(*db_, ctx_, "anth", "https://api.anthropic.com", "sk-1", "anthropic");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_GT(p->ID, 0);
  EXPECT_GT(p->CreatedAt, 0);
  auto got = GetProvider(*db_, ctx_, p->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "anth");
  EXPECT_EQ(got->BaseURL, "https://api.anthropic.com");
  EXPECT_EQ(got->APIKey, "sk-1");
  EXPECT_EQ(got->Kind, "anthropic");
  EXPECT_EQ(got->CreatedAt, p->CreatedAt);

  auto dup = AddProvider(*db_, ctx_, "anth", "http://other/", "sk-2", "openai");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("add provider: ")) << dup.error().message();
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  auto still = ProviderByName(*db_, ctx_, "anth");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->APIKey, "sk-1");
  EXPECT_EQ(still->BaseURL, "https://api.anthropic.com");
}

TEST_F(ProvidersTest, ListIsByNameInByteOrderWithKeys) {
  MustAddProvider("b", "kb");
  MustAddProvider("a", "ka");
  MustAddProvider("B", "");
  auto list = ListProviders(*db_, ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "B");
  EXPECT_EQ((*list)[1].Name, "a");
  EXPECT_EQ((*list)[1].APIKey, "ka");
  EXPECT_EQ((*list)[2].Name, "b");
}

TEST_F(ProvidersTest, LookUpsAnswerTheBareNotFound) {
  auto a = ProviderByName(*db_, ctx_, "nope");
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), ErrNotFound));
  EXPECT_EQ(a.error().message(), "not found");
  auto b = GetProvider(*db_, ctx_, 42);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "not found");
  auto c = UpdateProviderField(*db_, ctx_, "nope", "model", "x");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "not found");
  auto d = DeleteProvider(*db_, ctx_, "nope");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "not found");
}

TEST_F(ProvidersTest, UpdateRefusalsWriteNothing) {
  MustAddProvider("p", "key");
  MustAddProvider("q");
  struct Case {
    std::string field, value, want;
  };
  const Case cases[] = {
      {"name", "", "provider \"p\": the name cannot be empty"},
      {"name", "q", "provider \"q\" already exists"},
      {"base_url", "", "provider \"p\": the base_url cannot be empty: no client has an endpoint to call"},
      {"base_url", "localhost:8080",
       "provider \"p\": base_url \"localhost:8080\" is not absolute: it needs a scheme and a host"},
      {"kind", "", "provider \"p\": unknown kind \"\" (valid: openai | anthropic | mock)"},
      {"kind", "OpenAI", "provider \"p\": unknown kind \"OpenAI\" (valid: openai | anthropic | mock)"},
      {"model", "x", "provider \"p\": unknown field \"model\" (valid: name | base_url | api_key | kind)"},
      {"Name", "r", "provider \"p\": unknown field \"Name\" (valid: name | base_url | api_key | kind)"},
  };
  for (const auto& c : cases) {
    auto r = UpdateProviderField(*db_, ctx_, "p", c.field, c.value);
    ASSERT_FALSE(r) << c.field << "=" << c.value;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto p = ProviderByName(*db_, ctx_, "p");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->BaseURL, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(p->APIKey, "key");
  EXPECT_EQ(p->Kind, "openai");
}

TEST_F(ProvidersTest, UpdateChangesOneField) {
  Provider p = MustAddProvider("p", "key");
  Model m = MustAddModel(p.ID, "m");

  auto same = UpdateProviderField(*db_, ctx_, "p", "name", "p");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->Name, "p");
  EXPECT_EQ(same->ID, p.ID);

  auto kind = UpdateProviderField(*db_, ctx_, "p", "kind", "anthropic");
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->Kind, "anthropic");

  auto url = UpdateProviderField(*db_, ctx_, "p", "base_url", "https://api.example.com");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->BaseURL, "https://api.example.com");

  auto key = UpdateProviderField(*db_, ctx_, "p", "api_key", "");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->APIKey, "");

  // A rename carries the provider's models along.
  auto renamed = UpdateProviderField(*db_, ctx_, "p", "name", "p2");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->Name, "p2");
  EXPECT_EQ(renamed->ID, p.ID);
  EXPECT_TRUE(Is(ProviderByName(*db_, ctx_, "p"), ErrNotFound));
  auto moved = ModelByID(*db_, ctx_, m.ID);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Path(), "p2/m");
}

TEST_F(ProvidersTest, DeleteRefusesWhileAModelIsInUse) {
  Provider p = MustAddProvider("p");
  Model used = MustAddModel(p.ID, "m1");
  MustAddModel(p.ID, "m2");
  int64_t s = AddLocalSession("old work", used.ID, /*ended_at=*/5);

  auto r = DeleteProvider(*db_, ctx_, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "provider \"p\" cannot be removed: 1 of its models are in use:\n"
            "model p/m1 is in use by 1 session(s) and cannot be removed:\n"
            "  - session \"old work\" (id " +
                std::to_string(s) + ")");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM providers"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM models"), 2);
}

TEST_F(ProvidersTest, DeleteRefusalListsEveryBlockedModel) {
  Provider p = MustAddProvider("p");
  Model a = MustAddModel(p.ID, "a");
  Model b = MustAddModel(p.ID, "b/x");
  int64_t s = AddLocalSession("", a.ID);
  // A stored message names b; its session names no model.
  int64_t other = AddLocalSession("t", std::nullopt);
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO messages (session_id, role, model_id, created_at) VALUES (?, 'assistant', ?, 1)",
                        other, b.ID));

  auto r = DeleteProvider(*db_, ctx_, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "provider \"p\" cannot be removed: 2 of its models are in use:\n"
            "model p/a is in use by 1 session(s) and cannot be removed:\n"
            "  - session #" +
                std::to_string(s) +
                "\n"
                "model p/b/x is referenced by 1 message(s) and cannot be removed");
}

TEST_F(ProvidersTest, DeleteCascadesToModelsBindingsAndPrices) {
  Provider p = MustAddProvider("p");
  Provider keep = MustAddProvider("keep");
  Model b = MustAddModel(p.ID, "b");
  Model a = MustAddModel(p.ID, "a");
  Model k = MustAddModel(keep.ID, "k");
  ASSERT_TRUE(SetModelCapability(*db_, ctx_, p.ID, "a", "vision"));
  ASSERT_TRUE(AddModelAlias(*db_, ctx_, "main", a.ID, ""));
  ASSERT_TRUE(AddModelAlias(*db_, ctx_, "cheap", b.ID, "low"));
  ASSERT_TRUE(AddModelAlias(*db_, ctx_, "other", k.ID, ""));
  ASSERT_TRUE(SetModelCost(*db_, ctx_, p.ID, "a", 1, 0.1, 0, 2, ""));
  ASSERT_TRUE(SetModelCost(*db_, ctx_, p.ID, "unregistered", 1, 0.1, 0, 2, ""));
  ASSERT_TRUE(SetModelCost(*db_, ctx_, keep.ID, "k", 1, 0.1, 0, 2, ""));

  auto removed = DeleteProvider(*db_, ctx_, "p");
  ASSERT_TRUE(removed) << removed.error().message();
  ASSERT_EQ(removed->size(), 2u);
  EXPECT_EQ((*removed)[0].Name, "a");
  EXPECT_EQ((*removed)[0].ProviderName, "p");
  EXPECT_TRUE((*removed)[0].Capabilities.empty());  // the look-ups skip capabilities
  EXPECT_EQ((*removed)[1].Name, "b");

  EXPECT_TRUE(Is(ProviderByName(*db_, ctx_, "p"), ErrNotFound));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM models"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_aliases"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_costs"), 1);
  EXPECT_TRUE(GetModelAlias(*db_, ctx_, "other"));
}

TEST_F(ProvidersTest, AnswersNeverCarryTheKey) {
  auto p = AddProvider(*db_, ctx_, "p", "http://h/", "sk-secret", "openai");
  ASSERT_TRUE(p);
  p->CreatedAt = 1700000000000;
  std::string text = json::Encode(p->Public().ToJSON());
  EXPECT_EQ(text, "{\"id\":" + std::to_string(p->ID) +
                      ",\"name\":\"p\",\"base_url\":\"http://h/\",\"kind\":\"openai\",\"created_at\":1700000000000}");
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_EQ(text.find("api_key"), std::string::npos);
}

TEST_F(ProvidersTest, RequestsCarryTheKeyIn) {
  auto j = json::Parse(R"({"name":"p","base_url":"http://h/","api_key":"sk-1","kind":"mock","extra":1})");
  ASSERT_TRUE(j);
  auto p = Provider::FromJSON(*j);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "p");
  EXPECT_EQ(p->BaseURL, "http://h/");
  EXPECT_EQ(p->APIKey, "sk-1");
  EXPECT_EQ(p->Kind, "mock");

  auto bad = json::Parse(R"({"name":"p","api_key":7})");
  ASSERT_TRUE(bad);
  auto refused = Provider::FromJSON(*bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "provider api_key: want a string");
}

TEST_F(ProvidersTest, ImportWriterUsesItsOwnWordsAndNoKey) {
  auto st = addProviderOn(db_->conn(), ctx_, "p", "http://h/", "Mock");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown kind \"Mock\" (valid: openai | anthropic | mock)");
  ASSERT_TRUE(addProviderOn(db_->conn(), ctx_, "mock", "http://h/", ""));
  auto p = ProviderByName(*db_, ctx_, "mock");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Kind, "mock");
  EXPECT_EQ(p->APIKey, "");
  auto url = addProviderOn(db_->conn(), ctx_, "x", "", "");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(),
            "add provider \"x\": the base_url cannot be empty: no client has an endpoint to call");
}

}  // namespace
}  // namespace kiv::db
