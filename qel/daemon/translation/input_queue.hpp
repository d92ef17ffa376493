#pragma once
// A session's bounded queue of input chunks in front of its input writer thread. Offering a
// chunk never waits; a full queue refuses it and raises the session's back-pressure flag
// (mirrored into info.json once per change).

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/channel.hpp"
#include "qel/base/thread_group.hpp"
#include "qel/daemon/translation/info_mirror.hpp"

namespace qel::daemon {

inline constexpr std::size_t DEFAULT_INPUT_QUEUE_DEPTH = 4096;

// QEL_INPUT_QUEUE_DEPTH's rule: an unsigned decimal with an optional leading '+', no spaces;
// unset, unparsable or 0 gives DEFAULT_INPUT_QUEUE_DEPTH.
std::size_t input_queue_depth_from(const std::optional<std::string>& value);

enum class EnqueueResult { Accepted, Full, Closed };

class InputQueue {
 public:
  // Writes one chunk to the program; failures are the writer's to ignore.
  using WriteFn = std::function<void(const std::string& chunk)>;

  // Starts the writer thread in `threads`; it ends once the last holder of the queue is gone
  // and the chunks still queued are written. None when no thread could be started.
  static std::shared_ptr<InputQueue> create(ThreadGroup& threads, WriteFn write,
                                            std::string endpoint,
                                            std::shared_ptr<InfoMirror> mirror, std::size_t depth);

  EnqueueResult enqueue(std::string chunk);
  bool backpressure() const { return backpressure_.load(); }
  const std::string& endpoint() const { return endpoint_; }

 private:
  InputQueue(Sender<std::string> sender, std::string endpoint, std::shared_ptr<InfoMirror> mirror);
  void publish_backpressure(bool on);

  Sender<std::string> sender_;
  std::string endpoint_;
  std::shared_ptr<InfoMirror> mirror_;
  std::atomic<bool> backpressure_{false};
};

}  // namespace qel::daemon
