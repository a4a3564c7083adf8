/*
 * Checks usage accounting from stored message rows up to the final bill. The fixture tests insert
 * sessions and messages through the store, then read totals back for one session, its tree of
 * descendants or many sessions at once. The plain tests call the arithmetic underneath directly,
 * without a database. One rule runs through both: a measured cost is billed in dollars, tokens
 * without one are estimated from the model's price row in that row's currency, and a model without
 * a price row adds tokens but no estimate.
 */
#include "db/work/usage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/config/costs.h"
#include "db/core/db.h"
#include "db/config/models.h"
#include "db/projects/projects.h"
#include "db/config/providers.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class UsageTest : public testing::StoreTest {
 protected:
  // Test bodies use the ids stored here, so the asserts stop the setup at the first failed insert.
  // The "free" model deliberately gets no SetModelCost call, which makes it the unpriced case.
  void Seed() override {
    project_ = MustAddProject("work").ID;
    ASSERT_NE(project_, 0);
    auto prov = AddProvider(*db_, ctx_, "anth", "https://api.example.com", "", "anthropic");
    ASSERT_TRUE(prov) << prov.error().message();
    dollar_ = MustModel(prov->ID, "dollar");
    euro_ = MustModel(prov->ID, "euro");
    free_ = MustModel(prov->ID, "free");
    // Prices are per million tokens, in the order input, cache read, cache write, output. Both
    // models share the same numbers, so only the currency can tell their bills apart.
    ASSERT_TRUE(SetModelCost(*db_, ctx_, prov->ID, "dollar", 3, 0.3, 3.75, 15, "$"));
    ASSERT_TRUE(SetModelCost(*db_, ctx_, prov->ID, "euro", 3, 0.3, 3.75, 15, "€"));
  }

  // Returns a value, so it can't use the ASSERT macros, which need a void function. A failure is
  // recorded with EXPECT and 0 comes back.
  int64_t MustModel(int64_t provider, const std::string& name) {
    auto m = AddModel(*db_, ctx_, provider, name, "");
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->ID : 0;
  }

  // A parent of 0 stands for a root session and is stored as no parent at all, not as the id 0.
  int64_t NewSession(int64_t parent = 0) {
    return InsertSession(
        {.project_id = project_, .parent_id = parent == 0 ? std::nullopt : std::optional<int64_t>(parent)});
  }

  // A message row with its token counts; one without a model is the user's.
  void AddMsg(int64_t session, std::optional<int64_t> model, int64_t in, int64_t cached, int64_t written, int64_t out,
              double measured = 0) {
    InsertMessage({.session_id = session,
                   .role = model ? "assistant" : "user",
                   .model_id = model,
                   .tokens_in = in,
                   .tokens_cached = cached,
                   .tokens_cache_write = written,
                   .tokens_out = out,
                   .measured_cost = measured});
  }

  SessionUsage MustUsage(int64_t id) {
    auto u = GetSessionUsage(*db_, ctx_, id);
    EXPECT_TRUE(u) << u.error().message();
    return u ? *u : SessionUsage{};
  }

  int64_t project_ = 0;
  int64_t dollar_ = 0, euro_ = 0, free_ = 0;
};

TEST_F(UsageTest, EmptySessionIsZero) {
  const int64_t s = NewSession();
  SessionUsage u = MustUsage(s);
  EXPECT_EQ(u.TokensIn, 0);
  EXPECT_EQ(u.CostCurrency, "");
  EXPECT_EQ(u.CostAmount, 0);
  // The whole string is compared, so key order counts, and so does the absence of the currency,
  // mixed and clamped keys when there is nothing to bill.
  EXPECT_EQ(
      u.ToJSON().dump(),
      R"({"last_tokens_in":0,"tokens_in":0,"tokens_cached":0,"tokens_cache_write":0,"tokens_out":0,"cost_amount":0.0})");
  auto stats = SessionStats(*db_, ctx_, s);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->turns, 0);
  EXPECT_EQ(stats->tokens, 0);
  // An id with no session gives zero stats, not an error.
  auto unknown = SessionStats(*db_, ctx_, 999);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->turns, 0);
}

