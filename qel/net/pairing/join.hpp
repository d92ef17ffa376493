#pragma once
// The joining node's side of pairing: find a member (at a given address, or through the
// rendezvous meet), run the initiator ceremony under a time bound, retry once against the
// previous step when the confirmation fails (the code may just have rotated), then save the
// seed, the roster and the member's address. Also the helpers the responder host shares.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/json.hpp"
#include "qel/base/logger.hpp"
#include "qel/base/result.hpp"
#include "qel/net/pairing/join_failure.hpp"
#include "qel/net/pairing/ntp.hpp"
#include "qel/net/pairing/pairing_home.hpp"
#include "qel/net/pairing/rendezvous.hpp"
#include "qel/net/pairing/wire.hpp"
#include "qel/net/quic/quic_endpoint.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"

namespace qel::net {

// Who this machine is and how long a join may take; the defaults are the product's.
struct JoinSettings {
  PairingHome home;
  std::optional<std::string> label;       // the computer name
  std::optional<std::string> machine_id;  // the hashed machine id
  CeremonyNow now = system_unix_secs;     // the owner passes its ceremony clock
  LoggerPtr logger;                       // standard error when none
  std::chrono::milliseconds ceremony_bound{60000};
  std::chrono::milliseconds lookup_budget{75000};
  std::chrono::milliseconds lookup_pause{500};
  std::chrono::milliseconds retry_pause{1200};
  std::chrono::milliseconds connect_timeout{10000};
  MeetTimeouts meet;
};

// The success text "joined subnet '{}'". The code is used only as the SPAKE2 password.
Result<std::string, PairJoinFailure> pair_join(QuicEndpoint& endpoint, const std::string& subnet,
                                               const std::string& code,
                                               const std::optional<NetAddr>& responder_addr,
                                               const JoinSettings& settings);

Result<std::shared_ptr<QuicConnection>, PairJoinFailure> find_responder(
    QuicEndpoint& endpoint, const std::string& subnet, const std::optional<NetAddr>& responder_addr,
    const JoinSettings& settings);

std::string peer_key_hex(const QuicConnection& conn);
// The peer's address over the connection's open paths; none without any transport address.
std::optional<json::Value> peer_addr_json(const QuicConnection& conn);
// Stores the peer's address in peer-addrs.json, or logs PEER_ADDR_SEED_FAIL.
void seed_peer_addr(const QuicConnection& conn, const std::string& key_hex, const PairingHome& home,
                    Logger& logger);
// The same with an address taken earlier, while the connection was surely open.
void seed_peer_addr(std::optional<json::Value> addr, const std::string& key_hex,
                    const PairingHome& home, Logger& logger);
void record_responder(store::RosterStore& roster, const std::string& subnet,
                      const QuicConnection& conn, uint64_t now);

struct SelfIntro {
  std::string own_key_hex;
  std::optional<std::string> label;
  std::optional<std::string> machine_id;
};
// This node's entry in every subnet of the store, overwritten whatever its lease epoch.
void publish_self_in_roster(store::RosterStore& roster, const store::SubnetStore& subnets,
                            const SelfIntro& self, const PairingHome& home, uint64_t now);

}  // namespace qel::net
