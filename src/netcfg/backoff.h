// Reconnect timing: the delay before each attempt after a dropped connection.
//
//   Backoff b;
//   for (;;) {
//     b.NoteConnection(started, SteadyNow());
//     if (!SleepCtx(ctx, Jitter(b.Failed()))) return;
//     ...dial...
//   }
//
// A Backoff belongs to one reconnecting loop; it is not shared between threads.
#pragma once

#include <chrono>

#include "base/context.h"

namespace kiv::netcfg {

class Backoff {
 public:
  static constexpr std::chrono::nanoseconds kStart = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds kCeiling = std::chrono::seconds(30);
  // A connection that lasted strictly longer than this resets the delay.
  static constexpr std::chrono::nanoseconds kHealthy = std::chrono::seconds(5);

  // The delay for this attempt; the next one doubles, up to 30 s: 1, 2, 4, 8, 16, 30, 30, ... s.
  std::chrono::nanoseconds Failed();
  // Back to 1 s after a connection that lasted more than 5 s; a zero start time changes nothing.
  void NoteConnection(SteadyTime start, SteadyTime end);

 private:
  std::chrono::nanoseconds delay_ = kStart;
};

inline Backoff NewBackoff() { return Backoff{}; }

// d scaled by a uniform factor in [0.8, 1.2), truncated to whole nanoseconds.
std::chrono::nanoseconds Jitter(std::chrono::nanoseconds d);

// Waits d or until the context ends; true only when the whole of d passed.
bool SleepCtx(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace kiv::netcfg
