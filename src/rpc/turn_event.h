// The turn-event record a running turn reports, as the chat notifications carry it to peers.
//
// The turn engine owns this record; it lives here until that package lands, so that the
// client's chat streaming can decode it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/error.h"

namespace kiv::rpc {

enum class EventKind { kPhase = 0, kNarration = 1, kUsage = 2, kRetry = 3, kInput = 4, kTool = 5 };

struct Usage {
  std::string Provider;
  std::string Model;
  int64_t TokensIn = 0;
  int64_t CachedIn = 0;
  int64_t CacheWrite = 0;
  int64_t TokensOut = 0;
  double MeasuredCost = 0;
  // The model's price row, as the wire carries it (absent when the model has none).
  std::optional<json::Sorted> Cost;
};

struct ToolEvent {
  int64_t CallID = 0;
  std::string Phase;  // "started" or "done"
  std::string Tool;
  std::string Args;
  int ExitCode = 0;
  std::string Error;
  int64_t OutputSize = 0;
};

struct Event {
  EventKind Kind = EventKind::kPhase;
  std::string Phase;
  std::string Narration;
  std::optional<rpc::Usage> Usage;
  std::string Text;
  ToolEvent Tool;
  int RetryAttempt = 0;
  std::chrono::milliseconds RetryDelay{0};
  std::string RetryCause;
};

// Decodes a chat notification's params into the event for its method ("chat.phase",
// "chat.narration", "chat.usage", "chat.retry", "chat.input"), with its session id.
struct DecodedEvent {
  int64_t session_id = 0;
  Event event;
};
Result<DecodedEvent> DecodeChatEvent(const std::string& method, const json::Value& params);

}  // namespace kiv::rpc
