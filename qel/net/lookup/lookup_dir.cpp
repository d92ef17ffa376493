#include "qel/net/lookup/lookup_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "qel/base/crypto.hpp"
#include "qel/base/decimal.hpp"
#include "qel/base/hex.hpp"
#include "qel/base/write_all.hpp"
#include "qel/platform/dir_entries.hpp"
#include "qel/platform/local_socket_dir.hpp"
#include "qel/platform/local_socket_path.hpp"
#include "qel/platform/process_probe.hpp"

namespace qel::net {
namespace {

namespace fs = std::filesystem;

// Making the directory again when another endpoint's last file took it away just before ours
// went in; each retry means another endpoint ended at that very moment.
constexpr int kCreateAttempts = 16;
// An address file holds one small JSON record.
constexpr std::size_t kMaxAddrFileBytes = 64 * 1024;
constexpr std::size_t kNodeIdHexDigits = 64;

IoStatus prepare_dir(const fs::path& dir) {
  QEL_TRY(platform::prepare_local_socket_dir(dir.parent_path().string()));
  return platform::prepare_local_socket_dir(dir.string());
}

bool all_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What a name says of an endpoint file: "<id hex>-<pid>-<random hex>.addr", or ".tmp" while
// its writer is still filling it in.
struct EndpointFileName {
  std::string_view id_hex;
  uint32_t pid = 0;
  bool complete = false;  // .addr, not .tmp
};

std::optional<EndpointFileName> parse_endpoint_file_name(std::string_view name) {
  EndpointFileName out;
  if (name.ends_with(".addr")) {
    out.complete = true;
    name.remove_suffix(5);
  } else if (name.ends_with(".tmp")) {
    name.remove_suffix(4);
  } else {
    return std::nullopt;
  }
  if (name.size() < kNodeIdHexDigits + 1 || name[kNodeIdHexDigits] != '-') return std::nullopt;
  out.id_hex = name.substr(0, kNodeIdHexDigits);
  std::string_view rest = name.substr(kNodeIdHexDigits + 1);
  const auto dash = rest.find('-');
  if (!all_hex(out.id_hex) || dash == std::string_view::npos || !all_hex(rest.substr(dash + 1))) {
    return std::nullopt;
  }
  const auto pid = parse_decimal_digits_as<uint32_t>(rest.substr(0, dash));
  if (!pid) return std::nullopt;
  out.pid = *pid;
  return out;
}

// Removes the file when its writer is gone: its process no longer exists, or (for a finished
// file) a process runs under its pid but does not hold the file's lock. A .tmp of a running
// process is left, as its writer may not have locked it yet. Whether the file went.
bool reclaim_if_writer_gone(int dir_fd, const std::string& name, const EndpointFileName& parsed) {
  if (platform::pid_alive(parsed.pid)) {
    if (!parsed.complete) return false;
    platform::OwnedFd fd(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // its writer holds it
    // Removed while locked, so it cannot be a file some writer is about to lock.
    return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
  }
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT;
}

// What a pass over the directory leaves: the finished files of running writers, and whether
// anything at all is left in it.
struct Remaining {
  std::vector<std::string> finished;
  bool anything = false;
};

// Reclaims the files of every writer that is gone.
Remaining reclaim_files_of_ended_writers(const fs::path& dir, int dir_fd) {
  Remaining left;
  auto entries = platform::DirEntries::open(dir);
  if (!entries.ok()) {
    left.anything = true;
    return left;
  }
  while (auto step = entries->next()) {
    if (!step->ok()) {
      left.anything = true;
      continue;
    }
    const std::string& name = **step;
    const auto parsed = parse_endpoint_file_name(name);
    if (parsed && reclaim_if_writer_gone(dir_fd, name, *parsed)) continue;
    // A file that is not an endpoint file is not ours to judge.
    left.anything = true;
    if (parsed && parsed->complete) left.finished.push_back(name);
  }
  return left;
}

// The address in an endpoint file, when it is a small regular file holding one.
std::optional<NetAddr> read_addr_file(int dir_fd, const std::string& name) {
  platform::OwnedFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kMaxAddrFileBytes) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return std::nullopt;
  }
  auto addr = net_addr_from_json(text);
  if (!addr.ok()) return std::nullopt;
  return std::move(addr).value();
}

}  // namespace

