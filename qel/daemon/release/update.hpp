#pragma once
// The last gate before a received release is staged: the full verification of the signed
// record, the artifact's digest against the signed one, and the compatibility class.

#include <cstdint>
#include <span>
#include <string_view>

#include "qel/daemon/release/compat.hpp"
#include "qel/daemon/release/release.hpp"

namespace qel::daemon {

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
