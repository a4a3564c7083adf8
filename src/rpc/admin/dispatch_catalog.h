// The "catalog." family: the model catalogue compiled into the server, its listing, one block
// as text, and for a model block whether what the provider serves still matches it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "catalog/catalog.h"
#include "catalog/fingerprint.h"
#include "rpc/admin/store_family.h"
#include "rpc/transport/dispatch.h"
#include "rpc/turns/parts.h"

namespace kiv::rpc {

struct CatalogShowParams {
  std::string key;  // a provider block name, or provider/model for a model block

  static Result<CatalogShowParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct CatalogListResult {
  std::vector<catalog::ProviderInfo> providers;  // by name
  std::vector<catalog::ModelInfo> models;        // by key

  json::Value ToJSON() const;
};

// A judgement of one model block against the last fingerprint a provider row reported for it.
struct CatalogStaleness {
  std::string state;  // current, stale or unknown
  std::string provider, served_as, fingerprint, at;  // each left out when empty
  std::string note;                                  // always present

  json::Value ToJSON() const;
};

struct CatalogShowResult {
  std::string yaml;
  std::optional<CatalogStaleness> staleness;  // model blocks only

  json::Value ToJSON() const;
};

// The staleness of the model block under key ("provider/model"), judged from the ledger's last
// observation under that provider row and model name.
CatalogStaleness catalogStaleness(std::string_view key, const catalog::Model& block,
                                  const catalog::FingerprintLedger* ledger);

std::optional<Response> DispatchCatalog(const StoreFamily& f, const Call& call);

}  // namespace kiv::rpc
