/*
 * Drives a broker through client connections against a fake network host, checking both the
 * replies and what reached the host. Requests that carry an op_id are repeated, on the same broker
 * and after a restart, to show that their effect is not run again once recorded. The last part
 * starts this test binary again as a child that serves a broker on a scratch directory, kills it
 * mid-work, starts a second one on the same directory and counts the effects left in a file.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "qel/daemon/testing/broker_fixture.hpp"
#include "qel/daemon/testing/fake_net_host.hpp"
#include "qel/platform/child_process.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon {
namespace {

using broker_test::BrokerFixture;
using broker_test::eventually;
using broker_test::FakeNetHost;
using broker_test::TestClient;

// A reply without a message yields a placeholder, so the comparison fails with readable text
// instead of dereferencing null.
std::string error_text(const Envelope& e) {
  auto* m = e.payload.find("message");
  return m ? m->as_string() : "<no message>";
}

// Keeps its own reference to the host, so a test can read what the broker did to it.
class BrokerNet : public BrokerFixture {
 protected:
  // Each call makes a fresh host: after a restart its counters begin again, and a dial counted
  // there was made by the new broker.
  void start_with_host() {
    host_ = std::make_shared<FakeNetHost>();
    start(host_);
  }
  std::shared_ptr<FakeNetHost> host_;
};

constexpr const char* kDialOp5 = R"({"addr":{"id":"peer","addrs":[]},"op_id":5})";

TEST_F(BrokerNet, ADialWithAnOpIdHappensOnceAndIsRememberedAcrossRestart) {
  start_with_host();
  auto c = client();
  c->send_json("net-dial", kDialOp5);
  auto first = c->expect("net-dialed");
  EXPECT_TRUE(first.payload.find("applied_now")->as_bool());
  // The identical request is answered from the remembered result: the same conn_id, with
  // applied_now false and no second dial on the host.
  c->send_json("net-dial", kDialOp5);
  auto second = c->expect("net-dialed");
  EXPECT_FALSE(second.payload.find("applied_now")->as_bool());
  EXPECT_EQ(second.payload.find("conn_id")->as_uint(), first.payload.find("conn_id")->as_uint());
  EXPECT_EQ(host_->dials, 1);
  // The same op_id names one network effect, whatever its kind.
  c->send_json("net-stream-open", R"({"conn_id":1,"op_id":5})");
  EXPECT_EQ(error_text(c->expect("error")),
            "stream-open op already applied but its stream is no longer held (broker restarted); "
            "retry with a fresh op_id");
  c.reset();

  // The new broker still knows op 5, but its new host holds no connection to name in the answer,
  // so the client gets an error rather than a silent second dial.
  stop();
  start_with_host();
  auto after = client();
  after->send_json("net-dial", kDialOp5);
  EXPECT_EQ(error_text(after->expect("error")),
            "net-dial op already applied but its connection is no longer held (broker "
            "restarted); retry with a fresh op_id");
  // Zero shows that the refusal came from the remembered op and not from a dial that was tried and
  // failed.
  EXPECT_EQ(host_->dials, 0);
}

// The same host failure is reported bare without an op_id and behind the request's name with one.
// A failed op is not recorded as applied, so its op_id can be used again.
TEST_F(BrokerNet, FailuresKeepTheirHostTextAndLeaveTheOpIdRetryable) {
  start_with_host();
  auto c = client();
  c->send_json("net-dial", R"({"addr":{"id":"dead"}})");
  EXPECT_EQ(error_text(c->expect("error")), "connect failed: peer unreachable");
  c->send_json("net-dial", R"({"addr":{"id":"dead"},"op_id":9})");
  EXPECT_EQ(error_text(c->expect("error")), "net-dial failed: connect failed: peer unreachable");
  // Op 9 failed just before; with a reachable peer it now runs for the first time, hence
  // applied_now is true.
  c->send_json("net-dial", R"({"addr":{"id":"peer"},"op_id":9})");
  EXPECT_TRUE(c->expect("net-dialed").payload.find("applied_now")->as_bool());
  // Op 9 is applied by now, yet the malformed address is still reported: the payload is checked
  // before the op_id is looked up.
  c->send_json("net-dial", R"({"addr":"nope","op_id":9})");
  // Compares only the start of the text, since the rest is the parser's own wording.
  EXPECT_EQ(error_text(c->expect("error")).rfind("bad net-dial addr: ", 0), 0u);
  c->send_json("net-stream-send", R"({"stream_id":99,"data_b64":"YQ=="})");
  EXPECT_EQ(error_text(c->expect("error")), "no such stream 99");
  c->send_json("net-stream-send", R"({"stream_id":99,"data_b64":"YQ==","op_id":3})");
  EXPECT_EQ(error_text(c->expect("error")), "net-stream-send failed: no such stream 99");
  c->send_json("net-stream-open", R"({"conn_id":42})");
  EXPECT_EQ(error_text(c->expect("error")), "no such conn 42");
}

TEST_F(BrokerNet, StreamsOpenSendListAndSubscribe) {
  start_with_host();
  auto c = client();
  c->send_json("net-dial", R"({"addr":{"id":"peer"}})");
  (void)c->expect("net-dialed");
  c->send_json("net-stream-open", R"({"conn_id":1,"op_id":11})");
  auto opened = c->expect("net-stream-opened");
  ASSERT_EQ(opened.payload.find("stream_id")->as_uint(), 1u);
  // Connection 7 was never dialed, but op 11 is already applied, so the op_id decides the answer
  // and no open is attempted.
  c->send_json("net-stream-open", R"({"conn_id":7,"op_id":11})");
  auto again = c->expect("net-stream-opened");
  EXPECT_EQ(again.payload.find("stream_id")->as_uint(), 1u);
  EXPECT_EQ(again.payload.find("conn_id")->as_uint(), 7u);  // the request's, as asked
  EXPECT_FALSE(again.payload.find("applied_now")->as_bool());

  // The first round applies the send and the second only acknowledges it, so the host receives
  // these bytes once.
  for (int i = 0; i < 2; ++i) {
    c->send_json("net-stream-send", R"({"stream_id":1,"data_b64":"aGk=","op_id":7})");
    EXPECT_EQ(c->expect("net-sent").payload.find("applied_now")->as_bool(), i == 0);
  }
  c->send_json("net-stream-send", R"({"stream_id":1,"data_b64":"IQ=="})");  // no reply
  // The listing's reply must be the very next frame, which proves that the send without an op_id
  // was not answered. It also shows that the broker has got past that send before the host's bytes
  // are read.
  c->send("net-streams");
  EXPECT_EQ(c->next().kind, "net-streams-reply");
  // "hi" from op 7 once, although it was sent twice, then "!" from the send without an op_id.
  EXPECT_EQ(host_->sent(1), "hi!");

  c->send_json("net-stream-subscribe", R"({"stream_id":1,"from_seq":0})");
  EXPECT_EQ(c->expect("net-stream-eof").payload.find("stream_id")->as_uint(), 1u);
  c->send_json("net-presence-subscribe", R"({"from_seq":0})");
  c->send("net-dial-loopback");
  auto loop1 = c->expect("net-dialed");
  // A second loopback dial returns the connection of the first instead of making another.
  c->send("net-dial-loopback");
  auto loop2 = c->expect("net-dialed");
  EXPECT_EQ(loop1.payload.find("conn_id")->as_uint(), loop2.payload.find("conn_id")->as_uint());
  EXPECT_TRUE(loop2.payload.find("remote_addr")->is_null());
  EXPECT_TRUE(host_->stream_subscribed(1));
  EXPECT_TRUE(host_->presence_subscribed());
  c.reset();  // the connection's subscriptions go with it
  // The broker notices the closed connection in its own time, so the test polls instead of
  // checking once.
  EXPECT_TRUE(eventually([&] { return !host_->stream_subscribed(1); }));
  EXPECT_TRUE(eventually([&] { return !host_->presence_subscribed(); }));

  auto s = client();
  s->send("net-status");
  auto status = s->expect("net-status-reply");
  EXPECT_TRUE(status.payload.find("enabled")->as_bool());
  EXPECT_EQ(status.payload.find("node_id_hex")->as_string(), std::string(64, 'a'));
}

// The listing of what came since a mark: a page at a time, with the mark to ask after next and
// the request's own mark; a listing past the broker's page is cut to the page.
TEST_F(BrokerNet, StreamsSinceAMarkComeAPageAtATime) {
  // The host is filled before the broker starts, with ids 1 to 1500 in rising order, so the
  // expected marks can be worked out from the ids.
  host_ = std::make_shared<FakeNetHost>();
  for (uint64_t id = 1; id <= 1500; ++id)
    host_->also_listed.push_back(NetStreamInfo{id, 1, std::string(64, 'e'), 1, false, false});
  start(host_);
  auto c = client();
  c->send_json("net-streams-since", R"({"after":0,"max":2})");
  auto first = c->expect("net-streams-since-reply");
  EXPECT_EQ(json::to_text(first.payload),
            R"({"after":0,"streams":[)"
            R"({"stream_id":1,"conn_id":1,"remote_id_hex":")" +
                std::string(64, 'e') +
                R"(","next_seq":1,"finished":false,"initiated_locally":false},)"
                R"({"stream_id":2,"conn_id":1,"remote_id_hex":")" +
                std::string(64, 'e') +
                R"(","next_seq":1,"finished":false,"initiated_locally":false}],"last":2})");
  // Without a max the broker's own page applies: 1024 streams after mark 2 are ids 3 to 1026, so
  // the next mark is 1026.
  c->send_json("net-streams-since", R"({"after":2})");
  auto page = c->expect("net-streams-since-reply");
  EXPECT_EQ(page.payload.find("streams")->as_array().size(), 1024u);
  EXPECT_EQ(page.payload.find("last")->as_uint(), 1026u);
  // With nothing newer, the reply repeats the mark asked about, so a client can go on asking from
  // the same place.
  c->send_json("net-streams-since", R"({"after":1500,"max":9})");
  auto none = c->expect("net-streams-since-reply");
  EXPECT_TRUE(none.payload.find("streams")->as_array().empty());
  EXPECT_EQ(none.payload.find("last")->as_uint(), 1500u);
  c->send_json("net-streams-since", R"({"max":9})");
  EXPECT_EQ(error_text(c->expect("error")), "bad net-streams-since payload: missing field `after`");
  // The whole listing is there as before, for any client that asks for it.
  c->send("net-streams");
  EXPECT_EQ(c->expect("net-streams-reply").payload.find("streams")->as_array().size(), 1500u);
}

// A listing too large for one frame cannot be sent: the asker is told so, rather than waiting for
// a reply that never comes.
TEST_F(BrokerNet, AListingTooLargeForAFrameIsAnsweredWithAnError) {
  host_ = std::make_shared<FakeNetHost>();
  // Each entry takes about 166 bytes of JSON, so 120,000 of them come to nearly 20 MB.
  host_->also_listed.assign(120'000, NetStreamInfo{1, 1, std::string(64, 'e'), 9, true, false});
  start(host_);
  auto c = client();
  c->send("net-streams");
  // Building a listing past the frame limit is slow under the sanitizers on a loaded machine:
  // more than the usual wait for a frame.
  auto reply = c->next(std::chrono::seconds(120));
  EXPECT_EQ(reply.kind, "error");
  EXPECT_EQ(error_text(reply).rfind("frame too large: ", 0), 0u) << error_text(reply);
  // The failed reply costs only that request: the same connection is still served.
  c->send("net-status");
  EXPECT_TRUE(c->expect("net-status-reply").payload.find("enabled")->as_bool());
}

// A connection that follows stream after stream keeps, for its end to undo, only the streams
// still in the host's table: not one entry for every stream it ever followed.
TEST_F(BrokerNet, AConnectionFollowingStreamAfterStreamKeepsOnlyThoseStillListed) {
  start_with_host();
  auto c = client();
  c->send_json("net-dial", R"({"addr":{"id":"peer"}})");
  (void)c->expect("net-dialed");
  constexpr int kStreams = 2000;
  std::vector<uint64_t> still_open;
  for (int i = 0; i < kStreams; ++i) {
    c->send_json("net-stream-open", R"({"conn_id":1})");
    const uint64_t id = c->expect("net-stream-opened").payload.find("stream_id")->as_uint();
    c->send_json("net-stream-subscribe",
                 R"({"stream_id":)" + std::to_string(id) + R"(,"from_seq":0})");
    (void)c->expect("net-stream-eof");
    // Keeps i = 0, 250, ... 1750, which is 8 of the 2000 streams; the others end right after being
    // followed.
    if (i % 250 == 0) {
      still_open.push_back(id);
    } else {
      host_->end_stream(id);
    }
  }
  for (uint64_t id : still_open) EXPECT_TRUE(host_->stream_subscribed(id));
  c.reset();
  // A count of zero is taken to mean that the connection's subscriptions are undone too, so the
  // checks below do not poll.
  EXPECT_TRUE(eventually([&] { return broker_->connection_count() == 0; }));
  // Every stream still listed lost its subscriber; the ended ones are mostly not asked about.
  for (uint64_t id : still_open) EXPECT_FALSE(host_->stream_subscribed(id)) << id;
  // Remembering every stream ever followed would cost about 2000 calls here; the bound allows for
  // ended streams that were not yet pruned.
  EXPECT_LE(host_->unsubscribe_calls(), 2 * ConnectionState::kMinStreamsPruneMark);
}

TEST_F(BrokerNet, PairJoinAnswersFailuresAsRepliesAndNeverEchoesTheCode) {
  start_with_host();
  auto c = client();
  // A wrong code is an ordinary outcome, answered with ok false and a class; only a malformed
  // payload gets an error frame.
  c->send_json("pair-join", R"({"subnet":"home","code":"222222"})");
  auto wrong = c->expect("pair-joined");
  EXPECT_FALSE(wrong.payload.find("ok")->as_bool());
  EXPECT_EQ(wrong.payload.find("class")->as_string(), "wrong-code");
  c->send_json("pair-join", R"({"subnet":"home","code":"111111"})");
  auto ok = c->expect("pair-joined");
  EXPECT_TRUE(ok.payload.find("ok")->as_bool());
  EXPECT_EQ(ok.payload.find("detail")->as_string(), "joined subnet 'home'");

  // Each payload is malformed in another way and carries the digits 987654 somewhere: as a number,
  // beside a bad or missing subnet, in the address, or by position in an array. An error that
  // quoted the offending value would reveal them.
  const std::string bad[] = {
      R"({"subnet":"home","code":987654})",
      R"({"subnet":7,"code":"987654"})",
      R"({"code":"987654"})",
      R"({"subnet":"home","code":"987654","responder_addr":"987654"})",
      R"(["home",987654])",
      R"([7,"987654"])",
  };
  for (const auto& payload : bad) {
    c->send_json("pair-join", payload);
    auto text = error_text(c->expect("error"));
    EXPECT_EQ(text.find("987654"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("bad pair-join ", 0), 0u) << text;
  }
}

// ---- at most once across a broker killed mid-stream -----------------------------------------

constexpr const char* kChildDirVar = "QEL_BROKER_TEST_CHILD_DIR";

// Runs only as the child of the crash test: a broker on the given directory, forever.
TEST(BrokerChild, Serve) {
  // An ordinary run of the tests leaves the variable unset and skips this; only start_child() sets
  // it.
  const char* dir = std::getenv(kChildDirVar);
  if (!dir) GTEST_SKIP() << "runs only as a child of the crash test";
  // The connection and stream 1 are made directly on the host before serving, so each child offers
  // stream 1 without a request that would need an op_id of its own.
  auto host = std::make_shared<FakeNetHost>();
  // The effects go to a file because the host's memory dies with the child, while the parent
  // counts across both runs.
  host->sink_file = std::filesystem::path(dir) / "applied.log";
  (void)host->dial(host->fake_addr("peer"));
  (void)host->open_stream(1);
  BrokerOptions o;
  o.socket_name = "broker.sock";
  o.socket_dir = std::string(dir) + "/sock";
  // Both children use the same path, which is how the second broker learns which ops the first one
  // finished.
  o.journal_path = std::filesystem::path(dir) / "effects.log";
  o.net_host = host;
  o.info_mirror = store_info_mirror(store::DataHome::of_process());
  auto broker = Broker::bind_with(std::move(o));
  ASSERT_TRUE(broker.ok());
  (void)(*broker)->serve();
}

class BrokerCrash : public ::testing::Test {
 protected:
  // Runs this same executable with a filter that selects only the serving test, and passes the
  // directory through the environment.
  platform::ChildProcess start_child() {
    char exe[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it; a failed call leaves an empty
    // path.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n < 0 ? 0 : n] = '\0';
    platform::ProcessSpec spec;
    spec.argv = {exe, "--gtest_filter=BrokerChild.Serve"};
    spec.set_env(kChildDirVar, dir_.path().string());
    auto child = platform::ChildProcess::spawn(spec);
    if (!child) throw std::runtime_error(child.error().message);
    return std::move(*child);
  }
  std::unique_ptr<TestClient> connect() {
    std::unique_ptr<TestClient> c;
    // The child needs time to bind its socket, and the client's constructor throws until then, so
    // connecting is retried. If it never succeeds the result is null, which callers must check.
    eventually([&] {
      try {
        c = std::make_unique<TestClient>((dir_.path() / "sock").string(), "broker.sock");
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
    return c;
  }
  // Each op sends a line of its own, such as "op7", so the file shows how often each one ran.
  static std::string send_req(uint64_t op) {
    std::string data = b64_encode("op" + std::to_string(op) + "\n");
    return R"({"stream_id":1,"op_id":)" + std::to_string(op) + R"(,"data_b64":")" + data + "\"}";
  }
  // Outlives both children and holds the socket, the journal and the effects file they share in
  // turn.
  test_support::ScratchDir dir_;
};

// The first child is killed with requests outstanding, and the second is asked for every op again.
// The acknowledgements from both runs are then compared with the lines in the file.
TEST_F(BrokerCrash, SideEffectsApplyAtMostOncePerOpIdAcrossASigkill) {
  constexpr uint64_t kOps = 40;
  std::set<uint64_t> acked;
  {
    auto child = start_child();
    auto c = connect();
    ASSERT_TRUE(c);
    // All 40 requests are sent before a reply is read, and only 15 replies are awaited, so the
    // kill can land while the other 25 are at any stage.
    for (uint64_t op = 1; op <= kOps; ++op) c->send_json("net-stream-send", send_req(op));
    for (int i = 0; i < 15; ++i)
      acked.insert(c->expect("net-sent").payload.find("op_id")->as_uint());
    (void)child.kill_group(std::chrono::nanoseconds::zero());  // SIGKILL, mid-stream
  }
  std::set<uint64_t> known_after_restart;
  {
    auto child = start_child();
    auto c = connect();
    ASSERT_TRUE(c);
    for (uint64_t op = 1; op <= kOps; ++op) {
      c->send_json("net-stream-send", send_req(op));
      auto sent = c->expect("net-sent");
      EXPECT_EQ(sent.payload.find("op_id")->as_uint(), op);
      // False means that the second broker found the op already recorded, so the first child had
      // finished it.
      if (!sent.payload.find("applied_now")->as_bool()) known_after_restart.insert(op);
    }
    (void)child.kill_group(std::chrono::nanoseconds::zero());
  }
  // An op acknowledged before the kill must be known afterwards: the client was told it was done
  // and may never ask again.
  for (uint64_t op : acked) EXPECT_TRUE(known_after_restart.count(op)) << op;

  std::ifstream in(dir_.path() / "applied.log");
  std::map<std::string, int> counts;
  for (std::string line; std::getline(in, line);) ++counts[line];
  // An op in either set ran in the first child and must not have run again. Any other op was
  // applied by the second child, so it shows one line, or two if the first child had run the
  // effect but was killed before recording it.
  for (uint64_t op = 1; op <= kOps; ++op) {
    int n = counts["op" + std::to_string(op)];
    // Only an effect caught between running and its DONE line may run again after a crash.
    if (acked.count(op) || known_after_restart.count(op))
      EXPECT_EQ(n, 1) << op;
    else
      EXPECT_TRUE(n == 1 || n == 2) << op << " ran " << n << " times";
  }
}

}  // namespace
}  // namespace qel::daemon
