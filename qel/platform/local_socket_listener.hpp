#pragma once
// A listening local socket. Accept blocks until a connection of our own user (or of root)
// arrives or the listener is stopped; connections of other users are closed unseen.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/platform/local_socket_lock.hpp"
#include "qel/platform/local_socket_stream.hpp"

namespace qel::platform {

// Wakes a blocked accept from any thread; stays valid after the listener is gone.
class LocalListenerStopper {
 public:
  void stop() const;

 private:
  friend class LocalListener;
  struct Wake;
  explicit LocalListenerStopper(std::shared_ptr<Wake> wake) : wake_(std::move(wake)) {}
  std::shared_ptr<Wake> wake_;
};

class LocalListener {
 public:
  // Binds "<dir>/<name>" after preparing and checking dir, holding the name's lock (see
  // local_socket_lock.hpp) from before it looks at the name until the listener is closed. A
  // live listener on the name (or one starting on it) is refused with AddrInUse; a socket file
  // left by a dead listener is replaced; any other file under the name is left alone and
  // refused with AlreadyExists.
  static IoResult<LocalListener> bind(std::string_view dir, std::string_view name);

  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  // Closes the socket, removes its file when the file is still this listener's, and lets go
  // of the name's lock.
  ~LocalListener();

  // The next connection whose peer has our effective uid, or is root. EINTR and ECONNABORTED are
  // retried; EMFILE/ENFILE/ENOBUFS/ENOMEM back off briefly and retry. After stop() it fails with
  // Interrupted and the text "local listener stopped".
  IoResult<LocalStream> accept() const;

  // Thread-safe; every present and future accept returns the stopped error.
  void stop() const;
  bool stopped() const;
  LocalListenerStopper stopper() const;

  // Stops, closes the socket and removes its file now, so the name is free at once even while
  // others still hold this object. Call it from the thread that accepts, never during accept().
  void close();

  const std::string& path() const { return path_; }

 private:
  LocalListener(int fd, std::string path, std::shared_ptr<LocalListenerStopper::Wake> wake,
                LocalSocketLock lock);
  void close_now();

  int fd_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uid_t owner_uid_ = 0;
  std::shared_ptr<LocalListenerStopper::Wake> wake_;
  LocalSocketLock lock_;
};

}  // namespace qel::platform
