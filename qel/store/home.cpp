/*
 * Gives sessions without a home subnet the machine's only subnet, updating each record and the
 * visibility lists together.
 */
#include "qel/store/home.hpp"

#include "qel/store/info.hpp"
#include "qel/store/session_dir.hpp"

namespace qel::store {

std::vector<std::string> adopt_sessions_into_sole_subnet(const std::filesystem::path& owlery,
                                                         const SubnetStore& subnets,
                                                         VisibilityStore& visibility) {
  std::vector<std::string> adopted;
  // With no subnet or several there is no single candidate, so nothing is touched.
  if (subnets.subnets.size() != 1) return adopted;
  const std::string& subnet = subnets.subnets.front().name;
  for (const std::string& name : list_session_names(owlery)) {
    const auto dir = nest_path(owlery, name);
    // A session that already has a home is left without rewriting its record.
    const auto current = read_info(dir);
    if (!current || current->home_subnet) continue;
    bool set_here = false;
    auto updated = update_info_locked(dir, [&](InfoJson& info) {
      // The first read was made without the lock, so another writer may have set a home since;
      // that one wins.
      if (info.home_subnet) return;
      info.home_subnet = subnet;
      set_here = true;
    });
    // A session whose record could not be updated, or was settled by someone else, is neither
    // synced nor reported.
    if (!updated || !set_here) continue;
    visibility.ensure_sync_list(name, subnet);
    adopted.push_back(name);
  }
  return adopted;
}

}  // namespace qel::store
