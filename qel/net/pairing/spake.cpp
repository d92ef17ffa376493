/*
 * Ties the SPAKE2 exchange to a pairing context and turns its raw key into a mutually confirmed
 * one. Control alternates between the two ends: spake_start's message feeds spake_respond, whose
 * message and tag feed spake_finish, whose tag feeds spake_verify. The handshake structs carry
 * what a later step needs.
 */
#include "qel/net/pairing/spake.hpp"

#include "qel/base/crypto.hpp"

namespace qel::net {

std::string SpakeError::to_string() const {
  if (kind == Kind::Handshake) return "SPAKE2 handshake failed: " + text;
  return "key confirmation failed \u2014 pairing aborted";
}

InitiatorHandshake spake_start(const PairingContext& ctx, std::string_view code) {
  Spake2 state(Spake2Side::A, bytes_of(code), pairing_identity(ctx, PairingRole::Initiator),
               pairing_identity(ctx, PairingRole::Responder));
  // Copied out before the return, because the braces initialise left to right and the state has
  // been moved from by the time the message is placed.
  std::vector<uint8_t> message = state.message();
  return InitiatorHandshake{std::move(state), ctx, std::move(message)};
}

Result<ResponderHandshake, SpakeError> spake_respond(const PairingContext& ctx,
                                                     std::string_view code,
                                                     std::span<const uint8_t> message_a) {
  // The identities keep the order initiator, responder on both ends whatever the local side, since
  // they are hashed by position and swapping them here would give different keys.
  Spake2 state(Spake2Side::B, bytes_of(code), pairing_identity(ctx, PairingRole::Initiator),
               pairing_identity(ctx, PairingRole::Responder));
  auto key = state.finish(message_a);
  // A wrong code does not surface here: finish then yields a different key, which only the tag
  // checks reveal.
  if (!key.ok()) return Err{SpakeError::handshake(key.error())};
  ResponderHandshake out;
  out.context = ctx;
  out.session_key = *key;
  out.message_a.assign(message_a.begin(), message_a.end());
  out.message_b = state.message();
  out.responder_tag =
      confirm_tag(ctx, out.session_key, PairingRole::Responder, out.message_a, out.message_b);
  return out;
}

Result<InitiatorFinish, SpakeError> spake_finish(InitiatorHandshake handshake,
                                                 std::span<const uint8_t> message_b,
                                                 std::span<const uint8_t> responder_tag) {
  auto key = handshake.state.finish(message_b);
  if (!key.ok()) return Err{SpakeError::handshake(key.error())};
  const auto& ctx = handshake.context;
  // The role names the tag's maker, so the responder's tag is checked here and this end's own is
  // made below as Initiator.
  if (!verify_confirm_tag(ctx, *key, PairingRole::Responder, handshake.message_a, message_b,
                          responder_tag))
    return Err{SpakeError::confirmation_failed()};
  InitiatorFinish out;
  out.responder_key = ctx.responder_key;
  out.session_key = *key;
  out.initiator_tag =
      confirm_tag(ctx, *key, PairingRole::Initiator, handshake.message_a, message_b);
  return out;
}

Result<ResponderVerify, SpakeError> spake_verify(ResponderHandshake handshake,
                                                 std::span<const uint8_t> initiator_tag) {
  const auto& ctx = handshake.context;
  if (!verify_confirm_tag(ctx, handshake.session_key, PairingRole::Initiator, handshake.message_a,
                          handshake.message_b, initiator_tag))
    return Err{SpakeError::confirmation_failed()};
  return ResponderVerify{handshake.session_key, ctx.initiator_key};
}

}  // namespace qel::net
