// The attach host against a stand-in broker, for what a real broker does only under load or at
// awkward moments: skipped output frames replayed or lost for good, answers that come after
// input, evictions in quick succession, and requests a peer should not send.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>

#include "qel/base/base64.hpp"
#include "qel/daemon/attach/attach_host.hpp"
#include "qel/daemon/attach/tests/scripted_broker.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/net/records/attach.hpp"
#include "qel/net/records/ndjson.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/roster.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using attach_test::ScriptedBroker;
using net::AttachRecord;
using platform::LocalStream;

constexpr uint64_t kStream = 11;
constexpr uint64_t kSession = 7;
const std::string kAsker(64, 'b');

std::string line(const AttachRecord& r) {
  return net::encode_ndjson_line(r);
}
std::string request(net::AttachIntent intent, uint64_t session = kSession, uint64_t from = 0) {
  return line(AttachRecord{net::AttachRequest{session, from, intent}});
}
std::string input(std::string_view bytes, uint64_t op) {
  return line(AttachRecord{net::AttachInput{b64_encode(bytes), op}});
}

class AttachScriptTest : public ::testing::Test {
 protected:
  AttachScriptTest() {
    fs::create_directories(dir_.path() / "sock");
    fs::permissions(dir_.path() / "sock", fs::perms::owner_all);
    store::RosterStore roster;
    roster.put_member("home", kAsker, "peer", "m", std::nullopt, "0", 1);
    EXPECT_TRUE(roster.save(data_home_.roster_path()).ok());
    broker_.emplace((dir_.path() / "sock").string());
  }

  // Starts the host on a link of its own; the broker's side of that link and of the host's send
  // connection, with the stream subscription already read.
  void start(AttachHostOptions options = {}) {
    options_ = std::move(options);
    host_ = std::async(std::launch::async, [this]() -> IoResult<AttachOutcome> {
      BrainConn link = QEL_TRY(connect_broker(broker_->socket()));
      return serve_attach(link, broker_->socket(), kStream, target_, kAsker, data_home_, 0,
                          options_);
    });
    link_ = broker_->conn(0);
    auto subscribe = ScriptedBroker::expect(*link_, "net-stream-subscribe");
    EXPECT_EQ(subscribe.payload.find("stream_id")->as_uint(), kStream);
    sends_.emplace(broker_->conn(1));
  }
  // The same as the dispatcher hands the host a stream: subscribed on the host's link, with the
  // first line peeked at (read up to the chunk that completes it, and kept), before the host
  // goes on from there. `chunks` are what the peer has sent by the time of the peek, and `ended`
  // whether it has ended the stream too.
  void start_after_peek(const std::vector<std::string>& chunks, bool ended = false) {
    host_ = std::async(std::launch::async, [this]() -> IoResult<AttachOutcome> {
      BrainConn link = QEL_TRY(connect_broker(broker_->socket()));
      auto stream = QEL_TRY(InboundStream::open(link, kStream));
      QEL_TRY(stream.peek_first_line(net::kMaxLineBytes, std::nullopt));
      return serve_attach(stream, broker_->socket(), target_, kAsker, data_home_, options_);
    });
    link_ = broker_->conn(0);
    auto subscribe = ScriptedBroker::expect(*link_, "net-stream-subscribe");
    EXPECT_EQ(subscribe.payload.find("from_seq")->as_uint(), 0u);
    for (const auto& chunk : chunks) peer_sends(chunk);
    if (ended) ScriptedBroker::stream_eof(*link_, kStream, next_stream_seq_);
    sends_.emplace(broker_->conn(1));
  }
  // What the peer receives, decoded, up to and including the finishing send.
  struct Sent {
    std::vector<AttachRecord> records;
    bool finished = false;
  };
  Sent sent_until_finish() {
    Sent out;
    std::string bytes;
    while (!out.finished) {
      Envelope e = sends_->next();
      EXPECT_EQ(e.kind, "net-stream-send");
      EXPECT_EQ(e.payload.find("stream_id")->as_uint(), kStream);
      EXPECT_EQ(e.payload.find("op_id"), nullptr);
      auto data = b64_decode(e.payload.find("data_b64")->as_string()).value();
      bytes.append(data.begin(), data.end());
      const json::Value* finish = e.payload.find("finish");
      out.finished = finish && finish->as_bool();
    }
    net::NdjsonLineBuffer buffer;
    out.records = net::decode_ndjson_lines<AttachRecord>(buffer, bytes);
    return out;
  }
  std::string outcome() {
    auto r = host_.get();
    return r.ok() ? r->debug_form() : "error: " + r.error().message;
  }
  void peer_sends(std::string_view bytes) {
    ScriptedBroker::stream_data(*link_, kStream, next_stream_seq_++, bytes);
  }

