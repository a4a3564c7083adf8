// Model prices: per provider and model name, four rates per million tokens in one currency.
//
// A price row names its model instead of referring to it, so a price may be set before the model
// is registered and outlives its removal; it goes only with its provider.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "db/core/sql.h"

namespace kiv::db {

class DB;

struct ModelCost {
  int64_t ID = 0;
  int64_t ProviderID = 0;
  std::string ProviderName;  // joined in
  std::string ModelName;
  double Input = 0;       // uncached input tokens
  double CacheRead = 0;   // input tokens read from the prompt cache
  double CacheWrite = 0;  // input tokens written to the cache; 0 where billed as input
  // Input tokens written to the cache to be kept for an hour; unset: CacheWrite.
  std::optional<double> CacheWrite1h;
  double Output = 0;
  std::string Currency;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  // The price of one call in Currency. `in` counts all input tokens, cached ones included;
  // cache_write_1h is the part of cache_write that is kept for an hour.
  double Amount(int64_t in, int64_t cache_read, int64_t cache_write, int64_t out, int64_t cache_write_1h = 0) const;
  // The rate of hour-long cache writes.
  double HourWriteRate() const { return CacheWrite1h.value_or(CacheWrite); }
  nlohmann::ordered_json ToJSON() const;
};

// Stores (inserts or replaces) a price row and returns it as read back. Rates must be finite and
// non-negative; the model name is taken as it comes; an empty currency becomes "$".
Result<ModelCost> SetModelCost(DB& db, const Context& ctx, int64_t provider_id,
                               const std::string& model_name, double input, double cache_read,
                               double cache_write, double output, const std::string& currency,
                               std::optional<double> cache_write_1h = std::nullopt);
// The configuration import's writer: refuses a rate that is negative or not finite, then upserts;
// reads nothing back.
Status setModelCostOn(Executor& ex, const Context& ctx, int64_t provider_id,
                      const std::string& model_name, const ModelCost& cost);

// Refuses a rate that is negative or not finite, naming it.
Status checkRates(double input, double cache_read, double cache_write, double output);
// One price row, or the bare ErrNotFound.
Result<ModelCost> ModelCostFor(DB& db, const Context& ctx, const std::string& provider_name,
                               const std::string& model_name);
Result<ModelCost> ModelCostByProviderModel(DB& db, const Context& ctx, int64_t provider_id,
                                           const std::string& model_name);
// The shared reader: one row joined with its provider under `condition` (SQL written in this
// file, never outside text), with its bound arguments.
Result<ModelCost> modelCostWhere(Executor& ex, const Context& ctx, std::string_view condition,
                                 std::span<const Arg> args);
// Every price row, by provider name, then model name.
Result<std::vector<ModelCost>> ListModelCosts(DB& db, const Context& ctx);

}  // namespace kiv::db
