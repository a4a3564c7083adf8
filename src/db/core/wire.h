// Checks for values the store takes from outside the process: integers read from JSON records
// and texts that must keep their exact bytes through JSON.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/format.h"

namespace kiv::db {

// A field of a wire record that cannot be taken; the record readers turn it into their error.
class WireFieldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The integer in field `key` of a JSON record. A number with a fraction, or one outside
// [lo, hi], is refused rather than cast.
template <class J>
int64_t wireInt(const J& v, std::string_view key, int64_t lo = INT64_MIN, int64_t hi = INT64_MAX) {
  auto out_of_range = [&](const std::string& shown) {
    return WireFieldError(fmt::format("{}: {} is out of range (from {} to {})", key, shown, lo, hi));
  };
  if (v.is_number_unsigned()) {
    const uint64_t u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) throw out_of_range(std::to_string(u));
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    const int64_t n = v.template get<int64_t>();
    if (n < lo || n > hi) throw out_of_range(std::to_string(n));
    return n;
  }
  if (v.is_number_float()) {
    const double d = v.template get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) {
      throw WireFieldError(fmt::format("{}: {} is not a whole number", key, FloatGeneral(d)));
    }
    // 2^63 is exact as a double; anything at or past it does not fit.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) throw out_of_range(FloatGeneral(d));
    const int64_t n = static_cast<int64_t>(d);
    if (n < lo || n > hi) throw out_of_range(FloatGeneral(d));
    return n;
  }
  throw WireFieldError(fmt::format("{}: want an integer", key));
}

// Whether s is valid UTF-8: JSON carries nothing else, so a text that is not cannot travel
// through a JSON form unchanged.
inline bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    if (r.rune == U'\uFFFD' && r.width == 1) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

}  // namespace kiv::db
