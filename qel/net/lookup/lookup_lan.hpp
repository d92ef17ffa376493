#pragma once
// LAN lookup: UDP multicast announcements of a node id with its addresses, and queries for a
// node id that the endpoint holding it answers with an announcement. Nothing here is trusted:
// TLS still pins the dialled key, so a forged announcement can only make a connect fail.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/net/records/net_addr.hpp"

namespace qel::net {

inline constexpr uint16_t kLanLookupPort = 41230;
inline constexpr uint8_t kLanLookupGroup[4] = {239, 255, 41, 230};

struct LanMessage {
  enum class Kind : uint8_t { Query = 'Q', Announce = 'A' };
  Kind kind = Kind::Query;
  NodeId id{};
  std::vector<SocketAddr> addrs;  // Announce only
};

std::vector<uint8_t> encode_lan_message(const LanMessage& msg);
std::optional<LanMessage> decode_lan_message(std::span<const uint8_t> datagram);

// The addresses to announce for an endpoint bound on `bound`: unspecified bindings become the
// addresses of the machine's non-loopback interfaces, on the bound port.
std::vector<SocketAddr> lan_announce_addrs(const std::vector<SocketAddr>& bound);

class LanLookup {
 public:
  // Joins the group on every multicast-capable interface and announces once.
  static IoResult<std::unique_ptr<LanLookup>> start(NodeId own, std::vector<SocketAddr> announce,
                                                    uint16_t port = kLanLookupPort);
  ~LanLookup();
  LanLookup(const LanLookup&) = delete;
  LanLookup& operator=(const LanLookup&) = delete;

  // Addresses heard for `id`, asking the LAN when none are known yet; empty on no answer or
  // once a stop is requested.
  std::vector<SocketAddr> resolve(const NodeId& id, std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

 private:
  LanLookup() = default;
  void run();
  void send(const LanMessage& msg);

  NodeId own_{};
  std::vector<SocketAddr> announce_;
  uint16_t port_ = 0;
  int sock_ = -1;
  int wake_ = -1;
  std::vector<int> ifindexes_;
  std::mutex send_mu_;  // the outgoing interface is a socket option set per send
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<NodeId, std::vector<SocketAddr>> heard_;
  std::thread thread_;
};

}  // namespace qel::net
