#pragma once
// The path a peer names a transferred file by, relative to the transfer root. It is split into
// components at both "/" and "\" (peers may run either platform's conventions), and must stay
// inside the root: a leading separator, a drive prefix ("C:" and the like) or a ".." anywhere
// refuses it, "." and empty components are skipped, and what is left must name something.
// Each remaining component is one plain file name (no NUL), ready for BeneathRoot.

#include <string>
#include <string_view>
#include <vector>

#include "qel/base/result.hpp"

namespace qel::daemon {

struct TransferPath {
  std::vector<std::string> dirs;  // the directories below the root, outermost first
  std::string leaf;               // the file's own name
};

// The components, or the refusal text: "refused path {}: must be root-relative" (the path as
// given) or "refused empty path".
Result<TransferPath, std::string> resolve_transfer_path(std::string_view path);

}  // namespace qel::daemon
