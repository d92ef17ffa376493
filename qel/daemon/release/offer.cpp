/*
 * Decides whether the staged release goes to an asker, and if so returns its metadata and
 * signature unchanged.
 */
#include "qel/daemon/release/offer.hpp"

namespace qel::daemon {
namespace {

template <class Metadata>
bool newer_on_channel(std::string_view metadata_json, uint64_t current_version,
                      std::string_view channel) {
  auto metadata = json::from_text<Metadata>(metadata_json);
  // Metadata that does not parse gives no offer. An asker at version 5 is offered 6 but not 5, and
  // the channel must match in full.
  return metadata.ok() && metadata->version > current_version && metadata->channel == channel;
}

}  // namespace

std::optional<SignedRelease> offer_for_query(const StagedRelease& staged, uint64_t current_version,
                                             std::string_view channel) {
  const bool offer =
      staged.is_set()
          ? newer_on_channel<UpdateSetMetadata>(staged.metadata_json(), current_version, channel)
          : newer_on_channel<ReleaseMetadata>(staged.metadata_json(), current_version, channel);
  if (!offer) return std::nullopt;
  return SignedRelease{staged.metadata_json(), staged.signature_hex()};
}

}  // namespace qel::daemon
