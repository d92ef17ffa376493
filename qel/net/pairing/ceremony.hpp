#pragma once
// The two drivers of a pairing ceremony on one "qel-core/pair/0" connection: the joiner
// (initiator) proves with SPAKE2 that it knows the member's current code and receives the
// seed, epoch and roster; the member (responder) admits the ceremony through its rate limiter
// and checks the claimed step. Neither dials, retries, persists nor logs: the hosts do.
// Every wait ends at the deadline the host gives.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/result.hpp"
#include "qel/net/pairing/ratelimit.hpp"
#include "qel/net/pairing/wire.hpp"
#include "qel/net/quic/quic_connection.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"

namespace qel::net {

struct InitiatorInputs {
  NodeId own_key{};
  std::string subnet;
  std::string code;  // as the user typed it; never logged
  uint64_t now = 0;  // ceremony clock, Unix seconds
  uint64_t lag = 0;  // steps subtracted from the current one
  std::optional<PairingIntro> intro;
};

struct PairedJoiner {
  std::string pubkey_hex;
  std::string subnet;
  std::optional<PairingIntro> intro;
};

// The peer's key as the handshake proved it.
Result<NodeId, PairingError> remote_public_key(const QuicConnection& conn);

// On success: the Seed the member handed over (seed, epoch and its roster snapshot). Nothing is
// stored here; the join merges it into the stores under their locks (apply_received_seed).
Result<PairingSeed, PairingError> run_initiator(QuicConnection& conn, const InitiatorInputs& in,
                                                std::chrono::steady_clock::time_point deadline);

// Adds the subnet with the received seed (a subnet already held is kept as it is) and merges the
// roster snapshot into `roster`. The error is the subnet store's when it refuses the record.
Status<store::SubnetError> add_received_subnet(store::SubnetStore& subnets, std::string_view subnet,
                                               const PairingSeed& seed);

Result<PairedJoiner, PairingError> run_responder(QuicConnection& conn, const NodeId& own_key,
                                                 const store::SubnetStore& subnets,
                                                 const store::RosterStore& roster,
                                                 PairingRateLimiter& limiter, uint64_t now,
                                                 std::chrono::steady_clock::time_point deadline);

void apply_roster_snapshot(store::RosterStore& roster, std::string_view subnet,
                           std::vector<store::RosterEntry> members,
                           const std::vector<store::Tombstone>& tombstones);

}  // namespace qel::net
