// The turn gate: one turn at a time per session, and the cancel of each running one.
#include "rpc/turns/turn_gate.h"

namespace kiv::rpc {

std::function<void()> TurnGate::lockSession(int64_t session_id) {
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard<std::mutex> g(turn_mu_);
    auto& slot = session_locks_[session_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    lock = slot;
  }
  // turn_mu_ is released before the wait: a long turn of one session holds up no other.
  lock->lock();
  return [lock] { lock->unlock(); };
}


void TurnGate::beginTurn(int64_t session_id, CancelFunc cancel) {
  std::lock_guard<std::mutex> g(turn_mu_);
  turns_[session_id] = Running{std::move(cancel), Stop::kNone};
}

TurnGate::Stop TurnGate::endTurn(int64_t session_id) {
  std::lock_guard<std::mutex> g(turn_mu_);
  auto it = turns_.find(session_id);
  if (it == turns_.end()) return Stop::kNone;
  Stop stop = it->second.stop;
  turns_.erase(it);
  return stop;
}

void TurnGate::cancelTurn(int64_t session_id) {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> g(turn_mu_);
    auto it = turns_.find(session_id);
    if (it == turns_.end()) return;
    if (it->second.stop == Stop::kNone) it->second.stop = Stop::kStopped;
    cancel = it->second.cancel;
  }
  // Called outside turn_mu_: a cancel may run code that asks about turns again.
  cancel();
}

bool TurnGate::turnInFlight(int64_t session_id) const {
  std::lock_guard<std::mutex> g(turn_mu_);
  return turns_.contains(session_id);
}



void TurnGate::cancelAll() {
  std::vector<CancelFunc> turns;
  {
    std::lock_guard<std::mutex> g(turn_mu_);
    for (auto& [_, turn] : turns_) {
      if (turn.stop == Stop::kNone) turn.stop = Stop::kShutdown;
      turns.push_back(turn.cancel);
    }
  }
  for (const auto& cancel : turns) cancel();
}



}  // namespace kiv::rpc
