/*
 * Answers each subscription call as an unknown method and holds no subscription state.
 */
#include "rpc/subscription.h"

namespace kiv::rpc {

void SubscriptionEngine::RemoveConn(const ServerConn*) {}

std::optional<Response> DispatchSubscribe(const Call& call) { return MethodNotFound(call.req); }

}  // namespace kiv::rpc
