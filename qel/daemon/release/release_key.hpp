#pragma once
// Release signing keys: the two compiled into the daemon and the parsing of a key's hex text.

#include <span>
#include <string_view>

#include "qel/base/crypto.hpp"
#include "qel/daemon/release/release_records.hpp"

namespace qel::daemon {

struct BuiltinReleaseKey {
  std::string_view id;
  std::string_view hex;  // 64 lower-case hex digits
};

// "rel-primary-2026" then "rel-recovery-2026". Their values are a build setting
// (QEL_RELEASE_KEY_PRIMARY, QEL_RELEASE_KEY_RECOVERY).
std::span<const BuiltinReleaseKey> builtin_release_keys();

// 64 hex digits of a key that is a point on the curve and not of small order; anything else is
// Malformed with the reason.
Result<Ed25519PublicKey, ReleaseError> parse_release_key(std::string_view hex);

}  // namespace qel::daemon
