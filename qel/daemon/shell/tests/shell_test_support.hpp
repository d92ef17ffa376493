#pragma once
// What the shell tests share: a stand-in hub that keeps every request it is sent, shell tables,
// and reading files.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/mutex.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/platform/local_socket.hpp"
#include "qel/runtime/manifest/model.hpp"
#include "testing/eventually.hpp"

namespace qel::daemon::shell_test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Serves a hub socket on its own thread: every frame of every connection is kept.
class RecordingHub {
 public:
  RecordingHub(const std::string& dir, const std::string& name)
      : listener_(platform::listen_local_in(dir, name)) {
    if (!listener_.ok()) return;
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->accept();
        if (!conn.ok()) return;
        for (;;) {
          auto frame =
              read_frame(*conn, std::chrono::steady_clock::now() + std::chrono::seconds(20));
          if (!frame.ok()) break;
          MutexLock lock(mu_);
          frames_.push_back(std::move(*frame));
        }
      }
    });
  }
  ~RecordingHub() {
    if (listener_.ok()) listener_->stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return listener_.ok(); }
  // Kinds of the frames received so far, in order.
  std::vector<Envelope> frames() const {
    MutexLock lock(mu_);
    return frames_;
  }
  // Waits (bounded) until `count` frames arrived.
  std::vector<Envelope> await(size_t count) const {
    std::vector<Envelope> got;
    (void)test_support::eventually([&] {
      got = frames();
      return got.size() >= count;
    });
    return got;
  }

 private:
  IoResult<platform::LocalListener> listener_;
  std::thread thread_;
  mutable Mutex mu_;
  std::vector<Envelope> frames_ GUARDED_BY(mu_);
};

}  // namespace qel::daemon::shell_test
