/*
 * Exercises model aliases, short names bound to a stored model with an optional reasoning effort,
 * and the alias a project keeps as its model. Most tests register a model through the fixture,
 * bind aliases to its id and read them back through the list, the lookup or a direct query. The
 * model has to exist before an alias is bound to it, whereas a project accepts an alias that
 * nothing binds yet.
 */
#include "db/config/aliases.h"


#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class AliasesTest : public testing::ProviderStoreTest {
 protected:
};

// The accepted set is ASCII letters, digits and . _ : + -, with at least one character. The slash
// is refused although model names such as org/b contain it.
TEST(ValidAliasTest, Names) {
  for (const char* ok : {"main", "review.beta", "fast:1+x", "a-b_c", "Z9"}) EXPECT_TRUE(ValidAlias(ok)) << ok;
  for (const char* bad : {"", "has blank", "a/b", "tab\t", "ü", "a,b"}) EXPECT_FALSE(ValidAlias(bad)) << bad;
}

// Efforts are matched with their case, so "High" is refused where "high" is valid.
TEST_F(AliasesTest, AddRefusals) {
  Model m = MustAddModel("m");
  struct Case {
    std::string alias;
    int64_t model_id;
    std::string effort, want;
  };
  const Case cases[] = {
      {"", m.ID, "", "model alias set: invalid alias \"\" (want [A-Za-z0-9._:+-]+)"},
      {"a b", m.ID, "", "model alias set: invalid alias \"a b\" (want [A-Za-z0-9._:+-]+)"},
      {"p/m", m.ID, "", "model alias set: invalid alias \"p/m\" (want [A-Za-z0-9._:+-]+)"},
      {"main", m.ID, "High",
       "model alias set: invalid reasoning_effort \"High\" (valid: none | minimal | low | medium | high | xhigh | max)"},
      {"main", 999, "", "model alias set: no model with id 999: not found"},
  };
  for (const auto& c : cases) {
    auto r = AddModelAlias(*db_, ctx_, c.alias, c.model_id, c.effort);
    ASSERT_FALSE(r) << c.alias;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The message carries a prefix and the id, yet the error still matches ErrNotFound, so callers
  // can test the cause without comparing text.
  EXPECT_TRUE(Is(AddModelAlias(*db_, ctx_, "main", 999, ""), ErrNotFound));
  // None of the refused calls may leave a row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_aliases"), 0);
}

TEST_F(AliasesTest, RebindReplacesInPlace) {
  Model a = MustAddModel("a");
  Model b = MustAddModel("org/b");
  auto first = AddModelAlias(*db_, ctx_, "main", a.ID, "high");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Alias, "main");
  EXPECT_EQ(first->ModelID, a.ID);
  EXPECT_EQ(first->Effort, "high");
  EXPECT_EQ(first->ProviderName, "p");
  EXPECT_EQ(first->ModelName, "a");

  // Binding the same alias again replaces the whole binding: the empty effort overwrites "high"
  // and is not read as "keep the old one".
  auto second = AddModelAlias(*db_, ctx_, "main", b.ID, "");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ModelID, b.ID);
  EXPECT_EQ(second->Effort, "");
  EXPECT_EQ(second->ModelName, "org/b");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_aliases"), 1);
}

