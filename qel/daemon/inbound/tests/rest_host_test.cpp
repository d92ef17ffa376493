// The rest host over a real broker stream: the reply for each kind of request, refusals, and
// endpoint names that are no session names.

#include "qel/daemon/inbound/rest_host.hpp"

#include <gtest/gtest.h>

#include "qel/daemon/testing/host_test_home.hpp"
#include "qel/net/records/rest.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/info.hpp"
#include "qel/store/session_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using net::RestRecord;

// Each request goes through serve_rest on a stream from home_, while rest_ works on session
// records under the same data home, so the tests can compare the outcome, the peer's bytes and the
// record on disk.
class RestHostTest : public ::testing::Test {
 protected:
  RestHostTest() : rest_(config(), home_.data_home()) {}
  RestStates::Config config() {
    RestStates::Config c;
    c.logger = log_;
    c.clock = clock_;
    return c;
  }

  // ASSERT_TRUE returns only from this helper, so a failed write is recorded as a failure but the
  // calling test runs on.
  void make_session(const std::string& name, const std::string& state) {
    auto info = store::InfoJson::make(name, "t", 0, "s", "ready");
    info.rest_state = state;
    fs::create_directories(store::session_dir(home_.data_home().owlery_dir(), name));
    ASSERT_TRUE(
        store::write_info(store::session_dir(home_.data_home().owlery_dir(), name), info).ok());
  }
  // Gives nullopt both for a record that cannot be read and for one without a rest state.
  std::optional<std::string> state_of(const std::string& name) {
    auto info = store::read_info(store::session_dir(home_.data_home().owlery_dir(), name));
    return info ? info->rest_state : std::nullopt;
  }
  // The fixed op id "op-7" appears in the BadRequest outcomes expected below but not in the
  // replies to the peer.
  static std::string request(const std::string& endpoint, const std::string& event) {
    return daemon::testing::HostTestHome::line(
        RestRecord{net::RestRequest{endpoint, event, "op-7"}});
  }
  static std::string reply_line(const std::string& outcome, const std::string& detail) {
    return daemon::testing::HostTestHome::line(RestRecord{net::RestReply{outcome, detail}});
  }
  // The outcome's debug form and what the peer received.
  std::pair<std::string, std::string> rest(const std::string& bytes) {
    auto outcome = home_.serve(bytes, true, [&](InboundStream& s) {
      return serve_rest(s, home_.remote(), std::nullopt, rest_, *clock_);
    });
    // The stream must have ended for every outcome, a refusal included, so that the peer is not
    // left waiting.
    auto reply = home_.reply();
    EXPECT_TRUE(reply.ended);
    return {outcome.ok() ? outcome->debug_form() : "error: " + outcome.error().message,
            reply.bytes};
  }

  // Declaration order matters: the initializer of rest_ calls config(), which copies log_ and
  // clock_, and takes the data home from home_, so these three must be constructed before it.
  daemon::testing::HostTestHome home_;
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1'000'000);
  RestStates rest_;
};

