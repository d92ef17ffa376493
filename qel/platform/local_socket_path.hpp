#pragma once
// Where a local socket lives: one private per-user directory, the socket name kept whole as
// the file name inside it. Names never reach the abstract namespace.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"

namespace qel::platform {

struct ProcessSettings;

// A sockaddr_un path holds 108 bytes, one of them the terminating NUL.
inline constexpr std::size_t kMaxLocalSocketPath = 107;

// The user's socket directory: the first of
//  1. $XDG_RUNTIME_DIR/qel-core, when that variable holds an absolute path to a directory of the
//     user's that nobody else may write to;
//  2. /run/user/<uid>/qel-core, when a login made that runtime directory for the user (the
//     variable is missing under cron, su and the like);
//  3. <home>/.qel-core-run-<machine tag>, when the home of the user's database entry is the
//     user's own (see home_socket_dir);
//  4. for an account with none of these (nobody, say): among /tmp/qel-core-<uid>,
//     /tmp/qel-core-<uid>-1, /tmp/qel-core-<uid>-2, ... the user's own directory, else the
//     first free name (see shared_socket_dir).
// Each of 1 to 3 only when the directory is usable as well (local_socket_dir_usable: the user's
// own and closed to others where it exists, bindable, not on a read-only mount); otherwise the
// next is taken, so a runtime directory that is /tmp or another user's, or a home the user may
// not write, never leaves every bind refused.
// No other user can make the places of 1 to 3 first, and one who takes names of 4 first only
// moves the user on to the next name: nobody but root can keep a user's daemon from binding.
// Nothing is created here; the answer follows what exists.
std::string default_local_socket_dir();
// The same for the XDG_RUNTIME_DIR of `settings`.
std::string default_local_socket_dir(const ProcessSettings& settings);
// The same rule for another environment's XDG_RUNTIME_DIR and another uid.
std::string local_socket_dir_for(std::optional<std::string_view> xdg_runtime_dir, uid_t uid);

// The places the rule above looks at.
struct LocalSocketPlaces {
  std::optional<std::string> xdg_runtime_dir;    // as the environment holds it
  std::string login_runtime_base = "/run/user";  // where a login makes <uid>
  std::optional<std::string> account_home;       // the home of the user database
  std::string shared = "/tmp";
};
std::string local_socket_dir_among(const LocalSocketPlaces& places, uid_t uid);

// "<home>/.qel-core-run-<tag>", the tag 12 hex digits of a hash of this machine's id (else its
// name), so that a home shared by several machines gives each its own directory: a socket, a
// pid or a lock of one machine means nothing on another. None unless `home` is an absolute
// path to a directory owned by `uid` that nobody else may write to.
std::optional<std::string> home_socket_dir(const std::string& home, uid_t uid);

// In the folder `shared` (/tmp), among "qel-core-<uid>", "qel-core-<uid>-1", ... up to
// kMaxSharedSocketDirNames names: the first that is a real directory of `uid` closed to others,
// else the first that does not exist. Names others took are passed over.
std::string shared_socket_dir(const std::string& shared, uid_t uid);
inline constexpr int kMaxSharedSocketDirNames = 1024;

// Refuses names that are empty, "." or "..", or hold '/' or NUL (InvalidInput).
IoStatus check_local_socket_name(std::string_view name);

// "<dir>/<name>" after check_local_socket_name and a check of dir (not empty, no NUL), whatever
// its length.
IoResult<std::string> local_socket_file(std::string_view dir, std::string_view name);

// local_socket_file, refused with InvalidInput when it does not fit sun_path.
IoResult<std::string> local_socket_path(std::string_view dir, std::string_view name);

}  // namespace qel::platform
