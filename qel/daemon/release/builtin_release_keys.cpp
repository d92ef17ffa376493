// The public halves of the release signing keys, set when the daemon is built (CMake cache
// variables QEL_RELEASE_KEY_PRIMARY and QEL_RELEASE_KEY_RECOVERY, checked there to be 64
// lower-case hex digits). Only this file is compiled with them.

#include "qel/daemon/release/release_key.hpp"

#ifndef QEL_RELEASE_KEY_PRIMARY
#error "QEL_RELEASE_KEY_PRIMARY is set by the build"
#endif
#ifndef QEL_RELEASE_KEY_RECOVERY
#error "QEL_RELEASE_KEY_RECOVERY is set by the build"
#endif

namespace qel::daemon {

std::span<const BuiltinReleaseKey> builtin_release_keys() {
  static constexpr BuiltinReleaseKey kKeys[] = {
      {"rel-primary-2026", QEL_RELEASE_KEY_PRIMARY},
      {"rel-recovery-2026", QEL_RELEASE_KEY_RECOVERY},
  };
  return kKeys;
}

}  // namespace qel::daemon
