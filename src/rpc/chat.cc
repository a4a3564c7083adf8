// Chat turns from the wire. Until the turn code lands, "chat.*" requests are answered as
// methods not found; the draining refusal in front of them is the transport's.
#include "rpc/server.h"

namespace kiv::rpc {

void Server::chatEntry(const ConnPtr& conn, const Request& req) { Write(conn, MethodNotFound(req)); }

std::optional<Response> Server::chatSteerOrRetract(const ConnPtr&, const Request& req) {
  return MethodNotFound(req);
}

}  // namespace kiv::rpc
