// Messages built in one expression, for the tests' histories.
#pragma once

#include <string>

#include "llm/llm.h"

namespace kiv::llm {

inline Message User(std::string text) { return Message{.role = "user", .content = std::move(text)}; }

}  // namespace kiv::llm
