// Reading a request's params into the record its method takes, and narrowing counts that
// travel as JSON integers.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "rpc/transport/protocol.h"

namespace kiv::rpc {

// The refusal of a method that takes parameters and was sent none.
inline Error MissingParams(const Request& req) {
  return Error(fmt::format("missing parameter \"params\": {} takes its parameters as a JSON object", req.method));
}

// A method's params read into its record: absent params are refused naming what is missing,
// null ones are an empty record.
template <class T>
Result<T> DecodeParams(const Request& req) {
  if (!req.params) return Fail(MissingParams(req));
  if (req.params->is_null()) return T::FromJSON(json::Value::object());
  return T::FromJSON(*req.params);
}

// A count the store keeps as a 32-bit integer; a larger one is refused rather than wrapped.
inline Status NarrowCount(std::string_view key, int64_t v, int& out) {
  if (v < INT_MIN || v > INT_MAX) return Fail(Errorf("{}: {} is out of range", key, v));
  out = static_cast<int>(v);
  return Ok();
}

}  // namespace kiv::rpc
