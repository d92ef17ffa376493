#pragma once
// One confirmed QUIC connection to an authenticated peer, used from any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/net/quic/quic_stream.hpp"
#include "qel/net/records/node_id.hpp"
#include "qel/net/records/socket_addr.hpp"

namespace qel::net {

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  QuicConnection(std::shared_ptr<detail::EndpointCore> core,
                 std::shared_ptr<detail::ConnState> conn);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // The peer's node id, proven by the handshake.
  const NodeId& remote_id() const { return remote_id_; }
  const std::string& alpn() const { return alpn_; }
  // The remote address while the connection is open; none once closed.
  std::vector<SocketAddr> remote_addrs() const;

  // Waits for stream credit until the deadline.
  IoResult<std::unique_ptr<QuicStream>> open_stream(std::chrono::steady_clock::time_point deadline);
  // The next stream the peer opened; TimedOut when none arrives in time, an error once the
  // connection is closed.
  IoResult<std::unique_ptr<QuicStream>> accept_stream(
      std::chrono::steady_clock::time_point deadline);
  // Hands every stream the peer opens (those already waiting first) to `fn` instead, on the
  // network thread; `fn` must not block.
  void set_on_stream(std::function<void(std::unique_ptr<QuicStream>)> fn);

  bool is_closed() const;
  // The reason the connection ended, empty while it is open.
  std::string close_reason() const;
  bool wait_closed(std::chrono::steady_clock::time_point deadline) const;
  // Called once, on the network thread, when the connection ends (at once if it has).
  void set_on_closed(std::function<void()> fn);
  // Closes the connection now; unsent and unacknowledged data is abandoned.
  void close();
  // Whether this side sends keep-alive packets while the connection is idle (on from the start).
  // Off, an idle connection ends at the idle timeout unless the peer keeps it alive itself.
  void set_keep_alive(bool on);

 private:
  std::shared_ptr<detail::EndpointCore> core_;
  std::shared_ptr<detail::ConnState> conn_;
  NodeId remote_id_{};
  std::string alpn_;
};

}  // namespace qel::net
