// What the server process needs of the agent package when it wires itself at start: the built-in
// mock model client in the provider table, and the store's catalogue facts.
#pragma once

#include <memory>
#include <string_view>

#include "agent/service.h"
#include "catalog/catalog.h"
#include "catalog/fingerprint.h"
#include "db/core/db.h"

namespace kiv::agent {

// Puts the offline mock client (reply prefix "[mock] ") into the table under "mock".
void RegisterMock(ProviderTable& table);

// The store's facts function over the catalogue and the ledger of observed fingerprints: a model's
// usable context and cache price ratio are given only while the provider still serves what the
// catalogue measured (the last observed fingerprint equals the block's system fingerprint, both
// non-empty); otherwise, and without a catalogue, nothing is found. The ledger must outlive the
// function.
std::function<db::CatalogFact(std::string_view provider, std::string_view model)> CatalogContextFacts(
    std::shared_ptr<const catalog::Catalog> cat, const catalog::FingerprintLedger* ledger);

}  // namespace kiv::agent
