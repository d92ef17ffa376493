#include "qel/platform/local_socket_address.hpp"

#include <cstring>

#include "qel/platform/local_socket_dir.hpp"
#include "qel/platform/local_socket_path.hpp"

namespace qel::platform {
namespace {

constexpr std::string_view kFdDirPrefix = "/proc/self/fd/";
// The most digits a descriptor number can have.
constexpr std::size_t kMaxFdDigits = 10;

bool fits_through_descriptor(std::string_view name) {
  return kFdDirPrefix.size() + kMaxFdDigits + 1 + name.size() <= kMaxLocalSocketPath;
}

}  // namespace

IoResult<LocalSocketAddress> LocalSocketAddress::in(std::string_view dir, std::string_view name,
                                                    uid_t owner) {
  std::string path = QEL_TRY(local_socket_file(dir, name));
  const bool direct = path.size() <= kMaxLocalSocketPath;
  if (!direct && !fits_through_descriptor(name)) {
    // The error of a path too long for an address, naming the plain path.
    return Err{local_socket_path(dir, name).error()};
  }
  OwnedFd dir_fd = QEL_TRY(open_local_socket_dir(std::string(dir), owner));
  // sun_path[0] is never NUL either way, so the abstract namespace is never used.
  const std::string address =
      direct ? path
             : std::string(kFdDirPrefix) + std::to_string(dir_fd.get()) + "/" + std::string(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address.data(), address.size());
  return LocalSocketAddress(std::move(dir_fd), std::string(name), std::move(path), addr);
}

}  // namespace qel::platform
