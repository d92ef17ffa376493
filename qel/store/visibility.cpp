/*
 * Answers where an endpoint is hidden and which subnets it syncs with, from three maps kept in one
 * JSON file. Queries read only the maps in memory. Changes to the file go through update, which
 * holds the store's lock across load, change and save, so that one update does not overwrite
 * another's result.
 */
#include "qel/store/visibility.hpp"

#include <algorithm>

#include "qel/store/json_store_file.hpp"

namespace qel::store {

VisibilityStore VisibilityStore::load(const std::filesystem::path& path) {
  return load_json_store<VisibilityStore>(path);
}

Status<SubnetError> VisibilityStore::save(const std::filesystem::path& path) const {
  auto saved = save_store_text(path, store_text(*this));
  if (!saved) return Err{SubnetError::io(saved.error().message)};
  return {};
}

Status<SubnetError> VisibilityStore::update(const std::filesystem::path& path,
                                            const std::function<bool(VisibilityStore&)>& change) {
  auto lock = lock_store(path);
  if (!lock) return Err{SubnetError::io(lock.error().message)};
  // Loading after the lock is taken makes the change start from what the previous holder saved.
  VisibilityStore store = load(path);
  if (!change(store)) return {};
  return store.save(path);
}

bool VisibilityStore::is_hidden(std::string_view endpoint, std::string_view subnet,
                                bool hide_new_endpoints) const {
  const std::string e(endpoint);
  if (auto it = overrides.find(e); it != overrides.end()) {
    if (auto s = it->second.find(std::string(subnet)); s != it->second.end()) return s->second;
  }
  // With the flag set, default_hide is not consulted: an endpoint whose default is false is still
  // hidden unless an override says otherwise.
  if (hide_new_endpoints) return true;
  auto d = default_hide.find(e);
  return d != default_hide.end() && d->second;
}

bool VisibilityStore::should_sync(std::string_view endpoint, std::string_view subnet,
                                  bool hide_new_endpoints) const {
  if (is_hidden(endpoint, subnet, hide_new_endpoints)) return false;
  const auto* list = sync_list(endpoint);
  return list && std::find(list->begin(), list->end(), subnet) != list->end();
}

const std::vector<std::string>* VisibilityStore::sync_list(std::string_view endpoint) const {
  auto it = sync_subnets.find(std::string(endpoint));
  // The pointer leads into the map, so a later set_sync_list for the same endpoint changes the
  // list under its holder.
  return it == sync_subnets.end() ? nullptr : &it->second;
}

void VisibilityStore::set_sync_list(std::string_view endpoint, std::vector<std::string> subnets) {
  sync_subnets.insert_or_assign(std::string(endpoint), std::move(subnets));
}

void VisibilityStore::ensure_sync_list(std::string_view endpoint, std::string_view subnet) {
  // An existing empty list counts as a list and stays empty.
  sync_subnets.try_emplace(std::string(endpoint), std::vector<std::string>{std::string(subnet)});
}

}  // namespace qel::store
