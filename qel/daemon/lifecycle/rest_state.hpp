#pragma once
// The rest state a session's info.json stores in `rest_state`: "active", "dormant" or
// "suspended", matched exactly (case-sensitive, no trimming). Rest transitions write it; the
// registry round reads it to set the status of this node's rows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::daemon {

enum class RestState : uint8_t { Active = 0, Dormant = 1, Suspended = 2 };

// None for any other text.
std::optional<RestState> parse_rest_state(std::string_view text);
// The stored text: "active", "dormant" or "suspended".
std::string_view rest_state_name(RestState state);
// The debug name: "Active", "Dormant" or "Suspended".
std::string_view rest_state_debug_name(RestState state);

struct SessionRestState {
  RestState rest_state = RestState::Active;
  std::optional<uint64_t> dormant_since_ms;
  std::optional<uint64_t> auto_suspend_after_ms;
  bool operator==(const SessionRestState&) const = default;
};

// From the session directory's info.json; none when it cannot be read, has no `rest_state`, or
// holds a text that is no rest state.
std::optional<SessionRestState> read_session_rest_state(const std::filesystem::path& session_dir);

}  // namespace qel::daemon
