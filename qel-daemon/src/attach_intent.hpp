#pragma once
// What a subscriber asks for: to watch, to control, or to take control from whoever holds it.
// Shared by the local "subscribe" request and the peer attach record.

#include <array>
#include <string_view>
#include <utility>

#include "qel/base/json.hpp"

namespace qel::daemon {

enum class AttachIntent { Viewer, Control, Take };

}  // namespace qel::daemon

template <>
struct qel::json::EnumSchema<qel::daemon::AttachIntent> {
  using E = qel::daemon::AttachIntent;
  static constexpr std::string_view name = "AttachIntent";
  static constexpr std::array<std::pair<E, std::string_view>, 3> variants{
      {{E::Viewer, "viewer"}, {E::Control, "control"}, {E::Take, "take"}}};
};
