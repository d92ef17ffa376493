/*
 * Decides whether a signed release or update set, and the artifact that comes with it, may be
 * accepted. The template verify_signed turns metadata text into parsed metadata once the policy's
 * checks have passed, and the two public verify_signed functions only choose the metadata type.
 * The verify_offered functions build on them: the signed digest is taken from the verified
 * metadata and compared with the artifact's, and only then is the compatibility class worked out.
 * Failures travel up through QEL_TRY, so a later step never runs on the result of a failed one.
 */
#include "qel/daemon/release/release_verify.hpp"

#include "qel/base/hex.hpp"

namespace qel::daemon {
namespace {

ReleaseError malformed(std::string detail) {
  return ReleaseError{ReleaseError::Malformed{std::move(detail)}};
}

// Shifts only A to Z, independent of locale: 'B' is 66, and 66 - 65 + 97 gives 98, 'b'. Digits and
// other bytes pass through.
std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The seven steps shared by single releases and update sets.
template <class Metadata>
Result<Metadata, ReleaseError> verify_signed(std::string_view metadata_json,
                                             std::string_view signature_hex,
                                             const ReleaseTrust& trust) {
  // Parsing has to come before the signature check because the key id sits inside the metadata.
  // Until the signature has verified, the parsed fields serve only to pick the key or to name it
  // in an error.
  auto parsed = json::from_text<Metadata>(metadata_json);
  if (!parsed) return Err{malformed(std::move(parsed).error().message)};
  Metadata metadata = std::move(parsed).value();
  // Looking here before the key lookup is what makes revocation work for ids that are still in
  // `keys`.
  if (trust.revoked.count(metadata.key_id))
    return Err{ReleaseError{ReleaseError::RevokedKey{metadata.key_id}}};
  auto key = trust.keys.find(metadata.key_id);
  if (key == trust.keys.end()) return Err{ReleaseError{ReleaseError::UnknownKey{metadata.key_id}}};
  // The signature covers the text as received, not the parsed form, so callers must pass
  // metadata_json on byte for byte; even changed whitespace would make it fail.
  QEL_TRY(verify_release_signature(metadata_json, signature_hex, key->second));
  if (metadata.channel != trust.channel)
    return Err{ReleaseError{ReleaseError::ChannelMismatch{trust.channel, metadata.channel}}};
  // A release that expires exactly now is still good.
  if (trust.now_ms > metadata.expires_at_ms)
    return Err{ReleaseError{ReleaseError::Expired{trust.now_ms, metadata.expires_at_ms}}};
  // Equal versions are refused too: with 7 held, a candidate 7 is a Rollback and 8 passes.
  if (metadata.version <= trust.current_version)
    return Err{ReleaseError{ReleaseError::Rollback{trust.current_version, metadata.version}}};
  return metadata;
}

}  // namespace

Status<ReleaseError> verify_release_signature(std::string_view metadata_json,
                                              std::string_view signature_hex,
                                              const Ed25519PublicKey& key) {
  auto signature = decode_hex(signature_hex);
  if (!signature) return Err{malformed(signature.error().to_string())};
  // 64 bytes means 128 hex digits. A wrong length is reported as Malformed here, so BadSignature
  // is left for signatures of the right size that do not verify.
  if (signature->size() != 64)
    return Err{malformed("signature is " + std::to_string(signature->size()) + " bytes, want 64")};
  if (!ed25519_verify(key, bytes_of(metadata_json), *signature))
    return Err{ReleaseError{ReleaseError::BadSignature{}}};
  return {};
}

Result<ReleaseMetadata, ReleaseError> verify_signed_release(const SignedRelease& release,
                                                            const ReleaseTrust& trust) {
  return verify_signed<ReleaseMetadata>(release.metadata_json, release.signature_hex, trust);
}

Result<UpdateSetMetadata, ReleaseError> verify_signed_update_set(const SignedUpdateSet& set,
                                                                 const ReleaseTrust& trust) {
  return verify_signed<UpdateSetMetadata>(set.metadata_json, set.signature_hex, trust);
}

// Only the signed side is lowered. `actual_lower` must already be lower case, or equal digests
// would be reported as a mismatch. The error keeps the signed digest in its original spelling.
Status<ReleaseError> check_artifact_digest(std::string_view signed_digest,
                                           std::string_view actual_lower) {
  if (to_lower_ascii(signed_digest) != actual_lower)
    return Err{ReleaseError{
        ReleaseError::DigestMismatch{std::string(signed_digest), std::string(actual_lower)}}};
  return {};
}

Status<ReleaseError> check_release_digest(const ReleaseMetadata& metadata,
                                          std::span<const uint8_t> artifact) {
  return check_artifact_digest(metadata.artifact_sha256, sha256_hex(artifact));
}

Status<ReleaseError> check_update_set_digest(const UpdateSetMetadata& metadata,
                                             std::string_view platform,
                                             std::span<const uint8_t> artifact) {
  // The lookup uses the platform name as given; a failure returns before the artifact is hashed.
  const UpdateArtifactMetadata* entry = QEL_TRY(metadata.artifact_for(platform));
  return check_artifact_digest(entry->artifact_sha256, sha256_hex(artifact));
}

// Getting a CompatCheck back means that the signature, policy and digest checks all passed; what
// the check says about compatibility is for the caller to act on.
Result<CompatCheck, ReleaseError> verify_offered_release(const CompatLevels& levels,
                                                         const SignedRelease& release,
                                                         std::span<const uint8_t> artifact,
                                                         const ReleaseTrust& trust) {
  const ReleaseMetadata metadata = QEL_TRY(verify_signed_release(release, trust));
  QEL_TRY(check_release_digest(metadata, artifact));
  return check_compat_class(levels, metadata.abi());
}

Result<CompatCheck, ReleaseError> verify_offered_update_set(const CompatLevels& levels,
                                                            const SignedUpdateSet& set,
                                                            std::string_view platform,
                                                            std::span<const uint8_t> artifact,
                                                            const ReleaseTrust& trust) {
  const UpdateSetMetadata metadata = QEL_TRY(verify_signed_update_set(set, trust));
  const UpdateArtifactMetadata* entry = QEL_TRY(metadata.artifact_for(platform));
  QEL_TRY(check_artifact_digest(entry->artifact_sha256, sha256_hex(artifact)));
  // The levels are compared with this platform's entry, so the outcome for one set can differ
  // between platforms.
  return check_compat_class(levels, entry->abi());
}

// Nothing here can tell whether `artifact_sha256` belongs to the received bytes; the caller must
// have hashed exactly the bytes it goes on to stage.
Result<CompatCheck, ReleaseError> verify_offered_release_digest(const CompatLevels& levels,
                                                                const SignedRelease& release,
                                                                std::string_view artifact_sha256,
                                                                const ReleaseTrust& trust) {
  const ReleaseMetadata metadata = QEL_TRY(verify_signed_release(release, trust));
  QEL_TRY(check_artifact_digest(metadata.artifact_sha256, artifact_sha256));
  return check_compat_class(levels, metadata.abi());
}

Result<CompatCheck, ReleaseError> verify_offered_update_set_digest(const CompatLevels& levels,
                                                                   const SignedUpdateSet& set,
                                                                   std::string_view platform,
                                                                   std::string_view artifact_sha256,
                                                                   const ReleaseTrust& trust) {
  // The set is verified before the platform is looked up, so a set that is both expired and
  // without this platform is reported as Expired.
  const UpdateSetMetadata metadata = QEL_TRY(verify_signed_update_set(set, trust));
  const UpdateArtifactMetadata* entry = QEL_TRY(metadata.artifact_for(platform));
  QEL_TRY(check_artifact_digest(entry->artifact_sha256, artifact_sha256));
  return check_compat_class(levels, entry->abi());
}

}  // namespace qel::daemon
