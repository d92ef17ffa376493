/*
 * Builds a self-signed Ed25519 certificate from a seed, loads it into GnuTLS credentials, and
 * reads a node id back out of a certificate. TlsIdentity::create derives the node id first,
 * because the public key, serial and subject are all taken from it, then installs the finished
 * certificate in one credential set and leaves the second empty. For the other side of a
 * handshake, peer_certificate gives the DER bytes that node_id_from_certificate takes.
 */
#include "qel/net/quic/tls_identity.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>

namespace qel::net {
namespace {

std::string gnutls_text(const char* what, int rv) {
  return std::string(what) + ": " + gnutls_strerror(rv);
}

// Owns the GnuTLS objects built while making the certificate.
struct CertParts {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Runs on each exit from create, success included; the null checks cover a failure before either
  // object was made. The credentials keep their own copies, so freeing these leaves an installed
  // certificate usable.
  ~CertParts() {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

Result<void, std::string> build_certificate(const NodeSeed& seed, const NodeId& id,
                                            CertParts& parts) {
  int rv = gnutls_x509_privkey_init(&parts.key);
  if (rv < 0) return Err{gnutls_text("private key", rv)};
  // A gnutls_datum_t has no const form, hence the casts; the import only reads both buffers. An
  // Ed25519 public key is a single string, so y is passed as null.
  gnutls_datum_t pub{const_cast<uint8_t*>(id.data()), static_cast<unsigned>(id.size())};
  gnutls_datum_t sec{const_cast<uint8_t*>(seed.data()), static_cast<unsigned>(seed.size())};
  rv = gnutls_x509_privkey_import_ecc_raw(parts.key, GNUTLS_ECC_CURVE_ED25519, &pub, nullptr, &sec);
  if (rv < 0) return Err{gnutls_text("import Ed25519 key", rv)};

  rv = gnutls_x509_crt_init(&parts.crt);
  if (rv < 0) return Err{gnutls_text("certificate", rv)};
  gnutls_x509_crt_t crt = parts.crt;
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0) return Err{gnutls_text("version", rv)};
  // DER integers carry their sign in the top bit, so an id starting with 0xc5 gives a serial
  // starting with 0x45.
  uint8_t serial[8];
  std::memcpy(serial, id.data(), sizeof serial);
  serial[0] &= 0x7f;  // a positive integer
  if ((rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0)
    return Err{gnutls_text("serial", rv)};
  // Validity is not what peers check (they pin the key), but it must be present and sane.
  time_t now = time(nullptr);
  // Starting a day back lets a clock that runs somewhat behind still find the certificate valid.
  gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600);
  gnutls_x509_crt_set_expiration_time(crt, now + 20L * 365 * 24 * 3600);
  std::string cn = node_id_hex(id);
  rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size());
  if (rv < 0) return Err{gnutls_text("subject", rv)};
  if ((rv = gnutls_x509_crt_set_key(crt, parts.key)) < 0) return Err{gnutls_text("key", rv)};
  gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
  // Signing comes last because the signature covers the fields set above. Passing crt as its own
  // issuer makes it self-signed.
  if ((rv = gnutls_x509_crt_sign2(crt, crt, parts.key, GNUTLS_DIG_SHA512, 0)) < 0)
    return Err{gnutls_text("self-sign", rv)};
  return {};
}

}  // namespace

Result<std::shared_ptr<TlsIdentity>, std::string> TlsIdentity::create(const NodeSeed& seed) {
  // The constructor is private, so make_shared cannot reach it. On an early return the destructor
  // frees whichever credentials were already allocated.
  std::shared_ptr<TlsIdentity> identity(new TlsIdentity());
  identity->node_id_ = node_id_from_seed(seed);
  CertParts parts;
  QEL_TRY(build_certificate(seed, identity->node_id_, parts));

  int rv = gnutls_certificate_allocate_credentials(&identity->with_cert_);
  if (rv < 0) return Err{gnutls_text("credentials", rv)};
  rv = gnutls_certificate_set_x509_key(identity->with_cert_, &parts.crt, 1, parts.key);
  if (rv < 0) return Err{gnutls_text("install certificate", rv)};
  rv = gnutls_certificate_allocate_credentials(&identity->without_cert_);
  if (rv < 0) return Err{gnutls_text("credentials", rv)};
  return identity;
}

TlsIdentity::~TlsIdentity() {
  if (with_cert_) gnutls_certificate_free_credentials(with_cert_);
  if (without_cert_) gnutls_certificate_free_credentials(without_cert_);
}

std::optional<NodeId> node_id_from_certificate(const gnutls_datum_t& der) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return std::nullopt;
  std::optional<NodeId> out;
  if (gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) >= 0) {
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    gnutls_datum_t x{}, y{};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) >= 0) {
      // The length must be checked before the copy, which reads exactly 32 bytes; a key on another
      // curve yields no id.
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        NodeId id{};
        std::memcpy(id.data(), x.data, 32);
        if (is_valid_node_id(id)) out = id;
      }
      // The export allocated these, so they are freed whether or not the key was accepted.
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_x509_crt_deinit(crt);
  return out;
}

// The result points into the session's own data: don't free it or use it after the session is
// gone.
const gnutls_datum_t* peer_certificate(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  return certs && count > 0 ? &certs[0] : nullptr;
}

}  // namespace qel::net
