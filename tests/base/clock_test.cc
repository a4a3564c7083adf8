/*
 * Checks that the system clock gives wall time in milliseconds and that the fake one changes only
 * through Advance and Set.
 */
#include "base/clock.h"

#include <chrono>

#include <gtest/gtest.h>

namespace kiv {
namespace {

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ClockTest, SystemClockIsTheWallClockInMilliseconds) {
  // Bracketing allows for any delay between the calls, but the wall clock must not step back
  // meanwhile.
  int64_t before = WallMs();
  int64_t now = SystemClock()->NowMs();
  int64_t shorthand = NowMs();
  int64_t after = WallMs();
  EXPECT_LE(before, now);
  EXPECT_LE(now, shorthand);
  EXPECT_LE(shorthand, after);
  EXPECT_EQ(SystemClock().get(), SystemClock().get());
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock c(1000);
  EXPECT_EQ(c.NowMs(), 1000);
  c.Advance(250);
  EXPECT_EQ(c.NowMs(), 1250);
  // Set may also move time backwards.
  c.Set(5);
  EXPECT_EQ(c.NowMs(), 5);
  const Clock& as_clock = c;
  EXPECT_EQ(as_clock.NowMs(), 5);
}

}  // namespace
}  // namespace kiv
