#pragma once
// Which staged release a server offers to an asker: the staged record, read as the kind it is
// stored as, when it is newer than what the asker holds and on the asker's channel exactly.
// The signature plays no part; the puller verifies it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "qel/daemon/release/relcache.hpp"

namespace qel::daemon {

std::optional<SignedRelease> offer_for_query(const StagedRelease& staged, uint64_t current_version,
                                             std::string_view channel);

}  // namespace qel::daemon
