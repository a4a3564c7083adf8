// What a provider serves now, against what the catalogue was measured on.
//
// A model name at a provider is an alias the provider may repoint. The ledger keeps, in memory
// for the life of the server, the last fingerprint each provider reported for each model name;
// ClassifyStaleness compares it with a model block's fingerprint, and only a Current block's
// facts are used. The ledger is safe from any thread: its table is guarded by one mutex held
// only for the table operation itself.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/catalog.h"

namespace kiv::catalog {

enum class Staleness : int8_t {
  StaleUnknown = 0,  // the block names no fingerprint, or none was observed
  Current = 1,       // the observed fingerprint equals the block's
  Stale = 2,         // they differ
};
// "current", "stale", or "unknown".
const char* String(Staleness s);

Staleness ClassifyStaleness(std::string_view observed, const Model& block);

struct ObservedFingerprint {
  std::string provider;  // the provider row's name
  std::string model;     // the model name this entry is filed under
  std::string requested_model;
  std::string served_model_name;
  std::string fingerprint;
  int64_t at_ms = 0;  // the time the caller gave, Unix milliseconds
};

class FingerprintLedger {
 public:
  FingerprintLedger() = default;
  FingerprintLedger(const FingerprintLedger&) = delete;
  FingerprintLedger& operator=(const FingerprintLedger&) = delete;

  // Files the observation under the served name and, when it differs, the requested name. An
  // empty provider or fingerprint, or no name at all, changes nothing.
  void Observe(std::string_view provider, std::string_view requested, std::string_view served,
               std::string_view fingerprint, int64_t at_ms);
  // A copy of the entry filed under (provider, model).
  std::optional<ObservedFingerprint> ForModel(std::string_view provider, std::string_view model) const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, ObservedFingerprint> last_;  // guarded by mu_
};

std::unique_ptr<FingerprintLedger> NewFingerprintLedger();

}  // namespace kiv::catalog
