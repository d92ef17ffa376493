/*
 * Looks up a peer's node id by scanning the remembered certificates in order, and on a miss parses
 * the certificate and stores the result.
 */
#include "qel/net/quic/peer_id_cache.hpp"

#include <cstring>

#include "qel/net/quic/tls_identity.hpp"

namespace qel::net {

std::optional<NodeId> PeerIdCache::id_of(const gnutls_datum_t& der) {
  for (const auto& e : entries_)
    if (e.der.size() == der.size && std::memcmp(e.der.data(), der.data, der.size) == 0) return e.id;
  auto id = node_id_from_certificate(der);
  // Capacity zero has to leave here, because the modulo below would divide by zero.
  if (!id || capacity_ == 0 || der.size > kMaxCertificateBytes) return id;
  Entry entry{std::vector<uint8_t>(der.data, der.data + der.size), *id};
  if (entries_.size() < capacity_) {
    entries_.push_back(std::move(entry));
  } else {
    // With two slots, replacements go to slot 0, 1, then 0 again, so the oldest entry goes first.
    entries_[next_victim_] = std::move(entry);
    next_victim_ = (next_victim_ + 1) % capacity_;
  }
  return id;
}

std::optional<NodeId> PeerIdCache::peer_id(gnutls_session_t session) {
  const gnutls_datum_t* cert = peer_certificate(session);
  if (!cert) return std::nullopt;
  return id_of(*cert);
}

}  // namespace qel::net
