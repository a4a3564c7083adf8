/*
 * Keeps one connection per host name in a map behind a mutex. A connection may hold several names,
 * so going from a connection to its names takes a scan of the map.
 */
#include "rpc/dispatch_toolhost.h"

namespace kiv::rpc {

void HostRegistry::Register(const std::string& name, const ConnPtr& conn) {
  std::lock_guard<std::mutex> g(host_mu_);
  // A name registered again moves to the new connection; when the old one closes later, RemoveConn
  // no longer matches this entry and leaves it in place.
  hosts_[name] = conn;
}

std::vector<std::string> HostRegistry::RemoveConn(const ServerConn* conn) {
  std::vector<std::string> names;
  std::lock_guard<std::mutex> g(host_mu_);
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    if (it->second.get() == conn) {
      names.push_back(it->first);
      it = hosts_.erase(it);
    } else {
      ++it;
    }
  }
  return names;
}

std::string HostRegistry::NameForConn(const ServerConn* conn) const {
  std::lock_guard<std::mutex> g(host_mu_);
  for (const auto& [name, c] : hosts_) {
    if (c.get() == conn) return name;
  }
  return "";
}

std::optional<Response> DispatchToolHost(const Call& call) { return MethodNotFound(call.req); }

}  // namespace kiv::rpc
