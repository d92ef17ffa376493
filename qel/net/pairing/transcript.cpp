/*
 * Serialises the pairing context into byte strings that both ends must reproduce exactly: an
 * identity for each role, and a tag keyed with the session key. A verifier recomputes the tag with
 * the sender's role and compares. Field order and framing are therefore part of the protocol, and
 * a change on one end alone makes pairing fail.
 */
#include "qel/net/pairing/transcript.hpp"

#include "qel/base/byte_writer.hpp"
#include "qel/base/crypto.hpp"
#include "qel/net/pairing/labels.hpp"

namespace qel::net {
namespace {

std::array<uint8_t, 8> be64(uint64_t v) {
  std::array<uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return out;
}

}  // namespace

std::string_view role_name(PairingRole role) {
  return role == PairingRole::Initiator ? "initiator" : "responder";
}

std::vector<uint8_t> pairing_identity(const PairingContext& ctx, PairingRole role) {
  ByteWriter w;
  w.raw(labels::kPairingIdentity);
  w.field(role_name(role));
  w.field(ctx.subnet);
  // The integers are framed as 8-byte fields here, whereas confirm_tag writes them bare; the two
  // layouts are not interchangeable.
  w.field(be64(ctx.epoch));
  w.field(be64(ctx.step));
  w.field(ctx.initiator_key);
  w.field(ctx.responder_key);
  return w.take();
}

ConfirmTag confirm_tag(const PairingContext& ctx, std::span<const uint8_t> session_key,
                       PairingRole sender, std::span<const uint8_t> initiator_msg,
                       std::span<const uint8_t> responder_msg) {
  ByteWriter w;
  w.raw(labels::kPairingConfirm);
  // Needs no length prefix because both role names have 9 bytes. Including the sender gives the
  // two ends different tags over the same messages, so one end's tag cannot be returned as the
  // other's.
  w.raw(role_name(sender));
  w.field(initiator_msg);
  w.field(responder_msg);
  w.field(ctx.subnet);
  w.u64(ctx.epoch);
  w.u64(ctx.step);
  w.raw(ctx.initiator_key);
  w.raw(ctx.responder_key);
  return hmac_sha256(session_key, w.bytes());
}

bool verify_confirm_tag(const PairingContext& ctx, std::span<const uint8_t> session_key,
                        PairingRole sender, std::span<const uint8_t> initiator_msg,
                        std::span<const uint8_t> responder_msg, std::span<const uint8_t> received) {
  ConfirmTag expected = confirm_tag(ctx, session_key, sender, initiator_msg, responder_msg);
  return constant_time_equal(expected, received);
}

}  // namespace qel::net
