/*
 * Produces reconnect waits: a stored delay grows with each attempt and resets after a long enough
 * connection, and random scaling keeps clients from retrying in step.
 */
#include "netcfg/backoff.h"

#include <cstdint>
#include <cstring>

#include "base/crypto.h"

namespace kiv::netcfg {

std::chrono::nanoseconds Backoff::Failed() {
  auto d = delay_;
  if (delay_ < kCeiling) delay_ = std::min(delay_ * 2, kCeiling);
  return d;
}

void Backoff::NoteConnection(SteadyTime start, SteadyTime end) {
  if (start == SteadyTime{}) return;
  if (end - start > kHealthy) delay_ = kStart;
}

std::chrono::nanoseconds Jitter(std::chrono::nanoseconds d) {
  std::string bytes = RandomBytes(8);
  uint64_t k = 0;
  std::memcpy(&k, bytes.data(), sizeof k);
  // Dividing 53 bits by 2^53 keeps u below 1; u = 0.5 leaves the delay unscaled.
  k >>= 11;  // 53 random bits
  long double u = static_cast<long double>(k) / static_cast<long double>(uint64_t{1} << 53);
  long double scaled = static_cast<long double>(d.count()) * (0.8L + 0.4L * u);
  return std::chrono::nanoseconds(static_cast<int64_t>(scaled));
}

bool SleepCtx(const Context& ctx, std::chrono::nanoseconds d) { return ctx.Sleep(d).has_value(); }

}  // namespace kiv::netcfg
