// What the server wires at start from the agent package: the mock client under "mock", and the
// store's catalogue facts, given only while the provider serves what the catalogue measured.
#include <gtest/gtest.h>

#include "agent/server_setup.h"
#include "catalog/catalog.h"
#include "catalog/fingerprint.h"
#include "llm/mock.h"

namespace kiv::agent {
namespace {

TEST(ServerSetup, RegisterMockPutsThePrefixedMockUnderItsName) {
  ProviderTable table;
  RegisterMock(table);
  ASSERT_EQ(table.size(), 1u);
  auto* mock = dynamic_cast<llm::Mock*>(table["mock"].get());
  ASSERT_NE(mock, nullptr);
  EXPECT_EQ(mock->prefix, "[mock] ");
}

TEST(ServerSetup, CatalogFactsOnlyForTheMeasuredDeployment) {
  auto cat = catalog::Load();
  ASSERT_TRUE(cat) << cat.error().message();
  std::string measured, unmeasured;  // provider/model keys with and without a fingerprint
  for (const auto& [key, m] : (*cat)->models()) {
    if (!m.system_fingerprint.empty() && m.usable_context > 0 && measured.empty()) measured = key;
    if (m.system_fingerprint.empty() && unmeasured.empty()) unmeasured = key;
  }
  ASSERT_FALSE(measured.empty()) << "the built-in catalogue has no model block with a fingerprint";
  ASSERT_FALSE(unmeasured.empty());
  auto split = [](const std::string& key) {
    auto slash = key.find('/');
    return std::make_pair(key.substr(0, slash), key.substr(slash + 1));
  };
  const auto block = *(*cat)->FindModel(measured);
  const auto [provider, model] = split(measured);

  catalog::FingerprintLedger ledger;
  auto facts = CatalogContextFacts(*cat, &ledger);
  EXPECT_FALSE(facts(provider, model).found);  // nothing observed yet

  ledger.Observe(provider, model, model, "some-other-deployment", 1);
  EXPECT_FALSE(facts(provider, model).found);

  ledger.Observe(provider, model, model, block.system_fingerprint, 2);
  db::CatalogFact f = facts(provider, model);
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.usable_context, block.usable_context);
  EXPECT_EQ(f.cache_price_ratio, block.cache_price_ratio);

  // A block without a fingerprint never gives facts, whatever the ledger holds.
  const auto [p2, m2] = split(unmeasured);
  ledger.Observe(p2, m2, m2, block.system_fingerprint, 3);
  EXPECT_FALSE(facts(p2, m2).found);
  EXPECT_FALSE(facts("nobody", "nothing").found);
  EXPECT_FALSE(CatalogContextFacts(nullptr, &ledger)(provider, model).found);
}

}  // namespace
}  // namespace kiv::agent
