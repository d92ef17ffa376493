// The WAN message feed: the intake's outcome table, attestation and the "user-msg" downgrade,
// hostile targets, and the feed's count over a real broker stream.

#include "qel/daemon/inbound/wan_feed.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "qel/base/mutex.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/daemon/registry/registry_membership.hpp"
#include "qel/daemon/testing/host_test_home.hpp"
#include "qel/identity/event.hpp"
#include "qel/msg/wire.hpp"
#include "qel/store/agent_listing.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/spool.hpp"
#include "testing/eventually.hpp"
#include "testing/loopback_socket.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using net::WanMessage;

// A second roster member besides the peer on the stream, used to show that attestation depends on
// which node an instance belongs to.
const std::string kGatewayNode(64, 'e');

// A type of nullopt stands for an instance that states none, which must never attest a sender.
net::Instance row(const std::string& node, std::optional<std::string> type) {
  net::Instance instance;
  instance.node = node;
  instance.epoch = 1;
  instance.endpoint_type = std::move(type);
  return instance;
}

// An agent listening on loopback that keeps the frames it is sent.
class Agent {
 public:
  // The thread starts in the constructor body, when all members exist, and after listen, so a
  // connection made before the first accept waits in the backlog instead of being refused.
  Agent() {
    ::listen(socket_.fd(), 8);
    thread_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept(socket_.fd(), nullptr, nullptr);
        if (conn < 0) return;
        std::string bytes;
        char buf[4096];
        // Reads until the sender closes, so everything sent on one connection counts as a single
        // frame. A read error ends the frame in the same way.
        for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) bytes.append(buf, n);
        ::close(conn);
        if (bytes.empty()) return;  // the wake-up at the end
        // Taken only after the blocking reads, so a slow sender does not hold up bodies().
        MutexLock lock(mu_);
        frames_.push_back(bytes);
      }
    });
  }
  ~Agent() {
    // Wakes the accept loop with an empty connection.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&socket_.address()),
                    sizeof socket_.address());
    ::close(fd);
    // The thread uses socket_, mu_ and frames_, so it must be joined before they are destroyed;
    // destroying a std::thread that is still joinable would also end the program.
    thread_.join();
  }
  std::string address() const { return socket_.host_port(); }
  // The bodies (payloads) of the frames received, in order.
  std::vector<std::string> bodies() {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    // The header length is big-endian, and only its low two bytes are used, which holds for
    // headers below 65536 bytes. With frame[6] = 0x01 and frame[7] = 0x2C the header has 300 bytes
    // and the payload starts at offset 308, after the two length fields.
    for (const auto& frame : frames_) {
      // u32 body length, u32 header length, header, payload.
      const auto header = static_cast<size_t>(static_cast<uint8_t>(frame[7])) |
                          (static_cast<size_t>(static_cast<uint8_t>(frame[6])) << 8);
      out.push_back(frame.substr(8 + header));
    }
    return out;
  }

 private:
  test_support::LoopbackSocket socket_{SOCK_STREAM};
  std::thread thread_;
  // The accept thread appends to frames_ while the test thread reads it.
  Mutex mu_;
  std::vector<std::string> frames_ GUARDED_BY(mu_);
};

class WanFeedTest : public ::testing::Test {
 protected:
  WanFeedTest()
      : registry_(std::string(64, 'a'), store::EpochCounter::open(home_.home() / "epoch"),
                  home_.home() / "registry", home_.data_home(), options()) {
    // Both nodes are on the "home" roster, so what separates "gw" from "gw-elsewhere" is the node
    // each belongs to and not membership.
    RegistryMembership membership;
    membership.subnets = {"home"};
    membership.roster.put_member("home", home_.remote(), "p", "m", std::nullopt, "0", 1);
    membership.roster.put_member("home", kGatewayNode, "g", "m", std::nullopt, "0", 1);
    // "gw" is a gateway on the stream's node, "gw-elsewhere" on another node, "agent-sender" a
    // ready agent on the stream's node.
    registry_.apply_updates(home_.remote(),
                            {{"home", "gw", row(home_.remote(), "gateway")},
                             {"home", "agent-sender", row(home_.remote(), "ready_agent")}},
                            membership);
    registry_.apply_updates(kGatewayNode, {{"home", "gw-elsewhere", row(kGatewayNode, "gateway")}},
                            membership);
  }
  // Static because the constructor calls it while registry_ is still being initialized; it touches
  // no fixture member. The empty rename_sleep makes any wait taken through it cost no time.
  static RegistryHostOptions options() {
    RegistryHostOptions o;
    o.logger = std::make_shared<MemoryLogger>();
    o.rename_sleep = [](std::chrono::milliseconds) {};
    return o;
  }

