#pragma once
// The daemon's network host: the node's QUIC endpoint, numbered tables of connections and
// streams that the broker's requests refer to, presence events, and a time bound on every
// operation that waits on a peer. Every operation is called from broker threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"
#include "qel/base/logger.hpp"
#include "qel/base/thread_group.hpp"
#include "qel/net/host/net_events.hpp"
#include "qel/net/host/net_quotas.hpp"
#include "qel/net/host/net_stream.hpp"
#include "qel/net/host/presence_log.hpp"
#include "qel/net/host/remote_quotas.hpp"
#include "qel/net/quic/endpoint_spec.hpp"
#include "qel/net/quic/quic_endpoint.hpp"
#include "qel/net/records/net_addr.hpp"

namespace qel::net {

enum class SeedProofRole { Dialer, Acceptor };

// Runs the mesh seed proof on a fresh "qel-core/net/0" connection and tells whether the peer
// proved membership of one of this node's subnets. It must give up by the deadline.
using SeedProofGate =
    std::function<bool(QuicConnection& conn, SeedProofRole role, const json::Value& own_addr,
                       std::chrono::steady_clock::time_point deadline)>;
// Serves one incoming "qel-core/pair/0" connection to its end.
using PairingResponder = std::function<void(std::shared_ptr<QuicConnection> conn)>;

struct NetHostConfig {
  RelaySetting relay = RelayDefault{};
  NodeSeed secret_key{};
  std::optional<SeedProofGate> seed_proof;
  std::optional<PairingResponder> pairing_responder;
  BindMode bind_mode = kBindDefault;
  uint16_t port = 0;
  bool lan_lookup_off = false;
  // What each remote, all strangers together and the whole host may hold. The table's own cap
  // (quotas.host.streams) also keeps the listing within what a reply frame carries.
  NetQuotas quotas;
  // Tells members from strangers; without it every remote counts as a member.
  MemberTest is_member;
  // How long a peer's stream that nobody has read yet stays once its connection has gone: what
  // the peer sent is kept that long for the dispatcher, then let go.
  std::chrono::milliseconds orphan_after{30000};
  // The endpoint's idle timeout and keep-alive interval; a stranger's connection never gets
  // this side's keep-alive.
  std::chrono::milliseconds idle_timeout = kMaxIdleTimeout;
  std::chrono::milliseconds keep_alive = kKeepAliveInterval;
  // Where the host's endpoint says why its network thread stopped; standard error when none.
  LoggerPtr logger;
};

struct NetDialResult {
  uint64_t conn_id = 0;
  std::string remote_id_hex;
};

class NetHost {
 public:
  static IoResult<std::unique_ptr<NetHost>> start(NetHostConfig config);
  ~NetHost();
  NetHost(const NetHost&) = delete;
  NetHost& operator=(const NetHost&) = delete;

  uint64_t conn_count() const;
  std::string node_id_hex() const;
  // This node's address, and a connection's remote one as its open paths show it (null for
  // none: no such connection, the loopback one, or no path).
  json::Value addr_json() const;
  json::Value remote_addr_json(uint64_t conn_id) const;
  std::optional<std::string> conn_remote_id_hex(uint64_t conn_id) const;

  std::optional<uint64_t> applied_dial(uint64_t op_id) const;
  void record_applied_dial(uint64_t op_id, uint64_t conn_id);
  std::optional<uint64_t> applied_stream_open(uint64_t op_id) const;
  void record_applied_stream_open(uint64_t op_id, uint64_t stream_id);

  template <class Rep, class Period>
  void set_op_bound(std::chrono::duration<Rep, Period> bound) {
    op_bound_ms_.store(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count(),
                       std::memory_order_relaxed);
  }
  std::chrono::milliseconds op_bound() const;

  void subscribe_presence(Subscriber subscriber, uint64_t from_seq);
  void unsubscribe_presence(const Subscriber& subscriber);

  IoResult<NetDialResult> dial(const NetAddr& addr);
  NetDialResult dial_loopback();

  IoResult<uint64_t> open_stream(uint64_t conn_id);
  IoStatus send_on_stream(uint64_t stream_id, std::vector<uint8_t> bytes, bool finish);
  IoStatus subscribe_stream(uint64_t stream_id, Subscriber subscriber, uint64_t from_seq);
  void unsubscribe_stream(uint64_t stream_id, const Subscriber& subscriber);
  std::vector<NetStreamInfo> list_streams() const;
  // The streams peers opened that have had data and are still held, in the order their first
  // data came, from the one after `after` (0: from the first), at most `max` of them; with the
  // mark to ask from next. A caller that must learn of each new stream once asks for what came
  // since its last mark instead of listing the whole table.
  NetStreamsSince list_streams_since(uint64_t after, size_t max) const;
  // What the stream table keeps of what peers sent, in bytes; and what of it (counted with each
  // chunk's own cost) no reader has had yet.
  size_t buffered_bytes() const;
  size_t unread_bytes() const;
  // What each remote and the strangers hold against their quotas.
  const RemoteQuotas& quotas() const;

  QuicEndpoint& endpoint() { return *endpoint_; }

  struct Shared;

 private:
  NetHost() = default;
  void accept_loop();
  void handle_incoming(std::shared_ptr<QuicConnection> conn);

  std::unique_ptr<QuicEndpoint> endpoint_;
  std::shared_ptr<Shared> shared_;
  std::optional<SeedProofGate> seed_proof_;
  std::optional<PairingResponder> pairing_responder_;
  NodeId own_key_{};

  mutable std::mutex applied_mu_;
  std::map<uint64_t, uint64_t> applied_dials_;
  std::map<uint64_t, uint64_t> applied_stream_opens_;
  std::mutex loopback_mu_;
  std::optional<uint64_t> loopback_conn_;
  std::atomic<int64_t> op_bound_ms_{10000};

  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  // Pairing responders and seed proofs of accepted connections, one thread each.
  ThreadGroup workers_;
};

}  // namespace qel::net
