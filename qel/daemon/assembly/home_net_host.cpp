/*
 * Fills a host configuration in place, keeping an identity directory already set but replacing any
 * supersede hook.
 */
#include "qel/daemon/assembly/home_net_host.hpp"

#include "qel/daemon/registry/rekey_hook.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon {

void wire_home_net_host(QuicNetHostConfig& config, const store::DataHome& home) {
  if (config.home.identity.empty()) config.home.identity = home.identity_dir();
  fill_machine_identity(config, home.machine_id_path());
  // Runs after the identity default, since the registry folder lies under that directory.
  config.responder.supersede = make_rekey_hook(config.home.registry(), or_stderr(config.logger));
}

}  // namespace qel::daemon
