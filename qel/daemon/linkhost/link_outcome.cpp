/*
 * Turns shell-link results and errors into text. An outcome shows as the name of its alternative
 * with any detail in debug form, and an error becomes a message by its kind, which may be fixed,
 * wrap the text or be the text itself.
 */
#include "qel/daemon/linkhost/link_outcome.hpp"

#include "qel/base/debug_form.hpp"

namespace qel::daemon {

std::string LinkOutcome::debug_form() const {
  struct Form {
    std::string operator()(const Refused&) const { return "Refused"; }
    std::string operator()(const Ok& v) const { return DebugTuple("Ok").item(v.detail).finish(); }
    std::string operator()(const Failed& v) const {
      return DebugTuple("Failed").item(v.detail).finish();
    }
    std::string operator()(const BadRequest& v) const {
      return DebugTuple("BadRequest").item(v.detail).finish();
    }
  };
  // Each alternative has its own overload and there is no catch-all, so a new one fails to compile
  // until it gets a form.
  return std::visit(Form{}, value);
}

std::string LinkError::to_string() const {
  switch (kind) {
    case Kind::NoInstance:
      return "no such instance for that owner";
    case Kind::AdapterInactive:
      return "adapter " + text + " is not registered/active";
    case Kind::UnsupportedReceipt:
      return "command_receipt=http is not implemented yet";
    case Kind::NoLinkToken:
      return "no link token parked (never launched)";
    case Kind::BadOp:
    case Kind::Io:
      return text;
    case Kind::AlreadyOnline:
      return "already online — relink is the online switch";
    case Kind::NeedsApproval:
      return "op '" + text + "' needs approval (ungranted)";
  }
  return text;
}

}  // namespace qel::daemon
