#pragma once
// What a shell-link stream came to, and the errors of the shell-link actions.

#include <string>
#include <variant>

namespace qel::daemon {

struct LinkOutcome {
  struct Refused {};  // the hosts' gate refused the asker for the owner
  struct Ok {
    std::string detail;
  };
  struct Failed {
    std::string detail;
  };
  struct BadRequest {
    std::string detail;
  };
  std::variant<Refused, Ok, Failed, BadRequest> value;

  // Refused, Ok("…"), Failed("…"), BadRequest("…").
  std::string debug_form() const;
};

struct LinkError {
  enum class Kind {
    NoInstance,          // "no such instance for that owner"
    AdapterInactive,     // "adapter {text} is not registered/active"
    UnsupportedReceipt,  // "command_receipt=http is not implemented yet"
    NoLinkToken,         // "no link token parked (never launched)"
    BadOp,               // the text itself
    Io,                  // the text itself
    AlreadyOnline,       // "already online — relink is the online switch"
    NeedsApproval,       // "op '{text}' needs approval (ungranted)"
  };
  Kind kind;
  std::string text;  // the adapter spec, the capability name, or the message

  static LinkError of(Kind kind, std::string text = {}) { return {kind, std::move(text)}; }
  std::string to_string() const;
};

}  // namespace qel::daemon
