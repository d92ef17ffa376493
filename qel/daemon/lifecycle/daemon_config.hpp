#pragma once
// daemon.json in the data home: the user's tuning of the daemon (pump periods, grace and
// protection windows, the relay switch, automatic updates, default auto-suspend). Every key is
// optional, null counts as absent, and an absent file means every default. The daemon only
// reads it, afresh at each call, so an edit takes effect at the next use.
//
// The file is read strictly: a value of the wrong type, a negative or fractional number for an
// unsigned key, a key given twice, anything but one JSON object, or a file larger than
// kMaxDaemonConfigBytes discards the whole file, its good keys too. The file is read at every
// peer's rest request, so its size is checked before a byte of it is read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/json.hpp"

namespace qel::daemon {

struct DaemonConfigFile {
  std::optional<uint64_t> pulse_period_ms;
  std::optional<uint64_t> protection_window_ms;
  std::optional<uint64_t> crash_grace_ms;
  std::optional<bool> full_auto_update;
  std::optional<std::string> relay;
  std::optional<bool> peer_pump;
  std::optional<uint64_t> registry_pump_period_ms;
  std::optional<uint64_t> registry_evict_after_ms;
  std::optional<uint64_t> notif_pump_period_ms;
  std::optional<uint64_t> sync_pull_period_ms;
  std::optional<uint64_t> update_check_period_ms;
  std::optional<uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources_blurb;
  std::optional<std::vector<std::string>> detached_subnets;
};

// The resolved configuration; a default-constructed one holds every default.
struct DaemonConfig {
  std::chrono::milliseconds pulse_period{5000};
  uint64_t protection_window_ms = 2000;
  std::chrono::milliseconds crash_grace{2000};
  bool full_auto_update = false;
  bool relay_disabled = false;  // `relay` is exactly "disabled"
  bool peer_pump = true;
  std::chrono::milliseconds registry_pump_period{30'000};
  std::chrono::milliseconds registry_evict_after{300'000};
  std::chrono::milliseconds notif_pump_period{15'000};
  std::chrono::milliseconds sync_pull_period{60'000};
  std::chrono::milliseconds update_check_period{3'600'000};
  std::optional<uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources_blurb;
  std::vector<std::string> detached_subnets;

  bool operator==(const DaemonConfig&) const = default;
};

// A handful of keys fits many times over.
inline constexpr uint64_t kMaxDaemonConfigBytes = 64 * 1024;

// <home>/daemon.json.
std::filesystem::path daemon_config_path(const std::filesystem::path& home);

// Never fails: any problem with the file gives the defaults.
DaemonConfig load_daemon_config_from(const std::filesystem::path& path);

DaemonConfig resolve_daemon_config(const DaemonConfigFile& file);

}  // namespace qel::daemon

template <>
struct qel::json::Schema<qel::daemon::DaemonConfigFile> {
  using F = qel::daemon::DaemonConfigFile;
  static constexpr std::string_view name = "DaemonConfigFile";
  static constexpr bool allow_array = false;  // the file is one object, never the array form
  static constexpr auto fields = std::tuple{
      optional<&F::pulse_period_ms>("pulse_period_ms", Omit::IfNone),
      optional<&F::protection_window_ms>("protection_window_ms", Omit::IfNone),
      optional<&F::crash_grace_ms>("crash_grace_ms", Omit::IfNone),
      optional<&F::full_auto_update>("full_auto_update", Omit::IfNone),
      optional<&F::relay>("relay", Omit::IfNone),
      optional<&F::peer_pump>("peer_pump", Omit::IfNone),
      optional<&F::registry_pump_period_ms>("registry_pump_period_ms", Omit::IfNone),
      optional<&F::registry_evict_after_ms>("registry_evict_after_ms", Omit::IfNone),
      optional<&F::notif_pump_period_ms>("notif_pump_period_ms", Omit::IfNone),
      optional<&F::sync_pull_period_ms>("sync_pull_period_ms", Omit::IfNone),
      optional<&F::update_check_period_ms>("update_check_period_ms", Omit::IfNone),
      optional<&F::auto_suspend_after_ms>("auto_suspend_after_ms", Omit::IfNone),
      optional<&F::resources_blurb>("resources_blurb", Omit::IfNone),
      optional<&F::detached_subnets>("detached_subnets", Omit::IfNone),
  };
};
