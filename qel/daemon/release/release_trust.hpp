#pragma once
// The trust policy a release is checked against: the signing keys (built-in ones, overridden or
// extended by release-keys.json), the revoked key ids, the pinned channel, the version already
// held and the time of the check.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/crypto.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/release/release_key.hpp"

namespace qel::daemon {

struct ReleaseTrust {
  std::string channel = "stable";
  std::map<std::string, Ed25519PublicKey> keys;
  std::set<std::string> revoked;
  uint64_t current_version = 0;  // a candidate must be strictly newer
  uint64_t now_ms = 0;           // a candidate expiring before this is refused
};

// Never fails: a missing, unreadable or malformed keys file counts as empty (no line), and each
// key that does not parse costs one RELEASE_KEY_BAD line and is skipped.
ReleaseTrust load_release_trust(const std::filesystem::path& keys_file, uint64_t current_version,
                                uint64_t now_ms, Logger& log);
// The same over a given list of built-in keys.
ReleaseTrust load_release_trust_with(std::span<const BuiltinReleaseKey> builtins,
                                     const std::filesystem::path& keys_file,
                                     uint64_t current_version, uint64_t now_ms, Logger& log);
// The same over the keys file's text; none, or text that does not read as a keys file, is an
// empty file.
ReleaseTrust release_trust_from_text(std::span<const BuiltinReleaseKey> builtins,
                                     std::optional<std::string_view> keys_text,
                                     uint64_t current_version, uint64_t now_ms, Logger& log);

}  // namespace qel::daemon
