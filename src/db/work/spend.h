// Spend: the money spent on model calls since a moment, one row per currency. Each model group
// (provider and model name) of the messages since then is billed as a session tree's usage is:
// measured costs in "$", the rest estimated at the model's cost row in that row's currency,
// models with neither unbilled.
//
// The messages table has no index on created_at, so the first message to read is found by a
// binary search over message ids, relying on created_at growing with id among messages that have a
// model; the grouping statement then reads only from there and still checks created_at. Each
// probe and the grouping are statements of their own, outside any transaction. Thread-safe as the
// handle is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;

struct SpendFilter {
  int64_t Since = 0;  // Unix seconds, not milliseconds

  // Reads the filter from subscription parameters; an absent "since" stays 0 (refused when read).
  static Result<SpendFilter> FromJSON(const nlohmann::ordered_json& params);
};

struct SpendRow {
  std::string Currency;
  double Amount = 0;

  nlohmann::ordered_json ToJSON() const;
};

// The spend of every currency that received a bill since since (Unix seconds), by currency in
// byte order; empty when nothing was billed. since must be above 0.
Result<std::vector<SpendRow>> SpendSince(DB& db, const Context& ctx, int64_t since);

// The lowest message id the spend statement reads from for a moment in Unix ms.
Result<int64_t> spendBoundary(DB& db, const Context& ctx, int64_t since_ms);
// The id of the first message with a model created at or after since_ms, the greatest message id
// + 1 when there is none, 0 when there are no messages.
Result<int64_t> spendSearch(DB& db, const Context& ctx, int64_t since_ms);

}  // namespace kiv::db
