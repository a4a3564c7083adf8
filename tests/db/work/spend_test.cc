#include "db/work/spend.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "db/config/costs.h"
#include "db/core/db.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class SpendTest : public testing::StoreTest {
 protected:
  void Seed() override {
    session_ = InsertSession({.project_id = InsertProject("app")});
    auto prov = db_->Exec(ctx_, "INSERT INTO providers (name, kind, base_url, created_at) VALUES ('p', 'openai', "
                                "'http://127.0.0.1:1/v1', 1)");
    ASSERT_TRUE(prov) << prov.error().message();
    provider_ = prov->last_insert_id;
    dollar_ = Model("dollar");
    euro_ = Model("euro");
    zero_ = Model("zero");
    free_ = Model("free");
    ASSERT_TRUE(SetModelCost(*db_, ctx_, provider_, "dollar", 3, 0.3, 3.75, 15, "$"));
    ASSERT_TRUE(SetModelCost(*db_, ctx_, provider_, "euro", 1, 0, 0, 2, "€"));
    ASSERT_TRUE(SetModelCost(*db_, ctx_, provider_, "zero", 0, 0, 0, 0, "CHF"));
  }

  int64_t Model(const std::string& name) {
    auto m = db_->Exec(ctx_, "INSERT INTO models (provider_id, name, created_at) VALUES (?, ?, 1)", provider_, name);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->last_insert_id : 0;
  }

  // A message at a moment (Unix ms); no model for a message no model call produced.
  int64_t Msg(int64_t created_at, std::optional<int64_t> model, int64_t in = 0, int64_t out = 0, double measured = 0) {
    auto r = db_->Exec(ctx_,
                       "INSERT INTO messages (session_id, role, model_id, tokens_in, tokens_out, measured_cost, "
                       "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       session_, model ? "assistant" : "user", model, in, out, measured, created_at);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }

  std::string Spend(int64_t since) {
    auto rows = SpendSince(*db_, ctx_, since);
    if (!rows) return "error: " + rows.error().message();
    auto a = nlohmann::ordered_json::array();
    for (const auto& r : *rows) a.push_back(r.ToJSON());
    return json::Encode(a);
  }

  int64_t Boundary(int64_t since_ms) {
    auto b = spendBoundary(*db_, ctx_, since_ms);
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : -1;
  }

  int64_t session_ = 0, provider_ = 0;
  int64_t dollar_ = 0, euro_ = 0, zero_ = 0, free_ = 0;
};

TEST_F(SpendTest, RefusesMomentsThatAreNotTimestamps) {
  for (int64_t since : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(Spend(since), "error: spend: since " + std::to_string(since) + " is not a unix timestamp");
  }
}

TEST_F(SpendTest, NoMessagesMeansBoundaryZeroAndNothingSpent) {
  EXPECT_EQ(Boundary(1000), 0);
  EXPECT_EQ(Spend(1), "[]");
}

TEST_F(SpendTest, OneRowPerCurrencyInByteOrder) {
  // "$" from a measured call and from the dollar model's estimate, "€" from a cost row, "CHF" from
  // a row whose rates are all 0 (a bill of 0 is still a bill), nothing from the unpriced model.
  Msg(5000, dollar_, 1000, 100, 0.25);
  Msg(5001, dollar_, 1000000, 0);
  Msg(5002, euro_, 1000000, 1000000);
  Msg(5003, zero_, 50, 50);
  Msg(5004, free_, 999999, 999999);
  Msg(5005, std::nullopt, 7, 7);
  EXPECT_EQ(Spend(5), R"([{"currency":"$","amount":3.25},{"currency":"CHF","amount":0},)"
                      R"({"currency":"€","amount":3}])");
  // A measured call of the unpriced model still counts, in "$".
  Msg(6000, free_, 10, 10, 0.5);
  EXPECT_EQ(Spend(6), R"([{"currency":"$","amount":0.5}])");
}

TEST_F(SpendTest, CountsOnlyMessagesSinceTheMoment) {
  Msg(1000, euro_, 1000000);   // 1 €, before
  Msg(2000, euro_, 2000000);   // 2 €
  Msg(2500, std::nullopt);
  Msg(3000, euro_, 4000000);   // 4 €
  EXPECT_EQ(Spend(1), R"([{"currency":"€","amount":7}])");
  EXPECT_EQ(Spend(2), R"([{"currency":"€","amount":6}])");
  EXPECT_EQ(Spend(3), R"([{"currency":"€","amount":4}])");
  EXPECT_EQ(Spend(4), "[]");
  // A moment past what milliseconds can hold lies after every message.
  EXPECT_EQ(Spend(std::numeric_limits<int64_t>::max()), "[]");
}

// Billed calls no message keeps count beside the messages, from the moment on, in their model's
// group; one whose model is gone is counted nowhere.
TEST_F(SpendTest, CountsBilledCallsNoMessageKeeps) {
  auto call = [&](int64_t created_at, std::optional<int64_t> model, int64_t in, double measured = 0) {
    auto r = db_->Exec(ctx_,
                       "INSERT INTO call_usage (session_id, model_id, purpose, tokens_in, measured_cost, created_at) "
                       "VALUES (?, ?, 'alias cheap', ?, ?, ?)",
                       session_, model, in, measured, created_at);
    ASSERT_TRUE(r) << r.error().message();
  };
  Msg(2000, euro_, 1000000);       // 1 €
  call(1000, euro_, 8000000);      // 8 €, before
  call(2500, euro_, 2000000);      // 2 €
  call(2600, dollar_, 10, 0.25);   // $0.25 measured
  call(2700, std::nullopt, 5000);  // no model: not billed
  EXPECT_EQ(Spend(1), R"([{"currency":"$","amount":0.25},{"currency":"€","amount":11}])");
  EXPECT_EQ(Spend(2), R"([{"currency":"$","amount":0.25},{"currency":"€","amount":3}])");
  // Past the last message, a later call still counts.
  call(4000, euro_, 4000000);
  EXPECT_EQ(Spend(3), R"([{"currency":"€","amount":4}])");
}

TEST_F(SpendTest, BoundaryIsTheFirstModelMessageAtOrAfterTheMoment) {
  // Messages without a model sit between and after those with one.
  const int64_t u0 = Msg(100, std::nullopt);
  const int64_t a = Msg(1000, euro_);
  Msg(1500, std::nullopt);
  Msg(1600, std::nullopt);
  const int64_t b = Msg(2000, euro_);
  const int64_t c = Msg(2000, euro_);
  const int64_t d = Msg(3000, euro_);
  const int64_t last = Msg(9000, std::nullopt);
  (void)u0;
  (void)c;
  struct Case {
    int64_t since_ms;
    int64_t want;
  };
  const Case cases[] = {{0, a},    {1000, a}, {1001, b}, {1999, b}, {2000, b},
                        {2001, d}, {3000, d}, {3001, last + 1}, {100000, last + 1}};
  for (const auto& k : cases) EXPECT_EQ(Boundary(k.since_ms), k.want) << k.since_ms;
}

TEST_F(SpendTest, AMessageAboveTheBoundaryButOlderStaysOut) {
  // created_at does not always grow with id (a clock step back): the statement keeps its check.
  Msg(4000, euro_, 1000000);                   // 1 €, before the moment
  const int64_t first = Msg(5000, euro_, 2000000);  // 2 €
  Msg(6000, euro_, 4000000);                   // 4 €
  Msg(4500, euro_, 8000000);                   // 8 €, above the boundary but older
  Msg(7000, euro_, 16000000);                  // 16 €
  EXPECT_EQ(Boundary(5000), first);
  EXPECT_EQ(Spend(5), R"([{"currency":"€","amount":22}])");
}

TEST_F(SpendTest, AFailedRollupNamesItself) {
  Msg(5000, euro_, 1000000);
  Exec("DROP TABLE model_costs");
  const std::string got = Spend(1);
  EXPECT_EQ(got.rfind("error: spend rollup: ", 0), 0u) << got;
}

TEST(SpendFilterJSON, ReadsSince) {
  auto f = SpendFilter::FromJSON(nlohmann::ordered_json::parse(R"({"since":1700000000})"));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Since, 1700000000);
  auto bad = SpendFilter::FromJSON(nlohmann::ordered_json::parse(R"({"since":"today"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "since: a string where a whole number is expected");
  EXPECT_FALSE(SpendFilter::FromJSON(nullptr));
}

}  // namespace
}  // namespace kiv::db
