#pragma once
// The path a peer names a transferred file by, relative to the transfer root. It is split into
// components at both "/" and "\" (peers may run either platform's conventions), and must stay
// inside the root: a leading separator, a drive prefix ("C:" and the like) or a ".." anywhere
// refuses it, "." and empty components are skipped, and what is left must name something.
// Each remaining component is one plain file name (no NUL), ready for BeneathRoot. The names
// are bounded in number: a first line of a megabyte could otherwise ask for a chain of hundreds
// of thousands of nested directories.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/result.hpp"

namespace qel::daemon {

// The most names a transfer path may hold, its file's own name included.
inline constexpr size_t kMaxTransferPathDepth = 64;

struct TransferPath {
  std::vector<std::string> dirs;  // the directories below the root, outermost first
  std::string leaf;               // the file's own name
};

// The components, or the refusal text: "refused path {}: must be root-relative" (the path as
// given), "refused empty path", or "refused path {}: more than 64 components".
Result<TransferPath, std::string> resolve_transfer_path(std::string_view path);

}  // namespace qel::daemon
