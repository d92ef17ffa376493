#pragma once
// Network connection and stream messages: status, dialing, opening and writing streams, and
// the stream listings. Endpoint addresses travel as unparsed JSON values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/daemon/protocol/envelope.hpp"
#include "qel/net/host/net_events.hpp"

namespace qel::daemon {

// Requests without a record: their payload is null and never read.
inline constexpr std::string_view kNetStatusKind = "net-status";
inline constexpr std::string_view kNetDialLoopbackKind = "net-dial-loopback";
inline constexpr std::string_view kNetStreamsKind = "net-streams";

struct NetDialReq {
  static constexpr std::string_view kind = "net-dial";
  json::Value addr;  // null passes here; the handler refuses what is not an address
  std::optional<uint64_t> op_id;
  bool operator==(const NetDialReq&) const = default;
};

struct NetDialed {
  static constexpr std::string_view kind = "net-dialed";
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<uint64_t> op_id;
  bool applied_now = false;
  json::Value remote_addr;
  bool operator==(const NetDialed&) const = default;
};

struct NetStreamOpenReq {
  static constexpr std::string_view kind = "net-stream-open";
  uint64_t conn_id = 0;
  std::optional<uint64_t> op_id;
  bool operator==(const NetStreamOpenReq&) const = default;
};

struct NetStreamOpened {
  static constexpr std::string_view kind = "net-stream-opened";
  uint64_t stream_id = 0;
  uint64_t conn_id = 0;
  std::optional<uint64_t> op_id;
  bool applied_now = false;
  bool operator==(const NetStreamOpened&) const = default;
};

struct NetStreamSendReq {
  static constexpr std::string_view kind = "net-stream-send";
  uint64_t stream_id = 0;
  std::string data_b64;
  std::optional<uint64_t> op_id;
  bool finish = false;
  bool operator==(const NetStreamSendReq&) const = default;
};

struct NetSent {
  static constexpr std::string_view kind = "net-sent";
  uint64_t stream_id = 0;
  uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const NetSent&) const = default;
};

struct NetStatusReply {
  static constexpr std::string_view kind = "net-status-reply";
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  json::Value addr;
  uint64_t conn_count = 0;
  bool operator==(const NetStatusReply&) const = default;
};

// The network host's own stream listing travels as it is kept.
using NetStreamInfo = net::NetStreamInfo;

struct NetStreamsReply {
  static constexpr std::string_view kind = "net-streams-reply";
  std::vector<NetStreamInfo> streams;
  bool operator==(const NetStreamsReply&) const = default;
};

// The streams peers opened that have had data and are still held, after a mark the asker keeps,
// in the order their first data came: how a dispatcher learns of each new stream once without
// listing the whole table on every tick.
struct NetStreamsSinceReq {
  static constexpr std::string_view kind = "net-streams-since";
  uint64_t after = 0;  // 0: from the first
  uint64_t max = 0;    // streams in one reply; 0, or more than the broker gives: its own page
  bool operator==(const NetStreamsSinceReq&) const = default;
};

struct NetStreamsSinceReply {
  static constexpr std::string_view kind = "net-streams-since-reply";
  uint64_t after = 0;  // the request's, so a late answer to an earlier request is told apart
  std::vector<NetStreamInfo> streams;
  uint64_t last = 0;  // the mark to ask after next: the last stream's, or `after` for none
  bool operator==(const NetStreamsSinceReply&) const = default;
};

Envelope net_dialed_envelope(uint64_t conn_id, std::string_view remote_id_hex,
                             std::optional<uint64_t> op_id, bool applied_now,
                             json::Value remote_addr);

}  // namespace qel::daemon