  test_support::ScratchDir dir_;
  test_support::ScopedEnv home_{"QEL_HOME", (dir_.path() / "home").c_str()};
  const store::DataHome data_home_ = store::DataHome::of_process();
  std::optional<ScriptedBroker> broker_;
  AttachTarget target_{kSession, "alpha"};
  AttachHostOptions options_;
  std::future<IoResult<AttachOutcome>> host_;
  std::shared_ptr<LocalStream> link_;
  std::optional<attach_test::RecordingConn> sends_;
  uint64_t next_stream_seq_ = 0;
};

TEST_F(AttachScriptTest, ASkippedFrameTheRingStillHoldsIsReplayedUnnoticed) {
  start();
  peer_sends(request(net::AttachIntent::Control));
  auto subscribe = ScriptedBroker::expect(*link_, "subscribe");
  EXPECT_EQ(subscribe.payload.find("by")->as_string(), kAsker);
  ScriptedBroker::subscribed(*link_, kSession, "controller");
  ScriptedBroker::output(*link_, kSession, 0, "a");
  ScriptedBroker::output(*link_, kSession, 2, "c");  // 1 was skipped
  auto again = ScriptedBroker::expect(*link_, "subscribe");
  EXPECT_EQ(again.payload.find("from_seq")->as_uint(), 1u);
  EXPECT_EQ(again.payload.find("intent")->as_string(), "control");
  ScriptedBroker::subscribed(*link_, kSession, "controller");
  for (uint64_t seq = 1; seq < 4; ++seq)
    ScriptedBroker::output(*link_, kSession, seq, std::string(1, static_cast<char>('a' + seq)));
  ScriptedBroker::exit(*link_, kSession, 0);

  auto sent = sent_until_finish();
  std::string relayed;
  std::vector<uint64_t> seqs;
  for (const auto& r : sent.records) {
    if (auto* o = std::get_if<net::AttachOutput>(&r.value)) {
      seqs.push_back(o->seq);
      auto bytes = b64_decode(o->data_b64).value();
      relayed.append(bytes.begin(), bytes.end());
    }
  }
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(relayed, "abcd");
  EXPECT_EQ(sent.records.back(), (AttachRecord{net::AttachExit{0}}));
  EXPECT_EQ(outcome(), "Exited(Some(0))");
}

TEST_F(AttachScriptTest, AFrameSkippedAgainIsLostForGoodAndThePeerIsTold) {
  start();
  peer_sends(request(net::AttachIntent::Take));
  (void)ScriptedBroker::expect(*link_, "subscribe");
  ScriptedBroker::subscribed(*link_, kSession, "took_control");
  ScriptedBroker::output(*link_, kSession, 0, "a");
  ScriptedBroker::output(*link_, kSession, 5, "f");
  EXPECT_EQ(ScriptedBroker::expect(*link_, "subscribe").payload.find("from_seq")->as_uint(), 1u);
  ScriptedBroker::subscribed(*link_, kSession, "controller");
  ScriptedBroker::output(*link_, kSession, 5, "f");  // the ring starts past 1

  auto sent = sent_until_finish();
  ASSERT_EQ(sent.records.size(), 2u);
  EXPECT_EQ(sent.records[1],
            (AttachRecord{net::AttachOutput{1, b64_encode(std::string(kTruncationNotice))}}));
  EXPECT_EQ(outcome(),
            "error: controller fell irrecoverably behind the live ring at seq 1 (dropped frames "
            "rolled out of the ring)");
}

