// Server side of background jobs and supervision. Until supervision lands, job traffic from
// tool hosts is dropped and no hooks are installed into the agent service.
#include "rpc/server.h"

namespace kiv::rpc {

void Server::handleJobEvent(const Context&, const std::string&, const json::Value&) {}

void Server::handleJobHeartbeat(const Context&, const std::string&, const json::Value&) {}

void Server::wireSupervision() {
  // The agent service's hooks (Wake, CancelTurn, TurnRunning, Jobs, workspaces, context
  // files) are installed here once their implementations exist; an absent service is fine.
  (void)agent_;
  (void)db_;
}

}  // namespace kiv::rpc
