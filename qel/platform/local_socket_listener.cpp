#include "qel/platform/local_socket_listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "qel/platform/local_socket_address.hpp"
#include "qel/platform/local_socket_dir.hpp"
#include "qel/platform/local_socket_path.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::platform {

struct LocalListenerStopper::Wake {
  OwnedFd event;
  std::atomic<bool> stopped{false};

  void raise() {
    stopped.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    // The eventfd counter only saturates after 2^64-2 stops; a failed write cannot lose the
    // wake-up because the flag is checked before every wait.
    [[maybe_unused]] ssize_t n = ::write(event.get(), &one, sizeof one);
  }
};

void LocalListenerStopper::stop() const {
  if (wake_) wake_->raise();
}

namespace {

// How long accept rests when the process or system is out of descriptors or memory; the
// pending connection stays queued and a stop still ends the rest at once.
constexpr int kBusyBackoffMs = 100;

IoStatus bind_to(int fd, const LocalSocketAddress& address) {
  if (::bind(fd, address.get(), address.size()) == 0) return {};
  return Err{IoError::from_errno(errno, "binding local socket " + address.path())};
}

enum class Probe { Live, Stale };

// Whether a listener still answers on an existing socket file. Non-blocking, so a live
// listener with a full backlog cannot hang us.
IoResult<Probe> probe_socket_file(const LocalSocketAddress& address) {
  OwnedFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return Err{IoError::from_errno(errno, "probing local socket")};
  if (::connect(probe.get(), address.get(), address.size()) == 0) return Probe::Live;
  switch (errno) {
    case EAGAIN:
    case EINPROGRESS:
      return Probe::Live;
    case ECONNREFUSED:
      return Probe::Stale;
    case ENOENT:
      return Probe::Stale;  // removed meanwhile: bind again
    default:
      return Err{IoError::from_errno(errno, "probing local socket " + address.path())};
  }
}

IoError stopped_error() {
  return IoError::make(IoKind::Interrupted, "local listener stopped");
}

}  // namespace

IoResult<LocalListener> LocalListener::bind(std::string_view dir, std::string_view name) {
  QEL_TRY(local_socket_file(dir, name));
  QEL_TRY(prepare_local_socket_dir(std::string(dir)));
  const LocalSocketAddress address = QEL_TRY(LocalSocketAddress::in(dir, name, ::geteuid()));
  const std::string& path = address.path();
  const int dir_fd = address.dir_fd();
  const char* file = address.name().c_str();

  // Everything from the look at an existing file to listen() happens under the lock: a probe
  // that finds a stale socket and the unlink after it would otherwise remove the socket another
  // starting listener has just bound, and both would go on listening.
  LocalSocketLock lock = QEL_TRY(LocalSocketLock::take(address));

  OwnedFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return Err{IoError::from_errno(errno, "creating local socket")};

  auto bound = bind_to(sock.get(), address);
  if (!bound.ok() && bound.error().sys_errno == EADDRINUSE) {
    struct stat st {};
    if (::fstatat(dir_fd, file, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISSOCK(st.st_mode)) {
      return Err{
          IoError::make(IoKind::AlreadyExists,
                        "local socket path " + path + " is taken by a file that is not a socket")};
    }
    // A live one here listens without the lock (a program that does not take it).
    const Probe probe = QEL_TRY(probe_socket_file(address));
    if (probe == Probe::Live) {
      return Err{IoError::make(IoKind::AddrInUse,
                               "a listener is already running on local socket " + path)};
    }
    // Left behind by a listener that died without removing it.
    if (::unlinkat(dir_fd, file, 0) != 0 && errno != ENOENT) {
      return Err{IoError::from_errno(errno, "removing stale local socket " + path)};
    }
    bound = bind_to(sock.get(), address);
  }
  if (!bound.ok()) return Err{std::move(bound).error()};

  // The directory already keeps others out; the file mode says the same for anyone who
  // inspects it.
  ::fchmodat(dir_fd, file, 0600, 0);
  if (::listen(sock.get(), SOMAXCONN) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd, file, 0);
    return Err{IoError::from_errno(err, "listening on local socket " + path)};
  }

  auto wake = std::make_shared<LocalListenerStopper::Wake>();
  wake->event = OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake->event) {
    const int err = errno;
    ::unlinkat(dir_fd, file, 0);
    return Err{IoError::from_errno(err, "creating local listener wake-up")};
  }

  LocalListener listener(sock.release(), path, std::move(wake), std::move(lock));
  struct stat st {};
  if (::fstatat(dir_fd, file, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    listener.dev_ = st.st_dev;
    listener.ino_ = st.st_ino;
  }
  return listener;
}

LocalListener::LocalListener(int fd, std::string path,
                             std::shared_ptr<LocalListenerStopper::Wake> wake, LocalSocketLock lock)
    : fd_(fd),
      path_(std::move(path)),
      owner_uid_(::geteuid()),
      wake_(std::move(wake)),
      lock_(std::move(lock)) {}

LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      dev_(other.dev_),
      ino_(other.ino_),
      owner_uid_(other.owner_uid_),
      wake_(std::move(other.wake_)),
      lock_(std::move(other.lock_)) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    close_now();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    owner_uid_ = other.owner_uid_;
    wake_ = std::move(other.wake_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

LocalListener::~LocalListener() {
  close_now();
}

void LocalListener::close_now() {
  if (fd_ < 0) return;
  // Removed while we still listen and hold the lock, so no new listener can have replaced the
  // file between the check and the unlink; the lock goes last, once the name is free.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
  if (wake_) wake_->raise();
  ::close(fd_);
  fd_ = -1;
  lock_.release();
}

void LocalListener::close() {
  stop();
  close_now();
}

void LocalListener::stop() const {
  if (wake_) wake_->raise();
}

bool LocalListener::stopped() const {
  return !wake_ || wake_->stopped.load(std::memory_order_acquire);
}

LocalListenerStopper LocalListener::stopper() const {
  return LocalListenerStopper(wake_);
}

IoResult<LocalStream> LocalListener::accept() const {
  for (;;) {
    if (stopped()) return Err{stopped_error()};
    pollfd fds[2] = {{wake_->event.get(), POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::from_errno(errno, "waiting on local socket " + path_)};
    }
    if (fds[0].revents != 0 || stopped()) return Err{stopped_error()};

    OwnedFd conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: {
          pollfd rest{wake_->event.get(), POLLIN, 0};
          ::poll(&rest, 1, kBusyBackoffMs);
          continue;
        }
        default:
          return Err{IoError::from_errno(errno, "accepting on local socket " + path_)};
      }
    }

    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
    // Another user's connection is dropped before any byte of it is read. Root is let in: it
    // can reach into our processes anyway, and a launcher run as root must be able to see
    // whether the daemon it started for this user answers.
    if (cred.uid != owner_uid_ && cred.uid != 0) continue;
    return LocalStream(conn.release());
  }
}

}  // namespace qel::platform
