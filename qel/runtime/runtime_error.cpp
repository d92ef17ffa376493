/*
 * Renders a RuntimeError as display text, reading for each kind only the fields that its factory
 * fills in.
 */
#include "qel/runtime/runtime_error.hpp"

#include <cstdint>

#include "qel/base/duration_text.hpp"

namespace qel::runtime {

std::string RuntimeError::to_string() const {
  switch (kind) {
    case Kind::MissingKey:
      return "no value for substitution key {" + key + "} in command: " + command;
    case Kind::EmptyCommand:
      return "command template produced an empty command";
    case Kind::NoRole:
      return "manifest declares no [session." + role + "] role";
    case Kind::Spawn:
      return "failed to spawn session: " + io.to_string();
    case Kind::Timeout:
      return "bounded invocation timed out after " + format_duration(timeout) +
             " (killed): " + command;
  }
  // Reached only when kind holds no listed enumerator. Leaving out a default case lets compilers
  // warn about a new kind without a text.
  return {};
}

}  // namespace qel::runtime
