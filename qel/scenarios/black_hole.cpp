// The black-holing peer: daemon A's network host demands the mesh seed proof on every connection
// it dials; daemon B takes A's connections and never answers the proof. Every dial of A's pump
// to B therefore ends at A's 500 ms operation bound, as an ordinary per-peer failure. The pump
// must keep writing its heartbeat across those rounds, and once stopped it must return success
// within 10 s: nothing would restart a pump that ended with an error.

#include <thread>

#include "qel/base/channel.hpp"
#include "qel/daemon/pump/peer_pump.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/scenarios/scenario_dir.hpp"
#include "qel/scenarios/scenario_workers.hpp"
#include "qel/scenarios/scenarios.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "qel/store/visibility.hpp"

namespace qel::scenarios {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Result<std::string, std::string> node_id_of(daemon::BrainConn& link, std::string_view context) {
  auto status = QEL_TRY(checked(context, link.net_status()));
  if (!status.node_id_hex) return Err{std::string("net")};
  return *status.node_id_hex;
}

}  // namespace

ScenarioStatus black_holing_peer(ScenarioProcess& process, const ScenarioSeeds& seeds) {
  QEL_TRY(process.ensure_shared_home());
  auto lock = process.lock_scenarios();
  ScenarioDir dir = QEL_TRY(ScenarioDir::make(process));
  QEL_TRY(dir.make_socket_dir());
  const LoggerPtr log_a = std::make_shared<FdLogger>(2, "[black-hole A] ");
  const LoggerPtr log_b = std::make_shared<FdLogger>(2, "[black-hole B] ");

  const daemon::BrokerSocket sock_a = dir.socket(process.next_socket_name());
  const daemon::BrokerSocket sock_b = dir.socket(process.next_socket_name());

  // A's host by hand: the seed proof on every dial, and a short bound on every operation.
  auto host_a = QEL_TRY(checked(
      "a host", daemon::QuicNetHost::start(black_hole_net_config(seeds.black_hole, log_a))));
  host_a->host().set_op_bound(500ms);
  QEL_TRY(checked("bind a", bind_broker(process, sock_a, dir / "a-eff.log", host_a, log_a)));
  QEL_TRY(start_host(process, sock_b, dir.path(), log_b));

  daemon::BrainConn brain_a = QEL_TRY(connect_brain(sock_a));
  daemon::BrainConn brain_b = QEL_TRY(connect_brain(sock_b));
  const std::string node_a = QEL_TRY(node_id_of(brain_a, "a status"));
  const std::string node_b = QEL_TRY(node_id_of(brain_b, "b status"));
  const json::Value addr_b = QEL_TRY(checked("b status", brain_b.net_status())).addr;

  const fs::path home_a = dir / "a";
  const daemon::PumpPaths paths = pump_paths_under(home_a);
  std::error_code made;
  fs::create_directories(home_a, made);
  if (made) return Err{made.message()};

  store::SubnetStore subnets;
  QEL_TRY(checked("A subnet", subnets.create("bqd")));
  QEL_TRY(checked("save subnets", subnets.save(paths.subnet_store)));
  store::RosterStore roster;
  roster.upsert({node_b, "bqd", "", "", std::nullopt, "", 1});
  QEL_TRY(checked("save roster", roster.save(home_a / "roster.json")));
  store::VisibilityStore visibility;
  visibility.set_sync_list("blackhole-ep", {"bqd"});
  QEL_TRY(checked("save vis", visibility.save(paths.visibility)));

  daemon::RegistryHostOptions registry_options;
  registry_options.logger = log_a;
  auto registry = std::make_shared<daemon::RegistryHost>(
      node_a, store::EpochCounter::open(home_a / "epoch.json"), home_a / "registry",
      std::move(registry_options));

  // Stopped when the scenario ends, passed or failed, before the scenario's directory goes.
  ScenarioWorkers workers(process, dir);
  const std::shared_ptr<std::atomic<bool>>& stop = workers.stop_flag();
  auto [result_tx, result_rx] = make_channel<IoStatus>(1);
  daemon::PumpOptions pump_options;
  pump_options.logger = log_a;
  daemon::PeerAddrResolver resolver = single_peer_resolver(node_b, addr_b);
  const bool started = workers.start(
      "scenario-pump",
      [sock_a, registry, paths, resolver, stop, pump_options, tx = std::move(result_tx), log_a] {
        IoStatus result =
            daemon::run_peer_pump(sock_a, registry, paths, resolver, scenario_pump_schedule(),
                                  daemon::stderr_conflict_sink(log_a), *stop, pump_options);
        (void)tx.try_send(std::move(result));
      });
  if (!started) return Err{std::string("the pump thread could not start")};

  // Its first heartbeat, before any peer work.
  std::optional<uint64_t> first;
  for (int round = 0; round < 100 && !first; ++round) {
    first = read_heartbeat(paths.heartbeat);
    if (!first) std::this_thread::sleep_for(100ms);
  }
  if (!first) return Err{std::string("the pump wrote an initial heartbeat")};

  // A later one, while every dial of the only peer runs into the bound.
  bool advanced = false;
  for (int round = 0; round < 200 && !advanced; ++round) {
    std::this_thread::sleep_for(100ms);
    const std::optional<uint64_t> now = read_heartbeat(paths.heartbeat);
    advanced = now && *now > *first;
  }
  if (!advanced) {
    return Err{std::string(
        "the heartbeat advanced across dead-peer rounds — the pump did not wedge on the bounded "
        "dial")};
  }

  stop->store(true, std::memory_order_relaxed);
  std::optional<IoStatus> result = result_rx.recv_for(10s);
  if (!result) return Err{std::string("the pump thread returns after stop")};
  if (!result->ok()) {
    return Err{
        "run_peer_pump exits cleanly on stop, never bubbling Err (no supervised restart): "
        "Err(" +
        result->error().message + ")"};
  }
  return {};
}

}  // namespace qel::scenarios
