// The model fact verbs: the per-model facts that change how requests to a model are made or
// priced (rates, default effort, output cap, reasoning round-trip, usable context, system-prompt
// budget, serving settings, capabilities). Each names its model by provider/name.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

Result<std::string> ModelCost(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ModelEffort(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ModelMaxTokens(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ModelRoundtrip(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ModelUsableContext(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ModelBudget(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ModelServing(const Context& ctx, Caller& c, const Args& args);
Result<std::string> modelCap(const Context& ctx, Caller& c, const Args& args);

// The cost rows of one `model.cost.list`.
Result<nlohmann::ordered_json> modelCosts(const Context& ctx, Caller& c);
// "p/m: $3/M in, $0.3/M cache read, ... (currency)", the rates printed as %.6g.
std::string formatCost(const nlohmann::ordered_json& row);
// A real number; the cost usage error when the word is not one.
Result<double> parseRate(const std::string& word);
std::string formatModelCapabilities(const nlohmann::ordered_json& answer);
// printf's %.6g of v: six significant digits, no trailing zeros, an exponent below 1e-4 or from
// 1e6 on.
std::string formatG6(double v);

}  // namespace kiv::verbs
