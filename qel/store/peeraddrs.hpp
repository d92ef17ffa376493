#pragma once
// The last address through which each peer could be dialled: identity/peer-addrs.json.
// Addresses are opaque JSON values of the networking layer, compared as JSON values.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"

namespace qel::store {

class PeerAddrStore {
 public:
  std::map<std::string, json::Value> addrs;  // node id -> address, in key order

  // Never fails: anything unreadable is the empty store.
  static PeerAddrStore load(const std::filesystem::path& path);
  const json::Value* get(std::string_view node) const;
  // False, and nothing changes, when the node already has an equal value.
  bool set(std::string_view node, json::Value value);
  IoStatus save(const std::filesystem::path& path) const;
  // Load, set and save (only when changed), all under the store's lock.
  static IoStatus update_file(const std::filesystem::path& path, std::string_view node,
                              json::Value value);
};

}  // namespace qel::store

template <>
struct qel::json::Schema<qel::store::PeerAddrStore> {
  using S = qel::store::PeerAddrStore;
  static constexpr std::string_view name = "PeerAddrStore";
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{defaulted<&S::addrs>("addrs")};
};
