/*
 * Sorts an endpoint type into a tag by exact, case-sensitive match, keeping text only for Shell
 * and Other.
 */
#include "qel/identity/endpoint_id.hpp"

namespace qel::identity {

EndpointKind EndpointKind::parse(std::string_view type) {
  static constexpr struct {
    std::string_view text;
    Tag tag;
  } kFixed[] = {
      {"ready_agent", Tag::ReadyAgent}, {"live_agent", Tag::LiveAgent},
      {"psyche", Tag::Psyche},          {"worker", Tag::Worker},
      {"qel_node", Tag::QelNode},       {"presence_channel", Tag::PresenceChannel},
  };
  for (const auto& fixed : kFixed) {
    if (type == fixed.text) return {fixed.tag, {}};
  }
  // The name may be empty: "shell:" is Shell with empty text, while "shell" without the colon
  // falls through to Other.
  constexpr std::string_view kShell = "shell:";
  if (type.starts_with(kShell)) return {Tag::Shell, std::string(type.substr(kShell.size()))};
  return {Tag::Other, std::string(type)};
}

}  // namespace qel::identity
