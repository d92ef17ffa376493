#pragma once
// The path of the program this process runs, for starting another copy of it.

#include <string>

#include "qel/base/io_error.hpp"

namespace qel::platform {

IoResult<std::string> current_executable_path();

}  // namespace qel::platform
