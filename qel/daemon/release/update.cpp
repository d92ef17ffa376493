/*
 * Runs a received release or update set through one fixed chain: signature, artifact digest,
 * compatibility class. QEL_TRY returns the first error, so neither the digest nor the ABI in a
 * record is used before its signature has been verified. The variants differ in whether the record
 * covers one artifact or several platforms, and in whether the caller passes the bytes or a
 * digest.
 */
#include "qel/daemon/release/update.hpp"

namespace qel::daemon {

// The compatibility result is reached only when signature and digest have both passed; an earlier
// failure comes back as the error.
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
  // The pointer comes from `metadata`, which must therefore stay alive as a local while `entry` is
  // read.
  const UpdateArtifactMetadata* entry = QEL_TRY(metadata.artifact_for(platform));
  QEL_TRY(check_artifact_digest(entry->artifact_sha256, sha256_hex(artifact)));
  return check_compat_class(levels, entry->abi());
}

// The artifact itself is not seen here, so the result holds only for the bytes the caller hashed;
// those must be the very bytes it goes on to stage.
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
  const UpdateSetMetadata metadata = QEL_TRY(verify_signed_update_set(set, trust));
  const UpdateArtifactMetadata* entry = QEL_TRY(metadata.artifact_for(platform));
  // Compared with the digest of this platform's entry, so another platform's artifact from the
  // same set does not pass.
  QEL_TRY(check_artifact_digest(entry->artifact_sha256, artifact_sha256));
  return check_compat_class(levels, entry->abi());
}

}  // namespace qel::daemon
