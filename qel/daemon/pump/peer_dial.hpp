#pragma once
// How the pump reaches a peer: a connection it already holds, else a dial through the broker at
// the address stored for the peer and then at the one its resolver supplies, first success
// winning. A peer it cannot reach is skipped for the pass without a word.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"
#include "qel/daemon/client/brain_conn.hpp"

namespace qel::daemon {

// A second source of dial addresses beside peer-addrs.json: a peer's node id (lower-case hex)
// to an address in the form of a dial request's `addr`, or none.
using PeerAddrResolver = std::function<std::optional<json::Value>(const std::string& node_id)>;

// Peer node id to the broker's connection id, for the pump's life.
using PumpConnCache = std::map<std::string, uint64_t>;

// Dials the stored address, then the resolver's (the resolver is always asked first). A dial
// that reached another node than the peer, or failed in any way that leaves the broker link
// sound (a dial whose answer outlived the link's read deadline while the broker still answers
// included), counts as failed. A reply that names the peer's address records it in
// peer-addrs.json when it changed (a failed write is ignored). None when no candidate answers;
// an error only when the broker link failed (broker_link_failure).
IoResult<std::optional<uint64_t>> dial_peer(const PeerAddrResolver& resolver,
                                            const std::string& peer,
                                            const std::filesystem::path& peer_addrs,
                                            BrainConn& broker);

// The cached connection, else a dial whose connection is then cached.
IoResult<std::optional<uint64_t>> peer_connection(BrainConn& broker, PumpConnCache& cache,
                                                  const PeerAddrResolver& resolver,
                                                  const std::string& peer,
                                                  const std::filesystem::path& peer_addrs);

}  // namespace qel::daemon
