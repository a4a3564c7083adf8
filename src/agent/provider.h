// The one operation every model client offers.
//
// The turn engine calls Chat once per model call; a client sends one request and never retries
// or sleeps: the engine repeats a failed call while llm::Transient holds. Implementations serve
// concurrent calls from several turns.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "llm/llm.h"

namespace kiv::agent {

// Receives each piece of answer text as it arrives.
using TextCallback = std::function<void(std::string_view text)>;
// Receives the request body once per HTTP call, before it is sent.
using WireCallback = std::function<void(std::string_view body)>;

// What one call gives back. A result may come with an error: a failed call's partial result
// (the requested model and the raw bytes read so far) still goes to the API log, so a present
// result is no sign of success; error is the verdict.
struct ChatOutcome {
  std::optional<llm::Result> result;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Either callback may be empty. Both run on the calling thread.
  virtual ChatOutcome Chat(const Context& ctx, const llm::ChatRequest& req, const TextCallback& on_text,
                           const WireCallback& on_wire) = 0;
  // How long Chat waits at most for an answer to req that comes whole rather than streamed, so a
  // caller can tell its user that nothing will show meanwhile; zero when the answer streams.
  virtual std::chrono::nanoseconds WholeAnswerBound(const llm::ChatRequest& /*req*/) const { return {}; }
};

}  // namespace kiv::agent
