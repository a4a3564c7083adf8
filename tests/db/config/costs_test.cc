/*
 * Exercises the price rates kept per provider and model, and the amount computed from them for a
 * number of tokens. Rates are written either by SetModelCost or by the writer that applies a
 * configuration, and both go to the same row, which the lookups and the list read back. The two
 * writers refuse bad rates with the same messages but treat the hour-long cache rate differently.
 * The amount tests need no database, since they work on a plain cost value.
 */
#include "db/config/costs.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/config/models.h"
#include "db/core/db.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class CostsTest : public testing::ProviderStoreTest {};

TEST_F(CostsTest, CostUpsertKeepsOneRowAndItsCreationTime) {
  // The rates come in the order input, cache read, cache write, output. The model name has no row
  // in models: a cost can be set before the model is registered. An empty currency is stored as
  // "$".
  auto first = SetModelCost(*db_, ctx_, p_.ID, "not-registered", 3, 0.3, 3.75, 15, "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Currency, "$");
  EXPECT_EQ(first->ProviderName, "p");
  EXPECT_EQ(first->ModelName, "not-registered");
  EXPECT_EQ(first->CreatedAt, first->UpdatedAt);
  // Without the pause both writes could fall within one clock tick, and the strict comparison of
  // the update times below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto second = SetModelCost(*db_, ctx_, p_.ID, "not-registered", 1, 0.1, 0, 5, "€");
  ASSERT_TRUE(second);
  // The same id shows that the row was updated in place, not deleted and inserted again.
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_GT(second->UpdatedAt, first->UpdatedAt);
  EXPECT_EQ(second->Input, 1);
  EXPECT_EQ(second->CacheRead, 0.1);
  // Zero is a rate like any other and replaces the earlier 3.75; it does not mean "leave
  // unchanged".
  EXPECT_EQ(second->CacheWrite, 0);
  EXPECT_EQ(second->Output, 5);
  EXPECT_EQ(second->Currency, "€");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_costs"), 1);
}

TEST_F(CostsTest, CostLookUpsAndList) {
  // Added after the fixture's provider p but named before it, so the list order below can come
  // from the name and not from the id.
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
  // Three ways to miss: y exists but under provider a, the provider nope is unknown, and the model
  // missing has no cost.
  for (auto r : {ModelCostFor(*db_, ctx_, "p", "y"), ModelCostFor(*db_, ctx_, "nope", "b"),
                 ModelCostByProviderModel(*db_, ctx_, p_.ID, "missing")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not found");
  }

  auto list = ListModelCosts(*db_, ctx_);
  ASSERT_TRUE(list);
  std::vector<std::string> keys;
  for (const auto& c : *list) keys.push_back(c.ProviderName + "/" + c.ModelName);
  // Ordered by provider name, then by model name, though z was inserted before b.
  EXPECT_EQ(keys, (std::vector<std::string>{"a/y", "p/b", "p/z"}));
}

TEST_F(CostsTest, CostJSONForm) {
  ModelCost c{.ID = 1, .ProviderID = 2, .ProviderName = "p", .ModelName = "m", .Input = 3, .CacheRead = 0.3,
              .CacheWrite = 0, .Output = 15, .Currency = "$", .CreatedAt = 10, .UpdatedAt = 11};
  // A cache-write rate of zero is still written, while the unset hour-long rate has no key at all.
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
  // The input count includes the cached tokens, which are subtracted to get the uncached part. In
  // the second case 100 - 500,000 is taken as 0, leaving (80,000 + 400,000) / 1,000,000 = 0.48.
  const Case cases[] = {
      // (500,000 × 2 + 400,000 × 0.2 + 100,000 × 4 + 50,000 × 10) ÷ 1,000,000
      {1000000, 400000, 100000, 50000, 1.98},
      // cache counts above the input count price no uncached input, never a negative part
      {100, 400000, 100000, 0, (400000 * 0.2 + 100000 * 4.0) / 1e6},
      {0, 0, 0, 0, 0},
      {1000000, 0, 0, 0, 2},
  };
  for (const auto& k : cases) {
    // Compared within a few units in the last place, since the order of the floating-point sums
    // may differ from the one written in the table.
    EXPECT_DOUBLE_EQ(c.Amount(k.in, k.cache_read, k.cache_write, k.out), k.want)
        << k.in << " " << k.cache_read << " " << k.cache_write << " " << k.out;
  }
}

// Cache writes kept for an hour are priced at their own rate; without one, at the cache-write rate.
TEST(ModelCostAmountTest, HourLongCacheWrites) {
  // The fifth argument of Amount says how many of the cache-write tokens are hour-long; they are
  // part of that count, not added to it. For 3000 writes with 2000 hour-long, the sum is 300 +
  // 3750 + 12,000 + 750 = 16,800, or 0.0168.
  ModelCost c{.Input = 3, .CacheRead = 0.3, .CacheWrite = 3.75, .CacheWrite1h = 6, .Output = 15};
  // 100 uncached, 1000 written for five minutes, 2000 for an hour, 50 out.
  EXPECT_DOUBLE_EQ(c.Amount(3100, 0, 3000, 50, 2000), (100 * 3 + 1000 * 3.75 + 2000 * 6 + 50 * 15) / 1e6);
  // With the argument left out, no write counts as hour-long and all 3000 cost 3.75.
  EXPECT_DOUBLE_EQ(c.Amount(3100, 0, 3000, 50), (100 * 3 + 3000 * 3.75 + 50 * 15) / 1e6);
  // The 9000 is cut to the 3000 writes there are, so none is left at the five-minute rate and that
  // part cannot turn negative.
  EXPECT_DOUBLE_EQ(c.Amount(3100, 0, 3000, 50, 9000), (100 * 3 + 3000 * 6 + 50 * 15) / 1e6)
      << "no more hour-long writes than writes";
  // An unset rate differs from a rate of 0: unset falls back to 3.75, while 0 would make hour-long
  // writes free.
  c.CacheWrite1h.reset();
  EXPECT_DOUBLE_EQ(c.Amount(3100, 0, 3000, 50, 2000), (100 * 3 + 3000 * 3.75 + 50 * 15) / 1e6);
}

TEST_F(CostsTest, HourLongRateIsStoredAndKeptByTheConfigurationWriter) {
  auto set = SetModelCost(*db_, ctx_, p_.ID, "m", 3, 0.3, 3.75, 15, "$", 6);
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_TRUE(set->CacheWrite1h);
  EXPECT_EQ(*set->CacheWrite1h, 6);
  EXPECT_EQ(json::Encode(set->ToJSON()).find(R"("cache_write":3.75,"cache_write_1h":6,)") != std::string::npos, true);
  // The optional rate is checked like the others, and a refused call leaves the stored 6 in place.
  EXPECT_FALSE(SetModelCost(*db_, ctx_, p_.ID, "m", 3, 0.3, 3.75, 15, "$", -1));

  // The configuration file names no hour-long rate: applying it leaves the one set here.
  ASSERT_TRUE(setModelCostOn(db_->conn(), ctx_, p_.ID, "m", {.Input = 4, .CacheWrite = 5, .Output = 20}));
  auto kept = ModelCostFor(*db_, ctx_, "p", "m");
  ASSERT_TRUE(kept);
  // The input rate did change from 3 to 4, so the row was really written and the hour-long rate
  // survived that write.
  EXPECT_EQ(kept->Input, 4);
  ASSERT_TRUE(kept->CacheWrite1h);
  EXPECT_EQ(*kept->CacheWrite1h, 6);

  // Set again without it: the cache-write rate prices hour-long writes again.
  auto cleared = SetModelCost(*db_, ctx_, p_.ID, "m", 3, 0.3, 3.75, 15, "$");
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->CacheWrite1h);
}

TEST_F(CostsTest, ImportCostWriterRefusesNegativeRates) {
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
  // The first case has two negative rates but its message names only input: the check stops at the
  // first bad rate.
  for (const auto& c : cases) {
    auto st = setModelCostOn(db_->conn(), ctx_, p_.ID, "m", c.cost);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_costs"), 0);
  ASSERT_TRUE(setModelCostOn(db_->conn(), ctx_, p_.ID, "m", {.Input = 1, .Output = 2}));
  auto stored = ModelCostFor(*db_, ctx_, "p", "m");
  ASSERT_TRUE(stored);
  // No currency was given here either, and the configuration writer ends up with the same "$" as
  // SetModelCost.
  EXPECT_EQ(stored->Currency, "$");
}

// Rates are finite and non-negative, by both writers, and each refusal names the rate.
TEST_F(CostsTest, RatesMustBeFiniteAndNonNegative) {
  // NaN compares false with every number, so a test for "below zero" alone would let it through;
  // hence the separate check for finite values.
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double in, read, write, out;
    std::string want;
  } cases[] = {
      {inf, 0, 0, 0, "set model cost: input +Inf is not a finite number \u2014 rates must be finite and non-negative"},
      {0, nan, 0, 0, "set model cost: cache_read NaN is not a finite number \u2014 rates must be finite and non-negative"},
      {0, 0, -inf, 0, "set model cost: cache_write -Inf is not a finite number \u2014 rates must be finite and non-negative"},
      {0, 0, 0, -1, "set model cost: output -1 is negative \u2014 rates must be non-negative"},
  };
  // The case with -Inf is reported as not finite rather than as negative, so for that rate
  // finiteness is decided before the sign.
  for (const auto& c : cases) {
    auto r = SetModelCost(*db_, ctx_, p_.ID, "m", c.in, c.read, c.write, c.out, "");
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    ModelCost cost;
    cost.Input = c.in;
    cost.CacheRead = c.read;
    cost.CacheWrite = c.write;
    cost.Output = c.out;
    // The same rates go through the configuration writer, which must answer with the identical
    // message.
    auto st = setModelCostOn(db_->conn(), ctx_, p_.ID, "m", cost);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_costs"), 0);
}

}  // namespace
}  // namespace kiv::db
