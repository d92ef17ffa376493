/*
 * Sends and checks the hello that opens a connection. send_hello wraps this side's version and
 * role in an envelope. expect_hello reads one frame, checks its kind, decodes it and hands it to
 * check_hello, whose typed error becomes the text of an InvalidData error.
 */
#include "qel/daemon/protocol/hello.hpp"

#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/frame.hpp"

namespace qel::daemon {

std::string_view role_display(Role role) {
  return role == Role::Broker ? "Broker" : "Brain";
}

Hello Hello::make(Role role) {
  return Hello{kProtocolVersion, role};
}

std::string HandshakeError::to_string() const {
  if (const auto* v = std::get_if<IncompatibleVersion>(&detail)) {
    return "peer protocol version " + std::to_string(v->peer) + " below minimum supported " +
           std::to_string(v->min_supported);
  }
  // With two alternatives and the first ruled out, std::get cannot throw here; a third alternative
  // would need its own branch above.
  const auto& r = std::get<UnexpectedRole>(detail);
  return "expected peer role " + std::string(role_display(r.expected)) + ", got " +
         std::string(role_display(r.got));
}

Status<HandshakeError> check_hello(const Hello& hello, Role expected) {
  // Only a lower bound is tested, so a peer with a newer version passes. The version comes before
  // the role, so a peer wrong in both is told about its version.
  if (hello.protocol_version < kMinProtocolVersion) {
    return Err{HandshakeError{IncompatibleVersion{hello.protocol_version, kMinProtocolVersion}}};
  }
  if (hello.role != expected) return Err{HandshakeError{UnexpectedRole{expected, hello.role}}};
  return {};
}

IoStatus send_hello(const platform::LocalStream& stream, Role role) {
  return write_frame(stream, Envelope::make(kHelloKind, to_payload(Hello::make(role))));
}

IoResult<Hello> expect_hello(const platform::LocalStream& stream, Role expected,
                             Deadline deadline) {
  const Envelope envelope = QEL_TRY(read_frame(stream, deadline));
  // The kind is tested before the payload is decoded, so a different message is reported by its
  // kind and not as a malformed Hello.
  if (envelope.kind != kHelloKind) {
    return Err{
        IoError::make(IoKind::InvalidData, "expected hello frame, got kind " + envelope.kind)};
  }
  const Hello hello = QEL_TRY(read_payload<Hello>(envelope.payload));
  auto checked = check_hello(hello, expected);
  if (!checked) return Err{IoError::make(IoKind::InvalidData, checked.error().to_string())};
  return hello;
}

}  // namespace qel::daemon
