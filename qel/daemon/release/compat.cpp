/*
 * Sorts a candidate's pair of levels into a compatibility class against a given set of levels, and
 * can return the class together with the pair it came from.
 */
#include "qel/daemon/release/compat.hpp"

namespace qel::daemon {

CompatLevels build_compat_levels() {
  return CompatLevels{1, 1, 1};
}

CompatClass classify_compat(const CompatLevels& levels, AbiPair candidate) {
  const auto [brain_ipc_version, broker_resource_abi] = candidate;
  if (broker_resource_abi != levels.broker_resource_abi) return CompatClass::BrokerBreaking;
  // With all levels at 1, the pair (0, 1) returns here, (5, 1) falls through and (0, 2) has
  // already returned above.
  if (brain_ipc_version < levels.min_brain_ipc_version) return CompatClass::BrokerCompatible;
  return CompatClass::BrainOnly;
}

CompatCheck check_compat_class(const CompatLevels& levels, AbiPair candidate) {
  return CompatCheck{candidate.first, candidate.second, classify_compat(levels, candidate)};
}

std::string_view compat_class_name(CompatClass compat_class) {
  switch (compat_class) {
    case CompatClass::BrainOnly:
      return "BrainOnly";
    case CompatClass::BrokerCompatible:
      return "BrokerCompatible";
    case CompatClass::BrokerBreaking:
      return "BrokerBreaking";
  }
  return "BrainOnly";
}

}  // namespace qel::daemon