  fs::path owlery() const { return home_.data_home().owlery_dir(); }
  // A record with nothing but a pid is enough for the intake to take the name as a session. As
  // long as no agent is registered for it, messages go to its spool.
  void make_session(const std::string& name) {
    fs::create_directories(store::session_dir(home_.data_home().owlery_dir(), name));
    std::ofstream(store::session_info_path(home_.data_home().owlery_dir(), name)) << R"({"pid":0})";
  }
  // The row carries the pid of the test process itself, which is alive for as long as the test
  // runs.
  void register_agent(const std::string& id, const std::string& address) {
    auto db = store::agent_listing_open(owlery());
    auto stmt =
        db->prepare("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'now')");
    ASSERT_TRUE(stmt->bind(1, id).ok() && stmt->bind(2, address).ok() &&
                stmt->bind(3, int64_t{::getpid()}).ok());
    ASSERT_TRUE(stmt->run().ok());
  }
  // Bodies come back in the order they were spooled. A session that never got a message gives an
  // empty list, which the outcome table relies on for "closed".
  std::vector<std::string> spooled(const std::string& name) {
    std::vector<std::string> out;
    const auto pending =
        store::spool_pending(store::session_dir(home_.data_home().owlery_dir(), name));
    for (const auto& m : pending.value()) out.push_back(m.body);
    return out;
  }
  // An empty remote means the peer on the stream, so an empty node id cannot be tested through
  // this helper.
  WanIntake intake(const WanMessage& m, const std::string& remote = "") {
    return intake_wan_message(m, remote.empty() ? home_.remote() : remote, home_.data_home(),
                              owlery(), registry_);
  }

  // registry_ keeps its files under home_, so home_ must be declared first: it is then built
  // before the registry and destroyed after it.
  daemon::testing::HostTestHome home_;
  RegistryHost registry_;
};

// The rows share their sessions and must run in this order. A duplicate is decided by target and
// op id, not by text: "op-1" sent again to "alpha" is dropped although its body differs, while the
// same id is new to "beta".
TEST_F(WanFeedTest, IntakeOutcomeTable) {
  make_session("alpha");
  make_session("beta");
  make_session("closed");
  home_.dir().write("identity/trust/access.json",
                    R"({"entries":[{"endpoint":"closed","nodes":[]}]})");
  const std::string stranger(64, 'd');
  const struct {
    const char* what;
    WanMessage message;
    std::string remote;  // empty: the member peer
    WanIntake outcome;
  } cases[] = {
      {"first message to a session without an agent",
       {"alpha", "s", "hello", "op-1"},
       "",
       WanIntake::Spooled},
      {"the same op id again", {"alpha", "s", "hello again", "op-1"}, "", WanIntake::Duplicate},
      {"the same op id for another target", {"beta", "s", "hi", "op-1"}, "", WanIntake::Spooled},
      {"no session record", {"nobody", "s", "hi", "op-2"}, "", WanIntake::Failed},
      {"a listed endpoint that does not list the peer",
       {"closed", "s", "hi", "op-3"},
       "",
       WanIntake::Refused},
      {"a stranger to the mesh", {"alpha", "s", "hi", "op-4"}, stranger, WanIntake::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wan_intake_name(intake(c.message, c.remote)), wan_intake_name(c.outcome));
  }
  // "hello again" was a duplicate and the stranger's "hi" was refused, so neither may show up
  // here.
  EXPECT_EQ(spooled("alpha"), std::vector<std::string>{"hello"});
  EXPECT_EQ(spooled("beta"), std::vector<std::string>{"hi"});
  EXPECT_TRUE(spooled("closed").empty());
}

