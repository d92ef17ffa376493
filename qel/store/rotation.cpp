/*
 * Tracks subnets whose rotation waits for a deadline, in a JSON file changed under a lock.
 * due_subnets only reports names; an entry stays until remove is called, and that lasts only once
 * saved, for example from an update callback.
 */
#include "qel/store/rotation.hpp"

#include "qel/store/json_store_file.hpp"

namespace qel::store {

RotationPending RotationPending::load(const std::filesystem::path& path) {
  return load_json_store<RotationPending>(path);
}

std::vector<std::string> RotationPending::due_subnets(uint64_t now_ms) const {
  std::vector<std::string> due;
  for (const auto& [name, pending] : subnets)
    if (pending.deadline_ms <= now_ms) due.push_back(name);
  return due;
}

bool RotationPending::remove(std::string_view subnet) {
  return subnets.erase(std::string(subnet)) > 0;
}

IoStatus RotationPending::save(const std::filesystem::path& path) const {
  auto saved = save_store_text(path, store_text(*this));
  if (!saved) {
    // Only the kind is replaced. A lock failure in update does not pass through here and keeps its
    // own kind.
    IoError e = std::move(saved).error();
    e.kind = IoKind::Other;  // the write error, shown with the same text
    return Err{std::move(e)};
  }
  return {};
}

IoStatus RotationPending::update(const std::filesystem::path& path,
                                 const std::function<bool(RotationPending&)>& change) {
  auto lock = QEL_TRY(lock_store(path));
  RotationPending store = load(path);
  if (!change(store)) return {};
  return store.save(path);
}

}  // namespace qel::store
