/*
 * Renders the outcomes of both sides of a release exchange as text. Each debug_form visits its
 * variant with a local set of overloads, one per alternative.
 */
#include "qel/daemon/release/propagate_outcome.hpp"

#include "qel/base/debug_form.hpp"

namespace qel::daemon {

std::string ServeOutcome::debug_form() const {
  // There is no catch-all overload, so an alternative added to the variant without its own form
  // here does not compile.
  struct Form {
    std::string operator()(const Served& v) const {
      return DebugStruct("Served").field("bytes", v.bytes).finish();
    }
    std::string operator()(const UpToDate&) const { return "UpToDate"; }
    std::string operator()(const Refused&) const { return "Refused"; }
    std::string operator()(const Failed& v) const {
      return DebugTuple("Failed").item(v.text).finish();
    }
    std::string operator()(const Detached&) const { return "Detached"; }
    std::string operator()(const StatusServed&) const { return "StatusServed"; }
  };
  return std::visit(Form{}, value);
}

std::string PullOutcome::debug_form() const {
  struct Form {
    std::string operator()(const Rejected& v) const {
      return DebugTuple("Rejected").item(v.error.to_string()).finish();
    }
    std::string operator()(const Staged& v) const {
      // The inner struct is rendered first and then passed on as a finished form, so it appears
      // inside Staged without quotes. Its last field is printed as "class", although the member is
      // compat_class.
      const std::string check = DebugStruct("CompatCheck")
                                    .field("brain_ipc_version", v.check.brain_ipc_version)
                                    .field("broker_resource_abi", v.check.broker_resource_abi)
                                    .field_form("class", compat_class_name(v.check.compat_class))
                                    .finish();
      return DebugTuple("Staged").item_form(check).finish();
    }
    std::string operator()(const UpToDate&) const { return "UpToDate"; }
  };
  return std::visit(Form{}, value);
}

}  // namespace qel::daemon
