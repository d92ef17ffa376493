#pragma once
// A broker with a real QUIC network host bound to loopback, serving on its own thread, and a
// peer side that opens streams to it over the host's loopback connection: each stream the peer
// opens shows up in the broker's listing as an inbound stream from this node itself, exactly as
// a remote peer's would. For tests of the inbound dispatcher and its hosts.

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/protocol/msg_net.hpp"
#include "qel/daemon/testing/loopback_setup.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon::testing {

class LoopbackBroker {
 public:
  // `ring_cap`: how many output chunks each session keeps for replay; `registry`: where the
  // registry of a dispatcher or pump started later keeps its files.
  explicit LoopbackBroker(const std::filesystem::path& root, uint64_t ring_cap = kDefaultRingCap,
                          std::optional<DaemonRegistry> registry = std::nullopt)
      : root_(root), runtime_dir_("XDG_RUNTIME_DIR", (root / "run").c_str()) {
    namespace fs = std::filesystem;
    // The machine-local lookup directory lives under the runtime directory: keep it ours.
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    DaemonSetup c = loopback_setup(root_);
    c.broker.ring_cap = ring_cap;
    c.registry = std::move(registry);
    auto daemon = Daemon::start(std::move(c));
    if (!daemon) throw std::runtime_error(daemon.error().message);
    daemon_ = std::move(*daemon);
  }

  BrokerSocket socket() const { return {"broker.sock", (root_ / "sock").string()}; }
  BrainConn connect() const {
    auto conn = connect_broker(socket());
    if (!conn) throw std::runtime_error("connect: " + conn.error().message);
    return std::move(*conn);
  }
  std::string node_id() const { return daemon_->node_id(); }
  QuicNetHost& host() { return daemon_->host(); }
  Broker& broker() { return daemon_->broker(); }
  Daemon& daemon() { return *daemon_; }

 private:
  std::filesystem::path root_;
  test_support::ScopedEnv runtime_dir_;  // outlives the host, which reads it
  std::unique_ptr<Daemon> daemon_;
};

// The peer's end of loopback streams, on a broker link of its own. Open streams from one thread:
// the inbound end of a pair is numbered just before the end the peer holds.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(const LoopbackBroker& broker) : link_(broker.connect()) {
    if (!link_.send(kNetDialLoopbackKind, json::Value())) throw std::runtime_error("dial loopback");
    for (;;) {
      auto event = link_.await_reply();
      if (!event) throw std::runtime_error("dial loopback: " + event.error().message);
      if (auto* dialed = std::get_if<NetDialed>(&*event)) {
        conn_ = dialed->conn_id;
        return;
      }
    }
  }

  struct Pair {
    uint64_t peer_end = 0;  // the stream the peer writes on and reads replies from
    uint64_t inbound = 0;   // the same stream as the broker lists it for its dispatcher
  };

  Pair open() {
    auto opened = link_.net_stream_open(conn_, std::nullopt);
    if (!opened) throw std::runtime_error("open: " + opened.error().message);
    return {opened->stream_id, opened->stream_id - 1};
  }
  // Without an op id: nothing is awaited (and nothing journaled); a refused send shows later as
  // an "error" event, which read_reply reports.
  void send(const Pair& pair, std::string_view bytes, bool finish) {
    auto sent = link_.net_stream_send(
        pair.peer_end, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, std::nullopt,
        finish);
    if (!sent) throw std::runtime_error("send: " + sent.error().message);
  }
  // Returns once the broker has handled everything sent before (it serves one link in order).
  void sync() {
    if (!link_.net_status()) throw std::runtime_error("sync");
  }
  // Opens a stream and sends `bytes` on it, which have reached the broker on return.
  Pair open_with(std::string_view bytes, bool finish = true) {
    Pair pair = open();
    send(pair, bytes, finish);
    sync();
    return pair;
  }

  // Everything the other side sent on the stream until it finished it.
  struct Reply {
    std::string bytes;
    bool ended = false;
    std::string error;
  };
  Reply read_reply(const Pair& pair) {
    Reply reply;
    if (!link_.net_stream_subscribe(pair.peer_end, 0)) return {"", false, "subscribe"};
    for (;;) {
      auto event = link_.await_reply();
      if (!event) return {reply.bytes, false, event.error().message};
      if (auto* data = std::get_if<BrainStreamData>(&*event);
          data && data->stream_id == pair.peer_end) {
        reply.bytes.append(data->data.begin(), data->data.end());
      } else if (auto* eof = std::get_if<NetStreamEof>(&*event);
                 eof && eof->stream_id == pair.peer_end) {
        reply.ended = true;
        return reply;
      } else if (auto* error = std::get_if<ErrorEvent>(&*event)) {
        reply.error = error->message;
        return reply;
      }
    }
  }

  BrainConn& link() { return link_; }

 private:
  BrainConn link_;
  uint64_t conn_ = 0;
};

}  // namespace qel::daemon::testing
