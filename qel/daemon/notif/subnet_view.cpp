/*
 * Joins the subnet store and the visibility store into one in-memory view, and answers from it
 * whether a name may see a subnet.
 */
#include "qel/daemon/notif/subnet_view.hpp"

namespace qel::daemon {

std::vector<SubnetPair> subnet_pairs(const store::SubnetStore& subnets) {
  std::vector<SubnetPair> pairs;
  pairs.reserve(subnets.subnets.size());
  for (const store::SubnetRecord& record : subnets.subnets)
    pairs.push_back({record.name, record.hide_new_endpoints});
  return pairs;
}

MembershipFiles MembershipFiles::in(const std::filesystem::path& identity_dir) {
  return {identity_dir / "subnet.json", identity_dir / "roster.json",
          identity_dir / "visibility.json"};
}

SubnetView SubnetView::load(const MembershipFiles& files) {
  return {subnet_pairs(store::SubnetStore::load(files.subnets)),
          store::VisibilityStore::load(files.visibility)};
}

// The pointer leads into this view's own vector, so it holds only while the view lives and its
// subnets are left unchanged.
const SubnetPair* SubnetView::find(std::string_view subnet) const {
  for (const SubnetPair& pair : subnets)
    if (pair.name == subnet) return &pair;
  return nullptr;
}

bool notif_visible_to(const SubnetView& view, std::string_view name, std::string_view subnet) {
  const SubnetPair* pair = view.find(subnet);
  // The pair is tested first: an unknown subnet counts as not visible, and its flag is never read
  // through null.
  return pair && !view.visibility.is_hidden(name, subnet, pair->hide_new_endpoints);
}

}  // namespace qel::daemon
