/*
 * Derives a daemon's socket names from its data home and tests whether that daemon answers. A
 * probe target combines the socket directory, its expected owner and the seed name; ping_seed
 * opens a connection to it, sends two frames and reads one back. daemon_is_up reduces the result
 * to yes or no.
 */
#include "qel/daemon/lifecycle/seedmap.hpp"

#include <unistd.h>

#include "qel/daemon/lifecycle/home_hash.hpp"
#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/hello.hpp"
#include "qel/platform/local_socket.hpp"
#include "qel/platform/local_socket_path.hpp"

namespace qel::daemon {
namespace {

std::string with_hash(std::string_view prefix, std::string_view hash) {
  std::string name(prefix);
  name += hash;
  name += ".sock";
  return name;
}

}  // namespace

HomeSocketNames HomeSocketNames::for_hash(std::string_view home_hash) {
  return HomeSocketNames{
      with_hash("qel-daemon-seed-", home_hash),
      with_hash("qel-daemon-drive-", home_hash),
      with_hash("qel-daemon-broker-", home_hash),
      with_hash("qel-daemon-tunnel-", home_hash),
  };
}

// The path is hashed as text, so a symbolic link to the same directory gives different names;
// callers must use the spelling the daemon was started with.
HomeSocketNames HomeSocketNames::for_home(const std::filesystem::path& home) {
  return for_hash(home_socket_hash(home));
}

SeedProbeTarget SeedProbeTarget::named(std::string name) {
  SeedProbeTarget target;
  target.socket_dir = platform::default_local_socket_dir();
  // The effective user is the expected owner of the directory, and the connect call receives it
  // along with the path.
  target.dir_owner = ::geteuid();
  target.name = std::move(name);
  return target;
}

SeedProbeTarget SeedProbeTarget::of_home(const std::filesystem::path& home) {
  return named(HomeSocketNames::for_home(home).seed);
}

IoStatus ping_seed(const SeedProbeTarget& target) {
  // One absolute deadline covers the whole exchange: if connecting takes 700 ms of the default
  // 1000, the writes and the answer share the remaining 300.
  const auto deadline = std::chrono::steady_clock::now() + target.io_bound;
  platform::LocalStream stream = QEL_TRY(
      platform::connect_local_bounded(target.socket_dir, target.name, target.dir_owner, deadline));
  const std::string hello =
      QEL_TRY(encode_frame(Envelope::make(kHelloKind, to_payload(Hello::make(Role::Brain)))));
  // No answer to the Hello is awaited, so the ping follows at once and the single read below must
  // yield the pong.
  QEL_TRY(stream.write_all(hello, deadline));
  const std::string ping = QEL_TRY(encode_frame(Envelope::make("ping", json::Value())));
  QEL_TRY(stream.write_all(ping, deadline));
  const Envelope reply = QEL_TRY(read_frame(stream, deadline));
  if (reply.kind != "pong") return Err{IoError::make(IoKind::InvalidData, "expected pong")};
  return {};
}

IoStatus ping_seed(std::string_view name) {
  return ping_seed(SeedProbeTarget::named(std::string(name)));
}

// False covers a missing socket, a timeout and a wrong answer alike; call ping_seed when the
// reason matters.
bool daemon_is_up(const SeedProbeTarget& target) {
  return ping_seed(target).ok();
}

}  // namespace qel::daemon
