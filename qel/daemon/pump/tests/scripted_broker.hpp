#pragma once
// A stand-in for the broker on a local socket, for the pump's one link: it answers only the
// kinds of request it is told to answer, and leaves every other request without an answer, as a
// broker that has stopped would. "net-dial" is answered with a connection to the node that the
// address's "id" names, "net-status" with a status reply. It records the kind of every request.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/mutex.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/hello.hpp"
#include "qel/daemon/protocol/msg_events.hpp"
#include "qel/daemon/protocol/msg_net.hpp"
#include "qel/platform/local_socket.hpp"

namespace qel::daemon::pump_test {

class ScriptedBroker {
 public:
  ScriptedBroker(const std::filesystem::path& dir, std::set<std::string> answered)
      : dir_((dir / "scripted-sock").string()), answered_(std::move(answered)) {
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    auto listener = platform::listen_local_in(dir_, kName);
    if (!listener) throw std::runtime_error("scripted broker: " + listener.error().message);
    listener_.emplace(std::move(*listener));
    serve_ = std::thread([this] { serve(); });
  }
  ~ScriptedBroker() {
    listener_->stop();
    {
      MutexLock lock(mu_);
      if (conn_) (void)conn_->shutdown(platform::ShutdownHow::Both);
    }
    serve_.join();
  }
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  BrokerSocket socket() const { return {kName, dir_}; }
  std::vector<std::string> requests() const {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  static constexpr const char* kName = "scripted.sock";

  // One brain at a time, until the listener stops; a brain's requests until it goes.
  void serve() {
    for (;;) {
      auto accepted = listener_->accept();
      if (!accepted) return;
      {
        MutexLock lock(mu_);
        conn_ = accepted->share();
      }
      if (expect_hello(*accepted, Role::Brain)) {
        for (;;) {
          auto request = read_frame(*accepted);
          if (!request) break;
          answer(*accepted, *request);
        }
      }
      MutexLock lock(mu_);
      conn_.reset();
    }
  }

  void answer(const platform::LocalStream& conn, const Envelope& request) {
    {
      MutexLock lock(mu_);
      requests_.push_back(request.kind);
    }
    if (!answered_.count(request.kind)) return;
    if (request.kind == NetDialReq::kind) {
      auto dial = read_payload<NetDialReq>(request.payload);
      ASSERT_TRUE(dial.ok()) << dial.error().message;
      const json::Value* id = dial->addr.find("id");
      ASSERT_TRUE(id && id->is_string());
      (void)write_frame(
          conn, net_dialed_envelope(++conns_, id->as_string(), dial->op_id, true, json::Value()));
    } else if (request.kind == kNetStatusKind) {
      (void)write_frame(conn, record_envelope(NetStatusReply{}));
    }
  }

  const std::string dir_;
  const std::set<std::string> answered_;
  std::optional<platform::LocalListener> listener_;
  std::thread serve_;
  uint64_t conns_ = 0;  // the serving thread's
  mutable Mutex mu_;
  std::optional<platform::LocalStream> conn_ GUARDED_BY(mu_);
  std::vector<std::string> requests_ GUARDED_BY(mu_);
};

}  // namespace qel::daemon::pump_test