namespace qel::json {

template <>
struct Schema<daemon::NetDialReq> {
  using T = daemon::NetDialReq;
  static constexpr std::string_view name = "NetDialReq";
  static constexpr auto fields = std::tuple{
      required<&T::addr>("addr"),
      optional<&T::op_id>("op_id", Omit::IfNone),
  };
};

template <>
struct Schema<daemon::NetDialed> {
  using T = daemon::NetDialed;
  static constexpr std::string_view name = "NetDialed";
  static constexpr auto fields = std::tuple{
      required<&T::conn_id>("conn_id"),           required<&T::remote_id_hex>("remote_id_hex"),
      optional<&T::op_id>("op_id", Omit::IfNone), defaulted<&T::applied_now>("applied_now"),
      defaulted<&T::remote_addr>("remote_addr"),
  };
};

template <>
struct Schema<daemon::NetStreamOpenReq> {
  using T = daemon::NetStreamOpenReq;
  static constexpr std::string_view name = "NetStreamOpenReq";
  static constexpr auto fields = std::tuple{
      required<&T::conn_id>("conn_id"),
      optional<&T::op_id>("op_id", Omit::IfNone),
  };
};

template <>
struct Schema<daemon::NetStreamOpened> {
  using T = daemon::NetStreamOpened;
  static constexpr std::string_view name = "NetStreamOpened";
  static constexpr auto fields = std::tuple{
      required<&T::stream_id>("stream_id"),
      required<&T::conn_id>("conn_id"),
      optional<&T::op_id>("op_id", Omit::IfNone),
      defaulted<&T::applied_now>("applied_now"),
  };
};

template <>
struct Schema<daemon::NetStreamSendReq> {
  using T = daemon::NetStreamSendReq;
  static constexpr std::string_view name = "NetStreamSendReq";
  static constexpr auto fields = std::tuple{
      required<&T::stream_id>("stream_id"),
      required<&T::data_b64>("data_b64"),
      optional<&T::op_id>("op_id", Omit::IfNone),
      defaulted<&T::finish>("finish"),
  };
};

template <>
struct Schema<daemon::NetSent> {
  using T = daemon::NetSent;
  static constexpr std::string_view name = "NetSent";
  static constexpr auto fields = std::tuple{
      required<&T::stream_id>("stream_id"),
      required<&T::op_id>("op_id"),
      defaulted<&T::applied_now>("applied_now"),
  };
};

template <>
struct Schema<daemon::NetStatusReply> {
  using T = daemon::NetStatusReply;
  static constexpr std::string_view name = "NetStatusReply";
  static constexpr auto fields = std::tuple{
      required<&T::enabled>("enabled"),
      optional<&T::node_id_hex>("node_id_hex", Omit::IfNone),
      defaulted<&T::addr>("addr"),
      defaulted<&T::conn_count>("conn_count"),
  };
};

template <>
struct Schema<net::NetStreamInfo> {
  using T = net::NetStreamInfo;
  static constexpr std::string_view name = "NetStreamInfo";
  static constexpr auto fields = std::tuple{
      required<&T::stream_id>("stream_id"),
      required<&T::conn_id>("conn_id"),
      required<&T::remote_id_hex>("remote_id_hex"),
      required<&T::next_seq>("next_seq"),
      defaulted<&T::finished>("finished"),
      defaulted<&T::initiated_locally>("initiated_locally"),
  };
};

template <>
struct Schema<daemon::NetStreamsReply> {
  using T = daemon::NetStreamsReply;
  static constexpr std::string_view name = "NetStreamsReply";
  static constexpr auto fields = std::tuple{defaulted<&T::streams>("streams")};
};

template <>
struct Schema<daemon::NetStreamsSinceReq> {
  using T = daemon::NetStreamsSinceReq;
  static constexpr std::string_view name = "NetStreamsSinceReq";
  static constexpr auto fields = std::tuple{
      required<&T::after>("after"),
      defaulted<&T::max>("max"),
  };
};

template <>
struct Schema<daemon::NetStreamsSinceReply> {
  using T = daemon::NetStreamsSinceReply;
  static constexpr std::string_view name = "NetStreamsSinceReply";
  static constexpr auto fields = std::tuple{
      required<&T::after>("after"),
      defaulted<&T::streams>("streams"),
      required<&T::last>("last"),
  };
};

}  // namespace qel::json
