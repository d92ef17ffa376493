#pragma once
// Membership of the subnets: entries per (subnet, node) and tombstones that revoke a pair
// without removing its entry. identity/roster.json. Every lookup takes the first match; the
// lists keep file and append order.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/result.hpp"

namespace qel::store {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<json::Value> address;  // opaque, member order kept
  std::string last_seen;               // milliseconds as decimal text, never parsed here
  uint64_t lease_epoch = 0;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;
};

enum class RosterUpsertOutcome { Inserted = 0, Replaced = 1, Unchanged = 2 };

struct RosterError {
  std::string message;  // the failed step's message
  std::string to_string() const { return "roster store io: " + message; }
};

class RosterStore {
 public:
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;

  static RosterStore load(const std::filesystem::path& path);
  Status<RosterError> save(const std::filesystem::path& path) const;
  // Load, change, save under the store's lock; saved only when `change` returns true.
  static Status<RosterError> update(const std::filesystem::path& path,
                                    const std::function<bool(RosterStore&)>& change);

  // Replaces the stored entry of the pair only for a strictly greater lease epoch.
  RosterUpsertOutcome upsert(RosterEntry entry);
  // Overwrites the pair's entry whatever the lease epochs are.
  void put_member(std::string_view subnet, std::string_view node, std::string label,
                  std::string machine_id, std::optional<json::Value> address, std::string last_seen,
                  uint64_t lease_epoch);

  const RosterEntry* member(std::string_view subnet, std::string_view node) const;
  bool has_tombstone(std::string_view subnet, std::string_view node) const;
  bool is_active_member(std::string_view subnet, std::string_view node) const;
  std::vector<const RosterEntry*> active_members_in(std::string_view subnet) const;
  bool knows_node(std::string_view node) const;
  RosterStore snapshot_for(std::string_view subnet) const;

  // Keeps the first stamp when the pair is tombstoned already.
  void add_tombstone(std::string_view subnet, std::string_view node, std::string stamp);
  bool clear_tombstone(std::string_view subnet, std::string_view node);
};

}  // namespace qel::store

template <>
struct qel::json::Schema<qel::store::RosterEntry> {
  using R = qel::store::RosterEntry;
  static constexpr std::string_view name = "RosterEntry";
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{
      required<&R::pubkey_hex>("pubkey_hex"),
      required<&R::subnet>("subnet"),
      required<&R::label>("label"),
      required<&R::machine_id>("machine_id"),
      optional<&R::address>("address", Omit::IfNone),
      required<&R::last_seen>("last_seen"),
      required<&R::lease_epoch>("lease_epoch"),
  };
};

template <>
struct qel::json::Schema<qel::store::Tombstone> {
  using T = qel::store::Tombstone;
  static constexpr std::string_view name = "Tombstone";
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{
      required<&T::pubkey_hex>("pubkey_hex"),
      required<&T::subnet>("subnet"),
      required<&T::stamp>("stamp"),
  };
};

template <>
struct qel::json::Schema<qel::store::RosterStore> {
  using S = qel::store::RosterStore;
  static constexpr std::string_view name = "RosterStore";
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{
      defaulted<&S::members>("members"),
      defaulted<&S::tombstones>("tombstones"),
  };
};
