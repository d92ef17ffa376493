#include "qel/daemon/release/release_trust.hpp"

#include "qel/base/debug_quote.hpp"
#include "qel/daemon/release/release_records.hpp"
#include "qel/store/json_store_file.hpp"

namespace qel::daemon {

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
    if (auto parsed = json::from_text<ReleaseKeysFile>(*keys_text)) file = std::move(*parsed);
  }
  ReleaseTrust trust;
  for (const auto& builtin : builtins) {
    auto key = parse_release_key(builtin.hex);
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
        log.line("RELEASE_KEY_BAD:" + line_safe(id) + " \u2014 skipped (not a valid key)");
        continue;
      }
      trust.keys.insert_or_assign(id, *key);
    }
  }
  if (file.revoked) trust.revoked.insert(file.revoked->begin(), file.revoked->end());
  if (file.channel) trust.channel = *file.channel;
  trust.current_version = current_version;
  trust.now_ms = now_ms;
  return trust;
}

}  // namespace qel::daemon
