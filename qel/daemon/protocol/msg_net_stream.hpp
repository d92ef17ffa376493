/*
 * Pairs each record with a Schema that maps its members to JSON keys. A stream is followed by
 * subscribing from a sequence number, then reading data messages that each carry a seq, and an end
 * message that carries next_seq. Presence has the same shape, with a subscription and numbered
 * events. Pairing stands apart as one request and one reply.
 */
#pragma once
// What arrives on peer streams, the presence of connections, and pairing: the messages that
// follow a stream or the host's connections, and the pairing request and its reply.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/json.hpp"
#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/envelope.hpp"

namespace qel::daemon {

// from_seq is required by the schema, so a request must say where to start even when that is 0.
struct NetStreamSubscribeReq {
  static constexpr std::string_view kind = "net-stream-subscribe";
  uint64_t stream_id = 0;
  uint64_t from_seq = 0;
  bool operator==(const NetStreamSubscribeReq&) const = default;
};

struct NetStreamData {
  static constexpr std::string_view kind = "net-stream-data";
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  std::string data_b64;
  bool operator==(const NetStreamData&) const = default;
};

// The same record read without copying its base64 text.
struct NetStreamDataView {
  // Valid only as long as the payload it was read from, because data_b64 points into that text.
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  std::string_view data_b64;
};

// Carries no data, and gives next_seq where a data message gives its own seq. The end is thus a
// message of its own and not an empty chunk.
struct NetStreamEof {
  static constexpr std::string_view kind = "net-stream-eof";
  uint64_t stream_id = 0;
  uint64_t next_seq = 0;
  bool operator==(const NetStreamEof&) const = default;
};

// Names no connection: the events of different connections are numbered in one sequence and told
// apart by conn_id.
struct NetPresenceSubscribeReq {
  static constexpr std::string_view kind = "net-presence-subscribe";
  uint64_t from_seq = 0;
  bool operator==(const NetPresenceSubscribeReq&) const = default;
};

// Two kinds meet here. The static one names the message in the envelope, while kind_text is the
// payload's own "kind" key; a struct cannot have two members of the same name, hence the longer
// one.
struct NetPresenceEvent {
  static constexpr std::string_view kind = "net-presence-event";
  uint64_t seq = 0;
  std::string kind_text;  // "connected" or "disconnected"; readers take any text
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  bool operator==(const NetPresenceEvent&) const = default;
};

// The address stays unparsed JSON, so reading this record does not prove that it is a usable
// address.
struct PairJoinReq {
  static constexpr std::string_view kind = "pair-join";
  std::string subnet;
  std::string code;
  std::optional<json::Value> responder_addr;  // null counts as none
  bool operator==(const PairJoinReq&) const = default;
};

// The kind is "pair-joined" for failures too, so a reader must look at ok before taking the
// pairing as done. failure_class and retry_after_secs may each be empty, independently of the
// other.
struct PairJoinReply {
  static constexpr std::string_view kind = "pair-joined";
  bool ok = false;
  std::optional<std::string> failure_class;
  std::optional<uint64_t> retry_after_secs;
  std::string detail;
  bool operator==(const PairJoinReply&) const = default;
};

// Encodes the raw bytes itself; a full 64 KiB chunk grows to about 87 KB of text, which is what
// must fit in a frame.
Envelope net_stream_data_envelope(uint64_t stream_id, uint64_t seq, std::span<const uint8_t> bytes);
Envelope net_stream_eof_envelope(uint64_t stream_id, uint64_t next_seq);
Envelope net_presence_event_envelope(const NetPresenceEvent& event);

}  // namespace qel::daemon

namespace qel::json {

template <>
struct Schema<daemon::NetStreamSubscribeReq> {
  using T = daemon::NetStreamSubscribeReq;
  static constexpr std::string_view name = "NetStreamSubscribeReq";
  static constexpr auto fields = std::tuple{
      required<&T::stream_id>("stream_id"),
      required<&T::from_seq>("from_seq"),
  };
};

template <>
struct Schema<daemon::NetStreamData> {
  using T = daemon::NetStreamData;
  static constexpr std::string_view name = "NetStreamData";
  static constexpr auto fields = std::tuple{
      required<&T::stream_id>("stream_id"),
      required<&T::seq>("seq"),
      required<&T::data_b64>("data_b64"),
  };
};

// Must keep the same keys as the NetStreamData schema above; only the codec differs, giving a view
// in place of an owned string.
template <>
struct Schema<daemon::NetStreamDataView> {
  using T = daemon::NetStreamDataView;
  static constexpr std::string_view name = "NetStreamData";
  static constexpr auto fields = std::tuple{
      required<&T::stream_id>("stream_id"),
      required<&T::seq>("seq"),
      required<&T::data_b64, daemon::TextViewCodec>("data_b64"),
  };
};

template <>
struct Schema<daemon::NetStreamEof> {
  using T = daemon::NetStreamEof;
  static constexpr std::string_view name = "NetStreamEof";
  static constexpr auto fields = std::tuple{
      required<&T::stream_id>("stream_id"),
      required<&T::next_seq>("next_seq"),
  };
};

template <>
struct Schema<daemon::NetPresenceSubscribeReq> {
  using T = daemon::NetPresenceSubscribeReq;
  static constexpr std::string_view name = "NetPresenceSubscribeReq";
  static constexpr auto fields = std::tuple{required<&T::from_seq>("from_seq")};
};

// kind_text is sent as "kind", so renaming the member is harmless but changing the key breaks
// readers.
template <>
struct Schema<daemon::NetPresenceEvent> {
  using T = daemon::NetPresenceEvent;
  static constexpr std::string_view name = "NetPresenceEvent";
  static constexpr auto fields = std::tuple{
      required<&T::seq>("seq"),
      required<&T::kind_text>("kind"),
      required<&T::conn_id>("conn_id"),
      required<&T::remote_id_hex>("remote_id_hex"),
  };
};

// Omit::IfNone leaves the address key out when there is none, so the request then holds just
// subnet and code.
template <>
struct Schema<daemon::PairJoinReq> {
  using T = daemon::PairJoinReq;
  static constexpr std::string_view name = "PairJoinReq";
  static constexpr auto fields = std::tuple{
      required<&T::subnet>("subnet"),
      required<&T::code>("code"),
      optional<&T::responder_addr>("responder_addr", Omit::IfNone),
  };
};

// failure_class travels as "class", a C++ keyword that cannot name a member. Only ok is required,
// so a bare success such as {"ok":true} is a complete reply.
template <>
struct Schema<daemon::PairJoinReply> {
  using T = daemon::PairJoinReply;
  static constexpr std::string_view name = "PairJoinReply";
  static constexpr auto fields = std::tuple{
      required<&T::ok>("ok"),
      optional<&T::failure_class>("class", Omit::IfNone),
      optional<&T::retry_after_secs>("retry_after_secs", Omit::IfNone),
      defaulted<&T::detail>("detail"),
  };
};

}  // namespace qel::json
