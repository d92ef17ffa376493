/*
 * Turns the outcome of an attachment into its debug text by visiting the variant, and builds the
 * error for output a controller can no longer get back.
 */
#include "qel/daemon/attach/attach_outcome.hpp"

#include "qel/base/debug_form.hpp"

namespace qel::daemon {

std::string AttachOutcome::debug_form() const {
  // One overload for each alternative and no catch-all, so a new outcome does not compile at the
  // visit below until it has a text.
  struct Form {
    std::string operator()(const Refused&) const { return "Refused"; }
    std::string operator()(const Exited& v) const {
      return DebugTuple("Exited").item(v.code).finish();
    }
    std::string operator()(const Detached&) const { return "Detached"; }
    std::string operator()(const Displaced&) const { return "Displaced"; }
  };
  return std::visit(Form{}, value);
}

IoError controller_irrecoverably_behind(uint64_t floor) {
  return IoError::make(IoKind::Other, "controller fell irrecoverably behind the live ring at seq " +
                                          std::to_string(floor) +
                                          " (dropped frames rolled out of the ring)");
}

}  // namespace qel::daemon
