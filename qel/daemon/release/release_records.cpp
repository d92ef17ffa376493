/*
 * Gives release errors their display text, names the build's platform and looks up a platform's
 * artifact in an update set. to_string() visits the error's variant with Display, which turns each
 * cause into its text.
 */
#include "qel/daemon/release/release_records.hpp"

#include "qel/net/records/update.hpp"

namespace qel::daemon {
namespace {

// Needs an overload for each alternative of ReleaseError's variant; std::visit does not compile if
// one is missing.
struct Display {
  std::string operator()(const ReleaseError::Malformed& e) const {
    return "malformed release: " + e.detail;
  }
  std::string operator()(const ReleaseError::UnknownKey& e) const {
    return "unknown signing key id " + e.key_id;
  }
  std::string operator()(const ReleaseError::RevokedKey& e) const {
    return "revoked signing key id " + e.key_id;
  }
  std::string operator()(const ReleaseError::BadSignature&) const {
    return "signature did not verify";
  }
  std::string operator()(const ReleaseError::ChannelMismatch& e) const {
    return "channel " + e.candidate + " does not match pinned " + e.pinned;
  }
  std::string operator()(const ReleaseError::Expired& e) const {
    return "release metadata expired (" + std::to_string(e.now_ms) + " > " +
           std::to_string(e.expires_at_ms) + ")";
  }
  // The wording covers equality: candidate 7 against current 7 reads "candidate 7 not greater than
  // current 7".
  std::string operator()(const ReleaseError::Rollback& e) const {
    return "rollback rejected: candidate " + std::to_string(e.candidate_version) +
           " not greater than current " + std::to_string(e.current_version);
  }
  std::string operator()(const ReleaseError::DigestMismatch& e) const {
    return "artifact digest mismatch: signed " + e.signed_digest + ", actual " + e.actual;
  }
  std::string operator()(const ReleaseError::NoArtifact& e) const {
    return "no artifact for platform " + e.platform;
  }
};

}  // namespace

std::string ReleaseError::to_string() const {
  return std::visit(Display{}, value);
}

std::string_view current_platform() {
  return net::kArtifactPlatform;
}

Result<const UpdateArtifactMetadata*, ReleaseError> UpdateSetMetadata::artifact_for(
    std::string_view platform) const {
  auto found = artifacts.find(std::string(platform));
  if (found == artifacts.end())
    return Err{ReleaseError{ReleaseError::NoArtifact{std::string(platform)}}};
  // Points into the map, so the result is valid only while this set lives and the entry stays in
  // it.
  return &found->second;
}

}  // namespace qel::daemon
