#pragma once
// Directories that hold secrets (the node key, subnet seeds) are created owner-only.

#include <filesystem>

#include "qel/base/io_error.hpp"

namespace qel::store {

// Creates `dir` and every missing ancestor with mode 0700. Directories that already exist are
// left as they are.
IoStatus create_private_dirs(const std::filesystem::path& dir);

}  // namespace qel::store