TEST_F(UsageTest, EstimatedAmount) {
  const int64_t s = NewSession();
  AddMsg(s, dollar_, 10000, 6000, 2000, 500);
  SessionUsage u = MustUsage(s);
  EXPECT_EQ(u.TokensIn, 10000);
  EXPECT_EQ(u.TokensCached, 6000);
  EXPECT_EQ(u.TokensCacheWrite, 2000);
  EXPECT_EQ(u.TokensOut, 500);
  EXPECT_EQ(u.CostCurrency, "$");
  // Cached and written tokens are part of the input, so 10000 - 6000 - 2000 = 2000 are billed at
  // the full price: 2000*3 + 6000*0.3 + 2000*3.75 + 500*15 = 22800, over a million 0.0228.
  EXPECT_NEAR(u.CostAmount, 0.0228, 1e-12);
  EXPECT_FALSE(u.CostMixed);
  EXPECT_FALSE(u.CostClamped);
}

TEST_F(UsageTest, StatsCountEveryRole) {
  const int64_t s = NewSession();
  AddMsg(s, std::nullopt, 5, 0, 0, 0);
  AddMsg(s, dollar_, 100, 0, 0, 20);
  auto stats = SessionStats(*db_, ctx_, s);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->turns, 2);
  // Input and output of both rows, the user's included: 5 + 100 + 20.
  EXPECT_EQ(stats->tokens, 125);
  // A message no model produced counts nowhere in the usage.
  EXPECT_EQ(MustUsage(s).TokensIn, 100);
}

TEST_F(UsageTest, TreeIncludesDescendants) {
  const int64_t root = NewSession();
  const int64_t child = NewSession(root);
  const int64_t grandchild = NewSession(child);
  const int64_t stranger = NewSession();
  AddMsg(root, dollar_, 1000, 0, 0, 10);
  AddMsg(root, dollar_, 1500, 0, 0, 10);
  AddMsg(child, dollar_, 200, 0, 0, 1);
  AddMsg(grandchild, dollar_, 30, 0, 0, 1);
  AddMsg(stranger, dollar_, 4, 0, 0, 1);

  SessionUsage u = MustUsage(root);
  // 1000 + 1500 + 200 + 30: all levels below the root count, and the unrelated session's 4 stay
  // out.
  EXPECT_EQ(u.TokensIn, 2730);
  EXPECT_EQ(u.TokensOut, 22);
  EXPECT_EQ(u.LastTokensIn, 1500);  // its own newest prompt, not a descendant's

  auto tree = SessionTreeCost(*db_, ctx_, root);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->TokensIn, 2730);
  // The tree cost carries sums only; the newest prompt belongs to a single session and stays 0
  // here.
  EXPECT_EQ(tree->LastTokensIn, 0);
  EXPECT_NEAR(tree->CostAmount, (2730 * 3.0 + 22 * 15.0) / 1e6, 1e-15);

  // The sum runs downwards only: 200 of its own plus the grandchild's 30, nothing from the root.
  EXPECT_EQ(MustUsage(child).TokensIn, 230);
  auto all = SessionUsages(*db_, ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ(all->at(stranger).TokensIn, 4);
  EXPECT_EQ(all->at(grandchild).LastTokensIn, 30);
}

// Both rows carry a measured cost, so no tokens remain to be estimated and the model's euro prices
// never enter the bill.
TEST_F(UsageTest, MeasuredGroupBillsOnlyDollars) {
  const int64_t s = NewSession();
  AddMsg(s, euro_, 1000, 0, 0, 100, 0.25);
  AddMsg(s, euro_, 2000, 0, 0, 100, 0.5);
  SessionUsage u = MustUsage(s);
  EXPECT_EQ(u.TokensIn, 3000);
  EXPECT_EQ(u.CostCurrency, "$");
  EXPECT_DOUBLE_EQ(u.CostAmount, 0.75);
  EXPECT_FALSE(u.CostMixed);
}

TEST_F(UsageTest, UnpricedModelIsCountedNotBilled) {
  const int64_t s = NewSession();
  AddMsg(s, free_, 100, 300, 0, 5);  // cached above input: still no clamp without a price
  SessionUsage u = MustUsage(s);
  EXPECT_EQ(u.TokensIn, 100);
  EXPECT_EQ(u.CostCurrency, "");
  EXPECT_EQ(u.CostAmount, 0);
  EXPECT_FALSE(u.CostClamped);
}

