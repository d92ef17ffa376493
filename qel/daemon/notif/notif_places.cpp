/*
 * Lays out the paths that surfacing reads under a home directory, and loads the registries and the
 * node's own id from them, giving an empty value instead of an error when reading fails.
 */
#include "qel/daemon/notif/notif_places.hpp"

#include "qel/base/hex.hpp"
#include "qel/base/utf8.hpp"
#include "qel/store/json_store_file.hpp"
#include "qel/store/node_secret.hpp"

namespace qel::daemon {
namespace fs = std::filesystem;

NotifPlaces NotifPlaces::under(const fs::path& home) {
  return {home / "owlery", home / "adapters", home / "identity" / "registry",
          home / "identity" / "node.key"};
}

RegistryMap load_subnet_registries(const fs::path& dir) {
  RegistryMap registries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return registries;
  // The error code form of increment does not report a failure by throwing, so a listing that
  // breaks off midway still returns the registries read so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    const std::string stem = path.stem().string();
    // The stem becomes the map key, so "home.json" is found under "home".
    if (stem.empty() || !is_valid_utf8(stem)) continue;
    auto registry = store::read_json_store<net::SubnetRegistry>(path);
    if (registry) registries.insert_or_assign(stem, std::move(*registry));
  }
  return registries;
}

std::string own_node_id(const fs::path& node_key) {
  auto key = store::load_node_secret_at(node_key);
  return key ? to_hex(key->public_key()) : std::string();
}

}  // namespace qel::daemon
