#pragma once
// Seed rotations that fall due later: per subnet, a deadline and the revoked members that
// caused it. The caller chooses the file's path.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"

namespace qel::store {

struct PendingRotation {
  uint64_t deadline_ms = 0;
  std::vector<std::string> revokees;  // carried along, never read back here
};

class RotationPending {
 public:
  std::map<std::string, PendingRotation> subnets;  // in name order

  // Never fails: anything unreadable, or any malformed entry, is the empty store.
  static RotationPending load(const std::filesystem::path& path);
  // Names whose deadline is at or before `now_ms`, in name order.
  std::vector<std::string> due_subnets(uint64_t now_ms) const;
  bool remove(std::string_view subnet);
  IoStatus save(const std::filesystem::path& path) const;
  // Load, change, save under the store's lock; saved only when `change` returns true.
  static IoStatus update(const std::filesystem::path& path,
                         const std::function<bool(RotationPending&)>& change);
};

}  // namespace qel::store

template <>
struct qel::json::Schema<qel::store::PendingRotation> {
  using P = qel::store::PendingRotation;
  static constexpr std::string_view name = "PendingRotation";
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{
      required<&P::deadline_ms>("deadline_ms"),
      required<&P::revokees>("revokees"),
  };
};

template <>
struct qel::json::Schema<qel::store::RotationPending> {
  using S = qel::store::RotationPending;
  static constexpr std::string_view name = "RotationPending";
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{defaulted<&S::subnets>("subnets")};
};
