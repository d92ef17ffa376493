#include "qel/net/lookup/lookup_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "qel/base/crypto.hpp"
#include "qel/base/hex.hpp"
#include "qel/base/read_file.hpp"
#include "qel/platform/local_socket_dir.hpp"
#include "qel/platform/local_socket_path.hpp"

namespace qel::net {
namespace {

namespace fs = std::filesystem;

IoStatus prepare_dir(const fs::path& dir) {
  if (auto parent = platform::prepare_local_socket_dir(dir.parent_path().string()); !parent.ok())
    return parent;
  return platform::prepare_local_socket_dir(dir.string());
}

bool pid_alive(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// "<id hex>-<pid>-<random>.addr" -> pid, for the files of this id only.
std::optional<pid_t> owner_of(const std::string& name, const std::string& prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".addr")) return std::nullopt;
  std::string rest = name.substr(prefix.size());
  auto dash = rest.find('-');
  if (dash == std::string::npos) return std::nullopt;
  try {
    long pid = std::stol(rest.substr(0, dash));
    return static_cast<pid_t>(pid);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

fs::path default_lookup_dir() {
  return fs::path(platform::default_local_socket_dir()) / "endpoints";
}

IoResult<std::unique_ptr<LocalRegistration>> LocalRegistration::create(const fs::path& dir,
                                                                       const NetAddr& addr) {
  QEL_TRY(prepare_dir(dir));
  std::string base =
      node_id_hex(addr.id) + "-" + std::to_string(::getpid()) + "-" + to_hex(random_bytes(8));
  fs::path file = dir / (base + ".addr");
  fs::path tmp = dir / (base + ".tmp");
  std::string json = net_addr_to_json(addr);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err{IoError::from_errno(errno, "create " + tmp.string())};
  bool wrote = ::write(fd, json.data(), json.size()) == static_cast<ssize_t>(json.size());
  ::close(fd);
  if (!wrote || ::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Err{IoError::from_errno(err, "write " + file.string())};
  }
  return std::unique_ptr<LocalRegistration>(new LocalRegistration(file));
}

LocalRegistration::~LocalRegistration() {
  ::unlink(file_.c_str());
}

std::vector<SocketAddr> lookup_local(const fs::path& dir, const NodeId& id) {
  std::vector<SocketAddr> out;
  if (!platform::check_local_socket_dir(dir.string()).ok()) return out;
  std::string prefix = node_id_hex(id) + "-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    auto pid = owner_of(name, prefix);
    if (!pid) continue;
    if (!pid_alive(*pid)) {
      fs::remove(entry.path(), ec);
      continue;
    }
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    auto text = read_whole_file(entry.path());
    if (!text) continue;
    auto addr = net_addr_from_json(*text);
    if (!addr.ok() || addr->id != id) continue;
    for (const auto& ip : addr->ip_addrs()) out.push_back(ip);
  }
  return out;
}

}  // namespace qel::net
