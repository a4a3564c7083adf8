// A turn's events as notifications: to the peer that asked, waiting for room, and to the
// session's other watchers (every peer, for a terminal one) without ever holding the turn up.
#include "rpc/turns/fan_out.h"

#include <algorithm>
#include <vector>

#include "agent/event.h"
#include "base/log.h"
#include "rpc/transport/conn_server.h"
#include "rpc/transport/frame_fit.h"
#include "rpc/turns/attach.h"
#include "rpc/turns/turn_event.h"

namespace kiv::rpc {

void FanOut::broadcastChatEvent(int64_t session_id, const agent::Event& event) {
  auto n = ChatEventNotification(session_id, event);
  if (!n) return;
  n->params[kDrivenTurnMember] = true;
  notifySession(nullptr, session_id, n->method, std::move(n->params), n->terminal);
}

void FanOut::notifySession(const ServerConn* except, int64_t session_id, const std::string& method,
                           json::Value params, bool terminal, const ConnPtr& sender) {
  toWatchers(except, session_id, EncodeNotification(Notification{method, std::move(params)}), terminal, sender);
}

void FanOut::toWatchers(const ServerConn* except, int64_t session_id, const std::string& frame, bool terminal,
                        const ConnPtr& sender) {
  if (terminal) {
    conns_.BroadcastFrame(except, frame, true);
    return;
  }
  auto targets = attach_.AttachedClients(session_id);
  if (sender && std::find(targets.begin(), targets.end(), sender) == targets.end()) targets.push_back(sender);
  conns_.SendFrameTo(targets, except, frame, false);
}

void FanOut::fanOut(const ConnPtr& caller, const std::string& method, json::Value params, bool terminal) {
  int64_t session_id = 0;
  if (auto it = params.find("session_id"); it != params.end() && it->is_number_integer()) {
    session_id = it->get<int64_t>();
  }
  // Encoded once for the caller and every other peer.
  Notification n{method, std::move(params)};
  std::string frame = EncodeNotification(n);
  if (frame.size() > conns_.maxResultBytes() && n.params) {
    // A piece of text that escapes to more than a frame carries (a mock echo of one huge word,
    // say) goes out cut; the stored message keeps it whole.
    std::vector<json::Value*> texts;
    for (auto it = n.params->begin(); it != n.params->end(); ++it) {
      if (it->is_string()) texts.push_back(&*it);
    }
    if (auto st = FitResult(*n.params, texts, conns_.maxResultBytes()); !st) {
      conns_.logger()->Warn("notification dropped", {{"method", method}, {"err", st.error()}});
      return;
    }
    frame = EncodeNotification(n);
  }
  // The caller's copy waits for room like an answer (a caller that stays full is cut), so it
  // sees every token in order; the others never hold the turn up.
  (void)conns_.WriteFrame(caller, frame);
  toWatchers(caller.get(), session_id, frame, terminal);
}

}  // namespace kiv::rpc
