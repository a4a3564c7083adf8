/*
 * Passes a verb's call straight on to the RPC client and returns that client's status unchanged.
 */
#include "rpc/transport/client.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

Status ClientCaller::Call(const Context& ctx, const std::string& method, std::optional<nlohmann::ordered_json> params,
                          nlohmann::ordered_json* result) {
  return client_.Call(ctx, method, std::move(params), result);
}

}  // namespace kiv::verbs
