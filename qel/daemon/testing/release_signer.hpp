/*
 * Metadata structs are filled from artifact bytes, turned into JSON text and signed, and the text
 * travels with its hex signature. The metadata builders sign nothing, so a test can alter the
 * struct before passing it to the matching signing method. The keys file publishes the public half
 * of the same key under the id the metadata carries.
 */
#pragma once
// A release signer for tests: an Ed25519 key of its own, metadata for given artifact bytes, and
// the keys file that makes a daemon trust it.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/crypto.hpp"
#include "qel/base/hex.hpp"
#include "qel/daemon/release/release_records.hpp"

namespace qel::daemon::release_test {

// A fixed clock value keeps expiry independent of the real time: metadata built here expires at
// 1'800'003'600'000, one hour later.
inline constexpr uint64_t kNowMs = 1'800'000'000'000;

// The span borrows the string's bytes, so the string must outlive it and stay unmodified.
inline std::span<const uint8_t> span_of(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

struct ReleaseSigner {
  Ed25519Secret secret = Ed25519Secret::generate();
  std::string key_id = "test-signer";

  std::string public_hex() const { return to_hex(secret.public_key()); }
  std::string sign(std::string_view text) const {
    return to_hex(ed25519_sign(secret, bytes_of(text)));
  }

  ReleaseMetadata metadata(std::string_view artifact, uint64_t version,
                           std::string channel = "stable") const {
    ReleaseMetadata m;
    m.version = version;
    m.channel = std::move(channel);
    m.expires_at_ms = kNowMs + 3'600'000;
    m.key_id = key_id;
    m.artifact_sha256 = sha256_hex(artifact);
    m.brain_ipc_version = 1;
    m.broker_resource_abi = 1;
    return m;
  }
  UpdateSetMetadata set_metadata(std::string_view platform, std::string_view artifact,
                                 uint64_t version, std::string channel = "stable") const {
    UpdateSetMetadata m;
    m.version = version;
    m.channel = std::move(channel);
    m.expires_at_ms = kNowMs + 3'600'000;
    m.key_id = key_id;
    m.artifacts[std::string(platform)] = UpdateArtifactMetadata{sha256_hex(artifact), 1, 1, {}};
    return m;
  }

  SignedRelease signed_text(std::string text) const {
    // Signed before the move below, which may leave `text` empty.
    std::string signature = sign(text);
    return SignedRelease{std::move(text), std::move(signature)};
  }
  SignedRelease release(const ReleaseMetadata& m) const { return signed_text(json::to_text(m)); }
  SignedUpdateSet update_set(const UpdateSetMetadata& m) const {
    SignedRelease r = signed_text(json::to_text(m));
    return SignedUpdateSet{std::move(r.metadata_json), std::move(r.signature_hex)};
  }

  // release-keys.json trusting this signer.
  void write_keys_file(const std::filesystem::path& path,
                       std::optional<std::string> channel = std::nullopt) const {
    std::filesystem::create_directories(path.parent_path());
    // The id and channel go in unescaped, so they must need no JSON escaping. Channel "beta" gives
    // {"keys":{"test-signer":"<hex>"},"channel":"beta"}; without one, the field is absent.
    std::string text = R"({"keys":{")" + key_id + R"(":")" + public_hex() + "\"}";
    if (channel) text += R"(,"channel":")" + *channel + "\"";
    text += "}";
    std::ofstream(path, std::ios::binary) << text;
  }
};

}  // namespace qel::daemon::release_test
