#pragma once
// Marker files: empty files in the data home whose presence is the whole message (the pump's
// trigger files, a session's ".more-done"). Touching one makes it when it is absent and never
// does anything else: a link under its name is not followed (it might lead to the node key or
// out of the home), an existing file is not truncated (a second name of another file would
// empty that file), and nothing waits (a FIFO there would stall the caller for good).

#include <sys/types.h>

#include <filesystem>

#include "qel/base/io_error.hpp"

namespace qel::store {

// Creates `path` as an empty file with `mode` when nothing is there; a regular file already
// there is left as it is, content and all, and counts as touched. A link there fails with
// ELOOP, any other kind of file with EINVAL (EISDIR for a directory); it is left in place.
IoStatus touch_marker_file(const std::filesystem::path& path, mode_t mode);

}  // namespace qel::store