// The same contact row leaves rest control closed; only messages honour it.
TEST_F(WanFeedTest, ARecentContactOpensAListedEndpointForMessagesOnly) {
  make_session("closed");
  home_.dir().write("identity/trust/access.json",
                    R"({"entries":[{"endpoint":"closed","nodes":[]}]})");
  EXPECT_EQ(intake({"closed", "s", "hi", "op-1"}), WanIntake::Refused);
  home_.dir().write("identity/trust/recent-outbound.json",
                    R"({"rows":[{"endpoint":"closed","node":")" + home_.remote() + R"(","ts_ms":)" +
                        std::to_string(now_unix_ms()) + "}]}");
  // The earlier refusal must not have used up "op-1", or this retry would come back as a duplicate
  // and the message would be lost.
  EXPECT_EQ(intake({"closed", "s", "hi", "op-1"}), WanIntake::Spooled);
  // A recent contact never opens the mesh to a stranger.
  home_.admit_remote(false);
  // The contact row is still there and the op id is new, so only the lost membership can explain
  // the refusal.
  EXPECT_EQ(intake({"closed", "s", "hi", "op-2"}), WanIntake::Refused);
}

// Live delivery bypasses the pending queue but must still note the op id in the session's spool.
// Without that note a sender's retry would reach the agent twice.
TEST_F(WanFeedTest, LiveDeliveryIsRecordedSoARepeatIsADuplicate) {
  make_session("alpha");
  Agent agent;
  register_agent("alpha", agent.address());
  EXPECT_EQ(intake({"alpha", "s", "live", "op-1"}), WanIntake::Delivered);
  EXPECT_EQ(intake({"alpha", "s", "live", "op-1"}), WanIntake::Duplicate);
  EXPECT_EQ(
      store::spool_wan_seen(store::session_dir(home_.data_home().owlery_dir(), "alpha"), "op-1")
          .value(),
      true);
  EXPECT_TRUE(spooled("alpha").empty());
  // The agent stores the frame once the connection closes.
  EXPECT_TRUE(test_support::eventually([&] { return agent.bodies().size() == 1; }));
  EXPECT_EQ(agent.bodies(), std::vector<std::string>{"live"});
}

TEST_F(WanFeedTest, HostileTargetsNeverBecomePaths) {
  // Sessions beside and above the owlery that a careless join would reach.
  home_.dir().write("x/info.json", "{}");
  home_.dir().write("info.json", "{}");
  // The explicit length of 3 keeps the NUL inside the last target; built from the bare literal,
  // the string would stop at "a".
  for (const std::string& target : std::vector<std::string>{"../x", "..", ".", "", "a/b", "/etc",
                                                            "..-w1", std::string("a\0b", 3)}) {
    SCOPED_TRACE(target);
    // The records written above make ".." and "../x" look like sessions, so Failed has to come
    // from the name and not from a missing info.json.
    EXPECT_EQ(intake({target, "s", "hi", "op"}), WanIntake::Failed);
  }
  EXPECT_FALSE(fs::exists(home_.home() / "x" / "spool.db"));
  EXPECT_FALSE(fs::exists(home_.home() / "spool.db"));
  // Covers "" and ".", which would join to the owlery directory itself.
  EXPECT_FALSE(fs::exists(owlery() / "spool.db"));
}

TEST_F(WanFeedTest, ASpoolThatCannotBeOpenedFails) {
  make_session("alpha");
  // A directory in the place of the database file cannot be opened as one. With no agent
  // registered either, the message has nowhere to go, and the intake must say so instead of
  // reporting it as spooled.
  fs::create_directories(store::session_dir(home_.data_home().owlery_dir(), "alpha") / "spool.db");
  EXPECT_EQ(intake({"alpha", "s", "hi", "op-1"}), WanIntake::Failed);
}

