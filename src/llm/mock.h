// The offline model client: answers without any network traffic, so a session, its tool loop,
// its accounting and its API log run with no provider account.
//
// It answers from the newest conversational message: a tool result gets a one-line summary; a
// user message "TOOL:<name>:<json>" becomes one call of that tool when tools are offered;
// anything else is echoed word by word through the text callback. One record serves concurrent
// calls; only the last effort is shared state.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "agent/provider.h"
#include "llm/answer_bound.h"
#include "llm/llm.h"

namespace kiv::llm {

class Mock : public agent::Provider {
 public:
  std::string prefix;  // in front of every echo and tool-result summary
  std::chrono::nanoseconds delay{0};  // pause after each echoed word
  std::string tool_call_content;  // the text that accompanies a tool call
  std::string system_fingerprint;  // when set, every answer's fingerprint
  std::string served_model_name;   // when set, every answer's served model name
  std::string finish_reason;       // when set, every answer's finish reason
  // The most an answer may hold; an echo or a tool call over it fails the call before any of it
  // is passed on.
  size_t max_answer_bytes = kMaxAnswerBytes;

  agent::ChatOutcome Chat(const Context& ctx, const ChatRequest& req, const agent::TextCallback& on_text,
                          const agent::WireCallback& on_wire) override;

  // The effort of the most recent call ("" before the first).
  std::string LastEffort() const;

 private:
  mutable std::mutex effort_mu_;
  std::string effort_;  // guarded by effort_mu_
};

}  // namespace kiv::llm
