/*
 * Turns the optional keys of daemon.json into a complete DaemonConfig. Loading reads the text,
 * parses it into a DaemonConfigFile and resolves that key by key against a default-constructed
 * DaemonConfig; a failed read or parse returns the defaults at once.
 */
#include "qel/daemon/lifecycle/daemon_config.hpp"

#include "qel/base/read_file.hpp"

namespace qel::daemon {
namespace {

// Without the clamp, a key of 2^63 would turn negative in the cast to int64_t. Zero is a given
// value and stays 0 ms; the fallback is for an absent key.
std::chrono::milliseconds ms_or(const std::optional<uint64_t>& key,
                                std::chrono::milliseconds fallback) {
  if (!key) return fallback;
  // Larger values than a duration holds are not range-checked by the file: they saturate.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(*key, kMax)));
}

}  // namespace

std::filesystem::path daemon_config_path(const std::filesystem::path& home) {
  return home / "daemon.json";
}

DaemonConfig load_daemon_config_from(const std::filesystem::path& path) {
  // Followed through a link (the user may keep it with their other settings), never waited on.
  auto text = read_regular_file(path, {kMaxDaemonConfigBytes, FileLinks::Follow});
  if (!text) return {};
  auto file = json::from_text<DaemonConfigFile>(*text);
  if (!file) return {};
  return resolve_daemon_config(*file);
}

DaemonConfig resolve_daemon_config(const DaemonConfigFile& f) {
  // Source of the fallbacks, so the defaults are written down in one place, the member
  // initializers of DaemonConfig.
  const DaemonConfig d;
  DaemonConfig c;
  c.pulse_period = ms_or(f.pulse_period_ms, d.pulse_period);
  c.protection_window_ms = f.protection_window_ms.value_or(d.protection_window_ms);
  c.crash_grace = ms_or(f.crash_grace_ms, d.crash_grace);
  c.full_auto_update = f.full_auto_update.value_or(d.full_auto_update);
  // The match is exact: "Disabled" or any other text leaves the relay on, as does an absent key.
  c.relay_disabled = f.relay && *f.relay == "disabled";
  c.peer_pump = f.peer_pump.value_or(d.peer_pump);
  c.registry_pump_period = ms_or(f.registry_pump_period_ms, d.registry_pump_period);
  c.registry_evict_after = ms_or(f.registry_evict_after_ms, d.registry_evict_after);
  c.notif_pump_period = ms_or(f.notif_pump_period_ms, d.notif_pump_period);
  c.sync_pull_period = ms_or(f.sync_pull_period_ms, d.sync_pull_period);
  c.update_check_period = ms_or(f.update_check_period_ms, d.update_check_period);
  // Copied as optionals, so users of the configuration can still tell an absent key from a given
  // one.
  c.auto_suspend_after_ms = f.auto_suspend_after_ms;
  c.resources_blurb = f.resources_blurb;
  c.detached_subnets = f.detached_subnets.value_or(std::vector<std::string>{});
  return c;
}

}  // namespace qel::daemon
