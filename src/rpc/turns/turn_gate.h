#pragma once

#include "rpc/turns/parts.h"

namespace kiv::rpc {

// The turn gate: each session's turn lock, the cancel of each session's running turn, and the count of wire turns in flight.
class TurnGate {
 public:
  TurnGate() = default;
  TurnGate(const TurnGate&) = delete;
  TurnGate& operator=(const TurnGate&) = delete;

  // ---- turns ----
  // Takes the session's turn lock, waiting as long as it takes (turns of one session run one at
  // a time); the answer releases it and must be called exactly once.
  // Cancels every running turn (Shutdown).
  void cancelAll();
  // The wire turns in flight: added before a turn is queued, done when it has answered.
  WaitGroup& wireTurns() { return chat_wg_; }
  std::function<void()> lockSession(int64_t session_id);
  // Records the cancel of the session's running turn (replacing none: one turn per session).
  void beginTurn(int64_t session_id, CancelFunc cancel);
  void endTurn(int64_t session_id);
  void cancelTurn(int64_t session_id);
  bool turnInFlight(int64_t session_id) const;

 private:
  WaitGroup chat_wg_;
  mutable std::mutex turn_mu_;
  std::map<int64_t, CancelFunc> turns_;  // guarded by turn_mu_: the running turn of each session
  std::map<int64_t, std::shared_ptr<std::mutex>> session_locks_;  // guarded by turn_mu_
};

}  // namespace kiv::rpc
