/*
 * Judges whether a model block's measured facts still fit what a provider serves, and builds the
 * catalogue's listings. Reported fingerprints enter the ledger through Observe and come back
 * through ForModel; the fingerprint found there can then be set against a model block by
 * ClassifyStaleness, which touches no shared state. The ledger's table changes while the server
 * runs, so both ledger methods take its mutex. The listing methods read the parsed maps, which
 * stay fixed, and take no lock.
 */
#include "catalog/fingerprint.h"

#include <memory>
#include <nlohmann/json.hpp>

namespace kiv::catalog {

const char* String(Staleness s) {
  switch (s) {
    case Staleness::Current: return "current";
    case Staleness::Stale: return "stale";
    default: return "unknown";
  }
}

// An empty side is settled first, because two empty strings would otherwise compare equal and pass
// as Current. The comparison is exact text.
Staleness ClassifyStaleness(std::string_view observed, const Model& block) {
  if (block.system_fingerprint.empty() || observed.empty()) return Staleness::StaleUnknown;
  return observed == block.system_fingerprint ? Staleness::Current : Staleness::Stale;
}

void FingerprintLedger::Observe(std::string_view provider, std::string_view requested, std::string_view served,
                                std::string_view fingerprint, int64_t at_ms) {
  if (provider.empty() || fingerprint.empty()) return;
  std::vector<std::string_view> names;
  if (!served.empty()) names.push_back(served);
  // Requested "m" served as "m-1" files two entries that differ just in the name they are under,
  // so a lookup by either finds the fingerprint. Equal names give one entry.
  if (!requested.empty() && requested != served) names.push_back(requested);
  if (names.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (std::string_view name : names) {
    // The last call wins: an existing entry is replaced without comparing at_ms.
    last_[{std::string(provider), std::string(name)}] =
        ObservedFingerprint{std::string(provider), std::string(name),        std::string(requested),
                            std::string(served),   std::string(fingerprint), at_ms};
  }
}

std::optional<ObservedFingerprint> FingerprintLedger::ForModel(std::string_view provider,
                                                               std::string_view model) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = last_.find({std::string(provider), std::string(model)});
  if (it == last_.end()) return std::nullopt;
  // The copy is made while the lock is held; a reference would outlive it and race with Observe.
  return it->second;
}

std::unique_ptr<FingerprintLedger> NewFingerprintLedger() { return std::make_unique<FingerprintLedger>(); }

std::vector<ProviderInfo> Catalog::ProviderInfos() const {
  std::vector<ProviderInfo> out;
  for (const auto& [name, p] : providers_) {
    ProviderInfo info{name, p.kind, {}, p.last_checked};
    for (const auto& [key, m] : models_) {
      size_t slash = key.find('/');
      // The whole part before the first slash must equal the name: "ab/x" is not listed under "a",
      // while "a/x/y" is. A key without a slash is listed under no provider.
      if (slash != std::string::npos && key.compare(0, slash, name) == 0 && slash == name.size()) {
        info.models.push_back(key);
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<ModelInfo> Catalog::ModelInfos() const {
  std::vector<ModelInfo> out;
  for (const auto& [key, m] : models_) out.push_back(ModelInfo{key, m.usable_context, m.last_checked});
  return out;
}

json::Value ProviderInfo::ToJSON() const {
  json::Value v = json::Value::object();
  v["name"] = name;
  if (!kind.empty()) v["kind"] = kind;
  if (!models.empty()) v["models"] = models;
  if (!last_checked.empty()) v["last_checked"] = last_checked;
  return v;
}

json::Value ModelInfo::ToJSON() const {
  json::Value v = json::Value::object();
  v["name"] = name;
  // Zero means not measured, so the field is left out rather than shown as a size.
  if (usable_context != 0) v["usable_context"] = usable_context;
  if (!last_checked.empty()) v["last_checked"] = last_checked;
  return v;
}

}  // namespace kiv::catalog
