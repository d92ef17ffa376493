#pragma once
// Reading files the daemon keeps, in its data home and beside it. Whatever is found under such
// a name may have been planted there: a FIFO or a device would stall an open or a read for good
// (and with it every thread that waits on the reader's locks), a link would lead the read to
// another file, and a huge file would be read into memory whole. So every file is opened without
// blocking and without becoming a controlling terminal, is read only when it is a regular file,
// and, where the caller says so, only when its last component is no link and it is no larger
// than the caller's bound.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "qel/base/io_error.hpp"

namespace qel {

// Whether the file's own name may be a symbolic link (the directories above it may always be).
enum class FileLinks : uint8_t {
  Follow,  // the user may keep the file elsewhere and link it in
  Refuse,  // only ever written by us: a link there is not our file (ELOOP)
};

struct FileReadBound {
  uint64_t max_bytes = std::numeric_limits<uint64_t>::max();
  FileLinks links = FileLinks::Follow;
};

// An open regular file: a close-on-exec descriptor that the caller now owns and closes, and the
// file's size when it was opened.
struct OpenedFile {
  int fd = -1;
  uint64_t size = 0;
};

// Opens `path` for reading as described above. Anything but a regular file is refused: a
// directory with EISDIR, anything else with EINVAL; a link with FileLinks::Refuse with ELOOP.
IoResult<OpenedFile> open_regular_file(const std::filesystem::path& path, FileLinks links);

// The bytes of the regular file at `path`. A file larger than the bound is refused from its
// size, before a byte is read (kind InvalidData, EFBIG); so is one that grows past the bound
// while it is read.
IoResult<std::string> read_regular_file(const std::filesystem::path& path, FileReadBound bound);

// The same for a file the caller opened (and checked further) itself; the descriptor stays the
// caller's. `path` names the file in errors.
IoResult<std::string> read_opened_file(const OpenedFile& file, const std::filesystem::path& path,
                                       uint64_t max_bytes);

// The same with no bound, following links: for the stores and records that may grow.
IoResult<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace qel
