#pragma once
// The four local socket names of a data home's daemon, each carrying the home hash, and the
// liveness probe: "ping" on the seed socket must be answered with "pong".
//
// A name is a socket file in the private per-user socket directory (platform/local_socket).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"

namespace qel::daemon {

struct HomeSocketNames {
  std::string seed;    // "qel-daemon-seed-{}.sock": the liveness probe
  std::string drive;   // "qel-daemon-drive-{}.sock": drive frames and slot clears
  std::string broker;  // "qel-daemon-broker-{}.sock": the local broker protocol
  std::string tunnel;  // "qel-daemon-tunnel-{}.sock": tunnel clears

  static HomeSocketNames for_hash(std::string_view home_hash);
  static HomeSocketNames for_home(const std::filesystem::path& home);
};

// Where a probe looks: the socket directory, who must own it, and the seed socket's name.
struct SeedProbeTarget {
  std::string socket_dir;
  uid_t dir_owner = 0;
  std::string name;
  // Bounds the connect, every write and the read of the answer, so a seed socket that
  // accepts and never answers cannot hold the caller.
  std::chrono::milliseconds io_bound{1000};

  // This process's socket directory and the socket `name` in it.
  static SeedProbeTarget named(std::string name);
  // The same with the seed name of the data home at `home`.
  static SeedProbeTarget of_home(const std::filesystem::path& home);
};

// One fresh connection: Hello (role brain), then "ping" with a null payload; the first frame
// the server writes must be "pong" (any other kind is InvalidData "expected pong").
IoStatus ping_seed(const SeedProbeTarget& target);
// The named socket in this process's socket directory.
IoStatus ping_seed(std::string_view name);

// Whether ping_seed succeeds on the target's seed socket; errors are dropped.
bool daemon_is_up(const SeedProbeTarget& target);

}  // namespace qel::daemon
