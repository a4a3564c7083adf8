// The check of a repository's own configuration file against the store, started when a session
// is created. This build carries no check yet: nothing is started and nothing is read.
#include "rpc/server.h"

namespace kiv::rpc {

void Server::maybeCheckConfig(const std::string& project) { (void)project; }

}  // namespace kiv::rpc
