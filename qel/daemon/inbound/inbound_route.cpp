/*
 * Picks a stream's route from the keys of its first line, without checking their values except for
 * `kind`. A string `kind` leads to one set of tests and its absence to another, and what matches
 * neither is Unknown. The dispatcher then asks the two predicates how to treat the route.
 */
#include "qel/daemon/inbound/inbound_route.hpp"

#include <array>

namespace qel::daemon {
namespace {

// Indexed by the enum's value, so the order must follow InboundRoute. A name left out still
// compiles and leaves an empty one at the end.
constexpr std::array<std::string_view, kInboundRouteCount> kNames = {
    "Sync", "Update", "NotifFeed", "WanFeed",    "RegistryFeed", "Attach",
    "Xfer", "Rest",   "ShellLink", "ServeProbe", "Unknown",
};

// The first match wins: a request with both `sync_id` and `session_id` is Sync.
InboundRoute classify_request(const json::Value& v) {
  auto has = [&](std::string_view key) { return v.find(key) != nullptr; };
  if (has("sync_id")) return InboundRoute::Sync;
  if (has("session_id")) return InboundRoute::Attach;
  if (has("endpoint") && has("event")) return InboundRoute::Rest;
  if (has("owner") && has("shell_ref")) return InboundRoute::ShellLink;
  if (has("serve_probe")) return InboundRoute::ServeProbe;
  return InboundRoute::Unknown;
}

InboundRoute classify_kind(const json::Value& v, std::string_view kind) {
  if (kind == "request") return classify_request(v);
  if (kind == "query" || kind == "status_query") return InboundRoute::Update;
  if (kind == "row") return InboundRoute::NotifFeed;
  if (kind == "fetch" || kind == "push") return InboundRoute::Xfer;
  return InboundRoute::Unknown;
}

}  // namespace

std::string_view inbound_route_name(InboundRoute route) {
  return kNames[static_cast<size_t>(route)];
}

InboundRoute classify_inbound(const json::Value& v) {
  // find() answers only for objects, so arrays, strings and numbers match nothing below.
  const json::Value* kind = v.find("kind");
  // No fallback to the key tests: `kind` "x" beside `target` and `op_id` gives Unknown, not
  // WanFeed.
  if (kind && kind->is_string()) return classify_kind(v, kind->as_string());
  auto has = [&](std::string_view key) { return v.find(key) != nullptr; };
  if (has("target") && has("op_id")) return InboundRoute::WanFeed;
  if (has("subnet") && has("instance")) return InboundRoute::RegistryFeed;
  if (has("subnet") && has("node") && has("label")) return InboundRoute::RegistryFeed;
  return InboundRoute::Unknown;
}

// A route not listed here counts as short. WanFeed is both long-lived and read to its end.
bool is_long_lived(InboundRoute route) {
  switch (route) {
    case InboundRoute::Attach:
    case InboundRoute::ShellLink:
    case InboundRoute::WanFeed:
    case InboundRoute::Xfer:
      return true;
    default:
      return false;
  }
}

bool reads_to_end(InboundRoute route) {
  return route == InboundRoute::WanFeed || route == InboundRoute::RegistryFeed ||
         route == InboundRoute::NotifFeed;
}

}  // namespace qel::daemon
