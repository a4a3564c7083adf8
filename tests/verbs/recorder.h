// A Caller for the verbs' tests: it records every call and answers from a table; a method with
// no answer fails with `missing`, or as the server refuses an unknown method when that is empty.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "verbs/verbs.h"

namespace kiv::verbs {

// The context the verbs run under in these tests.
inline const Context kCtx = Context::Background();

class RecordingCaller : public Caller {
 public:
  using Json = nlohmann::ordered_json;
  std::map<std::string, Json> answers;
  std::vector<std::pair<std::string, Json>> calls;
  std::string missing;
  Status Call(const Context&, const std::string& method, std::optional<Json> params, Json* result) override {
    calls.emplace_back(method, params ? *params : Json());
    auto it = answers.find(method);
    if (it == answers.end()) {
      return Fail(missing.empty() ? Errorf("rpc -32601: method not found: {}", method) : Error(missing));
    }
    if (result != nullptr) *result = it->second;
    return Ok();
  }
};

}  // namespace kiv::verbs
