/*
 * Keeps a bounded map of sockets under one mutex: Admit files each under a key that is later
 * handed to Release, and Close empties the map and turns later Admits away. Whichever of Release,
 * an evicting Admit or Close removes an entry first gets the socket; a later Release of that key
 * finds nothing.
 */
#include "rpc/transport/admission.h"

#include "rpc/transport/wsconn.h"

namespace kiv::rpc {

// At least one place, so a full set has an entry for Admit to evict.
Admission::Admission(size_t max_pending, std::chrono::nanoseconds log_every, std::shared_ptr<Logger> logger)
    : max_pending_(max_pending < 1 ? 1 : max_pending), log_("connection refused", "refused", log_every, std::move(logger)) {}

uint64_t Admission::Admit(std::shared_ptr<PendingConn> conn, std::shared_ptr<PendingConn>* dropped) {
  bool made_room = false;
  uint64_t key = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return 0;
    if (pending_.size() >= max_pending_) {
      // The socket that has waited longest since its last step goes; on a tie the oldest (the
      // map is in admission order and only a strictly earlier step replaces the choice).
      auto victim = pending_.begin();
      auto victim_step = victim->second->LastStep();
      for (auto it = std::next(pending_.begin()); it != pending_.end(); ++it) {
        const auto step = it->second->LastStep();
        // With steps at 5, 3 and 3 ms in key order, the second entry goes.
        if (step < victim_step) {
          victim = it;
          victim_step = step;
        }
      }
      *dropped = std::move(victim->second);
      // The entry is already null, so erasing it destroys no socket under the lock.
      pending_.erase(victim);
      made_room = true;
    }
    // Incremented first, so keys start at 1 and 0 can only mean refused.
    key = ++next_;
    pending_.emplace(key, std::move(conn));
  }
  if (made_room) Note(kDropped);
  return key;
}

std::shared_ptr<PendingConn> Admission::Release(uint64_t key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return nullptr;
  auto conn = std::move(it->second);
  pending_.erase(it);
  return conn;
}

std::map<uint64_t, std::shared_ptr<PendingConn>> Admission::Close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  std::map<uint64_t, std::shared_ptr<PendingConn>> out;
  out.swap(pending_);
  return out;
}

size_t Admission::Pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return pending_.size();
}

void Admission::Note(std::string_view reason) { log_.Note(reason); }

}  // namespace kiv::rpc
