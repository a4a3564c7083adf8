// The live tool-host registrations: one per name, for as long as its connection lives.
//
// This is the part the transport needs (what a closing connection held, and which host a job
// message came from); "toolhost.*" methods, the pins against stored host records and the
// registration wake are built on top of it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/conn.h"
#include "rpc/dispatch.h"

namespace kiv::rpc {

class HostRegistry {
 public:
  void Register(const std::string& name, const ConnPtr& conn);
  // Removes every registration held by the connection; returns their names.
  std::vector<std::string> RemoveConn(const ServerConn* conn);
  // The name of a registration the connection holds (the first found), or empty.
  std::string NameForConn(const ServerConn* conn) const;

 private:
  mutable std::mutex host_mu_;
  std::map<std::string, ConnPtr> hosts_;  // guarded by host_mu_
};

// The "toolhost." family (not yet built: answers -32601).
std::optional<Response> DispatchToolHost(const Call& call);

}  // namespace kiv::rpc
