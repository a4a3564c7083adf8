#include <gtest/gtest.h>

#include <thread>

#include "catalog/catalog.h"
#include "catalog/fingerprint.h"

namespace kiv::catalog {
namespace {

TEST(Staleness, Classes) {
  Model with;
  with.system_fingerprint = "fp_abc";
  Model without;
  EXPECT_EQ(ClassifyStaleness("", with), Staleness::StaleUnknown);
  EXPECT_EQ(ClassifyStaleness("fp_abc", without), Staleness::StaleUnknown);
  EXPECT_EQ(ClassifyStaleness("fp_abc", with), Staleness::Current);
  EXPECT_EQ(ClassifyStaleness("FP_ABC", with), Staleness::Stale);
  EXPECT_STREQ(String(Staleness::Current), "current");
  EXPECT_STREQ(String(Staleness::Stale), "stale");
  EXPECT_STREQ(String(Staleness::StaleUnknown), "unknown");
  EXPECT_STREQ(String(static_cast<Staleness>(7)), "unknown");
}

TEST(Ledger, FilingRules) {
  auto ledger = NewFingerprintLedger();
  EXPECT_FALSE(ledger->ForModel("p", "m"));

  ledger->Observe("p", "m", "m", "fp1", 10);
  auto e = ledger->ForModel("p", "m");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fingerprint, "fp1");
  EXPECT_EQ(e->at_ms, 10);

  // A served name that differs files the observation under both names.
  ledger->Observe("p", "alias", "real-2", "fp2", 20);
  auto a = ledger->ForModel("p", "alias");
  auto r = ledger->ForModel("p", "real-2");
  ASSERT_TRUE(a && r);
  EXPECT_EQ(a->model, "alias");
  EXPECT_EQ(r->model, "real-2");
  EXPECT_EQ(a->requested_model, "alias");
  EXPECT_EQ(a->served_model_name, "real-2");
  EXPECT_EQ(r->requested_model, "alias");

  // No served name: the requested one only.
  ledger->Observe("p", "only-req", "", "fp3", 30);
  EXPECT_TRUE(ledger->ForModel("p", "only-req"));
  EXPECT_FALSE(ledger->ForModel("p", ""));

  // Changes nothing: no names, no provider, no fingerprint.
  ledger->Observe("p", "", "", "fp4", 40);
  ledger->Observe("", "m", "m", "fp4", 40);
  ledger->Observe("p", "m", "m", "", 40);
  EXPECT_EQ(ledger->ForModel("p", "m")->fingerprint, "fp1");
  EXPECT_FALSE(ledger->ForModel("", "m"));

  // The later observation wins, and the block turns stale.
  Model block;
  block.system_fingerprint = "fp1";
  EXPECT_EQ(ClassifyStaleness(ledger->ForModel("p", "m")->fingerprint, block), Staleness::Current);
  ledger->Observe("p", "m", "m", "fp9", 50);
  EXPECT_EQ(ClassifyStaleness(ledger->ForModel("p", "m")->fingerprint, block), Staleness::Stale);
  // Other providers are apart.
  EXPECT_FALSE(ledger->ForModel("q", "m"));
}

TEST(Ledger, BuiltInBlockBecomesCurrentWhenTheProviderReportsItsFingerprint) {
  auto cat = Load();
  ASSERT_TRUE(cat);
  auto flash = (*cat)->FindModel("deepseek/deepseek-flash");
  ASSERT_TRUE(flash);
  FingerprintLedger ledger;
  ledger.Observe("deepseek", "deepseek-flash", "deepseek-flash", flash->system_fingerprint, 1);
  EXPECT_EQ(ClassifyStaleness(ledger.ForModel("deepseek", "deepseek-flash")->fingerprint, *flash), Staleness::Current);
  auto opus = (*cat)->FindModel("anthropic/claude-opus-5");
  EXPECT_EQ(ClassifyStaleness("anything", *opus), Staleness::StaleUnknown);
}

TEST(Ledger, ConcurrentObserversAndReaders) {
  FingerprintLedger ledger;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&ledger, t] {
        for (int i = 0; i < 1000; ++i) {
          ledger.Observe("p", "m" + std::to_string(i % 10), "", "fp" + std::to_string(t), i);
          (void)ledger.ForModel("p", "m" + std::to_string((i + 3) % 10));
        }
      });
    }
  }
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(ledger.ForModel("p", "m" + std::to_string(i)));
}

}  // namespace
}  // namespace kiv::catalog
