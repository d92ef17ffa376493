#pragma once
// Waiting, within a generous bound, for something another thread or process brings about. The
// bound only keeps a broken test from hanging; no test asserts on how long the wait took.

#include <chrono>
#include <functional>
#include <thread>

namespace qel::test_support {

// Polls `cond` until it holds or `bound` has passed; returns whether it held.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace qel::test_support
