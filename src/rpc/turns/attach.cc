/*
 * Keeps a list of connections per session in attach order, where attaching first takes the
 * connection out of wherever it was, so it sits in at most one list.
 */
#include "rpc/turns/attach.h"

#include <algorithm>

namespace kiv::rpc {

// The caller must already hold mu_, which cannot be locked twice. One erase per list is enough
// because Attach removes before it adds.
void AttachRegistry::RemoveLocked(const ServerConn* conn) {
  for (auto it = attached_.begin(); it != attached_.end();) {
    auto& list = it->second;
    auto pos = std::find_if(list.begin(), list.end(), [conn](const ConnPtr& c) { return c.get() == conn; });
    if (pos != list.end()) list.erase(pos);
    // Dropping an emptied list lets HasAttachedClient test only for the key.
    it = list.empty() ? attached_.erase(it) : std::next(it);
  }
}

void AttachRegistry::Attach(const ConnPtr& conn, int64_t session_id) {
  std::lock_guard<std::mutex> g(mu_);
  // Re-attaching A to a session holding [A, B] leaves [B, A], so A becomes the last attached.
  RemoveLocked(conn.get());
  attached_[session_id].push_back(conn);
}

void AttachRegistry::Detach(const ServerConn* conn) {
  std::lock_guard<std::mutex> g(mu_);
  RemoveLocked(conn);
}

bool AttachRegistry::HasAttachedClient(int64_t session_id) const {
  std::lock_guard<std::mutex> g(mu_);
  return attached_.contains(session_id);
}

bool AttachRegistry::IsAttached(int64_t session_id, const ServerConn* conn) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = attached_.find(session_id);
  if (it == attached_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [conn](const ConnPtr& c) { return c.get() == conn; });
}

std::vector<ConnPtr> AttachRegistry::AttachedClients(int64_t session_id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = attached_.find(session_id);
  if (it == attached_.end()) return {};
  // Returned as a copy, so the caller can walk it after the lock is released.
  return it->second;
}

std::optional<ConnPtr> AttachRegistry::LastAttachedClient(int64_t session_id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = attached_.find(session_id);
  if (it == attached_.end()) return std::nullopt;
  // back() needs a non-empty list, which RemoveLocked ensures.
  return it->second.back();
}

}  // namespace kiv::rpc
