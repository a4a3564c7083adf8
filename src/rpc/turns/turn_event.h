// Decoding of the chat notifications that carry a running turn's events to peers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/event.h"
#include "base/error.h"
#include "base/json.h"

namespace kiv::rpc {

// The turn engine owns the event records; the wire code names them as its own.
using agent::Event;
using agent::EventKind;
using agent::ToolEvent;
using agent::Usage;

// Decodes a chat notification's params into the event for its method ("chat.phase",
// "chat.narration", "chat.usage", "chat.retry", "chat.input", "chat.wait"), with its session id.
struct DecodedEvent {
  int64_t session_id = 0;
  Event event;
};
Result<DecodedEvent> DecodeChatEvent(const std::string& method, const json::Value& params);

// The notification that carries one event of a session's turn to peers; none for a kind that
// has no notification. Only a finished tool is terminal (it must reach every peer).
struct ChatNotification {
  std::string method;
  json::Value params;
  bool terminal = false;
};
std::optional<ChatNotification> ChatEventNotification(int64_t session_id, const Event& event);

// The chat notifications of a turn the server runs by itself (a notice woke the session) carry
// this member set to true, so a peer waiting for the answer to its own message can tell that
// turn's text and events from its own.
inline constexpr const char* kDrivenTurnMember = "driven";
// Whether the params are of such a turn.
inline bool FromDrivenTurn(const json::Value& params) {
  if (!params.is_object()) return false;
  auto it = params.find(kDrivenTurnMember);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace kiv::rpc
