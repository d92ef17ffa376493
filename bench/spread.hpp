#pragma once
// The spread of a benchmark's timed runs: a median alone can hide a slow run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace qel::bench {

struct Spread {
  double median = 0, min = 0, max = 0, stddev = 0, p99 = 0;
};

inline Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Spread s;
  s.min = v.front();
  s.max = v.back();
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.p99 = v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(v.size() * 0.99)) - 1)];
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / v.size();
  for (double x : v) s.stddev += (x - mean) * (x - mean);
  s.stddev = std::sqrt(s.stddev / v.size());
  return s;
}

// "<name>_ms_median", "_ms_min", "_ms_max" and "_ms_stddev" of runs timed in seconds.
inline Spread report_spread_ms(benchmark::State& state, const std::string& name,
                               const std::vector<double>& seconds) {
  const Spread s = spread_of(seconds);
  state.counters[name + "_ms_median"] = s.median * 1e3;
  state.counters[name + "_ms_min"] = s.min * 1e3;
  state.counters[name + "_ms_max"] = s.max * 1e3;
  state.counters[name + "_ms_stddev"] = s.stddev * 1e3;
  return s;
}

}  // namespace qel::bench
