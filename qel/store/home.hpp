#pragma once
// Session adoption: while this machine belongs to exactly one subnet, every session without a
// home subnet gets that subnet as its home and is synced into it.

#include <filesystem>
#include <string>
#include <vector>

#include "qel/store/subnet.hpp"
#include "qel/store/visibility.hpp"

namespace qel::store {

// Walks the session directories under `owlery`; each record changes under its own info lock.
// Returns the adopted names. `visibility` changes in memory only; saving it is the caller's.
std::vector<std::string> adopt_sessions_into_sole_subnet(const std::filesystem::path& owlery,
                                                         const SubnetStore& subnets,
                                                         VisibilityStore& visibility);

}  // namespace qel::store
