// The registry round: this node's own rows, rebuilt from its sessions before the pump's
// registry step advertises them.

#include <set>

#include "qel/base/debug_quote.hpp"
#include "qel/daemon/lifecycle/daemon_config.hpp"
#include "qel/daemon/lifecycle/rest_state.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/runtime/adapter_catalog.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/home.hpp"
#include "qel/store/info.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/subnet.hpp"
#include "qel/store/visibility.hpp"

namespace qel::daemon {
namespace fs = std::filesystem;

namespace {

// A session that does not look alive is dormant whatever its record says.
net::Status local_status(const fs::path& dir) {
  if (!store::session_looks_alive(dir)) return net::Status::Dormant;
  // The rest state is consulted only for a live session, and a missing one falls through to Active
  // at the end.
  auto rest = read_session_rest_state(dir);
  if (rest && rest->rest_state == RestState::Dormant) return net::Status::Dormant;
  if (rest && rest->rest_state == RestState::Suspended) return net::Status::Suspended;
  return net::Status::Active;
}

// The shell adapters offered to the whole subnet, in the listing's order.
std::vector<std::string> advertised_shell_adapters(const fs::path& adapters, Logger& logger) {
  std::vector<std::string> names;
  for (const runtime::LoadedAdapter& a : runtime::list_adapters(adapters, logger)) {
    if (a.manifest.adapter.kind != runtime::manifest::AdapterKind::Shell) continue;
    // A shell adapter without a shell section is passed over before its broadcast is read, as
    // there would be nothing to dereference.
    if (!a.manifest.shell || a.manifest.shell->broadcast != runtime::manifest::Broadcast::Subnet)
      continue;
    names.push_back(a.record.name);
  }
  return names;
}

}  // namespace

// The stores are read first, without the locks. Then, under both locks, three passes fill the
// result in this order: a row per session and subnet, Offline rows for vanished sessions, and node
// labels.
std::vector<net::RegistryFeedRecord> RegistryHost::refresh_local_rows(
    const fs::path& sessions_dir) {
  const store::SubnetStore subnets = store::SubnetStore::load(home_.subnet_path());
  store::VisibilityStore visibility = store::VisibilityStore::load(home_.visibility_path());
  // The file is rewritten only when a session was adopted. A failed save is ignored, since the
  // passes below use the visibility held in memory.
  if (!store::adopt_sessions_into_sole_subnet(sessions_dir, subnets, visibility).empty())
    (void)visibility.save(home_.visibility_path());
  const std::optional<std::string> blurb =
      load_daemon_config_from(daemon_config_path(home_.root())).resources_blurb;
  const std::vector<std::string> shell_adapters =
      advertised_shell_adapters(home_.adapters_dir(), *logger_);

  std::vector<net::RegistryFeedRecord> out;
  {
    MutexLock registries_lock(registries_mu_);
    MutexLock epoch_lock(epoch_mu_);
    critical("rebuilding this node's rows", [&]() REQUIRES(registries_mu_, epoch_mu_) {
      const std::vector<std::string> names = store::list_session_names(sessions_dir);
      // Kept for the second pass, which treats an advertised endpoint outside this set as deleted.
      const std::set<std::string> local(names.begin(), names.end());

      for (const std::string& session : store::list_session_names(sessions_dir)) {
        const fs::path dir = store::nest_path(sessions_dir, session);
        const net::Status status = local_status(dir);
        const std::optional<store::InfoJson> info = store::read_info(dir);
        for (const store::SubnetRecord& subnet : subnets.subnets) {
          // Each pairing of session and subnet draws its own epoch, so 2 sessions in 3 subnets
          // draw 6, even where the row is then refused. If no epoch can be had, just that pairing
          // is left out.
          auto epoch = epoch_.next();
          if (!epoch) continue;
          net::Instance row;
          row.node = node_id_;
          row.status = status;
          row.epoch = *epoch;
          // A session's own resources win; the node-wide blurb fills in when they are unset or the
          // session has no info.
          row.resources = info && info->resources ? info->resources : blurb;
          if (info) row.last_active_ms = info->last_active_ms;
          row.shell_adapters = shell_adapters;
          row.node_label = node_label_;
          row.machine_id = machine_id_;
          if (info) row.endpoint_type = info->state;

          net::SubnetRegistry& registry = registries_[subnet.name];
          auto applied = registry.apply_update(visibility, subnet.name, subnet.hide_new_endpoints,
                                               session, row);
          // A collision costs this one row: it is logged and not advertised, while the session's
          // other subnets still get theirs.
          if (!applied) {
            logger_->line("REGISTRY_COLLISION:" + line_safe(subnet.name) + ":" +
                          line_safe(applied.error().to_string()));
            continue;
          }
          if (*applied == net::UpsertOutcome::Skipped) continue;
          // The row is moved away only here, after apply_update has used it.
          out.push_back({net::RegistryUpdate{subnet.name, session, std::move(row)}});
        }
      }

      // Rows of sessions deleted since they were advertised: said Offline once.
      for (const store::SubnetRecord& subnet : subnets.subnets) {
        net::SubnetRegistry& registry = registries_[subnet.name];
        // Ids are gathered first and healed afterwards, so the registry is not changed while its
        // rows are being iterated.
        std::vector<std::string> ghosts;
        for (const auto& [endpoint_id, rows] : registry.iter_rows()) {
          if (local.count(endpoint_id)) continue;
          // Rows of other nodes under the same id are left alone. Once the Offline row is stored,
          // this test no longer matches, which keeps the next round from repeating it.
          for (const net::Instance& row : rows)
            if (row.node == node_id_ && row.status != net::Status::Offline) {
              ghosts.push_back(endpoint_id);
              // One match is enough, so an id is listed once however many rows it has.
              break;
            }
        }
        for (const std::string& endpoint_id : ghosts) {
          auto epoch = epoch_.next();
          if (!epoch) continue;
          net::Instance heal;
          heal.node = node_id_;
          heal.status = net::Status::Offline;
          heal.epoch = *epoch;
          heal.node_label = node_label_;
          heal.machine_id = machine_id_;
          registry.upsert_if_newer(endpoint_id, heal);
          out.push_back({net::RegistryUpdate{subnet.name, endpoint_id, std::move(heal)}});
          logger_->line("ROSTER_GHOST_HEAL:" + line_safe(subnet.name) +
                        ": erased perch advertised offline");
        }
      }

      // A node without a label sends none. Otherwise the label goes out to each subnet every
      // round, whatever set_label_if_newer made of it, and the same epoch is used for the registry
      // and the record.
      if (node_label_) {
        for (const store::SubnetRecord& subnet : subnets.subnets) {
          auto epoch = epoch_.next();
          if (!epoch) continue;
          registries_[subnet.name].set_label_if_newer(node_id_, *node_label_, *epoch);
          out.push_back({net::NodeLabelUpdate{subnet.name, node_id_, *node_label_, *epoch}});
        }
      }
    });
  }
  // Called after the block above has closed, so both mutexes are already released.
  persist();
  return out;
}

}  // namespace qel::daemon
