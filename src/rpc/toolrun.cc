// Tool runs on peers. Until the tool runners land, streamed "tool.output" is dropped.
#include "rpc/server.h"

namespace kiv::rpc {

void Server::handleToolOutput(const Context&, const std::string&) {}

}  // namespace kiv::rpc
