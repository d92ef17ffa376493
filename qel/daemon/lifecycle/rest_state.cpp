/*
 * Converts rest states to and from their text and reads a session's stored state together with its
 * two timing values. Names and enum values are tied by position in the tables.
 */
#include "qel/daemon/lifecycle/rest_state.hpp"

#include <array>

#include "qel/store/info.hpp"

namespace qel::daemon {
namespace {

// Position i names the state with value i in both tables; reordering one without the enum would
// change the meaning of stored records.
constexpr std::array<std::string_view, 3> kNames = {"active", "dormant", "suspended"};
constexpr std::array<std::string_view, 3> kDebugNames = {"Active", "Dormant", "Suspended"};

}  // namespace

std::optional<RestState> parse_rest_state(std::string_view text) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == text) return static_cast<RestState>(i);
  return std::nullopt;
}

std::string_view rest_state_name(RestState state) {
  return kNames[static_cast<size_t>(state)];
}

std::string_view rest_state_debug_name(RestState state) {
  return kDebugNames[static_cast<size_t>(state)];
}

std::optional<SessionRestState> read_session_rest_state(const std::filesystem::path& session_dir) {
  auto info = store::read_info(session_dir);
  if (!info || !info->rest_state) return std::nullopt;
  auto state = parse_rest_state(*info->rest_state);
  // Unknown text is not read as Active here, so the caller can tell it from a real state.
  if (!state) return std::nullopt;
  return SessionRestState{*state, info->dormant_since_ms, info->auto_suspend_after_ms};
}

}  // namespace qel::daemon
