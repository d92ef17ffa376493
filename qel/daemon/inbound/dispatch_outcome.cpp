/*
 * Turns an outcome into text by testing the variant for Served, then Failed; what remains is
 * Unknown, without detail.
 */
#include "qel/daemon/inbound/dispatch_outcome.hpp"

namespace qel::daemon {

std::string DispatchOutcome::debug_form() const {
  if (auto* served = std::get_if<Served>(&value))
    return DebugTuple("Served").item(served->detail).finish();
  if (auto* failed = std::get_if<Failed>(&value))
    return DebugTuple("Failed").item(failed->reason).finish();
  return "Unknown";
}

}  // namespace qel::daemon
