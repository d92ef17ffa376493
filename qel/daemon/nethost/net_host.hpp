#pragma once
// What the broker asks of its network host. The broker holds the host through this interface;
// the QUIC host is adapted to it where the daemon is assembled, and tests use fakes.
// Subscribers are brain connections: the host writes their events through their ConnWriter
// and compares subscribers by identity only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/result.hpp"
#include "qel/daemon/protocol/conn_writer.hpp"
#include "qel/daemon/protocol/msg_net.hpp"
#include "qel/daemon/protocol/pair_join_reply.hpp"
#include "qel/net/records/net_addr.hpp"

namespace qel::daemon {

struct DialResult {
  uint64_t conn_id = 0;
  std::string remote_id_hex;
};

class NetHost {
 public:
  virtual ~NetHost() = default;

  virtual std::string node_id_hex() const = 0;
  virtual json::Value addr_json() const = 0;
  virtual uint64_t conn_count() const = 0;

  // Reads an endpoint address from a request, once; the error is the reader's message.
  virtual Result<net::NetAddr, std::string> read_addr(const json::Value& addr) const = 0;

  virtual Result<DialResult, std::string> dial(const net::NetAddr& addr) = 0;
  virtual DialResult dial_loopback() = 0;
  virtual json::Value remote_addr_json(uint64_t conn_id) const = 0;
  virtual std::optional<std::string> conn_remote_id_hex(uint64_t conn_id) const = 0;

  virtual void record_applied_dial(uint64_t op_id, uint64_t conn_id) = 0;
  virtual std::optional<uint64_t> applied_dial(uint64_t op_id) const = 0;
  virtual void record_applied_stream_open(uint64_t op_id, uint64_t stream_id) = 0;
  virtual std::optional<uint64_t> applied_stream_open(uint64_t op_id) const = 0;

  virtual Result<uint64_t, std::string> open_stream(uint64_t conn_id) = 0;
  virtual Status<std::string> send_on_stream(uint64_t stream_id, const std::vector<uint8_t>& bytes,
                                             bool finish) = 0;
  virtual std::vector<NetStreamInfo> list_streams() const = 0;
  // The peers' streams whose first data came after the mark `after`, at most `max`, in that
  // order, with the mark to ask after next.
  virtual net::NetStreamsSince list_streams_since(uint64_t after, size_t max) const = 0;

  virtual Status<std::string> subscribe_stream(uint64_t stream_id, ConnWriterRef writer,
                                               uint64_t from_seq) = 0;
  virtual void unsubscribe_stream(uint64_t stream_id, const ConnWriter* writer) = 0;
  virtual void subscribe_presence(ConnWriterRef writer, uint64_t from_seq) = 0;
  virtual void unsubscribe_presence(const ConnWriter* writer) = 0;

  // Blocks until the join ends; the success text is "joined subnet '<name>'". The code is a
  // secret: implementations never log it.
  virtual Result<std::string, PairJoinFailure> pair_join(
      const std::string& subnet, const std::string& code,
      const std::optional<net::NetAddr>& responder_addr) = 0;
};

}  // namespace qel::daemon
