#pragma once
// What the daemon hands its peer pump: how often each step runs, and where every file the pump
// and its steps read or write lies. The caller chooses the paths; the daemon's own layout puts
// them in its data home.

#include <chrono>
#include <filesystem>

namespace qel::daemon {

struct PumpSchedule {
  std::chrono::milliseconds registry_period{0};
  std::chrono::milliseconds notif_period{0};
  std::chrono::milliseconds sync_period{0};
  std::chrono::milliseconds update_period{0};
  // Silence after which a node's registry rows are evicted.
  std::chrono::milliseconds registry_evict_after{0};
  // Staged releases raise no consent notice.
  bool full_auto_update = false;
};

struct PumpPaths {
  std::filesystem::path owlery;            // the session directories
  std::filesystem::path context;           // root of the context store
  std::filesystem::path notifs_db;         // notifs.db
  std::filesystem::path scratch;           // bundles and downloads in flight
  std::filesystem::path subnet_store;      // subnet.json; roster.json and attachment.json beside it
  std::filesystem::path visibility;        // visibility.json
  std::filesystem::path pump_ops;          // pump-ops.json, the operation id counter
  std::filesystem::path releases;          // the release cache
  std::filesystem::path release_keys;      // release-keys.json
  std::filesystem::path sync_pull_now;     // trigger file of the sync step
  std::filesystem::path advertise_now;     // trigger file of the registry step
  std::filesystem::path peer_addrs;        // peer-addrs.json
  std::filesystem::path heartbeat;         // pump-heartbeat.json
  std::filesystem::path rotation_pending;  // rotation-pending.json
};

}  // namespace qel::daemon
