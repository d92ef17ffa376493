#pragma once
// The seed proof exchange that both ends of every mesh connection run before the connection is
// used: on one stream they settle the subnets they both name, prove the seeds of those subnets
// and judge each other's proofs. With hooks they then swap roster snapshots and hand the
// current seed to a peer that proved only the previous one. Every failure is an absent
// outcome, never an error text.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/net/host/net_host.hpp"
#include "qel/net/mesh/seedproof.hpp"
#include "qel/net/pairing/wire.hpp"
#include "qel/net/quic/quic_connection.hpp"

namespace qel::net {

inline constexpr uint32_t kMaxProofFrameLen = 65536;

struct PreviousSeed {
  std::vector<uint8_t> seed;
  uint64_t epoch = 0;
};

struct SubnetSeed {
  std::string subnet;
  std::vector<uint8_t> seed;
  std::optional<PreviousSeed> previous;
  uint64_t epoch = 0;
};

using SubnetSeedSource = std::function<std::vector<SubnetSeed>()>;

enum class PeerStanding { Member, Refused, CurrentSeedOnly };
enum class SubnetVerdict { Proven, Behind, Rejected };

struct SeedUpdate {
  std::string subnet;
  std::vector<uint8_t> seed;
  uint64_t epoch = 0;
  bool operator==(const SeedUpdate&) const = default;
};

// All four or none; called from several exchanges at once.
struct SeedProofHooks {
  std::function<RosterSnapshot(const std::set<std::string>& proven, const json::Value& own_addr)>
      roster_snapshot;
  std::function<void(std::vector<store::RosterEntry>, std::vector<store::Tombstone>)> merge_roster;
  std::function<std::optional<PeerStanding>(const std::string& subnet,
                                            const std::string& peer_id_hex)>
      classify_peer;
  std::function<void(const std::string& subnet, const std::vector<uint8_t>& seed, uint64_t epoch)>
      adopt_seed;
};

// The subnets the peer proved with the current seed; none when the peer is not accepted.
using SeedProofOutcome = std::optional<std::set<std::string>>;

SubnetVerdict judge_subnet(bool current_ok, bool previous_ok, std::optional<PeerStanding> standing);

SeedProofOutcome seed_proof_exchange(QuicConnection& conn, const NodeId& own_key,
                                     SeedProofRole role, const std::vector<SubnetSeed>& seeds,
                                     const std::optional<SeedProofHooks>& hooks,
                                     const json::Value& own_addr,
                                     std::chrono::steady_clock::time_point deadline);

// None when the stream fails or ends, or the length is 0 or over `max`.
std::optional<std::vector<uint8_t>> read_proof_frame(
    QuicStream& stream, uint32_t max, std::chrono::steady_clock::time_point deadline);
bool write_proof_frame(QuicStream& stream, std::span<const uint8_t> body,
                       std::chrono::steady_clock::time_point deadline);

std::vector<uint8_t> encode_roster_record(const std::vector<store::RosterEntry>& members,
                                          const std::vector<store::Tombstone>& tombstones);
std::optional<RosterSnapshot> decode_roster_record(std::span<const uint8_t> body);
std::vector<uint8_t> encode_seed_updates(const std::vector<SeedUpdate>& updates);
std::optional<std::vector<SeedUpdate>> decode_seed_updates(std::span<const uint8_t> body);

// What the network host runs on each mesh connection: asks the source once per connection and
// runs the exchange with the hooks installed at that moment.
class SeedProofService : public std::enable_shared_from_this<SeedProofService> {
 public:
  SeedProofService(NodeId own_key, SubnetSeedSource source)
      : own_key_(own_key), source_(std::move(source)) {}
  void set_hooks(std::optional<SeedProofHooks> hooks);
  SeedProofGate gate();

 private:
  NodeId own_key_;
  SubnetSeedSource source_;
  std::mutex mu_;
  std::optional<SeedProofHooks> hooks_;
};

}  // namespace qel::net
