/*
 * Answers whether a subnet is detached by exact name lookup in a set loaded from JSON, and filters
 * record lists with that same lookup, never changing the set.
 */
#include "qel/store/attachment.hpp"

#include <algorithm>

#include "qel/store/json_store_file.hpp"

namespace qel::store {

AttachmentStore AttachmentStore::load(const std::filesystem::path& path) {
  return load_json_store<AttachmentStore>(path);
}

bool AttachmentStore::is_detached(std::string_view subnet) const {
  return detached.count(std::string(subnet)) > 0;
}

void AttachmentStore::retain_attached(std::vector<SubnetRecord>& subnets) const {
  std::erase_if(subnets, [&](const SubnetRecord& r) { return is_detached(r.name); });
}

}  // namespace qel::store
