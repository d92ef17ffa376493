#include "qel/platform/ignore_sigpipe.hpp"

#include <signal.h>

namespace qel::platform {

// Installs SIG_IGN with an empty signal mask and no flags.
void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace qel::platform
