// The elision cost model in a real store file: ratios from cost rows and the catalogue, usable
// context and pressure, the rent clock, decision records and realized call costs.
#include <string>

#include <gtest/gtest.h>

#include "db/core/db.h"
#include "db/transcript/elision.h"
#include "db/transcript/elision_fixture.h"

namespace kiv::db {
namespace {

using testing::ElisionTest;

// Checks the arithmetic that decides whether shrinking old tool output is worth its price, first
// as pure formulas and then through rows written by the fixture. Model and cost rows go in with
// ModelWithCost, BindModel ties a model to a session, and the elide functions read both back;
// InstallCatalog replaces the store's CatalogFacts hook with a counting stub for provider "p". The
// rent clock and the list of rewrites awaiting a call cost are kept per session, so the order of
// resets, ticks and recorded calls inside a test decides the expected numbers.
class CostModelTest : public ElisionTest {
 protected:
  void InstallCatalog(int64_t usable, double ratio) {
    db_->CatalogFacts = [this, usable, ratio](std::string_view provider, std::string_view model) {
      // Counted before the provider check, so a lookup that finds nothing still shows up in the
      // count.
      ++catalog_calls_;
      if (provider != "p" || model.empty()) return CatalogFact{};
      return CatalogFact{.usable_context = usable, .cache_price_ratio = ratio, .found = true};
    };
  }
  int catalog_calls_ = 0;
};

TEST_F(CostModelTest, RatioFromTheCostRow) {
  struct Case {
    const char* name;
    double input, cache_read, cache_write;
    double want;
    bool asks_catalog;
  };
  // The ratio is (max(input, cache write) - cache read) / cache read. The first row gives (3.75 -
  // 0.25) / 0.25 = 14, and without a write price (3 - 0.25) / 0.25 = 11. A read price above both
  // others would make it negative, so the default 49 applies. A read price of zero cannot be
  // divided by, and only then is the catalogue asked.
  const Case cases[] = {
      {"cache write above input", 3, 0.25, 3.75, 14, false},
      {"no cache write", 3, 0.25, 0, 11, false},
      {"cache read above both", 1, 2, 1.5, 49, false},
      {"cache read free", 3, 0, 3.75, 7.5, true},
  };
  InstallCatalog(0, 7.5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    catalog_calls_ = 0;
    const int64_t model = ModelWithCost(c.name, c.input, c.cache_read, c.cache_write);
    // Set to something other than "all", the policy reported when there is no model, so the check
    // below proves that the row was read.
    Exec("UPDATE models SET reasoning_roundtrip = 'none' WHERE id = " + std::to_string(model));
    auto t = elideModelTerms(*db_, ctx_, model);
    EXPECT_DOUBLE_EQ(t.r, c.want);
    EXPECT_EQ(t.policy, "none");
    EXPECT_EQ(catalog_calls_ > 0, c.asks_catalog);
  }
}

TEST_F(CostModelTest, FallbacksWithoutRowOrCatalogue) {
  auto t = elideModelTerms(*db_, ctx_, std::nullopt);
  EXPECT_DOUBLE_EQ(t.r, 49);
  EXPECT_EQ(t.policy, "all");
  t = elideModelTerms(*db_, ctx_, 12345);  // no such model
  EXPECT_DOUBLE_EQ(t.r, 49);
  const int64_t free_read = ModelWithCost("free", 3, 0, 3);
  t = elideModelTerms(*db_, ctx_, free_read);  // no catalogue installed
  EXPECT_DOUBLE_EQ(t.r, 49);
  // The stub reports the model as found but with ratio 0, which must count as no ratio and not as
  // a price of zero.
  InstallCatalog(0, 0);  // a catalogue without a ratio
  t = elideModelTerms(*db_, ctx_, free_read);
  EXPECT_DOUBLE_EQ(t.r, 49);
}

TEST(HeadroomFormulas, PressureAndBucket) {
  struct Case {
    int64_t tokens, usable;
    double pressure;
    int bucket;
  };
  // Pressure is zero up to half of the usable context, then rises as the square of the way from
  // half to full, capped at 1. For 750 of 1000 that is ((0.75 - 0.5) / 0.5)^2 = 0.25. A usable
  // size of 0 means unknown and gives no pressure. 999 of 1000 stays in bucket 8, so bucket 9
  // marks a full context.
  const Case cases[] = {
      {750, 1000, 0.25, 3}, {500, 1000, 0, 0}, {1000, 1000, 1, 9}, {5000, 1000, 1, 9},
      {0, 1000, 0, 0},      {750, 0, 0, 0},    {999, 1000, 0.996004, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tokens) + "/" + std::to_string(c.usable));
    const double p = elideHeadroomPressure(c.tokens, c.usable);
    EXPECT_NEAR(p, c.pressure, 1e-9);
    EXPECT_EQ(elideHeadroomBucket(p), c.bucket);
  }
}

TEST(PriceFormulas, PaysAndBreakEven) {
  // The price is tail * ratio * (1 - pressure): 1000 * 49 * 0.5 = 24500.
  EXPECT_DOUBLE_EQ(elidePrice(1000, 49, 0.5), 24500);
  // A rewrite pays only if it breaks even in fewer than 100 calls. 24500 / 246 is about 99.6 and
  // passes, while 24500 / 245 is exactly 100 and fails.
  EXPECT_TRUE(elidePays(246, 1000, 49, 0.5));
  EXPECT_FALSE(elidePays(245, 1000, 49, 0.5));
  EXPECT_TRUE(elideBreakEvenReachable(99.5));
  EXPECT_FALSE(elideBreakEvenReachable(100));
  // A clock that was never set is due whatever the price, so a session's first rewrite does not
  // wait for rent.
  EXPECT_TRUE(elideRentDue(ElideRentClock{}, 1000000, 49, 0));
  EXPECT_FALSE(elideRentDue(ElideRentClock{.rent = 48999, .set = true}, 1000, 49, 0));
  // Rent equal to the price is enough: 1000 * 49 = 49000.
  EXPECT_TRUE(elideRentDue(ElideRentClock{.rent = 49000, .set = true}, 1000, 49, 0));
}

TEST_F(CostModelTest, UsableContextAndWindow) {
  // An unknown session reads as zeros, not as an error.
  auto use = SessionUsableContext(*db_, ctx_, 99999);  // no such session
  ASSERT_TRUE(use);
  EXPECT_EQ(use->Usable, 0);
  EXPECT_EQ(use->TokensIn, 0);

  auto h = elideHeadroomState(*db_, ctx_, s1_);  // no model
  ASSERT_TRUE(h);
  EXPECT_EQ(h->usable, 0);
  EXPECT_EQ(h->pressure, 0);

  const int64_t sized = ModelWithCost("sized", 3, 0.3, 3, 200000);
  const int64_t bare = ModelWithCost("bare", 3, 0.3, 3);
  BindModel(s1_, sized);
  BindModel(s2_, bare);
  NewMessage a;
  a.SessionID = s1_;
  a.Role = "assistant";
  a.ModelID = sized;
  // 160000 of 200000 is 0.8 of the context, so the pressure is (0.3 / 0.5)^2 = 0.36.
  a.TokensIn = 160000;
  ASSERT_TRUE(AddMessage(*db_, ctx_, a));
  // This newer message carries no token count, and it must not hide the 160000 of the assistant
  // message before it.
  MustAddMessage(s1_, "user", "later, without a model");
  use = SessionUsableContext(*db_, ctx_, s1_);
  ASSERT_TRUE(use);
  EXPECT_EQ(use->Usable, 200000);
  EXPECT_EQ(use->TokensIn, 160000);
  h = elideHeadroomState(*db_, ctx_, s1_);
  ASSERT_TRUE(h);
  EXPECT_NEAR(h->pressure, 0.36, 1e-9);

  auto w = SessionUsableWindow(*db_, ctx_, s2_);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 0);
  InstallCatalog(123456, 0);
  w = SessionUsableWindow(*db_, ctx_, s2_);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 123456);
  w = SessionUsableWindow(*db_, ctx_, s1_);  // the row wins over the catalogue
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 200000);
  use = SessionUsableContext(*db_, ctx_, s2_);  // the plain reader never asks the catalogue
  ASSERT_TRUE(use);
  EXPECT_EQ(use->Usable, 0);
}

