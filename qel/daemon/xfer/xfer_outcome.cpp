/*
 * Renders a transfer's outcome as text by visiting the variant with one overload per alternative,
 * so an alternative added without an overload here does not compile; those that carry no data
 * print as their bare names.
 */
#include "qel/daemon/xfer/xfer_outcome.hpp"

#include "qel/base/debug_form.hpp"

namespace qel::daemon {

std::string XferOutcome::debug_form() const {
  struct Form {
    std::string operator()(const Refused&) const { return "Refused"; }
    std::string operator()(const Sent& v) const {
      return DebugStruct("Sent").field("bytes", v.bytes).finish();
    }
    std::string operator()(const Received& v) const {
      return DebugStruct("Received").field("bytes", v.bytes).finish();
    }
    std::string operator()(const Failed& v) const {
      return DebugTuple("Failed").item(v.text).finish();
    }
    std::string operator()(const Detached&) const { return "Detached"; }
  };
  return std::visit(Form{}, value);
}

}  // namespace qel::daemon
