#pragma once
// The machinery both scenarios share: their daemons' network configurations and start-up, brain
// connections, convergence waits, the heartbeat reader, the pump's paths and schedule, and the
// fixed data (the signing key, the release, the seed source).

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/crypto.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/pump/peer_dial.hpp"
#include "qel/daemon/pump/pump_config.hpp"
#include "qel/daemon/release/release_records.hpp"
#include "qel/scenarios/scenario_process.hpp"
#include "qel/scenarios/scenario_status.hpp"
#include "qel/store/data_home.hpp"

namespace qel::scenarios {

// The two fixed 32-byte seeds of a run. Nothing depends on their values: they are drawn at
// random once per run.
struct ScenarioSeeds {
  std::array<uint8_t, 32> signing_key;
  std::array<uint8_t, 32> black_hole;
  static ScenarioSeeds random();
};

// Relay off, a fresh node key, no seed source, loopback only, LAN lookup off, wired for `home`
// (its stores, this machine's name and id, the rekey hook); the host logs through `logger`.
daemon::QuicNetHostConfig scenario_net_config(LoggerPtr logger, const store::DataHome& home);
// The same, with the black-hole seed source: every connection must prove membership of subnet
// "blackhole" with the seed `seed`, epoch 1.
daemon::QuicNetHostConfig black_hole_net_config(const std::array<uint8_t, 32>& seed,
                                                LoggerPtr logger, const store::DataHome& home);
net::SubnetSeedSource black_hole_seed_source(const std::array<uint8_t, 32>& seed);

// A daemon of a scenario, at the process's data home: its network host started from `net`, its
// broker bound on `socket` with the journal `journal`, its registry where one is given; kept
// running by the process until the run winds down. Failures: "net host start: …", "bind broker: …".
Result<daemon::Daemon*, std::string> start_daemon(
    ScenarioProcess& process, const daemon::BrokerSocket& socket,
    const std::filesystem::path& journal, daemon::QuicNetHostConfig net, LoggerPtr logger,
    std::optional<daemon::DaemonRegistry> registry = std::nullopt);

// Up to 300 connection attempts 10 ms apart; "brain could not connect" after the last.
struct ConnectBounds {
  int attempts = 300;
  std::chrono::milliseconds pause{10};
};
Result<daemon::BrainConn, std::string> connect_brain(const daemon::BrokerSocket& socket,
                                                     const ConnectBounds& bounds = {});

// At most `rounds` checks, `pause` apart: the check first, then the sleep; "never converged:
// <label>" after the last false check and its sleep.
struct WaitBounds {
  int rounds = 600;
  std::chrono::milliseconds pause{25};
  std::function<void(std::chrono::milliseconds)> sleep;  // a real sleep when none
  // Told how long each wait took, converged or not (benchmarks measure the waiting with it).
  std::function<void(std::string_view label, std::chrono::steady_clock::duration)> waited;
  // Asked before each check: once the run is stopped, the wait ends at once with "stopped:
  // <label>" (none: the wait runs its rounds).
  std::function<bool()> stopped;
};
ScenarioStatus wait_until(std::string_view label, const std::function<bool()>& check,
                          const WaitBounds& bounds = {});
// The same, the failure saying what was seen at the end: "never converged: <label>; seen:
// <seen()>".
ScenarioStatus wait_until(std::string_view label, const std::function<bool()>& check,
                          const WaitBounds& bounds, const std::function<std::string()>& seen);

// The pump's heartbeat: the file's text trimmed of white space, as an unsigned decimal number;
// none when the file cannot be read or holds no number.
std::optional<uint64_t> read_heartbeat(const std::filesystem::path& path);

// The pump's fourteen files directly in `home` (the scenarios' flat pump home).
daemon::PumpPaths pump_paths_under(const std::filesystem::path& home);
// Every step every 100 ms, silent nodes evicted after 300 s, consent asked for updates.
daemon::PumpSchedule scenario_pump_schedule();
// A's pump: its files at `paths`, its peers found through `resolver`, on the scenario schedule.
daemon::DaemonPump scenario_pump(const daemon::PumpPaths& paths, daemon::PeerAddrResolver resolver);

// Answers with a copy of `addr` for exactly `node_id`, nothing for any other id.
daemon::PeerAddrResolver single_peer_resolver(std::string node_id, json::Value addr);

// "<!-- qel:source=llm … -->\n<text>": a context file whose version context sync can order.
std::string provenance_body(std::string_view text);

// The signing key of the scenario release, key id "k".
Ed25519Secret scenario_signing_key(const ScenarioSeeds& seeds);
inline constexpr std::string_view kScenarioArtifact = "pump-propagated binary";
// Version 6 on "stable", never expiring, signed with the scenario key.
daemon::SignedRelease scenario_release(const Ed25519Secret& key);
// {"keys":{"k":"<public key hex>"},"channel":"stable"}.
std::string scenario_release_keys(const Ed25519Secret& key);

}  // namespace qel::scenarios