TEST_F(CostModelTest, ResendShrinksForPoliciesThatDropReasoning) {
  const int64_t model = ModelWithCost("m", 3, 0.3, 3);
  BindModel(s1_, model);
  // Both ends of the scale answer no: with "all" and with "none" the resend is not expected to
  // shrink. Only the two policies that keep part of the reasoning answer yes.
  for (std::string policy : {"all", "none", "current-turn", "last-K-rounds"}) {
    Exec("UPDATE models SET reasoning_roundtrip = '" + policy + "' WHERE id = " + std::to_string(model));
    auto r = elideResendShrinks(*db_, ctx_, s1_);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, policy == "current-turn" || policy == "last-K-rounds") << policy;
  }
  auto r = elideResendShrinks(*db_, ctx_, s2_);  // no model
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(CostModelTest, RentClockAccruesGrowthSinceTheLastRewrite) {
  elideRentTick(*db_, s1_, 500000);  // no clock: nothing
  EXPECT_FALSE(elideClockFor(*db_, s1_).set);
  elideRentReset(*db_, s1_, 100000);
  // Below the base of 100000 the growth counts as 0, not as -10000. The next two ticks add 10000
  // and 20000, which makes 30000; a negative step would leave 20000.
  elideRentTick(*db_, s1_, 90000);
  elideRentTick(*db_, s1_, 110000);
  elideRentTick(*db_, s1_, 120000);
  EXPECT_EQ(elideClockFor(*db_, s1_).rent, 30000);

  ElideDecision d;
  d.Bytes = 120000;
  d.Tail = 1000;
  d.R = 49.9;
  d.Pressure = 0;
  // The result tells whether a deferral was already noted: false here, true when the same decision
  // is noted again below.
  EXPECT_FALSE(elideNoteDeferred(*db_, s1_, d));
  const ElideRentClock c = elideClockFor(*db_, s1_);
  EXPECT_TRUE(c.deferred);
  EXPECT_EQ(c.price, 49900);
  EXPECT_EQ(c.bytes, 120000);
  EXPECT_TRUE(elideDeferralLive(*db_, s1_, 120000).first);
  // One byte less than when the deferral was noted ends it, since the decision was made for a
  // larger transcript.
  EXPECT_FALSE(elideDeferralLive(*db_, s1_, 119999).first);
  EXPECT_TRUE(elideNoteDeferred(*db_, s1_, d));
  // Adds another 20000 to the 30000 and so passes the price of 1000 * 49.9 = 49900.
  elideRentTick(*db_, s1_, 120000);  // rent 50000 >= price
  EXPECT_FALSE(elideDeferralLive(*db_, s1_, 120000).first);
  elideClearDeferred(*db_, s1_);
  EXPECT_FALSE(elideClockFor(*db_, s1_).deferred);
  elideRentReset(*db_, s1_, 7);
  EXPECT_EQ(elideClockFor(*db_, s1_).rent, 0);
  EXPECT_EQ(elideClockFor(*db_, s1_).base, 7);
}

