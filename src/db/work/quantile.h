// Quantiles of a sorted list by linear interpolation between the closest ranks (method 7 of
// Hyndman and Fan). Needs no store: the command-line client calls it on lists it received.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace kiv::db {

// The q-quantile of sorted (ascending). 0 for an empty list; a q above 1 gives the largest
// element, a q below 0 (or not a number) the smallest.
inline double Quantile(std::span<const double> sorted, double q) {
  const size_t n = sorted.size();
  if (n == 0) return 0;
  if (n == 1 || !(q > 0)) return sorted[0];
  const double last = static_cast<double>(n - 1);
  const double p = q * last;
  if (p >= last) return sorted[n - 1];
  const size_t lo = static_cast<size_t>(std::trunc(p));
  const size_t hi = lo + 1 < n ? lo + 1 : n - 1;
  return sorted[lo] + (p - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

}  // namespace kiv::db
