#pragma once
// The four SPAKE2 steps of a pairing ceremony with explicit key confirmation: the responder's
// tag travels with its SPAKE2 message, and the initiator answers with its own tag only after
// checking the responder's, so it never sends a tag computed from a wrong key.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/result.hpp"
#include "qel/net/pairing/spake2_ed25519.hpp"
#include "qel/net/pairing/transcript.hpp"

namespace qel::net {

struct SpakeError {
  enum class Kind { Handshake, ConfirmationFailed };
  Kind kind = Kind::ConfirmationFailed;
  std::string text;  // the SPAKE2 failure, for Handshake

  static SpakeError handshake(std::string text) { return {Kind::Handshake, std::move(text)}; }
  static SpakeError confirmation_failed() { return {Kind::ConfirmationFailed, {}}; }
  std::string to_string() const;
  bool operator==(const SpakeError&) const = default;
};

struct InitiatorHandshake {
  Spake2 state;
  PairingContext context;
  std::vector<uint8_t> message_a;
};

struct ResponderHandshake {
  PairingContext context;
  Spake2Key session_key{};
  std::vector<uint8_t> message_a;
  std::vector<uint8_t> message_b;
  ConfirmTag responder_tag{};
};

struct InitiatorFinish {
  NodeId responder_key{};
  Spake2Key session_key{};
  ConfirmTag initiator_tag{};
};

struct ResponderVerify {
  Spake2Key session_key{};
  NodeId initiator_key{};
};

// The code text's bytes are the password, exactly as given.
InitiatorHandshake spake_start(const PairingContext& ctx, std::string_view code);
Result<ResponderHandshake, SpakeError> spake_respond(const PairingContext& ctx,
                                                     std::string_view code,
                                                     std::span<const uint8_t> message_a);
Result<InitiatorFinish, SpakeError> spake_finish(InitiatorHandshake handshake,
                                                 std::span<const uint8_t> message_b,
                                                 std::span<const uint8_t> responder_tag);
Result<ResponderVerify, SpakeError> spake_verify(ResponderHandshake handshake,
                                                 std::span<const uint8_t> initiator_tag);

}  // namespace qel::net
