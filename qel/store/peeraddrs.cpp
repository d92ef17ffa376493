/*
 * Keeps a map from node to address in a JSON file, where a change is written back only if the
 * value differs from the stored one.
 */
#include "qel/store/peeraddrs.hpp"

#include "qel/store/json_store_file.hpp"

namespace qel::store {

PeerAddrStore PeerAddrStore::load(const std::filesystem::path& path) {
  return load_json_store<PeerAddrStore>(path);
}

const json::Value* PeerAddrStore::get(std::string_view node) const {
  auto it = addrs.find(std::string(node));
  // The pointer leads into the map, so a later set for the same node changes what it shows.
  return it == addrs.end() ? nullptr : &it->second;
}

bool PeerAddrStore::set(std::string_view node, json::Value value) {
  auto it = addrs.find(std::string(node));
  if (it != addrs.end() && it->second == value) return false;
  addrs.insert_or_assign(std::string(node), std::move(value));
  return true;
}

IoStatus PeerAddrStore::save(const std::filesystem::path& path) const {
  return save_store_text(path, store_text(*this));
}

IoStatus PeerAddrStore::update_file(const std::filesystem::path& path, std::string_view node,
                                    json::Value value) {
  auto lock = QEL_TRY(lock_store(path));
  // Taken before load and held until return, so that no other holder of the lock writes between
  // the read and the save.
  PeerAddrStore store = load(path);
  if (!store.set(node, std::move(value))) return {};
  return store.save(path);
}

}  // namespace qel::store
