// The client for every endpoint that speaks the OpenAI chat-completions shape.
//
// One Chat call sends one POST to BaseURL + "/chat/completions". Without tools the answer is
// streamed (server-sent events, usage switched on) and each piece of text reaches the text
// callback as it arrives; with tools the answer is read whole and tool calls come back only on
// that path. The client never retries and keeps no state between calls, so one record serves
// concurrent turns.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider.h"
#include "llm/answer_bound.h"
#include "llm/http.h"
#include "llm/llm.h"

namespace kiv::llm {

class OpenAI : public agent::Provider {
 public:
  std::string base_url;  // without "/chat/completions"
  std::string api_key;   // empty: no Authorization header
  std::shared_ptr<HttpClient> http;  // null: HttpClient::Default()
  // Above zero bounds the whole call, reading the answer included; otherwise no bound.
  std::chrono::nanoseconds timeout{0};
  // Above zero ends a streamed answer that sends no byte for this long (a transient stream
  // error); otherwise only timeout and the caller's context bound the silence.
  std::chrono::nanoseconds idle_timeout = kDefaultIdleTimeout;
  // Above zero bounds the wait for an answer that is not streamed (a call with tools), from the
  // request to the answer's last byte; past it the call fails as a broken answer, which is retried.
  std::chrono::nanoseconds whole_answer_timeout = kDefaultWholeAnswerTimeout;
  // The most an answer may hold: a whole answer's body, a stream's text and reasoning. A longer
  // one fails the call as soon as the reading passes the bound. A whole answer's long texts never
  // enter the JSON reader, so reading one costs about twice its size.
  size_t max_answer_bytes = kMaxAnswerBytes;

  // What it hands to on_wire and the outcome's raw answer never hold api_key.
  agent::ChatOutcome Chat(const Context& ctx, const ChatRequest& req, const agent::TextCallback& on_text,
                          const agent::WireCallback& on_wire) override;
  std::chrono::nanoseconds WholeAnswerBound(const ChatRequest& req) const override;

 private:
  agent::ChatOutcome call(const Context& ctx, const ChatRequest& req, const agent::TextCallback& on_text,
                          const agent::WireCallback& on_wire);
};

// The request body: keys in sorted order, streaming exactly when no tools are offered, "max_tokens"
// when max_tokens is above zero. Refuses a history that no OpenAI-shaped endpoint accepts. The
// messages `wire` covers are copied from it.
kiv::Result<std::string> MarshalRequest(std::string_view model, const std::vector<Message>& messages,
                                        const std::vector<Tool>& tools, std::string_view effort,
                                        const WireMessages* wire = nullptr, int64_t max_tokens = 0);

// Reasoning models of the o-series and gpt-5 families refuse "max_tokens" and take their output
// cap as "max_completion_tokens"; CapKey is the key a request to model carries it under.
bool TakesMaxCompletionTokens(std::string_view model);
std::string_view CapKey(std::string_view model);

// The first message no OpenAI-shaped endpoint accepts, as an error naming its index.
Status ValidateOpenAIHistory(const std::vector<Message>& messages);

// The lower-cased names of the extra headers sent (those with a value), which the header
// observer shows unredacted.
std::vector<std::string> SessionHeaderNames(const std::vector<std::pair<std::string, std::string>>& extra);

}  // namespace kiv::llm
