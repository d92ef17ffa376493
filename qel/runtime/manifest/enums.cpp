/*
 * Gives the two consent enums capitalised names for messages, where spelling() gives the
 * lower-case TOML text.
 */
#include "qel/runtime/manifest/enums.hpp"

namespace qel::runtime::manifest {

std::string_view display_name(ShellApproval value) {
  switch (value) {
    case ShellApproval::None:
      return "None";
    case ShellApproval::Remembered:
      return "Remembered";
    case ShellApproval::Always:
      return "Always";
  }
  // Reached only by a value outside the enumerators.
  return "None";
}

std::string_view display_name(OverCap value) {
  return value == OverCap::Approve ? "Approve" : "Reject";
}

}  // namespace qel::runtime::manifest
