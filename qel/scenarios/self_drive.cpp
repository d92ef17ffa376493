// The self-driving subnet: daemon A runs only a peer pump, daemon B only an inbound dispatcher,
// both in subnet "d912". With nothing else driving them, A's registry row and a notification
// stored at A must reach B, and a context branch committed at B and a release staged at B must
// reach A, whose staging raises a consent notification at A.

#include <fstream>
#include <string>

#include "qel/base/hex.hpp"
#include "qel/base/read_file.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/daemon/release/relcache.hpp"
#include "qel/scenarios/dial_log.hpp"
#include "qel/scenarios/scenario_dir.hpp"
#include "qel/scenarios/scenario_workers.hpp"
#include "qel/scenarios/scenarios.hpp"
#include "qel/store/contextstore.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/info.hpp"
#include "qel/store/notif.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/subnet.hpp"
#include "qel/store/visibility.hpp"

namespace qel::scenarios {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Result<std::string, std::string> node_id_of(daemon::BrainConn& link) {
  auto status = QEL_TRY(checked("status", link.net_status()));
  if (!status.node_id_hex) return Err{std::string("net")};
  return *status.node_id_hex;
}

store::RosterEntry member(const std::string& node) {
  return {node, "d912", "", "", std::nullopt, "", 1};
}

Status<std::string> write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return Err{"write " + path.string() + " failed"};
  return {};
}

// Artifact bytes that the scenario release does not name.
constexpr std::string_view kOtherArtifact = "some other binary";

// "; the pump had already ended: …" once it has, else nothing.
std::string pump_end_of(const daemon::Daemon& daemon) {
  const std::optional<IoStatus> ended = daemon.pump_result();
  if (!ended) return "";
  if (ended->ok()) return "; the pump had already ended, with success";
  return "; the pump had already ended: Err(" + ended->error().message + ")";
}

// The files below `dir`, relative to it, or that there are none.
std::string files_under(const fs::path& dir) {
  std::string found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The repository and each worktree's own git and conflict files are not checked-out files.
    if (it->path().filename().string().starts_with(".")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    if (!found.empty()) found += ", ";
    found += fs::relative(it->path(), dir, ec).string();
  }
  return found.empty() ? "no file under " + dir.string() : "files " + found;
}

// What A's release cache holds: the staged version and channel and the last outcome.
std::string staged_state(const daemon::ReleaseCache& cache) {
  const std::optional<daemon::StagedRelease> staged = cache.staged();
  std::string text = staged ? "staged version " +
                                  (cache.staged_version() ? std::to_string(*cache.staged_version())
                                                          : std::string("?")) +
                                  " on \"" + cache.staged_channel().value_or("?") + "\""
                            : std::string("nothing staged");
  std::error_code ec;
  if (!fs::exists(cache.dir() / "release.json", ec)) text += ", no release.json";
  text += ", last outcome " + cache.last_outcome().value_or("none");
  return text;
}

}  // namespace

