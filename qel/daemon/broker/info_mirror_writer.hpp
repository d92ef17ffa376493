#pragma once
// The sessions' info.json mirror, written off the caller's path. A session changes what it
// mirrors under its own lock, on the terminal output path among others (a stalled viewer is
// evicted there), and a mirror write takes a file lock and an fsync; so the session only notes
// the new value here and this writer's thread hands it to the inner mirror. A value not yet
// written is replaced by a later one of the same field, so each field ends at the last value
// set. Once stopped, values are written on the caller's path again.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "qel/base/mutex.hpp"
#include "qel/daemon/translation/info_mirror.hpp"

namespace qel::daemon {

class InfoMirrorWriter final : public InfoMirror {
 public:
  // None when no thread could be started.
  static std::shared_ptr<InfoMirrorWriter> start(std::shared_ptr<InfoMirror> inner);
  ~InfoMirrorWriter() override;
  InfoMirrorWriter(const InfoMirrorWriter&) = delete;
  InfoMirrorWriter& operator=(const InfoMirrorWriter&) = delete;

  void set_driven_by(std::string_view endpoint, const std::optional<std::string>& by) override;
  void set_viewer_count(std::string_view endpoint, uint32_t count) override;
  void set_input_backpressure(std::string_view endpoint, bool on) override;

  // Writes what is pending, then ends and joins the thread.
  void stop();

 private:
  struct Pending {
    std::optional<std::optional<std::string>> driven_by;
    std::optional<uint32_t> viewer_count;
    std::optional<bool> backpressure;
  };

  explicit InfoMirrorWriter(std::shared_ptr<InfoMirror> inner) : inner_(std::move(inner)) {}
  // Notes the change, or makes it at once once stopped.
  void note(std::string_view endpoint, const std::function<void(Pending&)>& change);
  void run();
  void write(const std::string& endpoint, const Pending& pending);

  const std::shared_ptr<InfoMirror> inner_;
  Mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, Pending, std::less<>> pending_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;  // the thread takes what is noted
  std::thread thread_;
};

}  // namespace qel::daemon