// For a wake of a dormant session the three results are Edge("dormant->active"), an "edge" reply
// with the same detail, and "active" on disk. A wake of an active one is no error but gives
// "no_edge" and changes nothing.
TEST_F(RestHostTest, RequestTable) {
  const std::string no_session = "info.json absent or unreadable — not a hosted perch";
  const struct {
    const char* what;
    std::string state_before;  // of session "alpha"; empty: no session
    std::string endpoint;
    std::string event;
    std::string outcome;
    std::string reply;
    std::string state_after;
  } cases[] = {
      {"wake a dormant session", "dormant", "alpha", "wake", R"(Edge("dormant->active"))",
       reply_line("edge", "dormant->active"), "active"},
      {"wake an active one", "active", "alpha", "wake", "NoEdge", reply_line("no_edge", ""),
       "active"},
      {"suspend an active one", "active", "alpha", "suspend", R"(Edge("active->suspended"))",
       reply_line("edge", "active->suspended"), "suspended"},
      {"an unknown event", "dormant", "alpha", "sleep",
       R"x(BadRequest("unknown event sleep (op op-7)"))x",
       reply_line("fail", "unknown rest event sleep"), "dormant"},
      {"events match exactly", "dormant", "alpha", "Wake",
       R"x(BadRequest("unknown event Wake (op op-7)"))x",
       reply_line("fail", "unknown rest event Wake"), "dormant"},
      {"a missing session", "", "alpha", "wake", "Failed(\"" + no_session + "\")",
       reply_line("fail", no_session), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // Without this the last row would still find "alpha", left dormant by the row before, and
    // would wake it instead of failing.
    fs::remove_all(home_.data_home().owlery_dir(), ignored);
    if (!c.state_before.empty()) make_session("alpha", c.state_before);
    auto [outcome, reply] = rest(request(c.endpoint, c.event));
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(state_of("alpha").value_or(""), c.state_after);
  }
}

TEST_F(RestHostTest, ADeniedAskerGetsNoReplyButAnUnknownEventIsAnsweredFirst) {
  make_session("alpha", "dormant");
  // An entry with an empty node list closes "alpha" to this peer, while an endpoint without an
  // entry is open.
  home_.dir().write("identity/trust/access.json",
                    R"({"entries":[{"endpoint":"alpha","nodes":[]}]})");
  // A recent contact never opens an endpoint to rest control.
  home_.dir().write("identity/trust/recent-outbound.json",
                    R"({"rows":[{"endpoint":"alpha","node":")" + home_.remote() + R"(","ts_ms":)" +
                        std::to_string(now_unix_ms()) + "}]}");
  // The contact row names this peer, this endpoint and the present time, so the refusal cannot
  // come from a stale or foreign row. The empty bytes mean that the peer is given no reason.
  EXPECT_EQ(rest(request("alpha", "wake")), std::make_pair(std::string("Refused"), std::string()));
  EXPECT_EQ(rest(request("alpha", "sleep")).second, reply_line("fail", "unknown rest event sleep"));
  EXPECT_EQ(state_of("alpha"), "dormant");

  // A stranger to the mesh is refused the same way, on an open endpoint too.
  fs::remove(home_.data_home().access_path());
  // With access.json gone "alpha" is open, so the refusal below rests on mesh membership alone.
  home_.admit_remote(false);
  EXPECT_EQ(rest(request("alpha", "wake")), std::make_pair(std::string("Refused"), std::string()));
  EXPECT_EQ(state_of("alpha"), "dormant");
}

TEST_F(RestHostTest, HostileEndpointsNameNoSession) {
  // A session record outside the owlery that a careless join would reach.
  home_.dir().write("victim/info.json", R"({"id":"v","started":"t","pid":0,"session_id":"s",)"
                                        R"("state":"ready","rest_state":"dormant"})");
  for (const std::string& endpoint :
       std::vector<std::string>{"../victim", "..", ".", "", "a/b", "/tmp", "..-w1"}) {
    SCOPED_TRACE(endpoint);
    // The outcome is the one for a missing session, so a bad name is not told apart from an absent
    // one.
    auto [outcome, reply] = rest(request(endpoint, "wake"));
    EXPECT_EQ(outcome, R"(Failed("info.json absent or unreadable — not a hosted perch"))");
  }
  // The record is complete and dormant, so a wake that reached it would have left it "active".
  auto victim = store::read_info(home_.home() / "victim");
  ASSERT_TRUE(victim);
  EXPECT_EQ(victim->rest_state, "dormant");
  // A lock file here would show that the record had been opened for an update even if its state
  // came out unchanged.
  EXPECT_FALSE(fs::exists(home_.home() / "victim" / ".info.lock"));
}

TEST_F(RestHostTest, AStreamThatEndsBeforeARequestIsFinishedEmpty) {
  make_session("alpha", "dormant");
  // A reply record decodes but is no request, and junk does not decode; both are skipped until the
  // bytes run out. The stream then ends without a reply.
  EXPECT_EQ(
      rest(reply_line("edge", "x") + "junk\n"),
      std::make_pair(std::string(R"(BadRequest("stream ended before a request"))"), std::string()));
  EXPECT_EQ(state_of("alpha"), "dormant");
}

}  // namespace
}  // namespace qel::daemon
