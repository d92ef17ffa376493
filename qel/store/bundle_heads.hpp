#pragma once
// The branch heads a git bundle names, read from its header as `git bundle list-heads` reads
// them, without starting git: an import learns what to fetch with one git command instead of
// two. The pack after the header is not read; the fetch that follows checks it.
//
// The bundle comes from a peer. Its lines are held no longer than kMaxBundleHeaderLine bytes
// (the rest of a longer line is read past), so no header makes this hold more than one such
// line besides the heads it returns.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/base/io_error.hpp"

namespace qel::store {

inline constexpr std::size_t kMaxBundleHeaderLine = 64 * 1024;

struct BundleHead {
  std::string id;       // lower-case hex, as git prints it
  std::string refname;  // as the header has it, trailing white space removed

  bool operator==(const BundleHead&) const = default;
};

// Every reference line of the header, in order; prerequisites and capabilities are checked and
// left out. A file that is no v2 or v3 bundle, a line that is neither and an unknown capability
// are InvalidData, as git refuses them; a header that ends without its blank line is read up to
// the end (git's fetch refuses the file then). A v2 bundle's ids are SHA-1, as the repositories
// holding contexts are.
IoResult<std::vector<BundleHead>> read_bundle_heads(const std::filesystem::path& bundle);

}  // namespace qel::store
