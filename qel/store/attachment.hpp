#pragma once
// The subnets this machine is detached from (still a member, but neither serving nor pumping
// them): identity/attachment.json. Read only; the user's tools write it.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/store/subnet.hpp"

namespace qel::store {

class AttachmentStore {
 public:
  std::set<std::string> detached;

  static AttachmentStore load(const std::filesystem::path& path);

  bool is_detached(std::string_view subnet) const;
  // Drops every record of a detached subnet; the others keep their order.
  void retain_attached(std::vector<SubnetRecord>& subnets) const;
};

}  // namespace qel::store

template <>
struct qel::json::Schema<qel::store::AttachmentStore> {
  using S = qel::store::AttachmentStore;
  static constexpr std::string_view name = "AttachmentStore";
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{defaulted<&S::detached>("detached")};
};
