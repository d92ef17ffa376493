#pragma once
// Two timings of the same work run in turn, so that both meet the machine in the same state.

#include <benchmark/benchmark.h>

#include <vector>

namespace qel::bench {

// The seconds of each run, and first over second run by run.
struct Interleaved {
  std::vector<double> first, second, ratio;
};

// One warm-up run of each (connections, links and caches come to exist), then `first` and
// `second` in turn, once each per iteration of `state`.
template <class First, class Second>
Interleaved interleave(benchmark::State& state, First first, Second second) {
  (void)first();
  (void)second();
  Interleaved runs;
  for (auto _ : state) {
    const double a = first();
    const double b = second();
    runs.first.push_back(a);
    runs.second.push_back(b);
    runs.ratio.push_back(a / b);
  }
  return runs;
}

}  // namespace qel::bench