TEST_F(CostModelTest, DecisionsKeepTheNewestFiftyPerSession) {
  // Recorded first, this row is the oldest in the table, so a trim that ignored the session would
  // delete it before any other.
  ElideDecision other;
  other.Verdict = std::string(VerdictDeclined);
  ASSERT_TRUE(RecordElideDecision(*db_, ctx_, s2_, other));
  for (int i = 1; i <= 51; ++i) {
    ElideDecision d;
    d.Verdict = std::string(VerdictNoTargets);
    d.Bytes = i;
    ASSERT_TRUE(RecordElideDecision(*db_, ctx_, s1_, d));
  }
  EXPECT_EQ(Decisions(s1_), 50);
  // Bytes number the rows from 1 to 51, so a minimum of 2 shows that exactly the oldest was
  // dropped.
  EXPECT_EQ(Count("SELECT MIN(bytes) FROM elide_decisions WHERE session_id = " + std::to_string(s1_)), 2);
  EXPECT_EQ(Decisions(s2_), 1);
  auto last = LastElideDecision(*db_, ctx_, s1_);
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ((*last)->Bytes, 51);

  auto none = LastElideDecision(*db_, ctx_, 99999);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Keeping the newest fifty fails after the insert: the new row's id comes back with the failure.
TEST_F(CostModelTest, AFailedTrimReturnsTheNewRowWithItsError) {
  ElideDecision d;
  d.Verdict = std::string(VerdictNoTargets);
  // Fills the session to its limit, so the next insert is the first that has a row to delete.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(RecordElideDecision(*db_, ctx_, s1_, d));
  // RAISE(FAIL) aborts the delete without undoing earlier statements, so the insert can outlive
  // the failed trim.
  Exec("CREATE TRIGGER keep_all BEFORE DELETE ON elide_decisions BEGIN SELECT RAISE(FAIL, 'trim refused'); END");
  auto row = RecordElideDecision(*db_, ctx_, s1_, d);
  // The call as a whole succeeds; the failed trim travels in TrimErr beside the new id.
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->ID, Count("SELECT MAX(id) FROM elide_decisions"));
  ASSERT_TRUE(row->TrimErr.has_value());
  EXPECT_EQ(row->TrimErr->message(), "trim elide decisions: trim refused");
  EXPECT_EQ(Decisions(s1_), 51);
}

