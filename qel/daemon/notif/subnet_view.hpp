#pragma once
// The node's subnets as the visibility rules read them: each subnet's name with its
// hide-new-endpoints flag, in the subnet store's order, beside the visibility store. Built fresh
// from the files whenever a rule is applied, so a change to either file counts at once.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qel/store/subnet.hpp"
#include "qel/store/visibility.hpp"

namespace qel::daemon {

struct SubnetPair {
  std::string name;
  bool hide_new_endpoints = false;
  bool operator==(const SubnetPair&) const = default;
};

// One pair per record of the subnet store, in stored order.
std::vector<SubnetPair> subnet_pairs(const store::SubnetStore& subnets);

// The membership files of one node. The data home keeps them in its identity directory; a caller
// with a layout of its own names each file.
struct MembershipFiles {
  std::filesystem::path subnets;     // subnet.json
  std::filesystem::path roster;      // roster.json
  std::filesystem::path visibility;  // visibility.json

  static MembershipFiles in(const std::filesystem::path& identity_dir);
};

struct SubnetView {
  std::vector<SubnetPair> subnets;
  store::VisibilityStore visibility;

  // A missing, unreadable or malformed file loads as the empty store.
  static SubnetView load(const MembershipFiles& files);
  // The first pair of that name; null when the node has no such subnet.
  const SubnetPair* find(std::string_view subnet) const;
};

// Whether the session or endpoint `name` may see `subnet`: the node must have the subnet, and the
// name must not be hidden in it.
bool notif_visible_to(const SubnetView& view, std::string_view name, std::string_view subnet);

}  // namespace qel::daemon
