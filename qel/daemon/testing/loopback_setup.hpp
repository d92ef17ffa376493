#pragma once
// How tests and benchmarks set up a daemon of their own on loopback: a fresh key, no LAN lookup,
// no rendezvous host, its pairing stores in `root`/identity, its broker on "broker.sock" in the
// private folder `root`/sock with its journal at `root`/effects.log, and its data home the one
// QEL_HOME names, else `root`/home (never the home of the user running the tests, which a
// daemon holds while it runs). Callers change what their daemon does differently (its key, its
// home, a dispatcher) before they start it.

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "qel/daemon/assembly/daemon.hpp"
#include "qel/platform/process_settings.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/node_secret.hpp"

namespace qel::daemon::testing {

inline DaemonSetup loopback_setup(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  fs::create_directories(root / "identity");
  fs::create_directories(root / "sock");
  fs::permissions(root / "sock", fs::perms::owner_all);
  if (sodium_init() < 0) std::abort();
  DaemonSetup setup;
  randombytes_buf(setup.net.secret_key.data(), setup.net.secret_key.size());
  setup.net.bind_mode = net::kBindLoopback;
  setup.net.lan_lookup_off = true;
  setup.net.home = net::PairingHome{root / "identity"};
  setup.net.meet_host = false;
  setup.wire_home = false;
  setup.broker.socket_name = "broker.sock";
  setup.broker.socket_dir = (root / "sock").string();
  setup.broker.journal_path = root / "effects.log";
  const auto named = platform::read_process_settings().home_variables.qel_home;
  if (!named || named->empty()) setup.home = store::DataHome::at(root / "home");
  return setup;
}

// A daemon that serves peers as the scenarios' serving daemon does, reading the data home the
// environment names: its node key and identity stores, a registry at `root`/epoch.json and
// `root`/registry, and a dispatcher with every host, ticking every 5 ms.
inline DaemonSetup serving_setup(const std::filesystem::path& root) {
  DaemonSetup setup = loopback_setup(root);
  const store::DataHome home = store::DataHome::of_process();
  setup.home = home;
  std::filesystem::create_directories(home.identity_dir());
  auto key = store::load_or_create_node_secret_at(home.node_secret_path());
  if (!key) throw std::runtime_error("node key");
  setup.net.secret_key = key->seed();
  setup.net.home = net::PairingHome{home.identity_dir()};
  setup.registry = DaemonRegistry{root / "epoch.json", root / "registry", {}};
  setup.registry->options.logger = stderr_logger();
  DaemonDispatch dispatch;
  dispatch.config.dirs = {home.owlery_dir(), home.root() / "releases", root / "scratch"};
  dispatch.config.tick = std::chrono::milliseconds(5);
  setup.dispatch = std::move(dispatch);
  return setup;
}

}  // namespace qel::daemon::testing
