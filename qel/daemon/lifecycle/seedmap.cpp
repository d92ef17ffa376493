#include "qel/daemon/lifecycle/seedmap.hpp"

#include <unistd.h>

#include "qel/daemon/lifecycle/home_hash.hpp"
#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/hello.hpp"
#include "qel/platform/local_socket.hpp"
#include "qel/platform/local_socket_path.hpp"
#include "qel/store/data_home.hpp"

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

HomeSocketNames HomeSocketNames::for_home(const std::filesystem::path& home) {
  return for_hash(home_socket_hash(home));
}

std::string seed_socket_name() {
  return HomeSocketNames::for_home(store::home_dir()).seed;
}
std::string drive_socket_name() {
  return HomeSocketNames::for_home(store::home_dir()).drive;
}
std::string broker_socket_name() {
  return HomeSocketNames::for_home(store::home_dir()).broker;
}
std::string tunnel_socket_name() {
  return HomeSocketNames::for_home(store::home_dir()).tunnel;
}

SeedProbeTarget SeedProbeTarget::of_this_home() {
  SeedProbeTarget target;
  target.socket_dir = platform::default_local_socket_dir();
  target.dir_owner = ::geteuid();
  target.name = seed_socket_name();
  return target;
}

IoStatus ping_seed(const SeedProbeTarget& target) {
  const auto deadline = std::chrono::steady_clock::now() + target.io_bound;
  platform::LocalStream stream = QEL_TRY(
      platform::connect_local_bounded(target.socket_dir, target.name, target.dir_owner, deadline));
  const std::string hello =
      QEL_TRY(encode_frame(Envelope::make(kHelloKind, to_payload(Hello::make(Role::Brain)))));
  QEL_TRY(stream.write_all(hello, deadline));
  const std::string ping = QEL_TRY(encode_frame(Envelope::make("ping", json::Value())));
  QEL_TRY(stream.write_all(ping, deadline));
  const Envelope reply = QEL_TRY(read_frame(stream, deadline));
  if (reply.kind != "pong") return Err{IoError::make(IoKind::InvalidData, "expected pong")};
  return {};
}

IoStatus ping_seed(std::string_view name) {
  SeedProbeTarget target = SeedProbeTarget::of_this_home();
  target.name = std::string(name);
  return ping_seed(target);
}

bool daemon_is_up(const SeedProbeTarget& target) {
  return ping_seed(target).ok();
}

bool daemon_is_up() {
  return daemon_is_up(SeedProbeTarget::of_this_home());
}

}  // namespace qel::daemon
