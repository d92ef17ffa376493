/*
 * Assembles the policy that signed releases are checked against. The loaders narrow down to
 * release_trust_from_text, which does the merging and touches no files itself: built-in keys go in
 * first, then the file's keys, then its revoked ids and channel. Every key, whatever its source,
 * passes parse_release_key before it enters the map.
 */
#include "qel/daemon/release/release_trust.hpp"

#include <algorithm>

#include "qel/base/debug_quote.hpp"
#include "qel/base/hex.hpp"
#include "qel/identity/ed25519_point.hpp"
#include "qel/store/json_store_file.hpp"

// The public halves of the built-in release signing keys are set when the daemon is built
// (CMake cache variables QEL_RELEASE_KEY_PRIMARY and QEL_RELEASE_KEY_RECOVERY, checked there to
// be 64 lower-case hex digits). Only this file is compiled with them.
#ifndef QEL_RELEASE_KEY_PRIMARY
#error "QEL_RELEASE_KEY_PRIMARY is set by the build"
#endif
#ifndef QEL_RELEASE_KEY_RECOVERY
#error "QEL_RELEASE_KEY_RECOVERY is set by the build"
#endif

namespace qel::daemon {
namespace {

ReleaseError malformed(std::string detail) {
  return ReleaseError{ReleaseError::Malformed{std::move(detail)}};
}

}  // namespace

// The checks build on one another: the length must be settled before the copy into the fixed
// 32-byte key, and the curve check comes before the one for small order.
Result<Ed25519PublicKey, ReleaseError> parse_release_key(std::string_view hex) {
  auto bytes = decode_hex(hex);
  if (!bytes) return Err{malformed(bytes.error().to_string())};
  if (bytes->size() != 32)
    return Err{malformed("public key is " + std::to_string(bytes->size()) + " bytes, want 32")};
  Ed25519PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!identity::ed25519_point_decodes(key))
    return Err{malformed("public key is not a point on the Ed25519 curve")};
  if (ed25519_has_small_order(key)) return Err{malformed("public key has small order")};
  return key;
}

std::span<const BuiltinReleaseKey> builtin_release_keys() {
  static constexpr BuiltinReleaseKey kKeys[] = {
      {"rel-primary-2026", QEL_RELEASE_KEY_PRIMARY},
      {"rel-recovery-2026", QEL_RELEASE_KEY_RECOVERY},
  };
  // The array is static, so the returned span stays valid after the call.
  return kKeys;
}

ReleaseTrust load_release_trust(const std::filesystem::path& keys_file, uint64_t current_version,
                                uint64_t now_ms, Logger& log) {
  return load_release_trust_with(builtin_release_keys(), keys_file, current_version, now_ms, log);
}

ReleaseTrust load_release_trust_with(std::span<const BuiltinReleaseKey> builtins,
                                     const std::filesystem::path& keys_file,
                                     uint64_t current_version, uint64_t now_ms, Logger& log) {
  const std::optional<std::string> text = store::read_utf8_file(keys_file);
  return release_trust_from_text(builtins, text, current_version, now_ms, log);
}

ReleaseTrust release_trust_from_text(std::span<const BuiltinReleaseKey> builtins,
                                     std::optional<std::string_view> keys_text,
                                     uint64_t current_version, uint64_t now_ms, Logger& log) {
  ReleaseKeysFile file;
  if (keys_text) {
    // Text that fails to parse leaves `file` empty, so the built-in keys still load and the
    // channel stays at its default.
    if (auto parsed = json::from_text<ReleaseKeysFile>(*keys_text)) file = std::move(*parsed);
  }
  ReleaseTrust trust;
  for (const auto& builtin : builtins) {
    auto key = parse_release_key(builtin.hex);
    // A bad built-in key costs only itself; the file can still supply a key under the same id.
    if (!key) {
      log.line("RELEASE_KEY_BAD:builtin:" + std::string(builtin.id) +
               " \u2014 skipped (not a valid key)");
      continue;
    }
    trust.keys.insert_or_assign(std::string(builtin.id), *key);
  }
  if (file.keys) {
    // A file key under a built-in id replaces it; one that does not parse leaves it in place.
    for (const auto& [id, hex] : *file.keys) {
      auto key = parse_release_key(hex);
      if (!key) {
        // The id comes from the file, so it goes through line_safe before it is put into a log
        // line.
        log.line("RELEASE_KEY_BAD:" + line_safe(id) + " \u2014 skipped (not a valid key)");
        continue;
      }
      trust.keys.insert_or_assign(id, *key);
    }
  }
  // Revoked ids stay in `keys`; verify_signed looks at `revoked` first. Listing "rel-primary-2026"
  // here therefore disables that built-in key, and also a file key that replaced it.
  if (file.revoked) trust.revoked.insert(file.revoked->begin(), file.revoked->end());
  if (file.channel) trust.channel = *file.channel;
  trust.current_version = current_version;
  trust.now_ms = now_ms;
  return trust;
}

}  // namespace qel::daemon
