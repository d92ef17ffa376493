#include "qel/daemon/inbound/host_access.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "qel/daemon/inbound/remote_member.hpp"
#include "qel/store/access.hpp"
#include "qel/store/node_secret.hpp"
#include "qel/store/roster.hpp"

namespace qel::daemon {

namespace {

// Without a readable key file there is no own id, and no exception for it; an empty id given is
// no id either.
std::optional<std::string> own_id(const store::DataHome& home, OwnNodeId given) {
  if (!given) return store::load_node_id(home.node_secret_path());
  if (given->empty()) return std::nullopt;
  return std::string(*given);
}

}  // namespace

bool peer_access_denied(const store::DataHome& home, std::string_view endpoint,
                        std::string_view asker, bool recently_contacted, OwnNodeId given) {
  const std::optional<std::string> self = own_id(home, given);
  if (self && *self == asker) return false;
  auto access = store::AccessStore::load_from(home.access_path());
  if (!access) return true;  // present but unusable: closed to everyone else until mended
  const store::AccessEntry* entry = access->find_entry(endpoint);
  if (!entry) return false;
  if (recently_contacted) return false;
  return std::find(entry->nodes.begin(), entry->nodes.end(), asker) == entry->nodes.end();
}

bool recent_outbound_within(const store::DataHome& home, std::string_view endpoint,
                            std::string_view node, uint64_t now_ms) {
  return store::RecentOutbound::load_from(home.recent_outbound_path())
      .contacted_within(endpoint, node, now_ms, kRecentOutboundWindowMs);
}

bool host_refuses(const store::DataHome& home, std::string_view endpoint, std::string_view asker,
                  bool recently_contacted, OwnNodeId given) {
  const std::optional<std::string> self = own_id(home, given);
  if (!is_self_or_known_member(store::RosterStore::load(home.roster_path()), self.value_or(""),
                               asker)) {
    return true;
  }
  // Read once for both checks: an empty id stands for none.
  return peer_access_denied(home, endpoint, asker, recently_contacted,
                            std::string_view(self.value_or("")));
}

}  // namespace qel::daemon
