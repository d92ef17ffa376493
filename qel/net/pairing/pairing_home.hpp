#pragma once
// Where the pairing code finds the membership stores of one daemon. Passed explicitly so that
// two daemons can live in one process.

#include <filesystem>

namespace qel::net {

struct PairingHome {
  std::filesystem::path identity;

  std::filesystem::path subnets() const { return identity / "subnet.json"; }
  std::filesystem::path roster() const { return identity / "roster.json"; }
  std::filesystem::path peer_addrs() const { return identity / "peer-addrs.json"; }
  std::filesystem::path attachment() const { return identity / "attachment.json"; }
  std::filesystem::path epoch() const { return identity / "epoch"; }
  std::filesystem::path registry() const { return identity / "registry"; }
};

}  // namespace qel::net
