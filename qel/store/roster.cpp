/*
 * Holds subnet members and revocations in two independent lists, loaded from and saved to one JSON
 * file. A node is active in a subnet when it has an entry there and no tombstone, so the queries
 * about active members consult both lists. Adding or replacing an entry leaves tombstones alone: a
 * revoked node stays inactive until clear_tombstone is called. Changes meant for the file go
 * through update, which wraps the callback in lock, load and save.
 */
#include "qel/store/roster.hpp"

#include <algorithm>

#include "qel/store/json_store_file.hpp"

namespace qel::store {
namespace {

// A template because entries and tombstones are separate types that share these two field names.
template <class Item>
bool same_pair(const Item& item, std::string_view subnet, std::string_view node) {
  return item.subnet == subnet && item.pubkey_hex == node;
}

}  // namespace

RosterStore RosterStore::load(const std::filesystem::path& path) {
  return load_json_store<RosterStore>(path);
}

Status<RosterError> RosterStore::save(const std::filesystem::path& path) const {
  auto saved = save_store_text(path, store_text(*this));
  if (!saved) return Err{RosterError{saved.error().message}};
  return {};
}

Status<RosterError> RosterStore::update(const std::filesystem::path& path,
                                        const std::function<bool(RosterStore&)>& change) {
  // The lock comes before load, so the callback works on the state that the save will replace.
  auto lock = lock_store(path);
  if (!lock) return Err{RosterError{lock.error().message}};
  RosterStore store = load(path);
  if (!change(store)) return {};
  return store.save(path);
}

RosterUpsertOutcome RosterStore::upsert(RosterEntry entry) {
  for (auto& stored : members) {
    if (!same_pair(stored, entry.subnet, entry.pubkey_hex)) continue;
    // With a stored epoch of 5, an incoming 5 is Unchanged and a 6 is Replaced. The entry is
    // overwritten in place and keeps its position in the list.
    if (entry.lease_epoch > stored.lease_epoch) {
      stored = std::move(entry);
      return RosterUpsertOutcome::Replaced;
    }
    return RosterUpsertOutcome::Unchanged;
  }
  members.push_back(std::move(entry));
  return RosterUpsertOutcome::Inserted;
}

void RosterStore::put_member(std::string_view subnet, std::string_view node, std::string label,
                             std::string machine_id, std::optional<json::Value> address,
                             std::string last_seen, uint64_t lease_epoch) {
  // Fields are filled by position, node before subnet, the reverse of the parameters. Both are
  // strings, so a swap would still compile.
  RosterEntry entry{
      std::string(node),  std::string(subnet),  std::move(label), std::move(machine_id),
      std::move(address), std::move(last_seen), lease_epoch};
  // A JSON null is turned into no address, so both are stored alike.
  if (entry.address && entry.address->is_null()) entry.address.reset();
  for (auto& stored : members) {
    if (same_pair(stored, subnet, node)) {
      stored = std::move(entry);
      return;
    }
  }
  members.push_back(std::move(entry));
}

// The pointer leads into members, and adding an entry may invalidate it. The same holds for the
// pointers from active_members_in.
const RosterEntry* RosterStore::member(std::string_view subnet, std::string_view node) const {
  for (const auto& e : members)
    if (same_pair(e, subnet, node)) return &e;
  return nullptr;
}

bool RosterStore::has_tombstone(std::string_view subnet, std::string_view node) const {
  return std::any_of(tombstones.begin(), tombstones.end(),
                     [&](const Tombstone& t) { return same_pair(t, subnet, node); });
}

bool RosterStore::is_active_member(std::string_view subnet, std::string_view node) const {
  return member(subnet, node) && !has_tombstone(subnet, node);
}

std::vector<const RosterEntry*> RosterStore::active_members_in(std::string_view subnet) const {
  std::vector<const RosterEntry*> out;
  for (const auto& e : members)
    if (e.subnet == subnet && !has_tombstone(subnet, e.pubkey_hex)) out.push_back(&e);
  return out;
}

bool RosterStore::knows_node(std::string_view node) const {
  return std::any_of(members.begin(), members.end(), [&](const RosterEntry& e) {
    // The tombstone is looked up in the entry's own subnet: a node revoked in one subnet is still
    // known through another.
    return e.pubkey_hex == node && !has_tombstone(e.subnet, node);
  });
}

// Tombstones are copied along with the members, so a revoked entry stays revoked in the snapshot.
RosterStore RosterStore::snapshot_for(std::string_view subnet) const {
  RosterStore out;
  for (const auto& e : members)
    if (e.subnet == subnet) out.members.push_back(e);
  for (const auto& t : tombstones)
    if (t.subnet == subnet) out.tombstones.push_back(t);
  return out;
}

void RosterStore::add_tombstone(std::string_view subnet, std::string_view node, std::string stamp) {
  if (has_tombstone(subnet, node)) return;
  tombstones.push_back(Tombstone{std::string(node), std::string(subnet), std::move(stamp)});
}

bool RosterStore::clear_tombstone(std::string_view subnet, std::string_view node) {
  // Removes all matching tombstones, so a duplicate in the file can't keep the pair revoked.
  return std::erase_if(tombstones, [&](const Tombstone& t) { return same_pair(t, subnet, node); }) >
         0;
}

}  // namespace qel::store
