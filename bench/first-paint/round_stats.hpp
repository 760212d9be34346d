// Median and spread of one figure over the benchmark's rounds.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace qelvo::bench {

struct Spread {
  std::size_t count = 0;
  double median = 0, min = 0, max = 0;
};

inline Spread spread_of(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.count = v.size();
  s.min = v.front();
  s.max = v.back();
  const std::size_t n = v.size();
  s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return s;
}

// "<label>  n  median  min-max  (spread as a share of the median)"
inline void print_spread(const char* label, const std::vector<double>& values, const char* unit) {
  const Spread s = spread_of(values);
  if (s.count == 0) return;
  std::printf("%-40s n %2zu  median %8.2f %s  range %8.2f - %8.2f  spread %4.0f%%\n", label,
              s.count, s.median, unit, s.min, s.max,
              s.median > 0 ? 100.0 * (s.max - s.min) / s.median : 0.0);
}

}  // namespace qelvo::bench
