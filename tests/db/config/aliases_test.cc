#include "db/config/aliases.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "db/config/costs.h"
#include "db/core/db.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class AliasesTest : public testing::ProviderStoreTest {
 protected:
};

TEST(ValidAliasTest, Names) {
  for (const char* ok : {"main", "review.beta", "fast:1+x", "a-b_c", "Z9"}) EXPECT_TRUE(ValidAlias(ok)) << ok;
  for (const char* bad : {"", "has blank", "a/b", "tab\t", "ü", "a,b"}) EXPECT_FALSE(ValidAlias(bad)) << bad;
}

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
  EXPECT_TRUE(Is(AddModelAlias(*db_, ctx_, "main", 999, ""), ErrNotFound));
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
  EXPECT_EQ((*list)[0].Alias, "Main");
  EXPECT_EQ((*list)[1].Alias, "cheap");
  EXPECT_EQ((*list)[2].Alias, "watcher");
  EXPECT_EQ((*list)[2].Effort, "low");
  EXPECT_EQ((*list)[2].ProviderName, "p");
  EXPECT_EQ(json::Encode((*list)[2].ToJSON()),
            R"({"alias":"watcher","model_id":)" + std::to_string(a.ID) +
                R"(,"effort":"low","provider_name":"p","model_name":"a"})");
  ModelAlias bare{.Alias = "x", .ModelID = 4};
  EXPECT_EQ(json::Encode(bare.ToJSON()), R"({"alias":"x","model_id":4})");
}

TEST_F(AliasesTest, RemoveAndLookUpAnswerNotFound) {
  Model a = MustAddModel("a");
  ASSERT_TRUE(AddModelAlias(*db_, ctx_, "main", a.ID, ""));
  ASSERT_TRUE(RmModelAlias(*db_, ctx_, "main"));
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
  EXPECT_EQ(cheap->ReasoningEffort, "low");
}

TEST_F(AliasesTest, SetProjectModel) {
  int64_t local = 0;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT id FROM projects WHERE name = 'local'").Scan({&local}));
  for (const char* bad : {"", "a b", "p/m"}) {
    auto st = SetProjectModel(*db_, ctx_, local, bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "project model: invalid alias " + Quote(bad) + " (want [A-Za-z0-9._:+-]+)");
  }
  auto missing = SetProjectModel(*db_, ctx_, 99999, "main");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found");

  // An alias that nothing binds is accepted: it is resolved at a session's first turn.
  ASSERT_TRUE(SetProjectModel(*db_, ctx_, local, "unbound.alias"));
  std::string model;
  int64_t updated = 0;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT model, updated_at FROM projects WHERE id = ?", local).Scan({&model, &updated}));
  EXPECT_EQ(model, "unbound.alias");
  EXPECT_GT(updated, 0);
}

// ---- prices ----

