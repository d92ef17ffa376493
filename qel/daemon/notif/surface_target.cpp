/*
 * Picks one winner with a single running best that passes through two scans: first the live local
 * sessions, then the subnet's registry rows from other nodes. Either scan replaces the best only
 * on a strictly later time, so scanning the local sessions first is what lets them keep a tie.
 */
#include "qel/daemon/notif/surface_target.hpp"

#include "qel/store/info.hpp"
#include "qel/store/session_dir.hpp"

namespace qel::daemon {
namespace fs = std::filesystem;

namespace {

std::optional<SurfaceTarget> local_candidate(const fs::path& owlery, std::string_view own_id,
                                             const SubnetView& view, std::string_view subnet) {
  std::optional<SurfaceTarget> best;
  for (const std::string& name : store::list_session_names(owlery)) {
    if (!notif_visible_to(view, name, subnet)) continue;
    const fs::path dir = owlery / name;
    if (!store::session_looks_alive(dir)) continue;
    const auto info = store::read_info(dir);
    const uint64_t active = info ? info->last_active_ms.value_or(0) : 0;
    // The first live session gets in even at time 0, which stands for a missing record or time;
    // after that, 100 against a best of 100 is passed over.
    if (best && active <= best->active_ms) continue;
    best =
        SurfaceTarget{name, std::string(own_id), SurfaceTarget::Local{name, dir, active}, active};
  }
  return best;
}

}  // namespace

std::optional<SurfaceTarget> choose_surface_target(const fs::path& owlery,
                                                   const RegistryMap& registries,
                                                   std::string_view own_id, const SubnetView& view,
                                                   std::string_view subnet) {
  std::optional<SurfaceTarget> best = local_candidate(owlery, own_id, view, subnet);
  const auto registry = registries.find(subnet);
  if (registry == registries.end()) return best;
  for (const auto& [endpoint, rows] : registry->second.iter_rows()) {
    if (!notif_visible_to(view, endpoint, subnet)) continue;
    for (const net::Instance& row : rows) {
      // This node's own rows are left to the local scan. A remote row without a time is dropped,
      // not counted as 0.
      if (row.node == own_id || !net::is_online(row.status) || !row.last_active_ms) continue;
      if (best && *row.last_active_ms <= best->active_ms) continue;
      best = SurfaceTarget{endpoint, row.node, std::nullopt, *row.last_active_ms};
    }
  }
  return best;
}

}  // namespace qel::daemon
