#pragma once

#include "rpc/turns/parts.h"

namespace kiv::rpc {

// The fan-out of a turn's events: to the connection that asked (waiting for room), then to every other peer.
class FanOut {
 public:
  struct Deps {
    ConnServer& conns;
  };
  explicit FanOut(const Deps& d) : conns_(d.conns) {}
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // Sends one turn event of the session to every connection (a turn without a requesting peer).
  void broadcastChatEvent(int64_t session_id, const agent::Event& event);
  // One notification of a wire turn: to the caller (waiting for room), then to everyone else.
  void fanOut(const ConnPtr& caller, const std::string& method, json::Value params, bool terminal);

 private:
  ConnServer& conns_;
};

}  // namespace kiv::rpc
