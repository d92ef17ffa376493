/*
 * Merges registry rows and node labels by epoch, so replaying an update that is already held
 * changes nothing. upsert_checked looks through rows_for for other nodes and hands over to
 * upsert_if_newer only when it finds none. Calling upsert_if_newer directly skips that check, so
 * one endpoint id can then hold rows of several nodes.
 */
#include "qel/net/records/registry.hpp"

namespace qel::net {

bool is_online(Status s) {
  return s != Status::Offline;
}

std::string EndpointIdCollision::to_string() const {
  std::string joined;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) joined += ", ";
    joined += nodes[i];
  }
  return "endpoint id '" + endpoint_id + "' already exists in this subnet on node(s): " + joined;
}

std::span<const Instance> SubnetRegistry::rows_for(std::string_view endpoint_id) const {
  auto it = by_id.find(endpoint_id);
  if (it == by_id.end()) return {};
  return it->second;
}

UpsertOutcome SubnetRegistry::upsert_if_newer(const std::string& endpoint_id, Instance row) {
  // Creates the list for an unknown id; the loop then finds nothing and push_back fills it, so no
  // empty list stays behind.
  std::vector<Instance>& rows = by_id[endpoint_id];
  for (Instance& held : rows) {
    if (held.node != row.node) continue;
    // Equal epochs are stale too: with 5 held, 5 is refused and 6 replaces the row.
    if (row.epoch <= held.epoch) return UpsertOutcome::Stale;
    held = std::move(row);
    return UpsertOutcome::Updated;
  }
  rows.push_back(std::move(row));
  return UpsertOutcome::Inserted;
}

UpsertOutcome SubnetRegistry::set_label_if_newer(const std::string& node_id, std::string label,
                                                 uint64_t epoch) {
  auto it = node_labels.find(node_id);
  if (it == node_labels.end()) {
    node_labels.emplace(node_id, NodeLabel{std::move(label), epoch});
    return UpsertOutcome::Inserted;
  }
  if (epoch <= it->second.epoch) return UpsertOutcome::Stale;
  it->second = NodeLabel{std::move(label), epoch};
  return UpsertOutcome::Updated;
}

UpsertResult SubnetRegistry::upsert_checked(const std::string& endpoint_id, Instance row) {
  std::vector<std::string> others;
  for (const Instance& held : rows_for(endpoint_id))
    if (held.node != row.node) others.push_back(held.node);
  // The collision returns before the map is touched; the node's own row never counts as one.
  if (!others.empty()) return Err{EndpointIdCollision{endpoint_id, std::move(others)}};
  return upsert_if_newer(endpoint_id, std::move(row));
}

size_t SubnetRegistry::remove_rows_where(const std::function<bool(const std::string& node)>& goes) {
  size_t removed = 0;
  for (auto it = by_id.begin(); it != by_id.end();) {
    std::vector<Instance>& rows = it->second;
    size_t before = rows.size();
    std::erase_if(rows, [&](const Instance& r) { return goes(r.node); });
    removed += before - rows.size();
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    it = rows.empty() ? by_id.erase(it) : std::next(it);
  }
  return removed;
}

std::string short_id(std::string_view id) {
  // Counts characters by their lead bytes; continuation bytes (10xxxxxx) ride along.
  size_t chars = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    bool lead = (static_cast<unsigned char>(id[i]) & 0xC0) != 0x80;
    // The ninth lead byte ends the prefix: with nine two-byte characters it sits at i = 16, so 16
    // bytes are returned.
    if (lead && chars++ == 8) return std::string(id.substr(0, i));
  }
  return std::string(id);
}

}  // namespace qel::net
