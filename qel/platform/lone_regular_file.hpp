#pragma once
// Whether an open file is a regular file that no other directory entry names. A file hard-linked
// into a tree served on someone's behalf is the very file outside it: reading or writing it
// through the tree reaches outside, which no check of the path can see. The answer is taken
// from the descriptor, so it is about the file actually opened, not whatever a name leads to a
// moment later.

#include <sys/stat.h>

#include <string_view>

#include "qel/base/io_error.hpp"

namespace qel::platform {

// The file's status when it is a regular file with exactly one link. Otherwise InvalidInput:
// "{what} is not a regular file", or "{what} has {n} hard links" (0 once it was removed).
IoResult<struct stat> stat_lone_regular_file(int fd, std::string_view what);

}  // namespace qel::platform
