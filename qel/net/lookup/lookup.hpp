#pragma once
// How an endpoint finds a peer known by node id alone: the machine-local directory first, then
// (when LAN lookup is on and the endpoint is not bound to loopback only) the LAN.

#include <filesystem>
#include <memory>
#include <stop_token>
#include <vector>

#include "qel/net/lookup/lookup_dir.hpp"
#include "qel/net/lookup/lookup_lan.hpp"

namespace qel::net {

class PeerLookup {
 public:
  // Registers the endpoint; either half that cannot start is left out, never fatal.
  static std::unique_ptr<PeerLookup> start(const NetAddr& own, const std::vector<SocketAddr>& bound,
                                           bool lan_lookup,
                                           const std::filesystem::path& dir = default_lookup_dir());
  // Empty when nothing is known by the deadline or once a stop is requested.
  std::vector<SocketAddr> resolve(const NodeId& id, std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

 private:
  std::filesystem::path dir_;
  std::unique_ptr<LocalRegistration> registration_;
  std::unique_ptr<LanLookup> lan_;
};

}  // namespace qel::net
