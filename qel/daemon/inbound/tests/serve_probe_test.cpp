// The serve probe over a real broker stream: the answer table and streams without a request.

#include "qel/daemon/inbound/serve_probe.hpp"

#include <gtest/gtest.h>

#include "qel/daemon/testing/host_test_home.hpp"
#include "qel/net/records/serve_probe.hpp"
#include "qel/store/attachment.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/subnet.hpp"

namespace qel::daemon {
namespace {

using net::ServeProbeRecord;

// Both subnets are known but only "away" is detached, so a test can tell an unknown subnet from a
// known one that is not served.
class ServeProbeTest : public ::testing::Test {
 protected:
  ServeProbeTest() {
    store::SubnetStore subnets;
    // The fatal ASSERT macros of gtest cannot be used in a constructor, so a failed setup is
    // recorded here and the test still runs.
    EXPECT_TRUE(subnets.create("home").ok());
    EXPECT_TRUE(subnets.create("away").ok());
    EXPECT_TRUE(subnets.save(home_.data_home().subnet_path()).ok());
    home_.dir().write("identity/attachment.json", R"({"detached":["away"]})");
  }

  std::string probe(std::string_view bytes, bool finish = true) {
    auto outcome = home_.serve(bytes, finish,
                               [&](InboundStream& s) { return serve_probe(s, home_.data_home()); });
    return outcome.ok() ? outcome->debug_form() : "error: " + outcome.error().message;
  }
  static std::string request(const std::string& subnet) {
    return daemon::testing::HostTestHome::line(ServeProbeRecord{net::ServeProbeRequest{subnet}});
  }

  daemon::testing::HostTestHome home_;
};

TEST_F(ServeProbeTest, AnswerTable) {
  const struct {
    std::string subnet;
    bool serving;
  } cases[] = {
      {"home", true},                         // known, attached
      {"away", false},                        // known, detached
      {"elsewhere", false}, {"HOME", false},  // names match exactly
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subnet);
    // The outcome repeats the subnet as it was asked for, while the reply carries only the flag.
    EXPECT_EQ(
        probe(request(c.subnet)),
        DebugStruct("Answered").field("subnet", c.subnet).field("serving", c.serving).finish());
    auto reply = home_.reply();
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.bytes, daemon::testing::HostTestHome::line(
                               ServeProbeRecord{net::ServeProbeReply{c.serving}}));
  }
}

TEST_F(ServeProbeTest, UnreadableStoresCountAsEmpty) {
  home_.dir().write("identity/attachment.json", "{");
  // With attachment.json unreadable nothing counts as detached, so "away" becomes served. This
  // must be checked before subnet.json is broken too, since then no subnet is known and even
  // "home" is not served.
  EXPECT_TRUE(is_serving_subnet(home_.data_home(), "away"));
  home_.dir().write("identity/subnet.json", "{");
  EXPECT_FALSE(is_serving_subnet(home_.data_home(), "home"));
}

TEST_F(ServeProbeTest, OnlyTheFirstRequestIsAnsweredAndRepliesAreSkipped) {
  const std::string bytes =
      "junk\n" + daemon::testing::HostTestHome::line(ServeProbeRecord{net::ServeProbeReply{}}) +
      request("away") + request("home");
  // The "home" request would give true, so the false here proves that the first request was taken
  // and not the last.
  EXPECT_EQ(probe(bytes), R"(Answered { subnet: "away", serving: false })");
}

TEST_F(ServeProbeTest, AStreamThatEndsBeforeARequestIsFinishedEmpty) {
  // The second input is a request without its final newline: an unterminated line is no record,
  // even at the end of the stream.
  for (const std::string& bytes :
       {std::string("not a record\n"), request("home").substr(0, request("home").size() - 1)}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(probe(bytes), R"(BadRequest("stream ended before a request"))");
    auto reply = home_.reply();
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.bytes, "");
  }
}

}  // namespace
}  // namespace qel::daemon
