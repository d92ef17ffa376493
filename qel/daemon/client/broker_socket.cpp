/*
 * Opens a brain's connection to its broker, in the socket's own directory when one is set. The two
 * single-attempt functions make that choice. The retrying ones pass them to one shared loop, so
 * both kinds of connection retry alike.
 */
#include "qel/daemon/client/broker_socket.hpp"

#include <thread>

namespace qel::daemon {
namespace {

template <class Connect>
IoResult<BrainConn> with_retry(const ConnectRetry& retry, Connect connect) {
  // Returned as it stands when `retry.attempts` is zero or less, as the loop then never runs.
  IoError last = IoError::make(IoKind::Other, "no connection attempt was made");
  for (int attempt = 0; attempt < retry.attempts; ++attempt) {
    auto conn = connect();
    if (conn) return conn;
    last = std::move(conn).error();
    // Every kind of error is retried, and the last failure is followed by a pause too: 3 attempts
    // 10 ms apart sleep at least 30 ms before the error returns.
    std::this_thread::sleep_for(retry.pause);
  }
  return Err{std::move(last)};
}

}  // namespace

IoResult<BrainConn> connect_broker(const BrokerSocket& socket) {
  if (socket.dir) return BrainConn::connect_in(*socket.dir, socket.name);
  return BrainConn::connect(socket.name);
}

IoResult<BrainConn> connect_broker_with_reader(const BrokerSocket& socket,
                                               std::chrono::milliseconds read_timeout,
                                               LoggerPtr logger) {
  if (socket.dir)
    return BrainConn::connect_with_reader_in(*socket.dir, socket.name, read_timeout,
                                             std::move(logger));
  return BrainConn::connect_with_reader(socket.name, read_timeout, std::move(logger));
}

IoResult<BrainConn> connect_broker_with_retry(const BrokerSocket& socket,
                                              const ConnectRetry& retry) {
  return with_retry(retry, [&] { return connect_broker(socket); });
}

IoResult<BrainConn> connect_broker_with_retry_and_reader(const BrokerSocket& socket,
                                                         std::chrono::milliseconds read_timeout,
                                                         const ConnectRetry& retry,
                                                         LoggerPtr logger) {
  // `logger` is copied for each attempt; moving it would leave later attempts without one.
  return with_retry(retry,
                    [&] { return connect_broker_with_reader(socket, read_timeout, logger); });
}

}  // namespace qel::daemon
