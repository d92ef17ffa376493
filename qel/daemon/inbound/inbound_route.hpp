#pragma once
// Which service an inbound stream asks for, told from the keys of its first JSON line: every
// peer protocol shares one protocol identifier and no stream carries a route field.

#include <cstddef>
#include <string_view>

#include "qel/base/json.hpp"

namespace qel::daemon {

enum class InboundRoute {
  Sync,
  Update,
  NotifFeed,
  WanFeed,
  RegistryFeed,
  Attach,
  Xfer,
  Rest,
  ShellLink,
  ServeProbe,
  Unknown,
};
inline constexpr size_t kInboundRouteCount = 11;

std::string_view inbound_route_name(InboundRoute route);

// A key counts when the top-level object has a member of that name, whatever its value (null
// included); a value that is no object has none. A string `kind` decides alone ("request" by its
// other keys); a line without one (or whose `kind` is no string) is a WAN message or a registry
// feed by its keys.
InboundRoute classify_inbound(const json::Value& first_line);

// Whether the route's host stays open by nature (a live attachment, a shell link, a feed of
// messages, a transfer): its stream takes the long-lived share, not a place among short requests.
bool is_long_lived(InboundRoute route);
// Whether the route's host reads its stream to the end, as feeds do: reads that wait too long
// without data give the stream up, and a stranger's feed is refused before its host reads it.
bool reads_to_end(InboundRoute route);

}  // namespace qel::daemon
