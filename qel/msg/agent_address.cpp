/*
 * Turns numeric address text into a socket address ready for connect, and tells whether it points
 * at this host. A leading bracket selects IPv6, anything else is tried as IPv4. Text that does not
 * parse in full gives no address, and length is set only once the address has parsed.
 */
#include "qel/msg/agent_address.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace qel::msg {
namespace {

// Five digits at most keep the sum at or below 99999, so it cannot overflow before the range
// check. Signs and spaces are refused; port 0 and leading zeros pass.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace

std::optional<AgentAddress> parse_agent_address(std::string_view text) {
  AgentAddress out;
  if (text.starts_with('[')) {
    // For "[::1]:5000" close is 4, so the host is the 3 characters from index 1 and the port
    // starts at index 6.
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    if (inet_pton(AF_INET6, std::string(text.substr(1, close - 1)).c_str(), &v6->sin6_addr) != 1) {
      return std::nullopt;
    }
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  // "::1:80" splits into "::1" and 80 here, and inet_pton then refuses the host as IPv4.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  if (inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &v4->sin_addr) != 1) {
    return std::nullopt;
  }
  out.length = sizeof(sockaddr_in);
  return out;
}

bool is_loopback(const AgentAddress& address) {
  if (address.storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    // A mapped address keeps its IPv4 octets in bytes 12 to 15.
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace qel::msg
