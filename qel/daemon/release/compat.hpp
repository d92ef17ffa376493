#pragma once
// The compatibility class of a release with respect to the running build: whether installing it
// replaces only the brain side, or the broker too, and then whether the broker's resources stay
// compatible. It decides nothing about staging; it is reported with the staged release.

#include <cstdint>
#include <string_view>

#include "qel/daemon/release/release_records.hpp"

namespace qel::daemon {

enum class CompatClass { BrainOnly, BrokerCompatible, BrokerBreaking };

// The running build's levels.
struct CompatLevels {
  uint32_t brain_ipc_version = 1;      // the build's own level; not read by the classification
  uint32_t min_brain_ipc_version = 1;  // a candidate below it needs a new broker
  uint32_t broker_resource_abi = 1;    // a candidate with another ABI breaks the broker
};

struct CompatCheck {
  uint32_t brain_ipc_version = 0;
  uint32_t broker_resource_abi = 0;
  CompatClass compat_class = CompatClass::BrainOnly;
  bool operator==(const CompatCheck&) const = default;
};

CompatLevels build_compat_levels();

// First match wins: another broker ABI breaks; a brain IPC level below the minimum needs a
// compatible broker; anything else (a higher level included) touches the brain only.
CompatClass classify_compat(const CompatLevels& levels, AbiPair candidate);
CompatCheck check_compat_class(const CompatLevels& levels, AbiPair candidate);

// "BrainOnly", "BrokerCompatible", "BrokerBreaking".
std::string_view compat_class_name(CompatClass compat_class);

}  // namespace qel::daemon