// Only a gap is asked for again: a frame that fails otherwise, here right after a gap's
// re-subscription, ends the attachment with its own error.
TEST_F(AttachScriptTest, AnUnreadableFrameAfterAGapEndsTheAttachment) {
  start();
  peer_sends(request(net::AttachIntent::Control));
  (void)ScriptedBroker::expect(*link_, "subscribe");
  ScriptedBroker::subscribed(*link_, kSession, "controller");
  ScriptedBroker::output(*link_, kSession, 0, "a");
  ScriptedBroker::output(*link_, kSession, 2, "c");  // 1 was skipped
  EXPECT_EQ(ScriptedBroker::expect(*link_, "subscribe").payload.find("from_seq")->as_uint(), 1u);
  ScriptedBroker::subscribed(*link_, kSession, "controller");
  json::Value bad = json::Value::object();
  bad.set("session_id", json::Value::uint(kSession));
  bad.set("seq", json::Value::uint(1));
  bad.set("data_b64", "***");
  ScriptedBroker::send(*link_, "output", std::move(bad));
  const std::string ended = outcome();
  EXPECT_EQ(ended.rfind("error: ", 0), 0u) << ended;
  EXPECT_EQ(ended.find("gap"), std::string::npos) << ended;
}

TEST_F(AttachScriptTest, AFrameBeforeTheAnswerIsRecoveredToo) {
  start();
  peer_sends(request(net::AttachIntent::Control, kSession, 4));
  (void)ScriptedBroker::expect(*link_, "subscribe");
  // The broker's forwarder can write the backlog before its answer; 4 is already gone.
  ScriptedBroker::output(*link_, kSession, 5, "f");
  EXPECT_EQ(ScriptedBroker::expect(*link_, "subscribe").payload.find("from_seq")->as_uint(), 4u);
  ScriptedBroker::subscribed(*link_, kSession, "controller");  // the first request's
  ScriptedBroker::subscribed(*link_, kSession, "controller");  // the re-subscription's
  ScriptedBroker::output(*link_, kSession, 4, "e");
  ScriptedBroker::output(*link_, kSession, 5, "f");
  ScriptedBroker::stream_eof(*link_, kStream, next_stream_seq_);
  auto sent = sent_until_finish();
  ASSERT_EQ(sent.records.size(), 2u);
  EXPECT_EQ(sent.records[0], (AttachRecord{net::AttachOutput{4, b64_encode("e")}}));
  EXPECT_EQ(outcome(), "Detached");
  (void)ScriptedBroker::expect(*link_, "unsubscribe");
}

TEST_F(AttachScriptTest, InputBeforeTheAnswerIsQueuedForAControllerAndDroppedForAViewer) {
  for (const bool granted : {true, false}) {
    SCOPED_TRACE(granted ? "controller" : "viewer");
    sends_.reset();
    broker_.reset();
    broker_.emplace((dir_.path() / "sock").string());
    next_stream_seq_ = 0;
    start();
    peer_sends(request(net::AttachIntent::Control));
    (void)ScriptedBroker::expect(*link_, "subscribe");
    peer_sends(input("ls\n", 41) + input("pwd\n", 42));
    ScriptedBroker::subscribed(*link_, kSession, granted ? "controller" : "viewer");
    peer_sends(input("late\n", 43));
    ScriptedBroker::stream_eof(*link_, kStream, next_stream_seq_);
    std::vector<Envelope> before;
    (void)ScriptedBroker::expect(*link_, "unsubscribe", &before);
    std::vector<std::string> typed;
    for (const auto& e : before) {
      if (e.kind != "input") continue;
      auto bytes = b64_decode(e.payload.find("data_b64")->as_string()).value();
      typed.push_back(std::to_string(e.payload.find("op_id")->as_uint()) + ":" +
                      std::string(bytes.begin(), bytes.end()) +
                      (e.payload.find("ack")->as_bool() ? " acked" : ""));
    }
    if (granted) {
      EXPECT_EQ(typed, (std::vector<std::string>{"41:ls\n acked", "42:pwd\n acked", "43:late\n"}));
    } else {
      EXPECT_TRUE(typed.empty());
    }
    EXPECT_EQ(outcome(), "Detached");
  }
}

