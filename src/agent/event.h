// What a running turn reports to its caller, one Event at a time.
//
// The turn engine fills these records; the RPC layer turns each into a chat notification. Plain
// values, copied freely between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kiv::agent {

// kWait: a model call still waits for an answer that comes whole, not streamed (Text says so,
// WaitBound is the most it waits).
enum class EventKind { kPhase = 0, kNarration = 1, kUsage = 2, kRetry = 3, kInput = 4, kTool = 5, kWait = 6 };

// Token counts and prices of one model call: one that answered, or one a stop cut while it streamed.
struct Usage {
  std::string Provider;
  std::string Model;
  int64_t TokensIn = 0;
  int64_t CachedIn = 0;
  int64_t CacheWrite = 0;
  int64_t TokensOut = 0;
  double MeasuredCost = 0;
  // The model's price row in its JSON form (absent when the model has none).
  std::optional<json::Sorted> Cost;
  int64_t CacheWrite1h = 0;  // the part of CacheWrite kept for an hour, priced at its own rate
};

// Start or end of a tool that runs inside the server.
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
  std::string Phase;  // "working", "idle" or "error"
  std::string Narration;
  std::optional<agent::Usage> Usage;
  std::string Text;
  ToolEvent Tool;
  int RetryAttempt = 0;
  std::chrono::milliseconds RetryDelay{0};
  std::string RetryCause;
  std::chrono::milliseconds WaitBound{0};
};

// Receives each event of a turn; may be empty.
using EventFunc = std::function<void(const Event&)>;

}  // namespace kiv::agent
