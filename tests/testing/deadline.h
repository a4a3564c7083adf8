// A context that ends after a while, for tests that must not wait forever on a peer.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace kiv::testing {

// Background with a deadline d from now. Its cancel function is kept until the process ends,
// so the deadline, not a dropped handle, is what ends it.
inline Context Within(std::chrono::nanoseconds d) {
  static std::mutex mu;
  static std::vector<CancelFunc> keep;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
  std::lock_guard<std::mutex> g(mu);
  keep.push_back(cancel);
  return ctx;
}

}  // namespace kiv::testing
