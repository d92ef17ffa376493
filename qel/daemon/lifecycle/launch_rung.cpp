/*
 * Maps launch rungs to their names and builds the ladder and command a launch starts from. One
 * table serves both directions: names are looked up by the rung's number, and a forced word is
 * searched for row by row.
 */
#include "qel/daemon/lifecycle/launch_rung.hpp"

#include <array>

namespace qel::daemon {
namespace {

struct RungNames {
  LaunchRung rung;
  std::string_view word;
  std::string_view display;
};

// Row i must hold the rung whose enum value is i, because names_of indexes without a search or a
// bounds check.
constexpr std::array<RungNames, 4> kRungs = {{
    {LaunchRung::Wmi, "wmi", "WMI"},
    {LaunchRung::Schtasks, "schtasks", "SCHTASKS"},
    {LaunchRung::Breakaway, "breakaway", "BREAKAWAY"},
    {LaunchRung::InJob, "injob", "IN_JOB"},
}};

const RungNames& names_of(LaunchRung rung) {
  return kRungs[static_cast<size_t>(rung)];
}

}  // namespace

std::string_view launch_rung_word(LaunchRung rung) {
  return names_of(rung).word;
}

std::string_view launch_rung_display_name(LaunchRung rung) {
  return names_of(rung).display;
}

LaunchLadder default_launch_ladder() {
  return {LaunchRung::Wmi, LaunchRung::Schtasks, LaunchRung::Breakaway, LaunchRung::InJob};
}

LaunchLadder launch_ladder_for(const std::optional<std::string>& forced_rung) {
  if (forced_rung) {
    for (const auto& names : kRungs) {
      // The word is compared, not the display name: "injob" forces that rung, while "IN_JOB" falls
      // through to the default ladder.
      if (*forced_rung == names.word) return LaunchLadder(4, names.rung);
    }
  }
  return default_launch_ladder();
}

LaunchCommand daemon_launch_command(std::string program) {
  return LaunchCommand{std::move(program), {"daemon", "run", "--detached"}};
}

}  // namespace qel::daemon
