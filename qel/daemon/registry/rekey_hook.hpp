#pragma once
// The pairing host's call into the registry when a joiner introduces itself: its older keys are
// retired from the subnet's registry files (see supersede_rekeyed_rows).

#include <filesystem>

#include "qel/base/logger.hpp"
#include "qel/net/pairing/pairhost.hpp"

namespace qel::daemon {

net::SupersedeRekeyed make_rekey_hook(std::filesystem::path registry_dir, LoggerPtr logger);

}  // namespace qel::daemon
