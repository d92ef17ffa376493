#pragma once
// A bound QUIC endpoint keyed by the node's Ed25519 key. It both dials and accepts; a
// connection counts only once the TLS handshake has proven the peer's node id.

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "qel/base/result.hpp"
#include "qel/net/quic/endpoint_error.hpp"
#include "qel/net/quic/endpoint_spec.hpp"
#include "qel/net/quic/quic_connection.hpp"
#include "qel/net/records/net_addr.hpp"

namespace qel::net {

class PeerLookup;

class QuicEndpoint {
 public:
  static Result<std::unique_ptr<QuicEndpoint>, EndpointError> bind(const EndpointSpec& spec);
  // Closes the endpoint and every connection.
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  const NodeId& id() const;
  std::string id_hex() const { return node_id_hex(id()); }
  // This endpoint's node id and the addresses it is bound on.
  NetAddr addr() const;
  std::vector<SocketAddr> bound_addrs() const;

  // Connects to the peer on one protocol identifier and returns once the handshake is
  // confirmed. The peer's addresses are tried in turn, each with an even share of the time
  // left, until one confirms. A peer given by id alone is looked up (machine-local directory, then
  // the LAN when LAN lookup is on). The peer's certificate must hold `peer.id`. When the deadline
  // passes first the half-made connection is closed and the error has `deadline_expired` set. A
  // stop requested through `stop` ends the dial the same way at once ("dial abandoned"): racing
  // dials drop the losers without waiting for their deadlines.
  Result<std::shared_ptr<QuicConnection>, EndpointError> connect(
      const NetAddr& peer, const std::string& alpn, std::chrono::steady_clock::time_point deadline,
      std::stop_token stop = {});

  // The next incoming connection whose handshake completed; none when the deadline passes or
  // the endpoint is closed.
  std::optional<std::shared_ptr<QuicConnection>> accept(
      std::chrono::steady_clock::time_point deadline);
  bool is_closed() const;
  // Connections the endpoint still holds state for, handshaking ones included.
  size_t open_connections() const;
  void close();

 private:
  explicit QuicEndpoint(std::shared_ptr<detail::EndpointCore> core);
  // One handshake to one address, settled by `deadline` or `stop`.
  Result<std::shared_ptr<QuicConnection>, EndpointError> connect_at(
      const NodeId& peer, const SocketAddr& ip, const std::string& alpn,
      std::chrono::steady_clock::time_point deadline, std::stop_token stop);
  std::shared_ptr<detail::EndpointCore> core_;
  std::mutex lookup_mu_;
  std::shared_ptr<PeerLookup> lookup_;  // gone once closed
};

}  // namespace qel::net
