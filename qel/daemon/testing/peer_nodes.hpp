#pragma once
// Peers to play against a daemon that serves on loopback, for tests and stress runs of what a
// peer can make the daemon hold: a bare network host with a key of its own that opens streams,
// writes on them and reads what comes back, and a bare QUIC connection that writes and never
// reads. The try_ forms report a refusal as a value, for runs where the daemon may refuse.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/net/host/net_host.hpp"
#include "qel/net/testing/quic_test_support.hpp"
#include "qel/net/testing/recording_subscriber.hpp"

namespace qel::daemon::testing {

class PeerNode {
 public:
  // Dials the daemon at `daemon`, under a key of its own or under `key` (several peers with one
  // key are one remote with several connections).
  explicit PeerNode(const net::NetAddr& daemon) : PeerNode(daemon, net::testing::random_seed()) {}
  PeerNode(const net::NetAddr& daemon, const net::NodeSeed& key) {
    net::NetHostConfig c;
    c.secret_key = key;
    c.bind_mode = net::kBindLoopback;
    c.lan_lookup_off = true;
    auto host = net::NetHost::start(std::move(c));
    if (!host.ok()) throw std::runtime_error("peer host");
    host_ = std::move(*host);
    auto dialed = host_->dial(daemon);
    if (!dialed.ok()) throw std::runtime_error("dial: " + dialed.error().message);
    conn_ = dialed->conn_id;
  }

  std::string id() const { return host_->node_id_hex(); }
  net::NetHost& net() { return *host_; }
  // Ends the connection and every stream on it, as a peer that leaves does.
  void leave() { host_.reset(); }

  // A stream with `bytes` sent on it (and finished when asked), followed for its answer.
  struct Stream {
    uint64_t id = 0;
    std::shared_ptr<net::testing::RecordingSubscriber> answer;
  };
  std::optional<Stream> try_open(std::string_view bytes = {}, bool finish = false) {
    auto sid = host_->open_stream(conn_);
    if (!sid.ok()) return std::nullopt;
    Stream s{*sid, std::make_shared<net::testing::RecordingSubscriber>()};
    if (!host_->subscribe_stream(s.id, s.answer, 0).ok()) return std::nullopt;
    if ((!bytes.empty() || finish) && !try_send(s, bytes, finish).ok()) return std::nullopt;
    return s;
  }
  Stream open(std::string_view bytes = {}, bool finish = false) {
    auto s = try_open(bytes, finish);
    if (!s) throw std::runtime_error("open, subscribe or send refused");
    return std::move(*s);
  }
  IoStatus try_send(const Stream& s, std::string_view bytes, bool finish) {
    return host_->send_on_stream(s.id, {bytes.begin(), bytes.end()}, finish);
  }
  void send(const Stream& s, std::string_view bytes, bool finish) {
    auto sent = try_send(s, bytes, finish);
    if (!sent.ok()) throw std::runtime_error("send: " + sent.error().message);
  }
  // Stops following the stream's answer.
  void forget(const Stream& s) { host_->unsubscribe_stream(s.id, s.answer); }

  // What came back on the stream until the daemon ended it, or none by the deadline.
  static std::optional<std::string> answer_by(const Stream& s,
                                              std::chrono::steady_clock::time_point deadline) {
    const bool ended = s.answer->wait_until(
        [](const auto& events) {
          return !events.empty() && std::holds_alternative<net::NetStreamEnd>(events.back());
        },
        deadline);
    if (!ended) return std::nullopt;
    std::string bytes;
    for (const auto& event : s.answer->events())
      if (const auto* chunk = std::get_if<net::NetStreamChunk>(&event))
        bytes.append(chunk->data.begin(), chunk->data.end());
    return bytes;
  }

 private:
  std::unique_ptr<net::NetHost> host_;
  uint64_t conn_ = 0;
};

// A peer that opens streams and writes on them on a bare QUIC connection and never reads what
// comes back: its flow control holds the daemon's sends once the windows are full.
class SilentPeer {
 public:
  explicit SilentPeer(const net::NetAddr& daemon)
      : endpoint_(net::testing::loopback_endpoint({std::string(net::kAlpnNet)})) {
    auto conn = endpoint_->connect(daemon, std::string(net::kAlpnNet), net::testing::generous());
    if (!conn.ok()) throw std::runtime_error("connect: " + conn.error().to_string());
    conn_ = std::move(*conn);
  }
  std::string id() const { return net::node_id_hex(endpoint_->id()); }
  // Opens a stream and writes `bytes` on it; the stream stays open and is never read.
  bool try_open(std::string_view bytes) {
    auto stream = conn_->open_stream(net::testing::generous());
    if (!stream.ok()) return false;
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    if (!(*stream)->write(data, net::testing::generous()).ok()) return false;
    streams_.push_back(std::move(*stream));
    return true;
  }
  void open(std::string_view bytes) {
    if (!try_open(bytes)) throw std::runtime_error("open or write refused");
  }
  // Ends the connection and every stream on it.
  void leave() {
    streams_.clear();
    conn_.reset();
    endpoint_.reset();
  }

 private:
  std::unique_ptr<net::QuicEndpoint> endpoint_;
  std::shared_ptr<net::QuicConnection> conn_;
  std::vector<std::unique_ptr<net::QuicStream>> streams_;
};

}  // namespace qel::daemon::testing
