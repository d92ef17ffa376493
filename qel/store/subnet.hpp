#pragma once
// The subnets this machine belongs to, with their seeds: identity/subnet.json.
//
// A plain value: load it, query and change it in memory, save it. The file holds secrets, so
// it is written 0600 inside an owner-only directory. `update` runs a whole load-change-save
// cycle under the store's lock; callers that change the file should prefer it.

#include <array>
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

inline constexpr size_t kSeedLen = 20;
using SubnetSeed = std::array<uint8_t, kSeedLen>;

struct SubnetRecord {
  std::string name;
  std::string seed_hex;
  uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;  // whole seconds since the Unix epoch, as decimal text
  bool hide_new_endpoints = false;

  // The 20 seed bytes; none unless seed_hex is exactly 40 hex digits (either case).
  std::optional<SubnetSeed> seed_bytes() const;
};

struct SubnetError {
  enum class Kind { Exists, NotFound, EpochOverflow, Io };
  Kind kind;
  std::string detail;  // the subnet name, or the failed step's message for Io

  static SubnetError io(std::string message) { return {Kind::Io, std::move(message)}; }
  std::string to_string() const;
};

class SubnetStore {
 public:
  std::vector<SubnetRecord> subnets;

  // Never fails: a missing, unreadable or unparsable file gives the empty store.
  static SubnetStore load(const std::filesystem::path& path);
  Status<SubnetError> save(const std::filesystem::path& path) const;

  // Load, change, save under the store's lock; saved only when `change` returns true.
  static Status<SubnetError> update(const std::filesystem::path& path,
                                    const std::function<bool(SubnetStore&)>& change);

  // The returned records live inside the store until it is changed again.
  Result<SubnetRecord*, SubnetError> create(std::string_view name);
  Result<SubnetRecord*, SubnetError> add_with_seed(std::string_view name, const SubnetSeed& seed,
                                                   uint64_t epoch);
  // Refused with EpochOverflow, the record untouched, when the epoch cannot grow any more.
  Result<SubnetRecord*, SubnetError> rotate_seed(std::string_view name);
  const SubnetRecord* get(std::string_view name) const;
  SubnetRecord* get(std::string_view name);
};

}  // namespace qel::store

template <>
struct qel::json::Schema<qel::store::SubnetRecord> {
  using R = qel::store::SubnetRecord;
  static constexpr std::string_view name = "SubnetRecord";
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{
      required<&R::name>("name"),
      required<&R::seed_hex>("seed_hex"),
      required<&R::epoch>("epoch"),
      optional<&R::prev_seed_hex>("prev_seed_hex", Omit::IfNone),
      optional<&R::user>("user", Omit::IfNone),
      required<&R::created>("created"),
      defaulted<&R::hide_new_endpoints>("hide_new_endpoints"),
  };
};

template <>
struct qel::json::Schema<qel::store::SubnetStore> {
  using S = qel::store::SubnetStore;
  static constexpr std::string_view name = "SubnetStore";
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{defaulted<&S::subnets>("subnets")};
};