// The chunks after the one the peek stopped at are already on the link: the host takes them in
// their turn on the same subscription, and numbers nothing afresh.
TEST_F(AttachScriptTest, AHostHandedAPeekedStreamGoesOnFromWhereThePeekStopped) {
  start_after_peek({request(net::AttachIntent::Control), input("ls\n", 41), input("pwd\n", 42)});
  auto subscribe = ScriptedBroker::expect(*link_, "subscribe");
  EXPECT_EQ(subscribe.payload.find("intent")->as_string(), "control");
  ScriptedBroker::subscribed(*link_, kSession, "controller");
  ScriptedBroker::stream_eof(*link_, kStream, next_stream_seq_);
  std::vector<Envelope> before;
  (void)ScriptedBroker::expect(*link_, "unsubscribe", &before);
  std::vector<std::string> typed;
  for (const auto& e : before) {
    if (e.kind == "net-stream-subscribe") ADD_FAILURE() << "the stream was subscribed again";
    if (e.kind != "input") continue;
    auto bytes = b64_decode(e.payload.find("data_b64")->as_string()).value();
    typed.push_back(std::to_string(e.payload.find("op_id")->as_uint()) + ":" +
                    std::string(bytes.begin(), bytes.end()));
  }
  EXPECT_EQ(typed, (std::vector<std::string>{"41:ls\n", "42:pwd\n"}));
  EXPECT_TRUE(sent_until_finish().records.empty());
  EXPECT_EQ(outcome(), "Detached");
}

// A peek that read to the stream's end leaves nothing on the link: the host ends the attachment
// from what the peek saw instead of waiting for an end that has gone by.
TEST_F(AttachScriptTest, AHostHandedAStreamWhoseEndThePeekReadEndsIt) {
  std::string unfinished = request(net::AttachIntent::Control);
  unfinished.pop_back();  // no line feed: the peek reads on to the end
  start_after_peek({unfinished}, true);
  EXPECT_TRUE(sent_until_finish().records.empty());
  EXPECT_EQ(outcome(), "Detached");
}

TEST_F(AttachScriptTest, EvictedViewersComeBackFromTheLiveEdgeAtMostEvery200ms) {
  std::atomic<uint64_t> now{1000};
  std::vector<int64_t> slept;  // the host's thread only, until its outcome is read
  AttachHostOptions options;
  options.steady_now_ms = [&] { return now.load(); };
  options.sleep = [&](std::chrono::milliseconds d) {
    slept.push_back(d.count());
    now += d.count();
  };
  start(options);
  peer_sends(request(net::AttachIntent::Viewer));
  EXPECT_EQ(ScriptedBroker::expect(*link_, "subscribe").payload.find("intent")->as_string(),
            "viewer");
  ScriptedBroker::subscribed(*link_, kSession, "viewer");
  ScriptedBroker::session_event(*link_, "viewer_evicted", kSession);
  auto first = ScriptedBroker::expect(*link_, "subscribe");
  EXPECT_EQ(first.payload.find("from_seq")->as_uint(), UINT64_MAX);
  now += 50;
  ScriptedBroker::session_event(*link_, "viewer_evicted", kSession);
  (void)ScriptedBroker::expect(*link_, "subscribe");
  now += 500;
  ScriptedBroker::session_event(*link_, "viewer_evicted", kSession);
  (void)ScriptedBroker::expect(*link_, "subscribe");
  ScriptedBroker::stream_eof(*link_, kStream, next_stream_seq_);
  EXPECT_EQ(outcome(), "Detached");
  // 50 ms after the first: the rest of the 200 ms; 500 ms after the second: none.
  EXPECT_EQ(slept, std::vector<int64_t>{150});
}