// One row has to carry both the stream's node and the exact type "gateway"; it may stand anywhere
// in the list. The third case has the right type on the wrong node, the fourth the right node with
// the wrong type.
TEST_F(WanFeedTest, AttestationTable) {
  const std::string r = home_.remote();
  const struct {
    const char* what;
    std::vector<net::Instance> rows;
    bool attested;
  } cases[] = {
      {"a gateway on the stream's node", {row(r, "gateway")}, true},
      {"a gateway among other rows", {row(kGatewayNode, "ready_agent"), row(r, "gateway")}, true},
      {"a gateway on another node", {row(kGatewayNode, "gateway")}, false},
      {"a ready agent on the stream's node", {row(r, "ready_agent")}, false},
      {"no endpoint type", {row(r, std::nullopt)}, false},
      {"another letter case", {row(r, "Gateway")}, false},
      {"no rows", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(attest_sender_node(c.rows, r), c.attested);
  }
}

// A downgrade keeps only the sender and the body: "via" is dropped, while the angle brackets and
// the line break in the text must survive being parsed and rendered again. A missing sender
// becomes an empty one. Attested events, other types and text that is no EVENT pass through
// unchanged.
TEST_F(WanFeedTest, DowngradeTable) {
  const std::string user_msg = identity::render_event("user-msg", {{"from", "bob"}, {"via", "x"}},
                                                      "hi <there>\nsecond line");
  const std::string no_from = identity::render_event("user-msg", {}, "body");
  const std::string other = identity::render_event("msg", {{"from", "bob"}}, "body");
  const struct {
    const char* what;
    std::string body;
    bool attested;
    std::string delivered;
  } cases[] = {
      {"unattested user-msg", user_msg, false,
       identity::render_msg_event("bob", "hi <there>\nsecond line")},
      {"attested user-msg", user_msg, true, user_msg},
      {"user-msg without a sender", no_from, false, identity::render_msg_event("", "body")},
      {"another type", other, false, other},
      {"not an EVENT", "plain text", false, "plain text"},
      {"an EVENT- prefix is no EVENT", "<EVENT-x type=\"user-msg\">b</EVENT>", false,
       "<EVENT-x type=\"user-msg\">b</EVENT>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(downgrade_unattested(c.body, c.attested), c.delivered);
  }
}

// The sender name comes from the message itself, so it counts only if the registry has a gateway
// of that name on the stream's node. "gw-elsewhere" fails on the node and "agent-sender" on the
// type. Their messages are still spooled, since a missing attestation changes the body and does
// not refuse the message.
TEST_F(WanFeedTest, TheIntakeDowngradesUnlessTheSenderIsAGatewayOnTheStreamsNode) {
  make_session("alpha");
  const std::string body = identity::render_event("user-msg", {{"from", "bob"}}, "do it");
  EXPECT_EQ(intake({"alpha", "gw", body, "1"}), WanIntake::Spooled);
  EXPECT_EQ(intake({"alpha", "gw-elsewhere", body, "2"}), WanIntake::Spooled);
  EXPECT_EQ(intake({"alpha", "agent-sender", body, "3"}), WanIntake::Spooled);
  EXPECT_EQ(spooled("alpha"),
            (std::vector<std::string>{body, identity::render_msg_event("bob", "do it"),
                                      identity::render_msg_event("bob", "do it")}));
}

TEST_F(WanFeedTest, TheFeedCountsWhatDecodedWhateverItsOutcome) {
  make_session("alpha");
  auto line = [](const WanMessage& m) { return daemon::testing::HostTestHome::line(m); };
  auto feed = [&](const std::string& bytes) {
    auto summary = home_.serve(bytes, true, [&](InboundStream& s) {
      auto served = serve_wan_feed(s, home_.remote(), home_.data_home(), owlery(), registry_);
      (void)s.finish();  // as the dispatcher does after every host
      return served;
    });
    return summary.ok() ? *summary : "error: " + summary.error().message;
  };
  // Of the three lines the first is spooled, the second has only a target and does not decode, and
  // the third decodes but fails because "nobody" has no session. The count is therefore 2,
  // although one message was stored.
  EXPECT_EQ(feed(line({"alpha", "s", "one", "1"}) + "{\"target\":\"alpha\"}\n" +
                 line({"nobody", "s", "two", "2"})),
            "wan feed: 2 record(s)");
  EXPECT_EQ(feed(""), "wan feed: 0 record(s)");
  const std::string last = line({"alpha", "s", "three", "3"});
  // Without its newline the line is no record, so "three" is neither counted nor spooled.
  EXPECT_EQ(feed(last.substr(0, last.size() - 1)), "wan feed: 0 record(s)");
  EXPECT_EQ(spooled("alpha"), std::vector<std::string>{"one"});
  // Nothing was written back.
  auto reply = home_.reply();
  EXPECT_EQ(reply.bytes, "");
}

}  // namespace
}  // namespace qel::daemon