ScenarioStatus self_drive_the_subnet(ScenarioProcess& process, const ScenarioSeeds& seeds,
                                     const WaitBounds& waits) {
  const fs::path home_b = QEL_TRY(process.ensure_shared_home());
  auto lock = process.lock_scenarios();
  ScenarioDir dir = QEL_TRY(ScenarioDir::make(process));
  QEL_TRY(dir.make_socket_dir());
  const LoggerPtr log_a = std::make_shared<FdLogger>(2, "[self-drive A] ");
  const LoggerPtr log_b = std::make_shared<FdLogger>(2, "[self-drive B] ");

  const daemon::BrokerSocket sock_a = dir.socket(process.next_socket_name());
  const daemon::BrokerSocket sock_b = dir.socket(process.next_socket_name());
  const fs::path home_a = dir / "a";
  daemon::Daemon* daemon_a = QEL_TRY(
      start_daemon(process, sock_a, dir / "effects.log", scenario_net_config(log_a, process.home()),
                   log_a, daemon::DaemonRegistry{home_a / "epoch.json", home_a / "registry", {}}));
  daemon::Daemon* daemon_b = QEL_TRY(
      start_daemon(process, sock_b, dir / "effects.log", scenario_net_config(log_b, process.home()),
                   log_b, daemon::DaemonRegistry{dir / "b-epoch.json", dir / "b-registry", {}}));
  daemon::BrainConn brain_a = QEL_TRY(connect_brain(sock_a));
  daemon::BrainConn brain_b = QEL_TRY(connect_brain(sock_b));
  const std::string node_a = QEL_TRY(node_id_of(brain_a));
  const std::string node_b = QEL_TRY(node_id_of(brain_b));
  const json::Value addr_b = QEL_TRY(checked("status", brain_b.net_status())).addr;

  // B, at the default paths of its home, the shared home.
  const store::DataHome data_home_b = process.home();
  store::SubnetStore subnets_b = store::SubnetStore::load(data_home_b.subnet_path());
  QEL_TRY(checked("create subnet", subnets_b.create("d912")));
  QEL_TRY(checked("save subnets", subnets_b.save(data_home_b.subnet_path())));
  store::RosterStore roster_b = store::RosterStore::load(data_home_b.roster_path());
  roster_b.upsert(member(node_a));
  QEL_TRY(checked("save roster", roster_b.save(data_home_b.roster_path())));
  store::VisibilityStore visibility_b = store::VisibilityStore::load(data_home_b.visibility_path());
  visibility_b.set_sync_list("ling-pumped", {"d912"});
  QEL_TRY(checked("save visibility", visibility_b.save(data_home_b.visibility_path())));
  {
    store::ContextStore context_b =
        QEL_TRY(checked("B context store", store::ContextStore::open(data_home_b.tracked_dir())));
    const fs::path mind = QEL_TRY(unchecked(context_b.agent_context_path("ling-pumped")));
    QEL_TRY(write_file(mind, provenance_body("a mind worth following")));
    QEL_TRY(unchecked(context_b.commit_agent("ling-pumped", "seed")));
  }
  const Ed25519Secret signing_key = scenario_signing_key(seeds);
  const daemon::SignedRelease release = scenario_release(signing_key);
  const daemon::ReleaseCache cache_b = daemon::ReleaseCache::at(home_b / "releases");
  // B offers first a release whose signature was made over other bytes; the right one only once
  // A has turned that one down, and one whose artifact is not the signed one.
  daemon::SignedRelease forged = release;
  forged.signature_hex = to_hex(ed25519_sign(signing_key, bytes_of(release.metadata_json + " ")));
  QEL_TRY(checked("stage at B", cache_b.stage(forged, bytes_of(kScenarioArtifact))));

  const std::shared_ptr<daemon::RegistryHost>& registry_b = daemon_b->registry();

  // Stopped when the scenario ends, passed or failed: A's pump, then B's dispatcher, each at its
  // next turn, before the scenario's directory goes.
  ScenarioWorkers workers(process, dir);

  // B's dispatcher, with every host this daemon has, reading B's stores at their default paths.
  daemon::DaemonDispatch dispatch;
  dispatch.config.dirs = {home_b / "owlery", home_b / "releases", dir / "b-scratch"};
  dispatch.config.tick = 25ms;
  QEL_TRY(checked("B dispatcher", daemon_b->start_dispatch(std::move(dispatch))));
  workers.stop_dispatch_at_end(*daemon_b);

  // A, at explicit paths of its flat home.
  const daemon::PumpPaths paths = pump_paths_under(home_a);
  std::error_code made;
  fs::create_directories(home_a, made);
  if (made) return Err{made.message()};
  QEL_TRY(write_file(paths.release_keys, scenario_release_keys(signing_key)));
  const fs::path agent_dir = store::nest_path(paths.owlery, "pump-ag");
  fs::create_directories(agent_dir, made);
  if (made) return Err{made.message()};
  QEL_TRY(unchecked(store::write_info(
      agent_dir, store::InfoJson::make("pump-ag", "now", ::getpid(), "s", "ready_agent"))));
  store::SubnetStore subnets_a;
  QEL_TRY(checked("A subnet", subnets_a.create("d912")));
  QEL_TRY(checked("save A subnets", subnets_a.save(paths.subnet_store)));
  store::RosterStore roster_a;
  roster_a.upsert(member(node_b));
  QEL_TRY(checked("save A roster", roster_a.save(home_a / "roster.json")));
  store::VisibilityStore visibility_a;
  visibility_a.set_sync_list("ling-pumped", {"d912"});
  QEL_TRY(checked("save A visibility", visibility_a.save(paths.visibility)));
  store::NotifStore notifs_a =
      QEL_TRY(checked("A notif store", store::NotifStore::open(paths.notifs_db)));
  store::NotifRow seeded;
  seeded.notif_id = node_a + ":1";
  seeded.subnet = "d912";
  seeded.kind = "agent";
  seeded.from_id = "pump-ag@" + node_a;
  seeded.body = "pumped across";
  seeded.created_ms = 1000;
  QEL_TRY(checked("seed A notif row", notifs_a.merge(seeded)));

  const std::shared_ptr<daemon::RegistryHost>& registry_a = daemon_a->registry();
  {
    // How A learns that the agent "ling-pumped" lives on B.
    net::Instance row;
    row.node = node_b;
    row.status = net::Status::Active;
    row.epoch = 1;
    daemon::RegistryMembership membership;
    membership.subnets = {"d912"};
    membership.roster.upsert(member(node_b));
    (void)registry_a->apply_updates(node_b, {{"d912", "ling-pumped", row}}, membership);
  }

  DialLog dials;
  QEL_TRY(workers.start_pump(
      *daemon_a, scenario_pump(paths, dials.recording(single_peer_resolver(node_b, addr_b)))));

  // Everything below travels over A's connection to B: first that A's pump made one.
  QEL_TRY(wait_until(
      "A's pump dialled B",
      [&] { return dials.ask_count(node_b) > 0 && daemon_a->host().conn_count() > 0; }, waits,
      [&] {
        return "A's pump asked for B's address " + std::to_string(dials.ask_count(node_b)) +
               " times; A's host holds " + std::to_string(daemon_a->host().conn_count()) +
               " connection(s)" + pump_end_of(*daemon_a);
      }));

  // Outward, pushed by A's pump and taken in by B's dispatcher.
  QEL_TRY(wait_until(
      "B registry holds pump-ag@A",
      [&] {
        for (const net::Instance& row : registry_b->instance("d912", "pump-ag"))
          if (row.node == node_a) return true;
        return false;
      },
      waits));
  store::NotifStore notifs_b =
      QEL_TRY(checked("B notif store", store::NotifStore::open(data_home_b.notifs_db_path())));
  QEL_TRY(wait_until(
      "B notif store holds A's row",
      [&] {
        auto rows = notifs_b.list_all("d912");
        if (!rows) return false;
        for (const store::NotifRow& row : *rows)
          if (row.body == "pumped across") return true;
        return false;
      },
      waits));

  // Inward, pulled by A's pump and served by B's dispatcher.
  store::ContextStore context_a =
      QEL_TRY(checked("A context store", store::ContextStore::open(paths.context)));
  QEL_TRY(wait_until(
      "A pulled the registry-derived mind",
      [&] {
        auto tip = context_a.branches().branch_tip("a-ling-pumped");
        return tip.ok() && tip->has_value();
      },
      waits));
  // In the worktree of that branch, where A's own sessions read it.
  const fs::path mind_a = paths.context / "agents" / "ling-pumped" / "live-context.md";
  const std::string mind_text = provenance_body("a mind worth following");
  QEL_TRY(wait_until(
      "A checked the pulled mind out at agents/ling-pumped/live-context.md of its context",
      [&] {
        auto text = read_whole_file(mind_a);
        return text.ok() && *text == mind_text;
      },
      waits, [&] { return files_under(paths.context); }));

  const daemon::ReleaseCache cache_a = daemon::ReleaseCache::at(paths.releases);
  auto release_seen = [&] { return staged_state(cache_a); };
  std::string first_rejection;
  QEL_TRY(wait_until(
      "A rejected the release signed over other bytes",
      [&] {
        const std::optional<std::string> outcome = cache_a.last_outcome();
        if (!outcome || !outcome->starts_with("rejected:") || cache_a.staged()) return false;
        first_rejection = *outcome;
        return true;
      },
      waits, release_seen));
  // The signed record again, with an artifact other than the one it names.
  QEL_TRY(checked("stage at B", cache_b.stage(release, bytes_of(kOtherArtifact))));
  QEL_TRY(wait_until(
      "A rejected the artifact that is not the one signed",
      [&] {
        const std::optional<std::string> outcome = cache_a.last_outcome();
        return outcome && outcome->starts_with("rejected:") && *outcome != first_rejection &&
               !cache_a.staged();
      },
      waits, release_seen));
  QEL_TRY(checked("stage at B", cache_b.stage(release, bytes_of(kScenarioArtifact))));
  QEL_TRY(wait_until(
      "A staged the propagated release",
      [&] {
        auto artifact = cache_a.read_artifact();
        return artifact.ok() && std::string_view(reinterpret_cast<const char*>(artifact->data()),
                                                 artifact->size()) == kScenarioArtifact;
      },
      waits));
  QEL_TRY(wait_until(
      "A staged release.json as B signed it (version 6, its label) with the outcome \"staged\"",
      [&] {
        const std::optional<daemon::StagedRelease> staged = cache_a.staged();
        return staged && !staged->is_set() && staged->metadata_json() == release.metadata_json &&
               staged->signature_hex() == release.signature_hex &&
               cache_a.staged_version() == std::optional<uint64_t>(6) &&
               cache_a.last_outcome() == std::optional<std::string>("staged");
      },
      waits, release_seen));
  QEL_TRY(wait_until(
      "A holds the consent notif",
      [&] {
        auto rows = notifs_a.list_all("d912");
        if (!rows) return false;
        for (const store::NotifRow& row : *rows)
          if (row.kind == "consent") return true;
        return false;
      },
      waits));

  return {};
}

}  // namespace qel::scenarios
