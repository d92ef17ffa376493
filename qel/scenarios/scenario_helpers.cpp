/*
 * Builds what the scenarios run on: network configurations, running daemons, connections to them,
 * polling waits and fixed release data. A configuration comes from scenario_net_config, directly
 * or through black_hole_net_config, and goes into start_daemon, which hands the started daemon to
 * the ScenarioProcess and returns a borrowed pointer. connect_brain then retries on the same
 * socket until the broker answers, and wait_until polls for the effects a scenario expects.
 * Failures come back as text, not as exceptions thrown here.
 */
#include "qel/scenarios/scenario_helpers.hpp"

#include <limits>
#include <thread>

#include "qel/base/decimal.hpp"
#include "qel/base/hex.hpp"
#include "qel/base/read_file.hpp"
#include "qel/base/text_trim.hpp"
#include "qel/daemon/assembly/home_net_host.hpp"

namespace qel::scenarios {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

ScenarioSeeds ScenarioSeeds::random() {
  ScenarioSeeds seeds;
  // One draw split in half: bytes 0 to 31 become the signing key and 32 to 63 the black-hole seed.
  // The size must stay the sum of both arrays, since the second copy runs to the end of the draw.
  const std::vector<uint8_t> bytes = random_bytes(64);
  std::copy(bytes.begin(), bytes.begin() + 32, seeds.signing_key.begin());
  std::copy(bytes.begin() + 32, bytes.end(), seeds.black_hole.begin());
  return seeds;
}

daemon::QuicNetHostConfig scenario_net_config(LoggerPtr logger, const store::DataHome& home) {
  daemon::QuicNetHostConfig config;
  // Drawn on each call, so two daemons configured in one run do not share a node key.
  const std::vector<uint8_t> key = random_bytes(config.secret_key.size());
  std::copy(key.begin(), key.end(), config.secret_key.begin());
  config.relay = net::RelayDisabled{};
  config.bind_mode = net::kBindLoopback;
  config.lan_lookup_off = true;
  // No scenario pairs: nothing needs to answer rendezvous probes.
  config.meet_host = false;
  config.logger = std::move(logger);
  // Its pairing roles use the given data home and introduce this machine.
  daemon::wire_home_net_host(config, home);
  return config;
}

net::SubnetSeedSource black_hole_seed_source(const std::array<uint8_t, 32>& seed) {
  // The seed is captured by value, so the source can still be asked after the caller's array is
  // gone; each ask builds a new list.
  return [seed] {
    net::SubnetSeed s;
    s.subnet = "blackhole";
    s.seed.assign(seed.begin(), seed.end());
    s.epoch = 1;
    return std::vector<net::SubnetSeed>{std::move(s)};
  };
}

daemon::QuicNetHostConfig black_hole_net_config(const std::array<uint8_t, 32>& seed,
                                                LoggerPtr logger, const store::DataHome& home) {
  daemon::QuicNetHostConfig config = scenario_net_config(std::move(logger), home);
  config.seed_source = black_hole_seed_source(seed);
  return config;
}

Result<daemon::Daemon*, std::string> start_daemon(ScenarioProcess& process,
                                                  const daemon::BrokerSocket& socket,
                                                  const fs::path& journal,
                                                  daemon::QuicNetHostConfig net, LoggerPtr logger,
                                                  std::optional<daemon::DaemonRegistry> registry) {
  daemon::DaemonSetup setup;
  setup.logger = std::move(logger);
  setup.settings = process.settings();
  setup.home = process.home();
  setup.net = std::move(net);
  setup.wire_home = false;  // the scenarios' configurations are wired already
  setup.broker.socket_name = socket.name;
  setup.broker.socket_dir = socket.dir;
  setup.broker.journal_path = journal;
  setup.registry = std::move(registry);
  auto daemon = daemon::Daemon::start(std::move(setup));
  if (!daemon) return Err{daemon.error().message};
  // The process owns the daemon from here on; callers must not delete the pointer or use it once
  // the process has let the daemon go.
  return &process.keep_daemon(std::move(*daemon));
}

Result<daemon::BrainConn, std::string> connect_brain(const daemon::BrokerSocket& socket,
                                                     const ConnectBounds& bounds) {
  // With the default bounds this sleeps for up to 300 x 10 ms = 3 s, plus the time the attempts
  // take. The cause of each failed attempt is dropped, and zero attempts fail at once.
  for (int attempt = 0; attempt < bounds.attempts; ++attempt) {
    auto conn = daemon::connect_broker(socket);
    if (conn) return std::move(*conn);
    std::this_thread::sleep_for(bounds.pause);
  }
  return Err{std::string("brain could not connect")};
}

ScenarioStatus wait_until(std::string_view label, const std::function<bool()>& check,
                          const WaitBounds& bounds) {
  // A null `seen` leaves the "; seen:" part out of the failure text.
  return wait_until(label, check, bounds, nullptr);
}

ScenarioStatus wait_until(std::string_view label, const std::function<bool()>& check,
                          const WaitBounds& bounds, const std::function<std::string()>& seen) {
  const auto start = std::chrono::steady_clock::now();
  // Runs on each way out (stopped, converged or out of rounds), so `waited` hears of failed waits
  // too.
  auto done = [&] {
    if (bounds.waited) bounds.waited(label, std::chrono::steady_clock::now() - start);
  };
  // By default 600 rounds x 25 ms give about 15 s of sleeping; slow checks lengthen the wait, as
  // rounds are counted and not time.
  for (int round = 0; round < bounds.rounds; ++round) {
    // Asked before the check, so a stopped run fails even if the condition already holds. The
    // comma operator reports the waiting time first, then yields the result.
    if (bounds.stopped && bounds.stopped()) return done(), Err{"stopped: " + std::string(label)};
    if (check()) return done(), ScenarioStatus{};
    if (bounds.sleep) {
      bounds.sleep(bounds.pause);
    } else {
      std::this_thread::sleep_for(bounds.pause);
    }
  }
  done();
  std::string failure = "never converged: " + std::string(label);
  // Read after the last sleep, so it can show a newer state than the last check saw, even one that
  // would have passed.
  if (seen) failure += "; seen: " + seen();
  return Err{std::move(failure)};
}

std::optional<uint64_t> read_heartbeat(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  return parse_u64_decimal(trim_unicode_whitespace(*text));
}

daemon::PumpPaths pump_paths_under(const fs::path& home) {
  // Only joins paths; nothing is created on disk here.
  daemon::PumpPaths p;
  p.owlery = home / "owlery";
  p.context = home / "context";
  p.notifs_db = home / "notifs.db";
  p.scratch = home / "scratch";
  p.subnet_store = home / "subnet.json";
  p.visibility = home / "visibility.json";
  p.pump_ops = home / "pump-ops.json";
  p.releases = home / "releases";
  p.release_keys = home / "release-keys.json";
  p.sync_pull_now = home / "sync-pull-now";
  p.advertise_now = home / "advertise-now";
  p.peer_addrs = home / "peer-addrs.json";
  p.heartbeat = home / "pump-heartbeat.json";
  p.rotation_pending = home / "rotation-pending.json";
  return p;
}

daemon::PumpSchedule scenario_pump_schedule() {
  daemon::PumpSchedule s;
  s.registry_period = s.notif_period = s.sync_period = s.update_period = 100ms;
  // 300 s is 3,000 registry periods of 100 ms, so a node that is quiet for a few rounds keeps its
  // entry.
  s.registry_evict_after = 300s;
  s.full_auto_update = false;
  return s;
}

daemon::DaemonPump scenario_pump(const daemon::PumpPaths& paths,
                                 daemon::PeerAddrResolver resolver) {
  daemon::DaemonPump pump;
  pump.paths = paths;
  pump.resolver = std::move(resolver);
  pump.schedule = scenario_pump_schedule();
  return pump;
}

daemon::PeerAddrResolver single_peer_resolver(std::string node_id, json::Value addr) {
  return [node_id = std::move(node_id),
          addr = std::move(addr)](const std::string& asked) -> std::optional<json::Value> {
    if (asked != node_id) return std::nullopt;
    return addr;
  };
}

std::string provenance_body(std::string_view text) {
  // The stamp is constant: bodies with different texts still carry the same time 1000 and vector
  // t:1. The newline keeps the text off the comment's line.
  return "<!-- qel:source=llm qel:routed_at_ms=1000 qel:node=t qel:vector=t:1 -->\n" +
         std::string(text);
}

Ed25519Secret scenario_signing_key(const ScenarioSeeds& seeds) {
  return Ed25519Secret(seeds.signing_key);
}

daemon::SignedRelease scenario_release(const Ed25519Secret& key) {
  daemon::ReleaseMetadata m;
  m.version = 6;
  m.channel = "stable";
  // The largest 64-bit value, so no clock reading can pass it.
  m.expires_at_ms = std::numeric_limits<uint64_t>::max();
  m.key_id = "k";
  // Ties the release to the exact bytes of kScenarioArtifact; an artifact that differs in one byte
  // has another digest.
  m.artifact_sha256 = sha256_hex(kScenarioArtifact);
  m.brain_ipc_version = 1;
  m.broker_resource_abi = 1;
  m.product_version = "";
  daemon::SignedRelease release;
  release.metadata_json = json::to_text(m);
  // The signature covers the stored text byte for byte, so metadata_json must not be reformatted
  // or written again after this.
  release.signature_hex = to_hex(ed25519_sign(key, bytes_of(release.metadata_json)));
  return release;
}

std::string scenario_release_keys(const Ed25519Secret& key) {
  json::Value keys = json::Value::object();
  // Holds the public half only. The id "k" and the channel below match key_id and channel in
  // scenario_release; change them together.
  keys.set("k", to_hex(key.public_key()));
  json::Value file = json::Value::object();
  file.set("keys", std::move(keys));
  file.set("channel", "stable");
  return json::to_text(file);
}

}  // namespace qel::scenarios
