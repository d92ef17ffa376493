/*
 * Checks EndpointKind::parse and is_gateway against one table of type texts.
 */
#include "qel/identity/endpoint_id.hpp"

#include <gtest/gtest.h>

namespace qel::identity {
namespace {

// The near misses matter most: "Ready_agent" differs by one capital and must become Other with its
// text whole, and "shell:" must stay Shell though no name follows.
TEST(EndpointKind, ParseTable) {
  using Tag = EndpointKind::Tag;
  const struct {
    std::string text;
    EndpointKind kind;
    bool gateway;
  } cases[] = {
      {"ready_agent", {Tag::ReadyAgent, ""}, false},
      {"Ready_agent", {Tag::Other, "Ready_agent"}, false},
      {"live_agent", {Tag::LiveAgent, ""}, false},
      {"psyche", {Tag::Psyche, ""}, false},
      {"worker", {Tag::Worker, ""}, false},
      {"qel_node", {Tag::QelNode, ""}, false},
      {"presence_channel", {Tag::PresenceChannel, ""}, false},
      {"shell:", {Tag::Shell, ""}, false},
      {"shell:pwsh", {Tag::Shell, "pwsh"}, false},
      {"gateway", {Tag::Other, "gateway"}, true},
      {"Gateway", {Tag::Other, "Gateway"}, false},
      {"", {Tag::Other, ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto kind = EndpointKind::parse(c.text);
    EXPECT_EQ(kind, c.kind);
    // Checked apart from the kind because a gateway has no tag of its own: it is Other with the
    // exact text "gateway".
    EXPECT_EQ(kind.is_gateway(), c.gateway);
  }
}

}  // namespace
}  // namespace qel::identity
