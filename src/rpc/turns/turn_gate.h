// The turn gate: what every turn of a session passes, wire or server-driven.
//
// Turns of one session run one at a time, and each running turn can be cancelled from outside
// (session.cancel, the supervisor ending a subagent, an edit that moves its ground, a host's
// record change, shutdown). So a turn takes its session's turn lock, records its cancel for as
// long as it runs, and a wire turn is counted while in flight so that Drain and Shutdown can wait
// for the wire turns to end.
//
// Callers: the chat turns on the turn pool, the session drivers' threads, the supervisor and the
// session trees (cancels), the agent service's hooks (cancel, "is a turn running"), the session
// methods on a connection's executor, and the server's Drain and Shutdown. Every method may be
// called from any thread.
//
// Locking: turn_mu_ guards the table of running turns and the table of session locks; it is held
// only to read or change them, never while waiting for a session's lock or running a cancel (a
// cancel may ask about turns again). A session's lock is held for its whole turn and is waited
// for outside turn_mu_, so a long turn of one session holds up no other. Takes no other object's
// lock while holding turn_mu_.
#pragma once

#include "rpc/turns/parts.h"

namespace kiv::rpc {

class TurnGate {
 public:
  TurnGate() = default;
  TurnGate(const TurnGate&) = delete;
  TurnGate& operator=(const TurnGate&) = delete;

  // Takes the session's turn lock, waiting as long as it takes (turns of one session run one at
  // a time); the function returned releases it and must be called exactly once.
  std::function<void()> lockSession(int64_t session_id);
  // Why a running turn was cancelled from outside.
  enum class Stop { kNone, kStopped, kShutdown };
  // Records the cancel of the session's running turn (replacing none: one turn per session).
  void beginTurn(int64_t session_id, CancelFunc cancel);
  // Forgets the running turn; returns why it was cancelled, if it was.
  Stop endTurn(int64_t session_id);
  // Cancels the session's running turn, if any.
  void cancelTurn(int64_t session_id);
  bool turnInFlight(int64_t session_id) const;
  // Cancels every running turn (Shutdown).
  void cancelAll();
  // The wire turns in flight: added before a turn is queued, done when it has answered.
  WaitGroup& wireTurns() { return chat_wg_; }

 private:
  WaitGroup chat_wg_;  // synchronised by itself

  // State below is guarded by turn_mu_.
  mutable std::mutex turn_mu_;
  struct Running {
    CancelFunc cancel;
    Stop stop = Stop::kNone;  // the first reason it was cancelled for
  };
  std::map<int64_t, Running> turns_;  // each session's running turn
  // Each session's turn lock, made at its first turn and kept for the server's life.
  std::map<int64_t, std::shared_ptr<std::mutex>> session_locks_;
};

}  // namespace kiv::rpc
