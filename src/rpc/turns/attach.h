// Which interactive connections are attached to which session, in the order they attached.
// Thread-safe; mu_ is held only for the map work.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "rpc/transport/conn.h"

namespace kiv::rpc {

class AttachRegistry {
 public:
  // Moves the connection to the end of the session's list (out of any other list).
  void Attach(const ConnPtr& conn, int64_t session_id);
  // Removes the connection from every list.
  void Detach(const ServerConn* conn);
  bool HasAttachedClient(int64_t session_id) const;
  bool IsAttached(int64_t session_id, const ServerConn* conn) const;
  // Every connection attached to the session, in the order they attached.
  std::vector<ConnPtr> AttachedClients(int64_t session_id) const;
  // The most recently attached connection of the session.
  std::optional<ConnPtr> LastAttachedClient(int64_t session_id) const;

 private:
  void RemoveLocked(const ServerConn* conn);
  mutable std::mutex mu_;
  std::map<int64_t, std::vector<ConnPtr>> attached_;  // guarded by mu_; no empty lists
};

}  // namespace kiv::rpc
