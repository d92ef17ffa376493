// The record of a pump's asks for peer addresses: kept per peer, in order, answered unchanged.
#include "qel/scenarios/dial_log.hpp"

#include <gtest/gtest.h>

namespace qel::scenarios {
namespace {

using namespace std::chrono_literals;

TEST(DialLogTest, NotesEachAskPerPeerAndAnswersAsTheResolverDoes) {
  DialLog log;
  const daemon::PeerAddrResolver resolver =
      log.recording([](const std::string& node) -> std::optional<json::Value> {
        if (node != "b") return std::nullopt;
        return json::Value("addr-b");
      });
  // A peer never asked for has a count of zero and no gaps.
  EXPECT_EQ(log.ask_count("b"), 0u);
  EXPECT_TRUE(log.gaps("b").empty());
  EXPECT_TRUE(resolver("b").has_value());
  EXPECT_FALSE(resolver("c").has_value());
  EXPECT_TRUE(resolver("b").has_value());
  EXPECT_EQ(log.ask_count("b"), 2u);
  // An ask the resolver answers with nothing still counts.
  EXPECT_EQ(log.ask_count("c"), 1u);
  // A gap lies between two consecutive asks of the same peer, so two asks of "b" give one, and the
  // ask of "c" between them adds none.
  ASSERT_EQ(log.gaps("b").size(), 1u);
  // Both asks may fall within the same millisecond.
  EXPECT_GE(log.gaps("b")[0], 0ms);
}

TEST(DialLogTest, DescribesGapsInMilliseconds) {
  EXPECT_EQ(describe_gaps({}), "none");
  EXPECT_EQ(describe_gaps({512ms, 10040ms}), "512, 10040 ms");
}

}  // namespace
}  // namespace qel::scenarios
