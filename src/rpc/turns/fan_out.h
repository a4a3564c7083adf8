// The fan-out of a turn's events to the connected peers.
//
// Each token and event of a turn goes to every connection, so that any client watching the session
// sees the turn as it happens. The peer that sent a wire turn must see all of it in order, so
// its copy waits for room like an answer; the others' copies never hold the turn up (a full queue
// drops a non-terminal one). A turn without a requesting peer (a driven turn) goes to everyone
// alike.
//
// Called from the threads that run turns: the turn pool's (Chat) and the session drivers'. It has
// no state of its own and no lock; the transport serialises the writes.
#pragma once

#include "rpc/turns/parts.h"

namespace kiv::rpc {

class FanOut {
 public:
  struct Deps {
    ConnServer& conns;
  };
  explicit FanOut(const Deps& d) : conns_(d.conns) {}
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // One notification of a wire turn: to the caller (waiting for room), then to everyone else.
  // One that does not fit in a frame goes out with its texts cut, or is dropped (logged).
  void fanOut(const ConnPtr& caller, const std::string& method, json::Value params, bool terminal);
  // Sends one turn event of the session to every connection (a turn without a requesting peer,
  // which the server runs by itself: marked as such).
  void broadcastChatEvent(int64_t session_id, const agent::Event& event);

 private:
  // Constant after construction.
  ConnServer& conns_;
};

}  // namespace kiv::rpc
