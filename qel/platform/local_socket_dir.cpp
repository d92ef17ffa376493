/*
 * Vets the directory that holds local sockets. The open function makes the real checks on a
 * descriptor; both check overloads run it and drop the result, and the prepare step makes the
 * directory first, then checks it for the effective uid. The usability test stands apart: it looks
 * by path, creates nothing and gives only yes or no.
 */
#include "qel/platform/local_socket_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "qel/platform/owned_fd.hpp"

namespace qel::platform {

IoResult<OwnedFd> open_local_socket_dir(const std::string& dir, uid_t owner) {
  // O_NOFOLLOW refuses a symlink planted in a shared place such as /tmp.
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    // A symlink as the last component can fail with either code under these flags, and a regular
    // file gives ENOTDIR, so both become one error.
    if (err == ELOOP || err == ENOTDIR) {
      return Err{IoError::make(IoKind::PermissionDenied,
                               "local socket directory " + dir + " is not a plain directory")};
    }
    return Err{IoError::from_errno(err, "local socket directory " + dir)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Err{IoError::from_errno(errno, "local socket directory " + dir)};
  }
  if (st.st_uid != owner) {
    return Err{
        IoError::make(IoKind::PermissionDenied, "local socket directory " + dir +
                                                    " belongs to uid " + std::to_string(st.st_uid) +
                                                    ", not to uid " + std::to_string(owner))};
  }
  // Mode 0750 leaves 050 under this mask and is refused, while 0700 leaves 0. The owner's own bits
  // are not tested here.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Err{IoError::make(
        IoKind::PermissionDenied,
        "local socket directory " + dir + " is open to other users (mode " + mode + ")")};
  }
  return fd;
}

namespace {

bool on_writable_mount(const std::string& path) {
  struct statvfs vfs {};
  return ::statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) == 0;
}

// The owner's write and search bits: what binding a socket in it, or making a folder, takes.
bool owner_can_write_in(const struct stat& st) {
  return (st.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR);
}

}  // namespace

bool local_socket_dir_usable(const std::string& dir, uid_t uid) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0 &&
           owner_can_write_in(st) && on_writable_mount(dir);
  }
  // A dangling symlink is found by lstat and was already refused above, so ENOENT means there is
  // no entry at all.
  if (errno != ENOENT) return false;
  // "/a/b" gives "/a/". Without a slash, npos + 1 wraps to 0 and the empty parent yields false.
  const std::string parent = dir.substr(0, dir.find_last_of('/') + 1);
  struct stat above {};
  return !parent.empty() && ::stat(parent.c_str(), &above) == 0 && S_ISDIR(above.st_mode) &&
         above.st_uid == uid && owner_can_write_in(above) && on_writable_mount(parent);
}

IoStatus check_local_socket_dir(const std::string& dir, uid_t owner) {
  QEL_TRY(open_local_socket_dir(dir, owner));
  return {};
}

IoStatus check_local_socket_dir(const std::string& dir) {
  return check_local_socket_dir(dir, ::geteuid());
}

IoStatus prepare_local_socket_dir(const std::string& dir) {
  // EEXIST also covers losing a race to another creator.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err{IoError::from_errno(errno, "creating local socket directory " + dir)};
  }
  // An existing directory is checked, never chmod-ed: one that is open to others may already
  // hold someone else's socket.
  return check_local_socket_dir(dir);
}

}  // namespace qel::platform
