// The certificate cache answers exactly as reading the certificate would, and only for the
// bytes it read.

#include "qel/net/quic/peer_id_cache.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "qel/net/quic/tls_identity.hpp"

namespace qel::net {
namespace {

struct Cert {
  NodeId id;
  std::vector<uint8_t> der;
  gnutls_datum_t datum() const {
    return {const_cast<uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
  }
};

Cert make_cert() {
  if (sodium_init() < 0) std::abort();
  NodeSeed seed;
  randombytes_buf(seed.data(), seed.size());
  auto identity = TlsIdentity::create(seed);
  if (!identity.ok()) std::abort();
  gnutls_datum_t der{};
  if (gnutls_certificate_get_crt_raw((*identity)->credentials(), 0, 0, &der) < 0) std::abort();
  return {(*identity)->node_id(), std::vector<uint8_t>(der.data, der.data + der.size)};
}

// The same certificate with its key replaced by `key`.
Cert with_key(const Cert& cert, const NodeId& key) {
  Cert out = cert;
  auto at = std::search(out.der.begin(), out.der.end(), cert.id.begin(), cert.id.end());
  if (at == out.der.end()) std::abort();
  std::copy(key.begin(), key.end(), at);
  out.id = key;
  return out;
}

TEST(PeerIdCache, AnswersAsReadingTheCertificateWouldFirstAndAgain) {
  PeerIdCache cache;
  std::vector<Cert> certs{make_cert(), make_cert(), make_cert()};
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : certs) {
      auto id = cache.id_of(c.datum());
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(*id, c.id);
      EXPECT_EQ(*id, node_id_from_certificate(c.datum()));
    }
  }
  EXPECT_EQ(cache.size(), certs.size());
}

TEST(PeerIdCache, AnotherCertificateIsReadAfreshEvenWhenItDiffersOnlyInItsKey) {
  PeerIdCache cache;
  Cert known = make_cert();
  ASSERT_EQ(cache.id_of(known.datum()), known.id);

  // The key of another node in the known certificate's frame: its own id, not the known one.
  Cert other = with_key(known, make_cert().id);
  EXPECT_EQ(cache.id_of(other.datum()), other.id);

  // Keys that may not name a node are still refused: a small-order point (the identity) and
  // bytes that are no point at all.
  NodeId identity_point{};
  identity_point[0] = 1;
  NodeId not_a_point;
  not_a_point.fill(0xff);
  for (const NodeId& bad : {identity_point, not_a_point}) {
    Cert forged = with_key(known, bad);
    EXPECT_FALSE(cache.id_of(forged.datum()).has_value());
    EXPECT_FALSE(cache.id_of(forged.datum()).has_value());  // and not remembered as good
  }

  Cert truncated = known;
  truncated.der.resize(truncated.der.size() / 2);
  EXPECT_FALSE(cache.id_of(truncated.datum()).has_value());
  EXPECT_EQ(cache.size(), 2u);  // only the two certificates that name a node
}

TEST(PeerIdCache, KeepsNoMoreThanItsCapacityAndStaysRight) {
  PeerIdCache cache(2);
  std::vector<Cert> certs{make_cert(), make_cert(), make_cert(), make_cert(), make_cert()};
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : certs) {
      EXPECT_EQ(cache.id_of(c.datum()), c.id);
      EXPECT_LE(cache.size(), 2u);
    }
  }
  PeerIdCache none(0);
  EXPECT_EQ(none.id_of(certs[0].datum()), certs[0].id);
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace qel::net