TEST_F(CostModelTest, DecisionRoundTripsAndItsJSONLeavesOutEmptyExtras) {
  ElideDecision d;
  d.Bytes = 1;
  d.Tail = 2;
  d.Freed = 3;
  d.R = 14.5;
  d.NRemaining = 100;
  d.Rent = 4;
  d.TokensIn = 5;
  d.UsableContext = 6;
  d.Pressure = 0.25;
  d.Overrode = true;
  d.Shrunk = 7;
  d.Verdict = "elided";
  d.Withheld = 8;
  ASSERT_TRUE(RecordElideDecision(*db_, ctx_, s1_, d));
  auto last = LastElideDecision(*db_, ctx_, s1_);
  ASSERT_TRUE(last && last->has_value());
  ElideDecision back = **last;
  EXPECT_EQ(back.ToJSON(), d.ToJSON());
  // Compared as text, so key order and number format count too. The realized costs were not set
  // and are absent.
  EXPECT_EQ(d.ToJSON().dump(),
            R"({"bytes":1,"tail":2,"freed":3,"r":14.5,"n_remaining":100,"rent":4,"tokens_in":5,)"
            R"("usable_context":6,"pressure":0.25,"overrode":true,"shrunk":7,"verdict":"elided","withheld":8})");
  ElideDecision bare;
  bare.Verdict = "no-targets";
  bare.RealizedUncached = 10;
  // Zeros and false are still written for the ordinary fields; only extras such as withheld
  // disappear when empty.
  EXPECT_EQ(bare.ToJSON().dump(),
            R"({"bytes":0,"tail":0,"freed":0,"r":0.0,"n_remaining":0,"rent":0,"tokens_in":0,)"
            R"("usable_context":0,"pressure":0.0,"overrode":false,"shrunk":0,"verdict":"no-targets",)"
            R"("realized_uncached":10})");
  EXPECT_TRUE((*last)->ToJSON().contains("created_at"));
}

TEST_F(CostModelTest, AFourthAwaitingRewritePushesOutTheOldest) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    ElideDecision d;
    d.Verdict = "elided";
    auto id = RecordElideDecision(*db_, ctx_, s1_, d);
    ASSERT_TRUE(id);
    ids.push_back(id->ID);
    elideCostAwait(*db_, s1_, id->ID);
  }
  // Were 0 queued, it would push out ids[1] as well, and the loop below would fail for it.
  elideCostAwait(*db_, s1_, 0);  // ignored
  // The uncached part is 100 - 30 = 70, and it goes to all three waiting decisions as their first
  // call.
  ASSERT_TRUE(RecordElideCallCost(*db_, ctx_, s1_, 100, 30));
  ASSERT_TRUE(RecordElideCallCost(*db_, ctx_, s1_, 50, 0));
  // The second call gave them 50 and completed them, so this 9 must change nothing.
  ASSERT_TRUE(RecordElideCallCost(*db_, ctx_, s1_, 9, 0));
  auto realized = [&](int64_t id) {
    // COALESCE keeps a missing cost apart from 0; without it one NULL would turn the whole joined
    // text into NULL.
    return Text("SELECT COALESCE(realized_uncached, 'null') || '/' || COALESCE(realized_next_uncached, 'null') "
                "FROM elide_decisions WHERE id = " + std::to_string(id));
  };
  EXPECT_EQ(realized(ids[0]), "null/null");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(realized(ids[i]), "70/50") << i;
  // The pending map is shared state guarded by elideMu. The lock is taken last, after the calls
  // that work on the map.
  std::lock_guard lock(db_->elideMu);
  EXPECT_FALSE(db_->elideCostPending.contains(s1_));
}

TEST_F(CostModelTest, CallCostForADeletedDecisionIsNoError) {
  elideCostAwait(*db_, s1_, 424242);
  // The update matches no row, which is accepted because a waiting decision may have been trimmed
  // in the meantime.
  EXPECT_TRUE(RecordElideCallCost(*db_, ctx_, s1_, 100, 0));
}

}  // namespace
}  // namespace kiv::db
