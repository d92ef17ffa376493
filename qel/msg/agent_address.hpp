#pragma once
// The socket address an agent registers: "a.b.c.d:port" or "[v6]:port", no host names.

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string_view>

namespace qel::msg {

struct AgentAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<AgentAddress> parse_agent_address(std::string_view text);

// 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8. Messages are only ever handed to local
// agents, so a row that names any other host is not followed.
bool is_loopback(const AgentAddress& address);

}  // namespace qel::msg
