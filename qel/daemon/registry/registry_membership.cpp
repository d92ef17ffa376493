/*
 * Gathers the subnet names and the roster that a feed's sender is checked against into one value;
 * the records are consumed for their names alone, and a lookup is an exact match by linear scan.
 */
#include "qel/daemon/registry/registry_membership.hpp"

#include <algorithm>

#include "qel/store/subnet.hpp"

namespace qel::daemon {

RegistryMembership RegistryMembership::load_from(const std::filesystem::path& subnet_path,
                                                 const std::filesystem::path& roster_path) {
  RegistryMembership m;
  for (auto& record : store::SubnetStore::load(subnet_path).subnets)
    m.subnets.push_back(std::move(record.name));
  m.roster = store::RosterStore::load(roster_path);
  return m;
}

bool RegistryMembership::has_subnet(std::string_view name) const {
  return std::find(subnets.begin(), subnets.end(), name) != subnets.end();
}

}  // namespace qel::daemon
