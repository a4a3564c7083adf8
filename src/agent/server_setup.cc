/*
 * Supplies two pieces for start-up: a table entry for the mock client, and a lookup closure that
 * turns a provider and model name into catalogue numbers, giving an empty fact when any step
 * fails.
 */
#include "agent/server_setup.h"

#include <string>

#include "llm/mock.h"

namespace kiv::agent {

void RegisterMock(ProviderTable& table) {
  auto m = std::make_shared<llm::Mock>();
  m->prefix = "[mock] ";
  table["mock"] = std::move(m);
}

std::function<db::CatalogFact(std::string_view, std::string_view)> CatalogContextFacts(
    std::shared_ptr<const catalog::Catalog> cat, const catalog::FingerprintLedger* ledger) {
  return [cat = std::move(cat), ledger](std::string_view provider, std::string_view model) -> db::CatalogFact {
    if (!cat || ledger == nullptr) return {};
    auto block = cat->FindModel(std::string(provider) + "/" + std::string(model));
    if (!block) return {};
    auto seen = ledger->ForModel(provider, model);
    const std::string observed = seen ? seen->fingerprint : std::string();
    // With no ledger entry observed is empty, which never counts as current, so a model not yet
    // observed gets no fact.
    if (catalog::ClassifyStaleness(observed, *block) != catalog::Staleness::Current) return {};
    return db::CatalogFact{block->usable_context, block->cache_price_ratio, true};
  };
}

}  // namespace kiv::agent
