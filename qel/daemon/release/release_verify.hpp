#pragma once
// Verifying signed releases and update sets against a trust policy, and artifacts against the
// signed digest; and the last gate before a received release is staged, which adds the
// compatibility class. Pure computation: nothing is read, written or retried.
//
// The checks run in a fixed order and the first failure is returned: parse the metadata,
// revoked key id, unknown key id, signature, channel, expiry, rollback. So a revoked id is
// reported as revoked even when no key of that id is known, and before its signature counts.

#include <cstdint>
#include <span>
#include <string_view>

#include "qel/base/crypto.hpp"
#include "qel/daemon/release/compat.hpp"
#include "qel/daemon/release/release_records.hpp"
#include "qel/daemon/release/release_trust.hpp"

namespace qel::daemon {

// The Ed25519 signature (RFC 8032, strict) of metadata_json's bytes under `key`.
// Malformed for bad hex or a length other than 64 bytes; BadSignature otherwise.
Status<ReleaseError> verify_release_signature(std::string_view metadata_json,
                                              std::string_view signature_hex,
                                              const Ed25519PublicKey& key);

Result<ReleaseMetadata, ReleaseError> verify_signed_release(const SignedRelease& release,
                                                            const ReleaseTrust& trust);
// The same steps; the artifacts are not looked at.
Result<UpdateSetMetadata, ReleaseError> verify_signed_update_set(const SignedUpdateSet& set,
                                                                 const ReleaseTrust& trust);

// The signed digest (compared without regard to case) against the computed lower-case one.
Status<ReleaseError> check_artifact_digest(std::string_view signed_digest,
                                           std::string_view actual_lower);

Status<ReleaseError> check_release_digest(const ReleaseMetadata& metadata,
                                          std::span<const uint8_t> artifact);
// NoArtifact when the set has no artifact for `platform`, else the digest comparison.
Status<ReleaseError> check_update_set_digest(const UpdateSetMetadata& metadata,
                                             std::string_view platform,
                                             std::span<const uint8_t> artifact);

// The last gate before a received release is staged: the full verification of the signed
// record, the artifact's digest against the signed one, and the compatibility class.
Result<CompatCheck, ReleaseError> verify_offered_release(const CompatLevels& levels,
                                                         const SignedRelease& release,
                                                         std::span<const uint8_t> artifact,
                                                         const ReleaseTrust& trust);
// NoArtifact for a set without `platform` comes before any digest is computed; the class is
// that platform's artifact's.
Result<CompatCheck, ReleaseError> verify_offered_update_set(const CompatLevels& levels,
                                                            const SignedUpdateSet& set,
                                                            std::string_view platform,
                                                            std::span<const uint8_t> artifact,
                                                            const ReleaseTrust& trust);

// The same gates for an artifact whose digest was computed as it was received
// (64 lower-case hex digits), so that it never has to be held whole in memory.
Result<CompatCheck, ReleaseError> verify_offered_release_digest(const CompatLevels& levels,
                                                                const SignedRelease& release,
                                                                std::string_view artifact_sha256,
                                                                const ReleaseTrust& trust);
Result<CompatCheck, ReleaseError> verify_offered_update_set_digest(const CompatLevels& levels,
                                                                   const SignedUpdateSet& set,
                                                                   std::string_view platform,
                                                                   std::string_view artifact_sha256,
                                                                   const ReleaseTrust& trust);

}  // namespace qel::daemon
