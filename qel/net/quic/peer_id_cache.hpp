#pragma once
// The node ids read from the certificates of peers seen lately. Reading one costs a
// certificate parse and a check that the key is a point of the curve's prime-order subgroup,
// about a tenth of a whole handshake's work; a mesh meets the same few peers again and again,
// each presenting the same certificate every time. The id is a function of the certificate's
// bytes alone, so an exact byte match answers as reading it again would. TLS still checks
// that the peer holds the key on every handshake.
//
// Not thread-safe: the owner serialises calls.

#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "qel/net/records/node_id.hpp"

namespace qel::net {

class PeerIdCache {
 public:
  static constexpr size_t kDefaultCapacity = 64;
  // Certificates larger than this are read every time rather than kept.
  static constexpr size_t kMaxCertificateBytes = 4096;

  explicit PeerIdCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // The node id of a DER certificate (node_id_from_certificate), from memory when this exact
  // certificate was read before. Only certificates that name a node are remembered.
  std::optional<NodeId> id_of(const gnutls_datum_t& der);
  // The same for the certificate the peer presented in `session`; none if it presented none.
  std::optional<NodeId> peer_id(gnutls_session_t session);

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::vector<uint8_t> der;
    NodeId id{};
  };
  size_t capacity_;
  std::vector<Entry> entries_;
  size_t next_victim_ = 0;  // once full, entries are replaced in turn
};

}  // namespace qel::net