TEST_F(AttachScriptTest, OnlyTheFirstRequestCountsAndOnlyForTheRoutedSession) {
  start();
  // A request for another session than the one the stream was routed (and checked) for.
  peer_sends(request(net::AttachIntent::Take, kSession + 1));
  auto sent = sent_until_finish();
  EXPECT_TRUE(sent.records.empty());
  EXPECT_EQ(outcome(), "Refused");

  sends_.reset();
  broker_.reset();
  broker_.emplace((dir_.path() / "sock").string());
  next_stream_seq_ = 0;
  start();
  peer_sends(request(net::AttachIntent::Viewer) + request(net::AttachIntent::Take));
  EXPECT_EQ(ScriptedBroker::expect(*link_, "subscribe").payload.find("intent")->as_string(),
            "viewer");
  ScriptedBroker::subscribed(*link_, kSession, "viewer");
  // The viewer's input and resize reach nothing; the stream's end is the next thing.
  peer_sends(input("rm -rf /\n", 1) + line(AttachRecord{net::AttachResize{10, 10}}));
  ScriptedBroker::stream_eof(*link_, kStream, next_stream_seq_);
  std::vector<Envelope> before;
  (void)ScriptedBroker::expect(*link_, "unsubscribe", &before);
  for (const auto& e : before) EXPECT_NE(e.kind, "subscribe") << "a second subscription";
  for (const auto& e : before) EXPECT_NE(e.kind, "input");
  for (const auto& e : before) EXPECT_NE(e.kind, "resize");
  EXPECT_EQ(outcome(), "Detached");
}

TEST_F(AttachScriptTest, AnExitWithoutACodeReachesThePeerAsNull) {
  start();
  peer_sends(request(net::AttachIntent::Viewer));
  (void)ScriptedBroker::expect(*link_, "subscribe");
  ScriptedBroker::subscribed(*link_, kSession, "viewer");
  ScriptedBroker::exit(*link_, kSession, std::nullopt);
  auto sent = sent_until_finish();
  ASSERT_EQ(sent.records.size(), 1u);
  EXPECT_EQ(sent.records[0], (AttachRecord{net::AttachExit{std::nullopt}}));
  EXPECT_EQ(net::encode_ndjson_line(sent.records[0]), "{\"kind\":\"exit\",\"code\":null}\n");
  EXPECT_EQ(outcome(), "Exited(None)");
}

TEST_F(AttachScriptTest, AStrangerIsRefusedBeforeAnySubscription) {
  ASSERT_TRUE(store::RosterStore().save(data_home_.roster_path()).ok());
  start();
  peer_sends(request(net::AttachIntent::Control));
  auto sent = sent_until_finish();
  EXPECT_TRUE(sent.records.empty());
  EXPECT_EQ(outcome(), "Refused");
}

TEST_F(AttachScriptTest, BadInputEndsTheAttachmentAndABrokerErrorToo) {
  start();
  peer_sends(request(net::AttachIntent::Control));
  (void)ScriptedBroker::expect(*link_, "subscribe");
  ScriptedBroker::subscribed(*link_, kSession, "controller");
  peer_sends(line(AttachRecord{net::AttachInput{"***", 1}}));
  EXPECT_EQ(outcome().rfind("error: bad input data", 0), 0u);

  sends_.reset();
  broker_.reset();
  broker_.emplace((dir_.path() / "sock").string());
  next_stream_seq_ = 0;
  start();
  json::Value error = json::Value::object();
  error.set("message", "broker says no");
  ScriptedBroker::send(*link_, "error", std::move(error));
  EXPECT_EQ(outcome(), "error: broker says no");
}

}  // namespace
}  // namespace qel::daemon