// Rows of one model form one group. The first row is paid by its measured 0.01; only the second
// row's tokens are estimated, in euros. The amounts are added without conversion, and CostMixed is
// what tells a reader so.
TEST_F(UsageTest, MeasuredPlusEstimatedRemainderIsMixed) {
  const int64_t s = NewSession();
  AddMsg(s, euro_, 1000, 200, 0, 100, 0.01);
  AddMsg(s, euro_, 10000, 6000, 2000, 500);
  SessionUsage u = MustUsage(s);
  EXPECT_EQ(u.TokensIn, 11000);
  EXPECT_EQ(u.TokensCached, 6200);
  EXPECT_EQ(u.CostCurrency, "$");  // the measured bill comes first
  EXPECT_TRUE(u.CostMixed);
  EXPECT_NEAR(u.CostAmount, 0.01 + 0.0228, 1e-12);
  EXPECT_EQ(u.ToJSON()["cost_mixed"], true);
}

TEST_F(UsageTest, ClampedEstimate) {
  const int64_t s = NewSession();
  AddMsg(s, dollar_, 1000, 1500, 0, 200);
  SessionUsage u = MustUsage(s);
  EXPECT_TRUE(u.CostClamped);
  // 1500 cached tokens exceed the 1000 of input, so the uncached part is held at 0 instead of
  // -500: 1500*0.3 + 200*15 = 3450, over a million 0.00345.
  EXPECT_NEAR(u.CostAmount, 0.00345, 1e-12);
  EXPECT_EQ(u.ToJSON()["cost_clamped"], true);
}

TEST(UsageGroupCostsTest, WorkedCases) {
  ModelCost dollar;
  dollar.Currency = "$";
  dollar.Input = 3;
  dollar.CacheRead = 0.3;
  dollar.CacheWrite = 3.75;
  dollar.Output = 15;
  ModelCost euro = dollar;
  euro.Currency = "€";

  struct Case {
    const char* name;
    std::optional<ModelCost> cost;
    // The nine numbers are input, cached, written and output for the whole group, the same four
    // for its measured rows, then the measured cost.
    ModelGroupUsage g;
    std::vector<std::pair<std::string, double>> bills;
    bool clamped;
  };
  // The estimate covers totals minus the measured part: in "measured and remainder" 2000 - 1000
  // input and 100 - 50 output are left, giving 0.00375 euros after the 0.1 dollars. A price row
  // with zero prices still yields a bill of 0 when tokens remain, while a missing row yields none.
  const std::vector<Case> cases = {
      {"estimate only", dollar, {10000, 6000, 2000, 500, 0, 0, 0, 0, 0}, {{"$", 0.0228}}, false},
      {"all measured", euro, {1000, 10, 0, 50, 1000, 10, 0, 50, 0.2}, {{"$", 0.2}}, false},
      {"measured and remainder",
       euro,
       {2000, 0, 0, 100, 1000, 0, 0, 50, 0.1},
       {{"$", 0.1}, {"€", (1000 * 3.0 + 50 * 15.0) / 1e6}},
       false},
      {"no cost row", std::nullopt, {100, 500, 0, 10, 0, 0, 0, 0, 0}, {}, false},
      {"no cost row, measured", std::nullopt, {100, 0, 0, 10, 50, 0, 0, 5, 0.3}, {{"$", 0.3}}, false},
      {"clamped", dollar, {1000, 1500, 0, 200, 0, 0, 0, 0, 0}, {{"$", 0.00345}}, true},
      {"nothing left to estimate", dollar, {0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, false},
      {"zero-priced tokens still a bill", ModelCost{}, {10, 0, 0, 0, 0, 0, 0, 0, 0}, {{"", 0}}, false},
  };
  for (const auto& tc : cases) {
    // Declared inside the loop so that a clamp in one case can't carry over into the next.
    bool clamped = false;
    auto bills = groupCosts(tc.cost, tc.g, &clamped);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(bills.size(), tc.bills.size()) << tc.name;
    for (size_t i = 0; i < bills.size(); ++i) {
      EXPECT_EQ(bills[i].currency, tc.bills[i].first) << tc.name;
      EXPECT_NEAR(bills[i].amount, tc.bills[i].second, 1e-12) << tc.name;
    }
    EXPECT_EQ(clamped, tc.clamped) << tc.name;
  }
}

// The first bill fixes the currency. A later one in another currency sets the mixed flag but
// leaves the name alone, and its amount is still added: 1 + 2 + 0.5.
TEST(UsageGroupCostsTest, BillCurrency) {
  SessionUsage u;
  billCurrency(u, {"$", 1});
  billCurrency(u, {"$", 2});
  EXPECT_EQ(u.CostCurrency, "$");
  EXPECT_FALSE(u.CostMixed);
  billCurrency(u, {"€", 0.5});
  EXPECT_EQ(u.CostCurrency, "$");
  EXPECT_TRUE(u.CostMixed);
  EXPECT_DOUBLE_EQ(u.CostAmount, 3.5);
}

TEST(UsageChunksTest, DedupesAndCuts) {
  std::vector<int64_t> ids;
  for (int64_t i = 1; i <= 1025; ++i) ids.push_back(i);
  // A repeat of an id from the first chunk: 1025 distinct ids remain, cut into 512 + 512 + 1.
  ids.push_back(7);
  auto chunks = usageChunks(ids);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 512u);
  EXPECT_EQ(chunks[1].size(), 512u);
  EXPECT_EQ(chunks[2].size(), 1u);
  EXPECT_EQ(chunks[2][0], 1025);
  EXPECT_TRUE(usageChunks({}).empty());
  const int64_t twice[] = {5, 3, 5};
  // The first occurrence keeps its place, so the result is not sorted.
  EXPECT_EQ(usageChunks(twice), (std::vector<std::vector<int64_t>>{{5, 3}}));
}

