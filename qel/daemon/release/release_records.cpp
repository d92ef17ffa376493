#include "qel/daemon/release/release_records.hpp"

#include "qel/net/records/update.hpp"

namespace qel::daemon {

std::string_view current_platform() {
  return net::kArtifactPlatform;
}

Result<const UpdateArtifactMetadata*, ReleaseError> UpdateSetMetadata::artifact_for(
    std::string_view platform) const {
  auto found = artifacts.find(std::string(platform));
  if (found == artifacts.end())
    return Err{ReleaseError{ReleaseError::NoArtifact{std::string(platform)}}};
  return &found->second;
}

}  // namespace qel::daemon
