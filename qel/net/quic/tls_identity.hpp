#pragma once
// The node's TLS identity: a self-signed X.509 certificate over its Ed25519 key, so that a
// TLS 1.3 handshake proves the node id. Peers are authenticated by that key alone; the
// certificate's other contents carry no meaning.

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>

#include "qel/base/result.hpp"
#include "qel/net/records/node_id.hpp"

namespace qel::net {

// TLS 1.3 only; QUIC forbids the middlebox compatibility mode.
inline constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

class TlsIdentity {
 public:
  static Result<std::shared_ptr<TlsIdentity>, std::string> create(const NodeSeed& seed);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  const NodeId& node_id() const { return node_id_; }
  gnutls_certificate_credentials_t credentials() const { return with_cert_; }
  // Credentials holding no certificate, for a client that presents none.
  gnutls_certificate_credentials_t anonymous_credentials() const { return without_cert_; }

 private:
  TlsIdentity() = default;
  NodeId node_id_{};
  gnutls_certificate_credentials_t with_cert_ = nullptr;
  gnutls_certificate_credentials_t without_cert_ = nullptr;
};

// The Ed25519 key of a DER certificate, if it is a key that may name a node.
std::optional<NodeId> node_id_from_certificate(const gnutls_datum_t& der);

// The certificate that the peer presented in this session (its first), if any.
const gnutls_datum_t* peer_certificate(gnutls_session_t session);

}  // namespace qel::net