TEST_F(AliasesTest, ListIsByAliasWithNames) {
  Model a = MustAddModel("a");
  ASSERT_TRUE(AddModelAlias(*db_, ctx_, "watcher", a.ID, "low"));
  ASSERT_TRUE(AddModelAlias(*db_, ctx_, "Main", a.ID, ""));
  ASSERT_TRUE(AddModelAlias(*db_, ctx_, "cheap", a.ID, ""));
  auto list = ListModelAliases(*db_, ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // The order is by byte value, so the capital M comes before the lower-case c and w.
  EXPECT_EQ((*list)[0].Alias, "Main");
  EXPECT_EQ((*list)[1].Alias, "cheap");
  EXPECT_EQ((*list)[2].Alias, "watcher");
  EXPECT_EQ((*list)[2].Effort, "low");
  EXPECT_EQ((*list)[2].ProviderName, "p");
  EXPECT_EQ(json::Encode((*list)[2].ToJSON()),
            R"({"alias":"watcher","model_id":)" + std::to_string(a.ID) +
                R"(,"effort":"low","provider_name":"p","model_name":"a"})");
  // An empty effort, provider name or model name is left out of the JSON rather than written as an
  // empty string.
  ModelAlias bare{.Alias = "x", .ModelID = 4};
  EXPECT_EQ(json::Encode(bare.ToJSON()), R"({"alias":"x","model_id":4})");
}

TEST_F(AliasesTest, RemoveAndLookUpAnswerNotFound) {
  Model a = MustAddModel("a");
  ASSERT_TRUE(AddModelAlias(*db_, ctx_, "main", a.ID, ""));
  ASSERT_TRUE(RmModelAlias(*db_, ctx_, "main"));
  // The alias main was removed just above, so both calls find no row: one for a name that is gone,
  // one for a name that was not bound.
  for (auto st : {RmModelAlias(*db_, ctx_, "main"), RmModelAlias(*db_, ctx_, "never")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "not found");
  }
  auto got = GetModelAlias(*db_, ctx_, "main");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "not found");
  EXPECT_TRUE(Is(ModelForAlias(*db_, ctx_, "main"), ErrNotFound));
  // The model itself stays.
  EXPECT_TRUE(ModelByID(*db_, ctx_, a.ID));
}

TEST_F(AliasesTest, ModelForAliasPutsTheAliasEffortOverTheModels) {
  Model m = MustAddModel("m", "low");
  // Set in the store after m was returned, so the 100000 expected below shows that the lookup
  // reads the stored model.
  ASSERT_TRUE(SetModelUsableContext(*db_, ctx_, p_.ID, "m", 100000));
  ASSERT_TRUE(AddModelAlias(*db_, ctx_, "main", m.ID, "high"));
  ASSERT_TRUE(AddModelAlias(*db_, ctx_, "cheap", m.ID, ""));
  auto main = ModelForAlias(*db_, ctx_, "main");
  ASSERT_TRUE(main) << main.error().message();
  EXPECT_EQ(main->ID, m.ID);
  EXPECT_EQ(main->ProviderName, "p");
  EXPECT_EQ(main->ReasoningEffort, "high");
  EXPECT_EQ(main->UsableContext, 100000);
  EXPECT_EQ(main->ReasoningRoundtrip, "all");
  auto cheap = ModelForAlias(*db_, ctx_, "cheap");
  ASSERT_TRUE(cheap);
  // An empty alias effort does not blank the model's own: cheap keeps "low", while main gets
  // "high" from its alias.
  EXPECT_EQ(cheap->ReasoningEffort, "low");
}

TEST_F(AliasesTest, SetProjectModel) {
  int64_t local = 0;
  // The test creates no project itself; it relies on the store already holding one named local.
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT id FROM projects WHERE name = 'local'").Scan({&local}));
  for (const char* bad : {"", "a b", "p/m"}) {
    auto st = SetProjectModel(*db_, ctx_, local, bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "project model: invalid alias " + Quote(bad) + " (want [A-Za-z0-9._:+-]+)");
  }
  // The alias is well formed here, so the refusal comes from the project id, and it has no
  // "project model:" prefix.
  auto missing = SetProjectModel(*db_, ctx_, 99999, "main");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found");

  // An alias that nothing binds is accepted: it is resolved at a session's first turn.
  ASSERT_TRUE(SetProjectModel(*db_, ctx_, local, "unbound.alias"));
  std::string model;
  int64_t updated = 0;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT model, updated_at FROM projects WHERE id = ?", local).Scan({&model, &updated}));
  // The project stores the alias text itself, not the id of a model.
  EXPECT_EQ(model, "unbound.alias");
  EXPECT_GT(updated, 0);
}

}  // namespace
}  // namespace kiv::db
