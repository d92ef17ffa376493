#pragma once
// What one endpoint bind is made of: the node's key, the protocols it accepts, where it binds.

#include <signal.h>
#include <sys/epoll.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "qel/base/logger.hpp"
#include "qel/net/records/node_id.hpp"

namespace qel::net {

// 0: the default bindings (both unspecified addresses, ports chosen by the system);
// 1: loopback only ("127.0.0.1:0" and "[::1]:0"); any other value: both unspecified
// addresses on `EndpointSpec::port`.
using BindMode = uint16_t;
inline constexpr BindMode kBindDefault = 0;
inline constexpr BindMode kBindLoopback = 1;

// Relay servers do not exist on these machines: Default and Disabled both mean none, and a
// Custom map is accepted and kept but not used.
struct RelayDefault {};
struct RelayCustom {
  std::shared_ptr<const std::vector<std::string>> urls;
};
struct RelayDisabled {};
using RelaySetting = std::variant<RelayDefault, RelayCustom, RelayDisabled>;

// The two QUIC transport settings changed from the defaults.
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr std::chrono::seconds kMaxIdleTimeout{60};

struct EndpointSpec {
  NodeSeed secret_key{};
  RelaySetting relay = RelayDefault{};
  bool lan_lookup_off = true;
  std::vector<std::string> alpns;
  BindMode bind_mode = kBindLoopback;
  uint16_t port = 0;
  // Off only to exercise peers that present no client certificate.
  bool present_client_certificate = true;
  // How long a connection may be idle before it ends, and how often this side sends a
  // keep-alive while it is idle (zero: never). Shorter only for tests that must see an idle
  // connection end.
  std::chrono::milliseconds idle_timeout = kMaxIdleTimeout;
  std::chrono::milliseconds keep_alive = kKeepAliveInterval;
  // Where the endpoint says why its network thread stopped; standard error when none.
  LoggerPtr logger;
  // The network thread's wait, with epoll_pwait2's arguments and result (-1 and errno on
  // failure); none: the system's. Tests replace it to play a kernel without that call or a
  // wait that fails.
  int (*epoll_pwait2)(int epfd, epoll_event* events, int max_events, const timespec* timeout,
                      const sigset_t* sigmask) = nullptr;
};

}  // namespace qel::net
