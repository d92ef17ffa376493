#pragma once
// Files opened beneath a root directory on behalf of someone who must not reach outside it (a
// peer naming a file by a relative path): no component may be a symbolic link, so a link
// planted inside the root cannot lead out of it, and ".." never appears. Where the kernel has
// openat2 it resolves with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; elsewhere each component is
// opened on its own with O_NOFOLLOW from the directory before it.
//
// Callers pass names already split into components; each must be one plain name (not empty,
// not "." or "..", no '/' and no NUL), else the call fails with InvalidInput. The root itself
// is opened as given: it is the daemon's own directory, and may be a link the user made.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::platform {

enum class BeneathResolve {
  Auto,  // openat2 when this kernel offers it, else the walk
  Walk,  // always the component-wise O_NOFOLLOW walk
};

// Whether `name` may be handed to BeneathRoot as one component.
bool is_plain_component(std::string_view name);

class BeneathRoot {
 public:
  // Opens the root directory, making it (and its missing parents) first when `create` is set.
  static IoResult<BeneathRoot> open(const std::filesystem::path& root, bool create,
                                    BeneathResolve resolve = BeneathResolve::Auto);

  // The directory reached through `dirs` (none: the root itself). With `create`, missing
  // directories are made with mode 0700 on the way. A component that is a link, or that is no
  // directory, fails the call.
  IoResult<OwnedFd> open_dir(std::span<const std::string> dirs, bool create) const;

  // Whether calls resolve through openat2 (false: the walk).
  bool uses_openat2() const { return openat2_; }

 private:
  BeneathRoot(OwnedFd fd, bool openat2) : fd_(std::move(fd)), openat2_(openat2) {}

  OwnedFd fd_;
  bool openat2_ = false;
};

// The entry `name` of the open directory `dir_fd`, opened with `flags` (O_CLOEXEC and
// O_NOFOLLOW are added) and `mode` when it is created. A link there fails with ELOOP instead of
// being followed.
IoResult<OwnedFd> open_in_dir(int dir_fd, std::string_view name, int flags, mode_t mode = 0600);

// The entry's own status (a link is described, not followed); NotFound when it is absent.
IoResult<struct stat> stat_in_dir(int dir_fd, std::string_view name);

// Renames one entry of the directory over another of the same directory (replacing it; a link
// there is replaced, not followed).
IoStatus rename_in_dir(int dir_fd, std::string_view from, std::string_view to);

// Removes the entry (a file or a link, never a directory).
IoStatus unlink_in_dir(int dir_fd, std::string_view name);

}  // namespace qel::platform
