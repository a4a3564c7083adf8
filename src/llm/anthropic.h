// The client for provider rows of kind "anthropic": the Anthropic Messages API, always streamed.
//
// One Chat call translates the request (history, tools, effort, cache breakpoints; every refusal
// before a byte is sent), POSTs it once to BaseURL + "/v1/messages" and folds the server-sent
// events into one Result, passing each text delta to the caller as it arrives. The client never
// retries and never sleeps; the turn engine repeats a failed call while Transient holds. A record
// is never changed by Chat, so one serves concurrent turns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/provider.h"
#include "base/error.h"
#include "llm/answer_bound.h"
#include "llm/http.h"
#include "llm/llm.h"

namespace kiv::llm {

// The output cap sent when a request leaves MaxTokens at 0.
inline constexpr int64_t kDefaultMaxTokens = 32000;
// The API version every request names.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class Anthropic : public agent::Provider {
 public:
  std::string base_url;  // without "/v1" and "/messages"; a proxy path is kept
  std::string api_key;   // empty: no key is sent
  std::shared_ptr<HttpClient> http;  // null: HttpClient::Default()
  // Above zero bounds the whole call, reading the stream included; otherwise no bound.
  std::chrono::nanoseconds timeout{0};
  // Above zero ends a stream that sends no byte for this long (a transient stream error; the
  // API's pings count as bytes); otherwise only timeout and the caller's context bound the
  // silence.
  std::chrono::nanoseconds idle_timeout = kDefaultIdleTimeout;
  // The most an answer may hold (text, thinking, signatures and tool inputs together); a longer
  // stream fails the call as soon as it passes the bound.
  size_t max_answer_bytes = kMaxAnswerBytes;

  // What it hands to on_wire and the outcome's raw answer never hold api_key.
  agent::ChatOutcome Chat(const Context& ctx, const ChatRequest& req, const agent::TextCallback& on_text,
                          const agent::WireCallback& on_wire) override;

 private:
  agent::ChatOutcome call(const Context& ctx, const ChatRequest& req, const agent::TextCallback& on_text,
                          const agent::WireCallback& on_wire);
};

// The body Chat sends for req ("stream" included), or the refusal of its history, effort or tool
// schemas.
kiv::Result<std::string> AnthropicRequestBody(const ChatRequest& req);

// The endpoint for a base URL: the base with a trailing "/" (query and fragment dropped), then
// "v1/messages".
std::string AnthropicMessagesURL(std::string_view base_url);

// The payload of an "error" event that ended a 200 stream.
struct AnthropicStreamError {
  std::string type;     // "overloaded_error", "invalid_request_error", ...
  std::string message;  // the provider's message
};

}  // namespace kiv::llm
