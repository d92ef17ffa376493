#pragma once
// A pseudo-terminal pair and the program started on it.
//
//   auto pair = QEL_TRY(open_pty(size));            // master + slave
//   auto child = QEL_TRY(pair.slave.spawn(command));  // the slave is released by the caller
//   auto reader = QEL_TRY(pair.master.clone_reader());
//   auto writer = QEL_TRY(pair.master.clone_writer());
//
// Reader, writer and master hold their own descriptors, so a read blocked on one thread never
// races a close or resize on another. Every descriptor is close-on-exec.

#include <cstddef>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/platform/pty_child.hpp"
#include "qel/platform/pty_command.hpp"

namespace qel::platform {

// The program's output side.
class PtyReader {
 public:
  explicit PtyReader(int fd) : fd_(fd) {}
  PtyReader(PtyReader&& other) noexcept;
  PtyReader& operator=(PtyReader&& other) noexcept;
  ~PtyReader();

  // Up to len bytes; 0 is the end of output (the program and every other holder of the
  // terminal are gone, which the kernel reports as EIO). EINTR is retried.
  IoResult<std::size_t> read(void* buf, std::size_t len);

 private:
  int fd_ = -1;
};

// The program's input side.
class PtyWriter {
 public:
  explicit PtyWriter(int fd) : fd_(fd) {}
  PtyWriter(PtyWriter&& other) noexcept;
  PtyWriter& operator=(PtyWriter&& other) noexcept;
  ~PtyWriter();

  // All bytes, partial writes continued, EINTR retried. Waits while the terminal is full, and
  // fails (EIO) once the program side is closed everywhere, also when that happens during the
  // wait: a writer is never left blocked on a terminal whose program is gone.
  IoStatus write_all(const void* data, std::size_t len);
  IoStatus write_all(std::string_view bytes) { return write_all(bytes.data(), bytes.size()); }
  // The terminal keeps no user-space buffer; present so callers can flush uniformly.
  IoStatus flush() { return {}; }

 private:
  int fd_ = -1;
};

// The control side: resizing, and handing out readers and writers. Closing it hangs up the
// terminal once every reader and writer is gone too.
class PtyMaster {
 public:
  explicit PtyMaster(int fd) : fd_(fd) {}
  PtyMaster(PtyMaster&& other) noexcept;
  PtyMaster& operator=(PtyMaster&& other) noexcept;
  ~PtyMaster();

  IoStatus resize(PtySize size);
  IoResult<PtySize> size() const;
  IoResult<PtyReader> clone_reader() const;
  IoResult<PtyWriter> clone_writer() const;

 private:
  int fd_ = -1;
};

// The program side, held by the parent only until the program is started.
class PtySlave {
 public:
  explicit PtySlave(int fd) : fd_(fd) {}
  PtySlave(PtySlave&& other) noexcept;
  PtySlave& operator=(PtySlave&& other) noexcept;
  ~PtySlave();

  // Starts the command as a session leader with this terminal as its controlling terminal
  // and as its stdin, stdout and stderr; no other descriptor is inherited. Lookup, cwd and
  // environment are decided here, before the fork. A failed exec (missing program, no
  // permission, bad cwd) is this call's error, never a child that exits 127.
  IoResult<PtyChild> spawn(const PtyCommand& command) const;

 private:
  int fd_ = -1;
};

struct PtyPair {
  PtyMaster master;
  PtySlave slave;
};

IoResult<PtyPair> open_pty(PtySize size);

}  // namespace qel::platform
