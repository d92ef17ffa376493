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

#include "qel/base/mutex.hpp"
#include "qel/base/result.hpp"

namespace qel::net {

template <class T, class E>
using Attempt = std::function<Result<T, E>(std::stop_token)>;

// The first success; when none succeeds, the error of the last attempt to finish. `no_result`
// stands for an attempt that could not be started (no thread for it) and is the answer when
// there are no attempts at all. Each attempt must end soon after its token asks it to.
template <class T, class E>
Result<T, E> first_success(std::vector<Attempt<T, E>> attempts, E no_result) {
  struct Outcome {
    Mutex mu;
    std::condition_variable cv;
    size_t finished GUARDED_BY(mu) = 0;
    std::optional<T> won GUARDED_BY(mu);
    std::optional<E> last GUARDED_BY(mu);
  } out;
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
          MutexLock lock(out.mu);
          ++out.finished;
          if (got.ok()) {
            first_win = !out.won;
            if (first_win) out.won.emplace(std::move(*got));
          } else if (!out.won) {
            out.last.emplace(std::move(got).error());
          }
        }
        out.cv.notify_all();
        // The losers' stop callbacks run here, outside the lock.
        if (first_win) stop.request_stop();
      });
      ++started;
    } catch (const std::system_error&) {
      MutexLock lock(out.mu);
      out.last.emplace(no_result);
    }
  }

  {
    MutexLock lock(out.mu);
    out.cv.wait(lock.native(),
                [&]() REQUIRES(out.mu) { return out.won.has_value() || out.finished == started; });
  }
  stop.request_stop();
  for (auto& t : threads) t.join();
  MutexLock lock(out.mu);  // every attempt has ended: it is only taken to read what they left
  if (out.won) return std::move(*out.won);
  return Err{out.last ? std::move(*out.last) : std::move(no_result)};
}

}  // namespace qel::net
