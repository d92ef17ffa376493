#pragma once
// A stand-in broker for tests that must put the attach host in situations a real broker reaches
// only under load (skipped output frames, evicted viewers, answers that come late): it accepts
// brain connections on a local socket and lets the test read each connection's frames and
// write frames back, one connection at a time and in the order they were made.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/mutex.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/platform/local_socket.hpp"

namespace qel::daemon::attach_test {

// Keeps every frame one connection sends, on a thread of its own, answering its status
// requests at once (as a broker does, after everything sent before them).
class RecordingConn {
 public:
  explicit RecordingConn(std::shared_ptr<platform::LocalStream> conn) : conn_(std::move(conn)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto frame = read_frame(*conn_);
        if (!frame) break;
        if (frame->kind == "net-status") {
          json::Value reply = json::Value::object();
          reply.set("enabled", false);
          reply.set("addr", json::Value());
          reply.set("conn_count", json::Value::uint(0));
          (void)write_frame(*conn_, Envelope::make("net-status-reply", std::move(reply)));
          continue;
        }
        MutexLock lock(mu_);
        frames_.push_back(std::move(*frame));
        arrived_.notify_all();
      }
      MutexLock lock(mu_);
      closed_ = true;
      arrived_.notify_all();
    });
  }
  ~RecordingConn() {
    (void)conn_->shutdown(platform::ShutdownHow::Both);
    thread_.join();
  }
  // The next frame it sent (waiting a generous while).
  Envelope next() {
    MutexLock lock(mu_);
    if (!arrived_.wait_for(lock.native(), std::chrono::seconds(20),
                           [&]() REQUIRES(mu_) { return taken_ < frames_.size() || closed_; }) ||
        taken_ == frames_.size())
      throw std::runtime_error("no frame");
    return frames_[taken_++];
  }

 private:
  std::shared_ptr<platform::LocalStream> conn_;
  std::thread thread_;
  Mutex mu_;
  std::condition_variable arrived_;
  std::vector<Envelope> frames_ GUARDED_BY(mu_);
  size_t taken_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

class ScriptedBroker {
 public:
  explicit ScriptedBroker(const std::string& dir) : dir_(dir) {
    auto listener = platform::listen_local_in(dir, "broker.sock");
    if (!listener) throw std::runtime_error("listen: " + listener.error().message);
    listener_.emplace(std::move(*listener));
    accepting_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->accept();
        if (!conn) return;
        MutexLock lock(mu_);
        conns_.push_back(std::make_shared<platform::LocalStream>(std::move(*conn)));
        arrived_.notify_all();
      }
    });
  }
  ~ScriptedBroker() {
    listener_->stop();
    accepting_.join();
  }

  BrokerSocket socket() const { return {"broker.sock", dir_}; }

  // The connection accepted `index`-th (from 0), once it has sent its Hello.
  std::shared_ptr<platform::LocalStream> conn(size_t index) {
    MutexLock lock(mu_);
    if (!arrived_.wait_for(lock.native(), std::chrono::seconds(20),
                           [&]() REQUIRES(mu_) { return conns_.size() > index; }))
      throw std::runtime_error("no connection " + std::to_string(index));
    auto conn = conns_[index];
    lock.unlock();
    if (hello_read_.insert(conn.get()).second) (void)next(*conn);  // the Hello
    return conn;
  }

  // The connection's next frame (a generous bound so a broken test fails instead of hanging).
  static Envelope next(const platform::LocalStream& conn) {
    auto frame = read_frame(conn, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    if (!frame) throw std::runtime_error("no frame: " + frame.error().message);
    return std::move(*frame);
  }
  // The next frame of that kind; frames of other kinds before it are returned in `skipped`.
  static Envelope expect(const platform::LocalStream& conn, std::string_view kind,
                         std::vector<Envelope>* skipped = nullptr) {
    for (;;) {
      Envelope e = next(conn);
      if (e.kind == kind) return e;
      if (skipped) skipped->push_back(std::move(e));
    }
  }
  static void send(const platform::LocalStream& conn, std::string_view kind, json::Value payload) {
    if (!write_frame(conn, Envelope::make(kind, std::move(payload))))
      throw std::runtime_error("write");
  }

  // Frames of the broker protocol.
  static void stream_data(const platform::LocalStream& conn, uint64_t stream, uint64_t seq,
                          std::string_view bytes) {
    json::Value v = json::Value::object();
    v.set("stream_id", json::Value::uint(stream));
    v.set("seq", json::Value::uint(seq));
    v.set("data_b64", b64_encode(bytes));
    send(conn, "net-stream-data", std::move(v));
  }
  static void stream_eof(const platform::LocalStream& conn, uint64_t stream, uint64_t next_seq) {
    json::Value v = json::Value::object();
    v.set("stream_id", json::Value::uint(stream));
    v.set("next_seq", json::Value::uint(next_seq));
    send(conn, "net-stream-eof", std::move(v));
  }
  static void subscribed(const platform::LocalStream& conn, uint64_t session, std::string_view role,
                         std::string_view by = {}) {
    json::Value v = json::Value::object();
    v.set("session_id", json::Value::uint(session));
    v.set("role", std::string(role));
    if (!by.empty()) v.set("by", std::string(by));
    send(conn, "subscribed", std::move(v));
  }
  static void output(const platform::LocalStream& conn, uint64_t session, uint64_t seq,
                     std::string_view bytes) {
    json::Value v = json::Value::object();
    v.set("session_id", json::Value::uint(session));
    v.set("seq", json::Value::uint(seq));
    v.set("data_b64", b64_encode(bytes));
    send(conn, "output", std::move(v));
  }
  static void session_event(const platform::LocalStream& conn, std::string_view kind,
                            uint64_t session) {
    json::Value v = json::Value::object();
    v.set("session_id", json::Value::uint(session));
    send(conn, kind, std::move(v));
  }
  static void exit(const platform::LocalStream& conn, uint64_t session,
                   std::optional<int32_t> code) {
    json::Value v = json::Value::object();
    v.set("session_id", json::Value::uint(session));
    v.set("code", code ? json::Value::sint(*code) : json::Value());
    send(conn, "exit", std::move(v));
  }

 private:
  std::string dir_;
  std::optional<platform::LocalListener> listener_;
  std::thread accepting_;
  Mutex mu_;
  std::condition_variable arrived_;
  std::deque<std::shared_ptr<platform::LocalStream>> conns_ GUARDED_BY(mu_);
  std::set<const platform::LocalStream*> hello_read_;         // the test's thread only
};

}  // namespace qel::daemon::attach_test
