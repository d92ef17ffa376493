/*
 * Finds the broker's connection id for a peer. peer_connection looks in the caller's cache and on
 * a miss calls dial_peer, which collects up to two addresses and tries them in turn. Callers must
 * tell three outcomes apart: an id, an empty optional for a peer not reached, and an error for a
 * failed broker link.
 */
#include "qel/daemon/pump/peer_dial.hpp"

#include <vector>

#include "qel/daemon/client/link_failure.hpp"
#include "qel/daemon/pump/pump_step.hpp"
#include "qel/store/peeraddrs.hpp"

namespace qel::daemon {

IoResult<std::optional<uint64_t>> dial_peer(const PeerAddrResolver& resolver,
                                            const std::string& peer,
                                            const std::filesystem::path& peer_addrs,
                                            BrainConn& broker) {
  std::vector<json::Value> candidates;
  const store::PeerAddrStore stored = store::PeerAddrStore::load(peer_addrs);
  if (const json::Value* addr = stored.get(peer)) candidates.push_back(*addr);
  if (resolver) {
    if (std::optional<json::Value> addr = resolver(peer)) candidates.push_back(std::move(*addr));
  }
  for (json::Value& addr : candidates) {
    auto dialed = broker.net_dial(std::move(addr), std::nullopt);
    if (!dialed) {
      // Only a failed link stops the loop; otherwise the next address gets its turn.
      if (auto fatal = broker_link_failure(dialed.error(), broker)) return Err{std::move(*fatal)};
      continue;
    }
    // An address names the node it reaches; one that reached another node (a stale or edited
    // peer-addrs.json) must not receive this peer's subnet data.
    if (dialed->remote_id_hex != peer) continue;
    // Runs after the identity check, so another node's address is not stored under this peer.
    if (!dialed->remote_addr.is_null()) {
      (void)store::PeerAddrStore::update_file(peer_addrs, peer, dialed->remote_addr);
    }
    return std::optional<uint64_t>(dialed->conn_id);
  }
  return std::optional<uint64_t>();
}

IoResult<std::optional<uint64_t>> peer_connection(BrainConn& broker, PumpConnCache& cache,
                                                  const PeerAddrResolver& resolver,
                                                  const std::string& peer,
                                                  const std::filesystem::path& peer_addrs) {
  if (auto it = cache.find(peer); it != cache.end()) return std::optional<uint64_t>(it->second);
  std::optional<uint64_t> conn = QEL_TRY(dial_peer(resolver, peer, peer_addrs, broker));
  // A miss is not cached, so the next call dials again.
  if (conn) cache.emplace(peer, *conn);
  return conn;
}

}  // namespace qel::daemon