TEST_F(UsageTest, ManySessionsAcrossChunks) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 1025; ++i) {
    const int64_t s = NewSession();
    ids.push_back(s);
    // Even i from 0 to 1024 get a message, which makes 513 sessions with usage; the others must be
    // missing from the map.
    if (i % 2 == 0) AddMsg(s, dollar_, i + 1, 0, 0, 1);
  }
  ids.push_back(ids[0]);  // listed twice
  auto got = SessionUsagesFor(*db_, ctx_, ids);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 513u);  // only sessions with usage in their tree
  // The last distinct id falls into the third chunk, so this shows that results of later chunks
  // are merged in.
  EXPECT_EQ(got->at(ids[1024]).TokensIn, 1025);
  EXPECT_EQ(got->at(ids[1024]).LastTokensIn, 1025);
  EXPECT_FALSE(got->contains(ids[1]));
  // An empty list means no sessions, not all of them.
  auto none = SessionUsagesFor(*db_, ctx_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Token counts from the wire can be anything: the arithmetic of a bill never overflows.
TEST(UsageGroupCostsTest, ExtremeTokenCountsDoNotOverflow) {
  ModelCost dollar;
  dollar.Currency = "$";
  dollar.Input = 3;
  dollar.Output = 15;
  const int64_t big = INT64_MAX, small = INT64_MIN;
  const double amount = dollar.Amount(big, small, small, big);
  EXPECT_TRUE(std::isfinite(amount));
  EXPECT_GT(amount, 0);
  // The result is exactly 0 because the output count is 0 and the cache prices were left unset
  // above.
  EXPECT_EQ(dollar.Amount(small, big, big, 0), 0);  // nothing uncached left

  bool clamped = false;
  // Totals minus the measured part would leave the int64 range here, for example INT64_MAX -
  // INT64_MIN for input. The measured cost is 0, so the estimate is the only bill.
  auto bills = groupCosts(dollar, {big, small, 0, big, small, big, 0, small, 0}, &clamped);
  ASSERT_EQ(bills.size(), 1u);
  EXPECT_TRUE(std::isfinite(bills[0].amount));
  EXPECT_GT(bills[0].amount, 0);
  EXPECT_FALSE(clamped);

  SessionUsage u;
  addModelGroupUsage(u, std::nullopt, {big, 0, 0, 1, 0, 0, 0, 0, 0});
  addModelGroupUsage(u, std::nullopt, {big, 0, 0, small, 0, 0, 0, 0, 0});
  // The second addition stops at INT64_MAX instead of wrapping round, while the output sum 1 +
  // INT64_MIN fits and stays exact.
  EXPECT_EQ(u.TokensIn, INT64_MAX);
  EXPECT_EQ(u.TokensOut, small + 1);
}

}  // namespace
}  // namespace kiv::db
