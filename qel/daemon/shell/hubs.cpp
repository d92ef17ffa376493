/*
 * Sends one request to a hub per call: the arguments are copied into a request struct, a
 * connection is opened and greeted with a Hello, and the request follows as a single frame. Errors
 * from connecting, encoding or writing go back to the caller.
 */
#include "qel/daemon/shell/hubs.hpp"

#include <unistd.h>

#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/hello.hpp"
#include "qel/platform/local_socket.hpp"

namespace qel::daemon {
namespace {

// A point in time rather than a duration, so several steps can share one limit.
Deadline bound(const HubSocket& socket) {
  return std::chrono::steady_clock::now() + socket.io_bound;
}

IoStatus write_bounded(const platform::LocalStream& stream, const Envelope& envelope,
                       Deadline deadline) {
  // Encoding comes first, so a frame that cannot be encoded puts nothing on the stream.
  const std::string frame = QEL_TRY(encode_frame(envelope));
  return stream.write_all(frame, deadline);
}

template <class Req>
IoStatus send_request(const HubSocket& socket, const Req& request) {
  platform::LocalStream stream = QEL_TRY(connect_hub(socket));
  // The request gets a fresh limit after the one used up by connecting: with the default of 5000
  // ms, a call may take about 10 seconds.
  return write_bounded(stream, Envelope::make(Req::kind, to_payload(request)), bound(socket));
}

}  // namespace

IoResult<platform::LocalStream> connect_hub(const HubSocket& socket) {
  // One deadline covers both the connect and the Hello.
  const auto deadline = bound(socket);
  platform::LocalStream stream = QEL_TRY(
      platform::connect_local_bounded(socket.socket_dir, socket.name, ::geteuid(), deadline));
  QEL_TRY(write_bounded(stream, Envelope::make(kHelloKind, to_payload(Hello::make(Role::Brain))),
                        deadline));
  return stream;
}

IoStatus drive_hub_write(const HubSocket& socket, std::string_view owner, std::string_view shell_id,
                         std::string_view token, std::string_view frame) {
  return send_request(socket, DriveWriteReq{std::string(owner), std::string(shell_id),
                                            std::string(token), std::string(frame)});
}

IoStatus drive_hub_clear(const HubSocket& socket, std::string_view owner,
                         std::string_view shell_id) {
  return send_request(socket, DriveClearReq{std::string(owner), std::string(shell_id)});
}

IoStatus tunnel_hub_clear(const HubSocket& socket, std::string_view owner,
                          std::string_view shell_id) {
  return send_request(socket, TunnelClearReq{std::string(owner), std::string(shell_id)});
}

}  // namespace qel::daemon
