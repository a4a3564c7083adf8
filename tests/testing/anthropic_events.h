// Events of an Anthropic Messages stream as the test stand-ins send them.
#pragma once

#include <nlohmann/json.hpp>

namespace kiv::testing {

// The event that opens a streamed answer, with the usage it reports so far.
inline nlohmann::json AnthropicMessageStart(nlohmann::json usage) {
  return {{"type", "message_start"},
          {"message",
           {{"id", "msg_1"},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-x"},
            {"content", nlohmann::json::array()},
            {"stop_reason", nullptr},
            {"usage", std::move(usage)}}}};
}

}  // namespace kiv::testing
