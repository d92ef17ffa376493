/*
 * Builds I/O error values, either from an errno, whose number is kept beside the broader kind
 * derived from it, or from a kind the caller names.
 */
#include "qel/base/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace qel {

IoKind io_kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EAGAIN: return IoKind::WouldBlock;
    case EINTR: return IoKind::Interrupted;
    case EPIPE: return IoKind::BrokenPipe;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EADDRINUSE: return IoKind::AddrInUse;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    // No errno maps to InvalidData or UnexpectedEof; those kinds have to be given directly.
    default: return IoKind::Other;
  }
}

IoError IoError::from_errno(int err, std::string_view context) {
  std::string message(context);
  // The separator is added only after a context, so an empty one leaves the system's text alone.
  if (!message.empty()) message += ": ";
  message += std::strerror(err);
  return IoError{io_kind_from_errno(err), err, std::move(message)};
}

IoError IoError::make(IoKind kind, std::string message) {
  return IoError{kind, 0, std::move(message)};
}

}  // namespace qel
