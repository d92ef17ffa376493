#include "qel/net/lookup/lookup.hpp"

namespace qel::net {

std::unique_ptr<PeerLookup> PeerLookup::start(const NetAddr& own,
                                              const std::vector<SocketAddr>& bound, bool lan_lookup,
                                              const std::filesystem::path& dir) {
  auto lookup = std::make_unique<PeerLookup>();
  lookup->dir_ = dir;
  if (auto reg = LocalRegistration::create(dir, own); reg.ok())
    lookup->registration_ = std::move(*reg);
  if (lan_lookup) {
    if (auto lan = LanLookup::start(own.id, lan_announce_addrs(bound)); lan.ok())
      lookup->lan_ = std::move(*lan);
  }
  return lookup;
}

std::vector<SocketAddr> PeerLookup::resolve(const NodeId& id, std::chrono::steady_clock::time_point deadline,
                                            std::stop_token stop) {
  auto local = lookup_local(dir_, id);
  if (!local.empty() || !lan_) return local;
  return lan_->resolve(id, deadline, std::move(stop));
}

}  // namespace qel::net
