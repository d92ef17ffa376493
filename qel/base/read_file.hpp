#pragma once
// Reading a whole file into memory: the one way our stores, journals and lookup files do it.

#include <filesystem>
#include <string>

#include "qel/base/io_error.hpp"

namespace qel {

// The file's bytes; a directory or other non-regular file is an error, not empty content.
IoResult<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace qel
