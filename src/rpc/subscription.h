// Live table subscriptions. What the transport needs of the engine: dropping every
// subscription of a closing connection. The engine's thread, snapshots and "sub.update"
// pacing are built on top of this.
#pragma once

#include "rpc/conn.h"
#include "rpc/dispatch.h"

namespace kiv::rpc {

class SubscriptionEngine {
 public:
  // Hands the engine the removal of all subscriptions of the connection.
  void RemoveConn(const ServerConn* conn);
};

// The "sub." family (not yet built: answers -32601).
std::optional<Response> DispatchSubscribe(const Call& call);

}  // namespace kiv::rpc