TEST_F(AliasesTest, CostUpsertKeepsOneRowAndItsCreationTime) {
  auto first = SetModelCost(*db_, ctx_, p_.ID, "not-registered", 3, 0.3, 3.75, 15, "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Currency, "$");
  EXPECT_EQ(first->ProviderName, "p");
  EXPECT_EQ(first->ModelName, "not-registered");
  EXPECT_EQ(first->CreatedAt, first->UpdatedAt);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto second = SetModelCost(*db_, ctx_, p_.ID, "not-registered", 1, 0.1, 0, 5, "€");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_GT(second->UpdatedAt, first->UpdatedAt);
  EXPECT_EQ(second->Input, 1);
  EXPECT_EQ(second->CacheRead, 0.1);
  EXPECT_EQ(second->CacheWrite, 0);
  EXPECT_EQ(second->Output, 5);
  EXPECT_EQ(second->Currency, "€");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_costs"), 1);
}

TEST_F(AliasesTest, CostLookUpsAndList) {
  auto q = AddProvider(*db_, ctx_, "a", "http://h/", "", "");
  ASSERT_TRUE(q);
  ASSERT_TRUE(SetModelCost(*db_, ctx_, p_.ID, "z", 1, 0, 0, 1, ""));
  ASSERT_TRUE(SetModelCost(*db_, ctx_, p_.ID, "b", 2, 0, 0, 2, ""));
  ASSERT_TRUE(SetModelCost(*db_, ctx_, q->ID, "y", 3, 0, 0, 3, ""));

  auto by_name = ModelCostFor(*db_, ctx_, "p", "b");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->Input, 2);
  auto by_id = ModelCostByProviderModel(*db_, ctx_, q->ID, "y");
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->ProviderName, "a");
  for (auto r : {ModelCostFor(*db_, ctx_, "p", "y"), ModelCostFor(*db_, ctx_, "nope", "b"),
                 ModelCostByProviderModel(*db_, ctx_, p_.ID, "missing")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not found");
  }

  auto list = ListModelCosts(*db_, ctx_);
  ASSERT_TRUE(list);
  std::vector<std::string> keys;
  for (const auto& c : *list) keys.push_back(c.ProviderName + "/" + c.ModelName);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/y", "p/b", "p/z"}));
}

TEST_F(AliasesTest, CostJSONForm) {
  ModelCost c{.ID = 1, .ProviderID = 2, .ProviderName = "p", .ModelName = "m", .Input = 3, .CacheRead = 0.3,
              .CacheWrite = 0, .Output = 15, .Currency = "$", .CreatedAt = 10, .UpdatedAt = 11};
  EXPECT_EQ(json::Encode(c.ToJSON()),
            R"({"id":1,"provider_id":2,"provider_name":"p","model_name":"m","input":3,"cache_read":0.3,)"
            R"("cache_write":0,"output":15,"currency":"$","created_at":10,"updated_at":11})");
}

TEST(ModelCostAmountTest, Formula) {
  ModelCost c{.Input = 2, .CacheRead = 0.2, .CacheWrite = 4, .Output = 10};
  struct Case {
    int64_t in, cache_read, cache_write, out;
    double want;
  };
  const Case cases[] = {
      // (500,000 × 2 + 400,000 × 0.2 + 100,000 × 4 + 50,000 × 10) ÷ 1,000,000
      {1000000, 400000, 100000, 50000, 1.98},
      // cache counts above the input count price no uncached input, never a negative part
      {100, 400000, 100000, 0, (400000 * 0.2 + 100000 * 4.0) / 1e6},
      {0, 0, 0, 0, 0},
      {1000000, 0, 0, 0, 2},
  };
  for (const auto& k : cases) {
    EXPECT_DOUBLE_EQ(c.Amount(k.in, k.cache_read, k.cache_write, k.out), k.want)
        << k.in << " " << k.cache_read << " " << k.cache_write << " " << k.out;
  }
}

TEST_F(AliasesTest, ImportCostWriterRefusesNegativeRates) {
  struct Case {
    ModelCost cost;
    std::string want;
  };
  const Case cases[] = {
      {{.Input = -1, .CacheRead = -2}, "set model cost: input -1 is negative \u2014 rates must be non-negative"},
      {{.CacheRead = -0.5}, "set model cost: cache_read -0.5 is negative \u2014 rates must be non-negative"},
      {{.CacheWrite = -1e6}, "set model cost: cache_write -1e+06 is negative \u2014 rates must be non-negative"},
      {{.Output = -0.00001}, "set model cost: output -1e-05 is negative \u2014 rates must be non-negative"},
  };
  for (const auto& c : cases) {
    auto st = setModelCostOn(db_->conn(), ctx_, p_.ID, "m", c.cost);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_costs"), 0);
  ASSERT_TRUE(setModelCostOn(db_->conn(), ctx_, p_.ID, "m", {.Input = 1, .Output = 2}));
  auto stored = ModelCostFor(*db_, ctx_, "p", "m");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Currency, "$");
}

}  // namespace
}  // namespace kiv::db
