#pragma once
// The broker's network host on the node's QUIC endpoint: the tables, presence and streams of
// qel-net's host, the pairing responder and meet host that make this node joinable, and the
// pairing join. Events for brain subscribers pass through one queue per brain connection.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/nethost/net_host.hpp"
#include "qel/daemon/nethost/net_subscriber.hpp"
#include "qel/net/host/net_host.hpp"
#include "qel/net/mesh/seedproofx.hpp"
#include "qel/net/pairing/join.hpp"
#include "qel/net/pairing/pairhost.hpp"

namespace qel::daemon {

struct QuicNetHostConfig {
  net::NodeSeed secret_key{};
  net::RelaySetting relay = net::RelayDefault{};
  net::BindMode bind_mode = net::kBindDefault;
  uint16_t port = 0;
  bool lan_lookup_off = false;
  // When set, every connection on the mesh protocol, dialed or accepted, must prove membership
  // of one of the node's subnets before it is registered.
  std::optional<net::SubnetSeedSource> seed_source;
  // The bound on dialing, stream opening and sending; the host's own (10 s) when absent.
  std::optional<std::chrono::milliseconds> op_bound;
  // What each remote, all strangers and the whole host may make the host hold, and how members
  // are told from strangers (every remote is a member without it).
  net::NetQuotas quotas;
  net::MemberTest is_member;
  // The endpoint's idle timeout and keep-alive interval, and how long a peer's stream nobody
  // has read stays once its connection has gone.
  std::chrono::milliseconds idle_timeout = net::kMaxIdleTimeout;
  std::chrono::milliseconds keep_alive = net::kKeepAliveInterval;
  std::chrono::milliseconds orphan_after = net::NetHostConfig{}.orphan_after;

  // The node's membership stores (the data home's identity directory) and the name
  // and machine id it introduces itself with when pairing.
  net::PairingHome home;
  std::optional<std::string> label;
  std::optional<std::string> machine_id;
  // The ceremony clock; when absent, the host's own: the system clock corrected by what its
  // time servers say.
  std::optional<net::CeremonyNow> now;
  // The time servers of the host's own ceremony clock, asked in order (none: the system clock
  // as it is). When absent: none for a host bound to loopback, so that no time-server traffic
  // leaves the machine; else QEL_NTP_SERVER's choice, read once at start.
  std::optional<std::vector<std::string>> ntp_servers;
  // Status and diagnostic lines of the host, its pairing roles and its ceremony clock;
  // standard error when none.
  LoggerPtr logger;
  // Bounds and pauses of the two pairing roles; their home, identity and clock are set from
  // the fields above.
  net::JoinSettings join;
  net::PairingHostSettings responder;
  bool meet_host = true;
};

// The computer name and machine id of this machine, as pairing introduces it; the machine id
// file (the home's identity/machine-id) stands in where the system offers no machine id.
void fill_machine_identity(QuicNetHostConfig& config, const std::filesystem::path& machine_id_file);

class QuicNetHost final : public NetHost {
 public:
  static IoResult<std::shared_ptr<QuicNetHost>> start(QuicNetHostConfig config);
  ~QuicNetHost() override;
  QuicNetHost(const QuicNetHost&) = delete;
  QuicNetHost& operator=(const QuicNetHost&) = delete;

  std::string node_id_hex() const override;
  json::Value addr_json() const override;
  uint64_t conn_count() const override;
  Result<net::NetAddr, std::string> read_addr(const json::Value& addr) const override;

  Result<DialResult, std::string> dial(const net::NetAddr& addr) override;
  DialResult dial_loopback() override;
  json::Value remote_addr_json(uint64_t conn_id) const override;
  std::optional<std::string> conn_remote_id_hex(uint64_t conn_id) const override;

  void record_applied_dial(uint64_t op_id, uint64_t conn_id) override;
  std::optional<uint64_t> applied_dial(uint64_t op_id) const override;
  void record_applied_stream_open(uint64_t op_id, uint64_t stream_id) override;
  std::optional<uint64_t> applied_stream_open(uint64_t op_id) const override;

  Result<uint64_t, std::string> open_stream(uint64_t conn_id) override;
  Status<std::string> send_on_stream(uint64_t stream_id, const std::vector<uint8_t>& bytes,
                                     bool finish) override;
  std::vector<NetStreamInfo> list_streams() const override;
  net::NetStreamsSince list_streams_since(uint64_t after, size_t max) const override;

  Status<std::string> subscribe_stream(uint64_t stream_id, ConnWriterRef writer,
                                       uint64_t from_seq) override;
  void unsubscribe_stream(uint64_t stream_id, const ConnWriter* writer) override;
  void subscribe_presence(ConnWriterRef writer, uint64_t from_seq) override;
  void unsubscribe_presence(const ConnWriter* writer) override;

  Result<std::string, PairJoinFailure> pair_join(
      const std::string& subnet, const std::string& code,
      const std::optional<net::NetAddr>& responder_addr) override;

  // Roster exchange and seed hand-over on proven connections; only with a seed source.
  void set_seed_proof_hooks(std::optional<net::SeedProofHooks> hooks);
  net::NetHost& host() { return *host_; }
  // The time servers the host's own ceremony clock asks (empty: it never asks).
  const std::vector<std::string>& ntp_servers() const { return ntp_servers_; }
  // The ceremony clock the host's pairing roles read.
  uint64_t ceremony_now() const { return now_(); }

 private:
  explicit QuicNetHost(LoggerPtr logger) : subscribers_(std::move(logger)) {}

  // Declared in the order they are built; torn down in reverse, the meet host first.
  SubscriberTable subscribers_;
  std::vector<std::string> ntp_servers_;
  std::shared_ptr<net::NtpClockCache> ntp_;
  net::CeremonyNow now_;
  net::JoinSettings join_;
  std::shared_ptr<net::SeedProofService> seed_proof_;
  std::unique_ptr<net::NetHost> host_;
  std::unique_ptr<net::MeetHost> meet_;
};

}  // namespace qel::daemon
