#pragma once
// The I/O error value: a kind callers can branch on, the errno it came from, and a message.

#include <string>
#include <string_view>

#include "qel/base/result.hpp"

namespace qel {

enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  TimedOut,
  WouldBlock,
  Interrupted,
  UnexpectedEof,
  BrokenPipe,
  ConnectionRefused,
  ConnectionReset,
  AddrInUse,
  Unsupported,
  Other,
};

struct IoError {
  IoKind kind = IoKind::Other;
  int sys_errno = 0;  // 0 when the error did not come from the system
  std::string message;

  // "context: strerror" with the kind derived from errno.
  static IoError from_errno(int err, std::string_view context);
  static IoError make(IoKind kind, std::string message);

  const std::string& to_string() const { return message; }
};

IoKind io_kind_from_errno(int err);

template <class T>
using IoResult = Result<T, IoError>;
using IoStatus = Result<void, IoError>;

}  // namespace qel
