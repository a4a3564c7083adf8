// An injectable clock, so tests control the time that records and deadlines see.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kiv {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in Unix milliseconds.
  virtual int64_t NowMs() const = 0;
};

// The real clock.
const std::shared_ptr<Clock>& SystemClock();

// A clock that moves only when told; thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t start_ms = 1700000000000) : now_(start_ms) {}
  int64_t NowMs() const override { return now_.load(); }
  void Set(int64_t ms) { now_.store(ms); }
  void Advance(int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<int64_t> now_;
};

// Shorthand for SystemClock()->NowMs().
int64_t NowMs();

}  // namespace kiv
