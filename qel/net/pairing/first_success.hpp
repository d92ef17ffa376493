#pragma once
// Several attempts at one answer, run at once: the first to succeed wins and the others are
// asked to stop through their stop token, so that a silent one costs nothing once another has
// answered. Every attempt runs on a thread the call starts and joins before it returns.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "qel/base/result.hpp"

namespace qel::net {

template <class T, class E>
using Attempt = std::function<Result<T, E>(std::stop_token)>;

// The first success; when none succeeds, the error of the last attempt to finish. `no_result`
// stands for an attempt that could not be started (no thread for it) and is the answer when
// there are no attempts at all. Each attempt must end soon after its token asks it to.
template <class T, class E>
Result<T, E> first_success(std::vector<Attempt<T, E>> attempts, E no_result) {
  std::mutex mu;
  std::condition_variable cv;
  size_t finished = 0;    // guarded by mu
  std::optional<T> won;   // guarded by mu
  std::optional<E> last;  // guarded by mu
  std::stop_source stop;

  std::vector<std::thread> threads;
  threads.reserve(attempts.size());
  size_t started = 0;
  for (auto& attempt : attempts) {
    try {
      threads.emplace_back([&, token = stop.get_token(), run = std::move(attempt)] {
        auto got = run(token);
        bool first_win = false;
        {
          std::lock_guard lock(mu);
          ++finished;
          if (got.ok()) {
            first_win = !won;
            if (first_win) won.emplace(std::move(*got));
          } else if (!won) {
            last.emplace(std::move(got).error());
          }
        }
        cv.notify_all();
        // The losers' stop callbacks run here, outside the lock.
        if (first_win) stop.request_stop();
      });
      ++started;
    } catch (const std::system_error&) {
      std::lock_guard lock(mu);
      last.emplace(no_result);
    }
  }

  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return won.has_value() || finished == started; });
  }
  stop.request_stop();
  for (auto& t : threads) t.join();
  if (won) return std::move(*won);
  return Err{last ? std::move(*last) : std::move(no_result)};
}

}  // namespace qel::net