fs::path default_lookup_dir() {
  return fs::path(platform::default_local_socket_dir()) / "endpoints";
}

IoResult<std::unique_ptr<LocalRegistration>> LocalRegistration::create(const fs::path& dir,
                                                                       const NetAddr& addr) {
  const std::string base =
      node_id_hex(addr.id) + "-" + std::to_string(::getpid()) + "-" + to_hex(random_bytes(8));
  const std::string name = base + ".addr";
  const std::string tmp = base + ".tmp";
  const std::string json = net_addr_to_json(addr);
  for (int attempt = 1;; ++attempt) {
    // NotFound on the way means the directory went with another endpoint's last file after we
    // made it: make it again.
    const bool again = attempt < kCreateAttempts;
    if (auto made = prepare_dir(dir); !made.ok()) {
      if (again && made.error().kind == IoKind::NotFound) continue;
      return Err{std::move(made).error()};
    }
    auto opened = platform::open_local_socket_dir(dir.string(), ::geteuid());
    if (!opened.ok()) {
      if (again && opened.error().kind == IoKind::NotFound) continue;
      return Err{std::move(opened).error()};
    }
    const platform::OwnedFd dir_fd = std::move(opened).value();
    platform::OwnedFd fd(::openat(dir_fd.get(), tmp.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (again && errno == ENOENT) continue;
      return Err{IoError::from_errno(errno, "create " + (dir / tmp).string())};
    }
    // Locked before the file can be seen under its final name, and held for the registration's
    // life: the lock, not the pid, tells a reader that the writer still runs.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::unlinkat(dir_fd.get(), tmp.c_str(), 0);
      return Err{IoError::from_errno(err, "lock " + (dir / tmp).string())};
    }
    auto wrote = write_all(fd.get(), json);
    if (!wrote.ok() || ::renameat(dir_fd.get(), tmp.c_str(), dir_fd.get(), name.c_str()) != 0) {
      const int err = wrote.ok() ? errno : wrote.error().sys_errno;
      ::unlinkat(dir_fd.get(), tmp.c_str(), 0);
      return Err{IoError::from_errno(err, "write " + (dir / name).string())};
    }
    // Our own file keeps the directory in place meanwhile.
    reclaim_files_of_ended_writers(dir, dir_fd.get());
    return std::unique_ptr<LocalRegistration>(new LocalRegistration(dir / name, std::move(fd)));
  }
}

LocalRegistration::~LocalRegistration() {
  ::unlink(file_.c_str());
  lock_.reset();
  // Goes only when empty; a registration that makes its file at this moment makes the
  // directory again.
  ::rmdir(file_.parent_path().c_str());
}

std::vector<SocketAddr> lookup_local(const fs::path& dir, const NodeId& id) {
  std::vector<SocketAddr> out;
  auto dir_fd = platform::open_local_socket_dir(dir.string(), ::geteuid());
  if (!dir_fd.ok()) return out;
  const Remaining left = reclaim_files_of_ended_writers(dir, dir_fd->get());
  // Goes only when still empty, as after a registration's end.
  if (!left.anything) ::rmdir(dir.c_str());
  const std::string prefix = node_id_hex(id) + "-";
  for (const auto& name : left.finished) {
    if (!name.starts_with(prefix)) continue;
    auto addr = read_addr_file(dir_fd->get(), name);
    if (!addr || addr->id != id) continue;
    for (const auto& ip : addr->ip_addrs()) out.push_back(ip);
  }
  return out;
}

}  // namespace qel::net
