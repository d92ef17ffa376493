#pragma once
// The trust policy a release is checked against: the signing keys (the two compiled into the
// daemon, overridden or extended by release-keys.json), the revoked key ids, the pinned
// channel, the version already held and the time of the check. A key counts only as a point of
// large order on the curve: under a key of small order anyone can make signatures that verify.
//
// release-keys.json is written by whoever provisions the daemon; this system only reads it, by
// the rules of the release records: a key id repeated inside `keys` keeps its later value.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/crypto.hpp"
#include "qel/base/json.hpp"
#include "qel/base/logger.hpp"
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

// release-keys.json.
struct ReleaseKeysFile {
  std::optional<std::map<std::string, std::string>> keys;  // key id -> 64 hex digits
  std::optional<std::vector<std::string>> revoked;
  std::optional<std::string> channel;  // none: "stable"
  bool operator==(const ReleaseKeysFile&) const = default;
};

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

namespace qel::json {

template <>
struct Schema<qel::daemon::ReleaseKeysFile> {
  using R = qel::daemon::ReleaseKeysFile;
  static constexpr std::string_view name = "ReleaseKeysFile";
  static constexpr auto fields = std::tuple{
      optional<&R::keys, LaterValueWins<decltype(R::keys)>>("keys", Omit::IfNone),
      optional<&R::revoked>("revoked", Omit::IfNone),
      optional<&R::channel>("channel", Omit::IfNone),
  };
};

}  // namespace qel::json
