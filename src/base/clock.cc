/*
 * Supplies the process-wide wall clock, whose readings can jump when the system time is adjusted.
 */
#include "base/clock.h"

#include <chrono>

namespace kiv {
namespace {

class RealClock : public Clock {
 public:
  int64_t NowMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

const std::shared_ptr<Clock>& SystemClock() {
  // Built on first use; C++ makes concurrent first calls wait for one initialization.
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

int64_t NowMs() { return SystemClock()->NowMs(); }

}  // namespace kiv
