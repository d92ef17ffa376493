#pragma once
// What both ends of a pairing ceremony believe about it, bound into the SPAKE2 identities and
// again into the key-confirmation tags: a disagreement on any field gives different keys.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/net/records/node_id.hpp"

namespace qel::net {

inline constexpr size_t kTagLen = 32;
using ConfirmTag = std::array<uint8_t, kTagLen>;

struct PairingContext {
  std::string subnet;
  uint64_t epoch = 0;
  uint64_t step = 0;
  NodeId initiator_key{};
  NodeId responder_key{};
};

enum class PairingRole { Initiator, Responder };
// "initiator" or "responder": 9 bytes either way.
std::string_view role_name(PairingRole role);

std::vector<uint8_t> pairing_identity(const PairingContext& ctx, PairingRole role);

// HMAC-SHA-256 under the session key, from the sender's role; the initiator's message always
// enters first.
ConfirmTag confirm_tag(const PairingContext& ctx, std::span<const uint8_t> session_key,
                       PairingRole sender, std::span<const uint8_t> initiator_msg,
                       std::span<const uint8_t> responder_msg);
// Constant time; a received tag of another length never matches.
bool verify_confirm_tag(const PairingContext& ctx, std::span<const uint8_t> session_key,
                        PairingRole sender, std::span<const uint8_t> initiator_msg,
                        std::span<const uint8_t> responder_msg, std::span<const uint8_t> received);

}  // namespace qel::net
