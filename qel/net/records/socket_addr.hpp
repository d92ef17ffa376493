#pragma once
// An IP socket address as peers exchange it: family, address bytes, port, and for IPv6 the
// flow info and scope id. Ordered as the address lists are written: IPv4 before IPv6.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::net {

struct SocketAddr {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
  uint16_t port = 0;
  uint32_t flowinfo = 0;
  uint32_t scope_id = 0;

  static SocketAddr v4_loopback(uint16_t port);
  static SocketAddr v6_loopback(uint16_t port);
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);
  // "1.2.3.4:5" or "[::1]:5" / "[fe80::1%2]:5".
  static std::optional<SocketAddr> parse(std::string_view text);

  socklen_t to_sockaddr(sockaddr_storage& out) const;
  std::string to_string() const;
  bool is_loopback() const;
  // A peer on this host: loopback, or an IPv4 loopback address as a dual-stack socket sees it
  // (::ffff:127.x.y.z).
  bool is_on_this_host() const;

  auto operator<=>(const SocketAddr&) const = default;
};

}  // namespace qel::net
