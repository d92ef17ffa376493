// The black-holing peer: daemon A's network host demands the mesh seed proof on every connection
// it dials; daemon B takes A's connections and never answers the proof. Every dial of A's pump
// to B therefore ends at A's 500 ms operation bound, as an ordinary per-peer failure. The pump
// must keep writing its heartbeat across those rounds, and once stopped it must return success
// within 10 s: nothing would restart a pump that ended with an error.

#include <algorithm>
#include <chrono>
#include <string>

#include "qel/base/clock.hpp"
#include "qel/scenarios/dial_log.hpp"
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

// A dial of B starts just after A's pump asks for B's address and ends at A's 500 ms bound;
// the next ask follows after the pump's 100 ms pause and its own bookkeeping. Gaps outside this
// band mean the bound was not applied, or the dials ended some other way.
constexpr std::chrono::milliseconds kShortestDial{450};
constexpr std::chrono::milliseconds kLongestDial{2500};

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

  // A's host: the seed proof on every dial, and a short bound on every operation.
  const fs::path home_a = dir / "a";
  daemon::QuicNetHostConfig net_a = black_hole_net_config(seeds.black_hole, log_a, process.home());
  net_a.op_bound = 500ms;
  daemon::Daemon* daemon_a =
      QEL_TRY(start_daemon(process, sock_a, dir / "a-eff.log", std::move(net_a), log_a,
                           daemon::DaemonRegistry{home_a / "epoch.json", home_a / "registry", {}}));
  QEL_TRY(start_daemon(process, sock_b, dir / "effects.log",
                       scenario_net_config(log_b, process.home()), log_b));

  daemon::BrainConn brain_a = QEL_TRY(connect_brain(sock_a));
  daemon::BrainConn brain_b = QEL_TRY(connect_brain(sock_b));
  QEL_TRY(node_id_of(brain_a, "a status"));
  const std::string node_b = QEL_TRY(node_id_of(brain_b, "b status"));
  const json::Value addr_b = QEL_TRY(checked("b status", brain_b.net_status())).addr;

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

  // Stopped when the scenario ends, passed or failed, before the scenario's directory goes.
  ScenarioWorkers workers(process, dir);
  DialLog dials;
  QEL_TRY(workers.start_pump(
      *daemon_a, scenario_pump(paths, dials.recording(single_peer_resolver(node_b, addr_b)))));

  // What was seen while waiting: the pump's own end, if it came early, and the most connections
  // A's host held at once (its only peer is B, and a dial that got B's proof would add one).
  std::optional<IoStatus> ended_early;
  uint64_t most_conns = 0;
  auto look = [&] {
    if (!ended_early) ended_early = daemon_a->pump_result();
    most_conns = std::max(most_conns, daemon_a->host().conn_count());
  };
  auto pump_end = [&]() -> std::string {
    if (!ended_early) return "";
    if (ended_early->ok()) return "; the pump had already ended, with success";
    return "; the pump had already ended: Err(" + ended_early->error().message + ")";
  };
  auto heartbeat_seen = [&](std::optional<uint64_t> value) -> std::string {
    if (!value) return "; seen: no heartbeat readable at " + paths.heartbeat.string() + pump_end();
    const int64_t age = static_cast<int64_t>(now_unix_ms()) - static_cast<int64_t>(*value);
    return "; seen: last heartbeat " + std::to_string(*value) + ", " + std::to_string(age) +
           " ms old" + pump_end();
  };

  // Its first heartbeat, before any peer work.
  std::optional<uint64_t> first;
  // A pump that has ended writes no more: what it ended with is the thing to report.
  for (int round = 0; round < 100 && !first && !ended_early; ++round) {
    look();
    first = read_heartbeat(paths.heartbeat);
    if (!first && !process.pause(100ms)) return Err{std::string("stopped: the first heartbeat")};
  }
  if (!first) return Err{"the pump wrote an initial heartbeat" + heartbeat_seen(first)};

  // A later one, while every dial of the only peer runs into the bound.
  bool advanced = false;
  std::optional<uint64_t> last = first;
  for (int round = 0; round < 200 && !advanced && !ended_early; ++round) {
    if (!process.pause(100ms)) return Err{std::string("stopped: the heartbeat")};
    look();
    const std::optional<uint64_t> now = read_heartbeat(paths.heartbeat);
    if (now) last = now;
    advanced = now && *now > *first;
  }
  if (!advanced) {
    return Err{
        "the heartbeat advanced across dead-peer rounds — the pump did not wedge on the "
        "bounded dial" +
        heartbeat_seen(last)};
  }

  // Two dials of B at least, to time one by the gap between them.
  for (int round = 0; round < 50 && dials.ask_count(node_b) < 2; ++round) {
    if (!process.pause(100ms)) return Err{std::string("stopped: the dials of B")};
    look();
  }
  look();
  if (most_conns != 0) {
    return Err{"no dial to the black-holed peer completed; seen: A's host held " +
               std::to_string(most_conns) + " connection(s) to B" + pump_end()};
  }
  const std::vector<std::chrono::milliseconds> gaps = dials.gaps(node_b);
  const bool near_bound =
      !gaps.empty() && std::all_of(gaps.begin(), gaps.end(), [](std::chrono::milliseconds gap) {
        return gap >= kShortestDial && gap <= kLongestDial;
      });
  if (!near_bound) {
    return Err{"A's dials of B ended near its 500 ms operation bound; seen: " +
               std::to_string(dials.ask_count(node_b)) + " dials, " + describe_gaps(gaps) +
               " apart" + pump_end()};
  }

  std::optional<IoStatus> result = daemon_a->stop_pump_within(10s);
  if (!result) return Err{std::string("the pump thread returns after stop")};
  if (!result->ok()) {
    return Err{
        "run_peer_pump exits cleanly on stop, never bubbling Err (no supervised restart): "
        "Err(" +
        result->error().message + ")" + (ended_early ? "; it had ended before the stop" : "")};
  }
  return {};
}

}  // namespace qel::scenarios
