#include "qel/daemon/registry/rekey_hook.hpp"

#include "qel/base/clock.hpp"
#include "qel/daemon/registry/registry_host.hpp"

namespace qel::daemon {

net::SupersedeRekeyed make_rekey_hook(std::filesystem::path registry_dir, LoggerPtr logger) {
  return [dir = std::move(registry_dir), logger = std::move(logger)](
             store::RosterStore& roster, const std::string& subnet, const std::string& joiner_hex,
             const net::PairingIntro& intro) {
    // The notes only repeat what the status lines said.
    (void)supersede_rekeyed_rows(roster, subnet, joiner_hex, {intro.label, intro.machine_id}, dir,
                                 *logger, now_unix_ms());
  };
}

}  // namespace qel::daemon
