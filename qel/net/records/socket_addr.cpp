/*
 * Converts socket addresses between the system's sockaddr structures, text and SocketAddr. Address
 * bytes stay in network order throughout, while port and flow info are swapped to host order on
 * the way in and back on the way out. The text form has no place for flow info, so an address with
 * a nonzero one does not compare equal after to_string and parse.
 */
#include "qel/net/records/socket_addr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qel/base/decimal.hpp"

namespace qel::net {

SocketAddr SocketAddr::v4_loopback(uint16_t port) {
  SocketAddr a;
  a.ip[0] = 127;
  a.ip[3] = 1;
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6_loopback(uint16_t port) {
  SocketAddr a;
  a.v6 = true;
  a.ip[15] = 1;
  a.port = port;
  return a;
}

// The family is read before len is looked at, so sa must point to a readable header. An unknown
// family or a length too short for its family gives nullopt.
std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddr a;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.ip.data(), &in->sin_addr, 4);
    a.port = ntohs(in->sin_port);
    return a;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.v6 = true;
    std::memcpy(a.ip.data(), &in6->sin6_addr, 16);
    a.port = ntohs(in6->sin6_port);
    a.flowinfo = ntohl(in6->sin6_flowinfo);
    a.scope_id = in6->sin6_scope_id;
    return a;
  }
  return std::nullopt;
}

socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  // Clears padding and the bytes beyond the chosen structure; the returned length tells the caller
  // how many count.
  std::memset(&out, 0, sizeof out);
  if (!v6) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, ip.data(), 4);
    in->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  std::memcpy(&in6->sin6_addr, ip.data(), 16);
  in6->sin6_port = htons(port);
  in6->sin6_flowinfo = htonl(flowinfo);
  in6->sin6_scope_id = scope_id;
  return sizeof(sockaddr_in6);
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);  // RFC 5952 form
  std::string out = "[";
  out += buf;
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  out += "]:" + std::to_string(port);
  return out;
}

bool SocketAddr::is_loopback() const {
  if (!v6) return ip[0] == 127;
  static const std::array<uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == one;
}

bool SocketAddr::is_on_this_host() const {
  if (is_loopback()) return true;
  static const std::array<uint8_t, 12> v4_mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return v6 && std::equal(v4_mapped.begin(), v4_mapped.end(), ip.begin()) && ip[12] == 127;
}

namespace {
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.size() > 5) return std::nullopt;
  auto value = parse_decimal_digits(text);
  // Five characters can still exceed the range: 65536 passes the length check and is refused here.
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}
}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr a;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // A port must follow the bracket, so "[::1]" alone is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      std::string_view scope = host.substr(pct + 1);
      auto value = parse_decimal_digits(scope);
      // Only numeric scopes are taken; an interface name such as "%eth0" is refused.
      if (!value || *value > UINT32_MAX) return std::nullopt;
      a.scope_id = static_cast<uint32_t>(*value);
      host = host.substr(0, pct);
    }
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string h(host);
    if (inet_pton(AF_INET6, h.c_str(), a.ip.data()) != 1) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    a.v6 = true;
    a.port = *port;
    return a;
  }
  // Splits at the last colon. Unbracketed "::1:5" leaves "::1" as the host, which the IPv4 parser
  // refuses.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string h(text.substr(0, colon));
  if (inet_pton(AF_INET, h.c_str(), a.ip.data()) != 1) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  a.port = *port;
  return a;
}

}  // namespace qel::net
