#pragma once
// Directories of the data home are created owner-only (0700), whoever creates them first: the
// home itself and everything under it hold secrets (the node key, subnet seeds) or what only
// this user's daemon should read.

#include <filesystem>

#include "qel/base/io_error.hpp"

namespace qel::platform {

// Creates `dir` and every missing ancestor with mode 0700. Directories that already exist are
// left as they are.
IoStatus create_private_dirs(const std::filesystem::path& dir);

}  // namespace qel::platform
