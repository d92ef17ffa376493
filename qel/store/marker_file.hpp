#pragma once
// Marker files: empty files in the data home whose presence is the whole message (the pump's
// trigger files, a session's ".more-done", a spool's ".has-messages"). Touching one makes it
// when it is absent and does nothing to anything else found under its name: a link is not
// followed (it might lead to the node key or out of the home), a second name of another file is
// not truncated (that would empty the other file), and nothing waits (a FIFO there would stall
// the caller for good, with whatever locks it holds).

#include <sys/types.h>

#include <filesystem>

#include "qel/base/io_error.hpp"

namespace qel::store {

// Creates `path` as an empty file with `mode` when nothing is there; a regular file already
// there is left as it is, content and all, and counts as touched. A link there fails with
// ELOOP, any other kind of file with EINVAL (EISDIR for a directory); it is left in place.
IoStatus touch_marker_file(const std::filesystem::path& path, mode_t mode);

// The same for a marker that is nothing but an empty file of its own (a trigger, whose presence
// is the whole message): made when absent, and whatever else is found there is left in place as
// above and reported: a link (ELOOP), anything but a regular file (EINVAL, EISDIR), a second
// name of another file (InvalidInput, "<path> has <n> hard links"), a file that holds bytes
// (InvalidData, "<path> is not empty").
IoStatus touch_own_marker_file(const std::filesystem::path& path, mode_t mode);

// The same for a marker that is empty after every touch: a regular file there that holds bytes
// is emptied, but only when this is its one name; a second name of another file is left whole.
IoStatus empty_marker_file(const std::filesystem::path& path, mode_t mode);

}  // namespace qel::store
