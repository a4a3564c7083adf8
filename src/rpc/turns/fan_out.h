// The fan-out of a turn's events to the connected peers.
//
// A turn's terminal notifications ("chat.done", a "tool.event" that is done) go to every
// connection, so that any client can tell a session's turn or call has ended. Everything else a
// turn streams (tokens, phases, narration, usage, retries, taken lines, a call's start) goes only
// to the connections attached to its session and to the peer that sent the turn: an idle
// connection, a tool host or a client of another session pays nothing for a turn it does not show.
// The peer that sent a wire turn must see all of it in order, so its copy waits for room like an
// answer; the others' copies never hold the turn up (a full queue drops a non-terminal one). A
// turn without a requesting peer (a driven turn) is marked as such.
//
// Called from the threads that run turns: the turn pool's (Chat), the session drivers' and the
// tool runners'. It has no state of its own and no lock; the attachment registry guards its
// lists, and the transport serialises the writes.
#pragma once

#include "rpc/turns/parts.h"

namespace kiv::rpc {

class FanOut {
 public:
  struct Deps {
    ConnServer& conns;
    AttachRegistry& attach;
  };
  explicit FanOut(const Deps& d) : conns_(d.conns), attach_(d.attach) {}
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // One notification of a wire turn (params carry its `session_id`): to the caller (waiting for
  // room), then to the session's watchers as above. One that does not fit in a frame goes out
  // with its texts cut, or is dropped (logged).
  void fanOut(const ConnPtr& caller, const std::string& method, json::Value params, bool terminal);
  // Sends one turn event of a turn the server runs by itself (marked as such) to the session's
  // watchers.
  void broadcastChatEvent(int64_t session_id, const agent::Event& event);
  // One notification of the session to its watchers, `except` left out (it got its copy); a
  // non-terminal one also to `sender` (the peer that sent the turn, when there is one).
  void notifySession(const ServerConn* except, int64_t session_id, const std::string& method, json::Value params,
                     bool terminal, const ConnPtr& sender = nullptr);

 private:
  void toWatchers(const ServerConn* except, int64_t session_id, const std::string& frame, bool terminal,
                  const ConnPtr& sender = nullptr);

  // Constant after construction.
  ConnServer& conns_;
  AttachRegistry& attach_;
};

}  // namespace kiv::rpc
