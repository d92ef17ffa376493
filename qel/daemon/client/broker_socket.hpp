#pragma once
// Where a brain finds its broker: the socket's name, and the directory it lies in (the per-user
// socket directory when none is given; tests and scenarios keep sockets of their own).

#include <chrono>
#include <optional>
#include <string>

#include "qel/base/io_error.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/client/brain_conn.hpp"

namespace qel::daemon {

struct BrokerSocket {
  std::string name;
  std::optional<std::string> dir;
};

// One attempt: connect and send the Hello, with no read timeout (Direct mode), or with one
// (a reader thread that lets every receive carry a deadline and logs its start and end through
// `logger`, standard error when none).
IoResult<BrainConn> connect_broker(const BrokerSocket& socket);
IoResult<BrainConn> connect_broker_with_reader(const BrokerSocket& socket,
                                               std::chrono::milliseconds read_timeout,
                                               LoggerPtr logger = nullptr);

// A broker that is still starting does not listen yet: brains try again for a while.
struct ConnectRetry {
  int attempts = 300;
  std::chrono::milliseconds pause{10};
};

// Up to `retry.attempts` attempts with a pause after each failure; the last failure's error.
IoResult<BrainConn> connect_broker_with_retry(const BrokerSocket& socket,
                                              const ConnectRetry& retry = {});
IoResult<BrainConn> connect_broker_with_retry_and_reader(const BrokerSocket& socket,
                                                         std::chrono::milliseconds read_timeout,
                                                         const ConnectRetry& retry = {},
                                                         LoggerPtr logger = nullptr);

}  // namespace qel::daemon
