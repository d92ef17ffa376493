#pragma once
// The address by which a peer is dialled: its node id and the transport addresses it may be
// reached on. A declared record: its compact JSON form travels to peers, into stored files and
// through the broker's requests, read and written by the project's own JSON.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/base/hex.hpp"
#include "qel/base/json.hpp"
#include "qel/base/result.hpp"
#include "qel/net/records/node_id.hpp"
#include "qel/net/records/socket_addr.hpp"

namespace qel::net {

struct RelayUrl {
  std::string url;
  auto operator<=>(const RelayUrl&) const = default;
};

// Never produced here; read and kept so that a record passes through unchanged.
struct CustomAddr {
  uint64_t transport_id = 0;
  std::vector<uint8_t> bytes;
  auto operator<=>(const CustomAddr&) const = default;
};

// The variant order is the order of the written list: relays, IPs, custom.
using TransportAddr = std::variant<RelayUrl, SocketAddr, CustomAddr>;

struct NetAddr {
  NodeId id{};
  std::vector<TransportAddr> addrs;

  // Sorted, each address once.
  void normalize();
  std::vector<SocketAddr> ip_addrs() const;
  bool operator==(const NetAddr&) const = default;
};

// {"id":"<hex>","addrs":[{"Relay":"..."},{"Ip":"..."},...]}, sorted, duplicates removed.
std::string net_addr_to_json(NetAddr addr);
Result<NetAddr, std::string> net_addr_from_json(std::string_view text);
// The same as our own JSON values: an address read once from a request or a record.
json::Value net_addr_to_value(NetAddr addr);
Result<NetAddr, std::string> net_addr_from_value(const json::Value& value);

// A dial names at most this many transport addresses. A node advertises a few (one per family
// it is bound on); a longer list, from a local client or a peer, is refused before its entries
// are read, so that reading it stays a small part of the dial's bound.
inline constexpr size_t kMaxDialAddrs = 16;
// net_addr_from_value for an address about to be dialled: refuses more than kMaxDialAddrs
// addresses ("too many addresses: <n> (at most 16)").
Result<NetAddr, std::string> dial_addr_from_value(const json::Value& value);

// The node id as lower-case hex, read strictly ("invalid node id" otherwise).
struct NodeIdHexCodec {
  static std::string expected() { return "a node id"; }
  static json::ReadStatus read(const json::Value& v, NodeId& out, const json::ReadOptions&);
  template <class W>
  static void write(W& w, const NodeId& id) {
    w.string(node_id_hex(id));
  }
};

}  // namespace qel::net

namespace qel::json {

// One transport address as a one-member map: {"Relay": url}, {"Ip": "host:port"} or
// {"Custom": [transport id, "hex"]}. Relay URLs are read in their normal form.
template <>
struct Codec<qel::net::TransportAddr, void> {
  static std::string expected() { return "a transport address"; }
  static ReadStatus read(const Value& v, qel::net::TransportAddr& out, const ReadOptions&);
  template <class W>
  static void write(W& w, const qel::net::TransportAddr& a) {
    w.begin_object();
    if (const auto* relay = std::get_if<qel::net::RelayUrl>(&a)) {
      w.key("Relay");
      w.string(relay->url);
    } else if (const auto* ip = std::get_if<qel::net::SocketAddr>(&a)) {
      w.key("Ip");
      w.string(ip->to_string());
    } else {
      const auto& custom = std::get<qel::net::CustomAddr>(a);
      w.key("Custom");
      w.begin_array();
      w.u64(custom.transport_id);
      w.string(to_hex(custom.bytes));
      w.end_array();
    }
    w.end_object();
  }
};

template <>
struct Schema<qel::net::NetAddr> {
  using R = qel::net::NetAddr;
  static constexpr std::string_view name = "NetAddr";
  static constexpr auto fields = std::tuple{
      required<&R::id, qel::net::NodeIdHexCodec>("id"),
      required<&R::addrs>("addrs"),
  };
};

}  // namespace qel::json
