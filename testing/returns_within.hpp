#pragma once
// Calling something that may hang, so that a regression fails the test instead of hanging it.

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace qel::test_support {

// Runs `call` on a thread of its own and waits up to `bound` for it to return; the answer is
// whether it did. A call still running then is released by `unstick` (called every few
// milliseconds until the call has returned: opening the other end of the FIFO it waits on, for
// example) and joined, so that the test goes on to report the failure.
inline bool returns_within(std::chrono::milliseconds bound, const std::function<void()>& call,
                           const std::function<void()>& unstick) {
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread runner([&] {
    call();
    returned.set_value();
  });
  const bool in_time = done.wait_for(bound) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) unstick();
  runner.join();
  return in_time;
}

}  // namespace qel::test_support
