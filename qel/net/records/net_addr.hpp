#pragma once
// The address by which a peer is dialled: its node id and the transport addresses it may be
// reached on. Its compact JSON form travels to peers and into stored files.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/base/result.hpp"
#include "qel/net/quic/node_id.hpp"
#include "qel/net/quic/socket_addr.hpp"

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

}  // namespace qel::net
