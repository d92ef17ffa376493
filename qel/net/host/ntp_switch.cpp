/*
 * One process-wide flag, on until cleared; relaxed ordering suffices because it guards no other
 * data.
 */
#include "qel/net/host/ntp_switch.hpp"

#include <atomic>

namespace qel::net {
namespace {
std::atomic<bool> g_ntp_enabled{true};
}

void set_ntp_enabled(bool on) {
  g_ntp_enabled.store(on, std::memory_order_relaxed);
}
bool ntp_enabled() {
  return g_ntp_enabled.load(std::memory_order_relaxed);
}

}  // namespace qel::net
