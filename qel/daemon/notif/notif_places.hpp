#pragma once
// Where notification surfacing looks: the session directories, the adapter catalog, the subnet
// registry files and the node key. The data home has them in its standard layout; a daemon
// with a layout of its own names each.

#include <filesystem>
#include <map>
#include <string>

#include "qel/net/records/registry.hpp"

namespace qel::daemon {

struct NotifPlaces {
  std::filesystem::path owlery;        // the session directories
  std::filesystem::path adapters;      // the adapter catalog
  std::filesystem::path registry_dir;  // "<subnet>.json" per subnet registry
  std::filesystem::path node_key;      // identity/node.key

  // The standard layout under `home`.
  static NotifPlaces under(const std::filesystem::path& home);
};

// The subnet registries of this node by subnet name: one per "<subnet>.json" in `dir` that
// reads as a registry. Files that cannot be read or parsed are skipped; an unreadable directory
// gives an empty map.
using RegistryMap = std::map<std::string, net::SubnetRegistry, std::less<>>;
RegistryMap load_subnet_registries(const std::filesystem::path& dir);

// The public key of the node key at `node_key` as lower-case hex; empty when the file is missing
// or cannot be loaded.
std::string own_node_id(const std::filesystem::path& node_key);

}  // namespace qel::daemon
