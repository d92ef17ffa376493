// A brain client against a listener playing the broker, over a real local socket.
#include "qel/daemon/client/brain_conn.hpp"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/hello.hpp"
#include "qel/daemon/testing/stream_pair.hpp"
#include "qel/platform/local_socket.hpp"
#include "testing/eventually.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

using namespace std::chrono_literals;
using platform::LocalStream;

constexpr const char* kName = "qel-daemon-broker-test.sock";

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

class BrainConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = platform::listen_local_in(dir_, kName);
    ASSERT_TRUE(l.ok()) << l.error().message;
    listener_.emplace(std::move(*l));
  }

  // A client connected and its hello checked by the broker side.
  std::pair<BrainConn, LocalStream> connect(std::optional<std::chrono::milliseconds> reader = {},
                                            LoggerPtr logger = nullptr) {
    auto conn = reader ? BrainConn::connect_with_reader_in(dir_, kName, *reader, logger)
                       : BrainConn::connect_in(dir_, kName);
    EXPECT_TRUE(conn.ok()) << conn.error().message;
    auto broker = listener_->accept();
    EXPECT_TRUE(broker.ok());
    auto hello = expect_hello(*broker, Role::Brain);
    EXPECT_TRUE(hello.ok()) << hello.error().message;
    return {std::move(*conn), std::move(*broker)};
  }

  static void push(const LocalStream& broker, const Envelope& e) {
    ASSERT_TRUE(write_frame(broker, e).ok());
  }

  test_support::ScratchDir scratch_;
  std::string dir_ = (scratch_.path() / "sock").string();
  std::optional<platform::LocalListener> listener_;
};

std::string describe(const IoResult<BrainEvent>& r) {
  if (!r) return "error: " + r.error().message;
  if (auto* o = std::get_if<BrainOutput>(&*r)) {
    return "output " + std::to_string(o->session_id) + "/" + std::to_string(o->seq) + " " +
           std::string(o->data.begin(), o->data.end());
  }
  if (auto* d = std::get_if<BrainStreamData>(&*r)) {
    return "data " + std::to_string(d->stream_id) + "/" + std::to_string(d->seq) + " " +
           std::string(d->data.begin(), d->data.end());
  }
  if (auto* p = std::get_if<NetPresenceEvent>(&*r)) return "presence " + std::to_string(p->seq);
  if (auto* e = std::get_if<ErrorEvent>(&*r)) return "error event " + e->message;
  if (auto* x = std::get_if<BrainOther>(&*r)) return "other " + x->envelope.kind;
  return "variant " + std::to_string(r->index());
}

TEST_F(BrainConnTest, HelloThenRequestsWithoutAnyAnswerToTheHello) {
  auto [conn, broker] = connect();
  ASSERT_TRUE(conn.send("kill", json::Value()).ok());
  auto first = read_frame(broker);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->kind, "kill");

  SessionsReply reply{{SessionInfo{4, "ep", 2, "me"}}};
  push(broker, record_envelope(reply));
  auto sessions = conn.sessions();
  ASSERT_TRUE(sessions.ok()) << sessions.error().message;
  EXPECT_EQ(*sessions, reply.sessions);
  auto request = read_frame(broker);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->kind, "sessions");
  EXPECT_TRUE(request->payload.is_null());
}

// Events may come before the reply a request waits for: the wait keeps a stream's events for the
// next receives (its reader must not lose them) and discards the rest, while a plain receive hands
// them over in the order sent.
TEST_F(BrainConnTest, EventsBeforeTheAwaitedReply) {
  auto [conn, broker] = connect();
  push(broker, output_event_envelope(1, 0, bytes("a")));
  push(broker, net_stream_eof_envelope(3, 0));
  push(broker, record_envelope(NetStatusReply{true, "ab", json::Value(), 1}));
  auto status = conn.net_status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->conn_count, 1u);
  auto held = conn.await_reply();
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(std::holds_alternative<NetStreamEof>(*held));
  EXPECT_EQ(std::get<NetStreamEof>(*held).stream_id, 3u);

  push(broker, output_event_envelope(1, 1, bytes("b")));
  push(broker, Envelope::make("hello", json::Value::array()));
  push(broker, record_envelope(ErrorEvent{"bad resize payload: x"}));
  EXPECT_EQ(describe(conn.await_reply()), "output 1/1 b");
  auto other = conn.await_reply();
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(std::get<BrainOther>(*other).envelope, Envelope::make("hello", json::Value::array()));
  EXPECT_EQ(describe(conn.await_reply()), "error event bad resize payload: x");

  // An error that arrives during a wait fails it, whichever request it belonged to.
  push(broker, record_envelope(ErrorEvent{"not the controller"}));
  auto failed = conn.sessions();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, IoKind::Other);
  EXPECT_EQ(failed.error().message, "not the controller");
}

TEST_F(BrainConnTest, SequenceRules) {
  struct Step {
    Envelope event;
    const char* expected;
  };
  auto out = [](uint64_t session, uint64_t seq) {
    return output_event_envelope(session, seq, bytes(std::to_string(seq)));
  };
  auto data = [](uint64_t stream, uint64_t seq) {
    return net_stream_data_envelope(stream, seq, bytes("c" + std::to_string(seq)));
  };
  auto presence = [](uint64_t seq) {
    return net_presence_event_envelope({seq, "connected", 1, "ab"});
  };
  auto [conn, broker] = connect();
  const Step steps[] = {
      {out(9, 0), "output 9/0 0"},
      {out(9, 1), "output 9/1 1"},
      {out(7, 2), "output 7/2 2"},  // single mode: any session counts against one number
      {out(9, 1), "output 9/3 3"},  // a repeat is dropped and the next frame delivered...
      {out(9, 3), ""},              // ...(this one)
      {out(9, 5), "error: output gap: got seq 5 want 4"},
      {out(9, 4), "output 9/4 4"},  // the gap left the first missing number expected
      {data(5, 7), "data 5/7 c7"},  // a stream's first chunk sets its numbering
      {data(5, 9), "error: stream 5 gap: got seq 9 want 8"},
      {data(5, 8), "data 5/8 c8"},
      {presence(3), "presence 3"},
      {presence(2), "presence 4"},  // dropped; then:
      {presence(4), ""},
      {presence(6), "error: presence gap: got seq 6 want 5"},
  };
  for (const Step& s : steps) push(broker, s.event);
  for (const Step& s : steps) {
    if (*s.expected == '\0') continue;
    EXPECT_EQ(describe(conn.await_reply()), s.expected);
  }
  EXPECT_EQ(conn.next_output_seq(), 5u);
}

// A gap is InvalidData, as a payload that does not read is; what tells the two apart is which
// numbering the receive broke, and that holds for the receive that failed on it only.
TEST_F(BrainConnTest, GapsAreInvalidDataAndNameTheNumberingTheyBroke) {
  auto [conn, broker] = connect();
  using Of = BrainConn::EventGap::Of;
  auto out = [](uint64_t seq, std::string b64) {
    return Envelope::make(OutputEvent::kind, json::to_value(OutputEvent{9, seq, std::move(b64)}));
  };
  struct Step {
    Envelope event;
    const char* message;  // the receive's error
    std::optional<Of> gap;
    uint64_t stream_id = 0;
  };
  const Step steps[] = {
      {out(1, "MQ=="), "output gap: got seq 1 want 0", Of::Output},
      {out(0, "not base64"), "", std::nullopt},
      {net_stream_data_envelope(5, 7, bytes("x")), nullptr, std::nullopt},
      {net_stream_data_envelope(5, 9, bytes("y")), "stream 5 gap: got seq 9 want 8", Of::Stream, 5},
      {Envelope::make(OutputEvent::kind, json::Value::object()), "", std::nullopt},
      {net_presence_event_envelope({3, "connected", 1, "ab"}), nullptr, std::nullopt},
      {net_presence_event_envelope({5, "connected", 1, "ab"}), "presence gap: got seq 5 want 4",
       Of::Presence},
  };
  for (const Step& s : steps) push(broker, s.event);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.event.kind);
    auto got = conn.await_reply();
    if (!s.message) {
      EXPECT_TRUE(got.ok()) << got.error().message;
      EXPECT_FALSE(conn.last_gap());
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, IoKind::InvalidData);
    if (*s.message) EXPECT_EQ(got.error().message, s.message);
    const auto gap = conn.last_gap();
    ASSERT_EQ(gap.has_value(), s.gap.has_value()) << got.error().message;
    if (gap) {
      EXPECT_EQ(gap->of, *s.gap);
      EXPECT_EQ(gap->stream_id, s.stream_id);
    }
  }
}

TEST_F(BrainConnTest, SubscribeSetsTheExpectedNumbers) {
  auto [conn, broker] = connect();
  ASSERT_TRUE(conn.net_stream_subscribe(5, 0).ok());
  push(broker, net_stream_data_envelope(5, 3, bytes("x")));
  EXPECT_EQ(describe(conn.await_reply()), "error: stream 5 gap: got seq 3 want 0");
  ASSERT_TRUE(conn.net_stream_subscribe(5, 10).ok());
  push(broker, net_stream_data_envelope(5, 10, bytes("y")));
  EXPECT_EQ(describe(conn.await_reply()), "data 5/10 y");

  // attach from 5 without watching: a jump is a gap.
  ASSERT_TRUE(conn.attach(2, 5, AttachIntent::Viewer, "me").ok());
  push(broker, output_event_envelope(2, 5, bytes("5")));
  push(broker, output_event_envelope(2, 6, bytes("6")));
  push(broker, output_event_envelope(2, 9, bytes("9")));
  EXPECT_EQ(describe(conn.await_reply()), "output 2/5 5");
  EXPECT_EQ(describe(conn.await_reply()), "output 2/6 6");
  EXPECT_EQ(describe(conn.await_reply()), "error: output gap: got seq 9 want 7");
  EXPECT_EQ(conn.next_output_seq(), 7u);

  // watching accepts jumps and drops what is older than the last delivered.
  ASSERT_TRUE(conn.watch_live(3, "me").ok());
  push(broker, output_event_envelope(3, 40, bytes("40")));
  push(broker, output_event_envelope(3, 45, bytes("45")));
  push(broker, output_event_envelope(3, 44, bytes("44")));
  push(broker, output_event_envelope(3, 46, bytes("46")));
  EXPECT_EQ(describe(conn.await_reply()), "output 3/40 40");
  EXPECT_EQ(describe(conn.await_reply()), "output 3/45 45");
  EXPECT_EQ(describe(conn.await_reply()), "output 3/46 46");
  ASSERT_TRUE(conn.unsubscribe(3).ok());
  EXPECT_EQ(conn.next_output_seq(), 0u);

  // What went out: the subscriptions with their numbers and intents.
  const char* sent[] = {
      R"({"stream_id":5,"from_seq":0})",
      R"({"stream_id":5,"from_seq":10})",
      R"({"session_id":2,"from_seq":5,"intent":"viewer","by":"me"})",
      R"({"session_id":3,"from_seq":18446744073709551615,"intent":"viewer","by":"me"})",
      R"({"session_id":3})",
  };
  for (const char* text : sent) {
    auto e = read_frame(broker);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(json::to_text(e->payload), text);
  }
}

// A connection that follows stream after stream keeps numbering only for those not yet ended;
// a stream subscribed again after its end is numbered afresh.
TEST_F(BrainConnTest, AStreamsNumberingGoesWithItsEnd) {
  auto [conn, broker] = connect();
  constexpr uint64_t kStreams = 500;
  for (uint64_t id = 1; id <= kStreams; ++id) {
    ASSERT_TRUE(conn.net_stream_subscribe(id, 0).ok());
    ASSERT_TRUE(read_frame(broker).ok());
    push(broker, net_stream_data_envelope(id, 0, bytes("a")));
    push(broker, net_stream_data_envelope(id, 1, bytes("b")));
    if (id != kStreams) push(broker, net_stream_eof_envelope(id, 2));
    EXPECT_EQ(describe(conn.await_reply()), "data " + std::to_string(id) + "/0 a");
    EXPECT_EQ(describe(conn.await_reply()), "data " + std::to_string(id) + "/1 b");
    if (id != kStreams) EXPECT_TRUE(std::holds_alternative<NetStreamEof>(*conn.await_reply()));
  }
  EXPECT_EQ(conn.streams_numbered(), 1u);  // the one still open

  ASSERT_TRUE(conn.net_stream_subscribe(7, 1).ok());
  push(broker, net_stream_data_envelope(7, 1, bytes("b")));
  push(broker, net_stream_data_envelope(7, 1, bytes("b")));
  push(broker, net_stream_eof_envelope(7, 2));
  EXPECT_EQ(describe(conn.await_reply()), "data 7/1 b");
  EXPECT_TRUE(std::holds_alternative<NetStreamEof>(*conn.await_reply()));  // repeat dropped
  EXPECT_EQ(conn.streams_numbered(), 1u);
}

TEST_F(BrainConnTest, BadBase64FailsTheReceiveButKeepsTheNumbering) {
  auto [conn, broker] = connect();
  json::Value bad = to_payload(OutputEvent{1, 0, "A B="});
  push(broker, Envelope::make("output", bad));
  push(broker, output_event_envelope(1, 1, bytes("ok")));
  auto r = conn.await_reply();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
  EXPECT_EQ(r.error().message, "Invalid symbol 32, offset 1.");
  EXPECT_EQ(describe(conn.await_reply()), "output 1/1 ok");
  push(broker, Envelope::make("size", json::Value::object()));
  auto bad_record = conn.await_reply();
  ASSERT_FALSE(bad_record.ok());
  EXPECT_EQ(bad_record.error().message, "missing field `session_id`");
}

TEST_F(BrainConnTest, RequestsNeedingASessionFailBeforeSendingAnything) {
  auto [conn, broker] = connect();
  for (auto result : {conn.input(1, bytes("x")), conn.resize(24, 80)}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, IoKind::NotFound);
    EXPECT_EQ(result.error().message, "no active session");
  }
  push(broker, record_envelope(Spawned{12, 99}));
  auto spawned = conn.spawn(SpawnReq{"sh", {}, 24, 80});
  ASSERT_TRUE(spawned.ok());
  ASSERT_TRUE(conn.input_acked(5, bytes("hi")).ok());
  auto spawn = read_frame(broker);
  auto input = read_frame(broker);
  ASSERT_TRUE(spawn.ok() && input.ok());
  EXPECT_EQ(spawn->kind, "spawn");  // the failed requests wrote nothing before it
  EXPECT_EQ(json::to_text(input->payload),
            R"({"session_id":12,"data_b64":"aGk=","op_id":5,"ack":true})");
}

// A reply that arrives after its request gave up must not answer the next request.
TEST_F(BrainConnTest, LateRepliesNeverAnswerTheNextRequest) {
  auto [conn, broker] = connect(0ms);  // every reply deadline has passed at once
  auto addr = json::Value::object();
  auto timed_out = conn.net_dial(addr, 7);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind, IoKind::TimedOut);
  EXPECT_EQ(timed_out.error().message, "brain IPC read deadline elapsed");

  push(broker, net_dialed_envelope(1, "ab", 7, true, json::Value()));  // the late one
  push(broker, net_dialed_envelope(2, "cd", 8, true, json::Value()));
  push(broker, record_envelope(NetStreamOpened{30, 1, 9, true}));  // another connection's
  push(broker, record_envelope(NetStreamOpened{31, 2, 9, true}));
  push(broker, record_envelope(NetSent{31, 10, true}));  // another operation's
  push(broker, record_envelope(NetSent{31, 11, false}));

  // With a deadline passed, each wait still takes what is already queued.
  auto wait_queued = [&](auto request) {
    std::optional<decltype(request())> r;
    (void)test_support::eventually([&] {
      r.emplace(request());
      return r->ok() || r->error().kind != IoKind::TimedOut;
    });
    return std::move(*r);
  };
  auto dialed = wait_queued([&, &conn = conn] { return conn.net_dial(addr, 8); });
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  EXPECT_EQ(dialed->conn_id, 2u);
  auto opened = wait_queued([&, &conn = conn] { return conn.net_stream_open(2, 9); });
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened->stream_id, 31u);
  auto sent =
      wait_queued([&, &conn = conn] { return conn.net_stream_send(31, bytes("x"), 11, true); });
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  ASSERT_TRUE(sent->has_value());
  EXPECT_FALSE((*sent)->applied_now);

  // Without an op_id nothing is awaited, even though the broker never answers.
  auto unacked = conn.net_stream_send(31, bytes("y"), std::nullopt, false);
  ASSERT_TRUE(unacked.ok());
  EXPECT_FALSE(unacked->has_value());
}

TEST_F(BrainConnTest, ReaderModeDeadlines) {
  auto [conn, broker] = connect(30s);
  auto none = conn.recv_until(std::chrono::steady_clock::now());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, IoKind::TimedOut);
  EXPECT_EQ(none.error().message, "brain IPC read deadline elapsed");
  // A frame that arrives later is delivered by a later receive.
  push(broker, output_event_envelope(1, 0, bytes("late")));
  EXPECT_EQ(describe(conn.await_reply()), "output 1/0 late");
  EXPECT_TRUE(conn.reply_deadline().has_value());

  auto [direct, broker2] = connect();
  EXPECT_FALSE(direct.reply_deadline().has_value());
  // Direct mode bounds only the wait for a frame to begin: none yet, and the deadline ends it;
  // a frame already there is read even past the deadline.
  auto waited = direct.recv_until(std::chrono::steady_clock::now() + 20ms);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().kind, IoKind::TimedOut);
  EXPECT_EQ(waited.error().message, "brain IPC read deadline elapsed");
  push(broker2, output_event_envelope(1, 0, bytes("d")));
  EXPECT_EQ(describe(direct.recv_until(std::chrono::steady_clock::now() - 1s)), "output 1/0 d");
}

// A Direct link given a reply timeout bounds every request that waits, the listing and the
// status among them: a broker that never answers cannot hold its brain for good.
TEST_F(BrainConnTest, ADirectLinksRequestsWaitNoLongerThanItsReplyTimeout) {
  auto [direct, broker] = connect();
  direct.set_reply_timeout(30ms);
  ASSERT_TRUE(direct.reply_deadline().has_value());
  // The kind of the request's error; none when it succeeded.
  auto failure = [](const auto& result) -> std::optional<IoKind> {
    if (result.ok()) return std::nullopt;
    return result.error().kind;
  };
  const struct {
    const char* what;
    std::function<std::optional<IoKind>(BrainConn&)> request;
  } cases[] = {
      {"net-streams", [&](BrainConn& c) { return failure(c.net_streams()); }},
      {"net-status", [&](BrainConn& c) { return failure(c.net_status()); }},
      {"sessions", [&](BrainConn& c) { return failure(c.sessions()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.request(direct), IoKind::TimedOut);
  }
}

// What arrived already is looked through without waiting: the broker's refusal of a request that
// has no reply (a send) is the error, and a stream's events stay for its reader.
TEST_F(BrainConnTest, CheckRefusedFindsTheBrokersRefusalWithoutWaiting) {
  auto [conn, broker] = connect();
  EXPECT_TRUE(conn.check_refused().ok()) << "nothing has arrived: no wait, no error";
  push(broker, net_stream_data_envelope(5, 0, bytes("kept")));
  push(broker, output_event_envelope(1, 0, bytes("dropped")));
  push(broker, record_envelope(ErrorEvent{"net-stream-send failed: peer stopped reading"}));
  push(broker, net_stream_eof_envelope(5, 1));
  std::optional<IoStatus> refused;
  // The binding is captured by name: clang 14, which checks the lock contracts, takes no
  // structured binding into a lambda.
  ASSERT_TRUE(test_support::eventually([&, &conn = conn] {
    auto r = conn.check_refused();
    if (!r.ok()) refused = r;
    return refused.has_value();
  }));
  EXPECT_EQ(refused->error().kind, IoKind::Other);
  EXPECT_EQ(refused->error().message, "net-stream-send failed: peer stopped reading");
  EXPECT_EQ(describe(conn.await_reply()), "data 5/0 kept");
  ASSERT_TRUE(test_support::eventually([&conn = conn] { return conn.check_refused().ok(); }));
  auto end = conn.await_reply();
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(std::holds_alternative<NetStreamEof>(*end));
}

TEST_F(BrainConnTest, ACancellerEndsABlockedReadFromAnotherThread) {
  auto [direct, broker] = connect();
  auto canceller = direct.canceller();
  // Whether the cancel comes before or during the wait, the read ends.
  std::thread other([&] { canceller.cancel(); });
  auto ended = direct.await_reply();
  other.join();
  EXPECT_FALSE(ended.ok());
}

TEST_F(BrainConnTest, PeerClosingMidFrameEndsTheConnection) {
  const std::string cut =
      testing::frame_bytes(R"({"protocol_version":1,"kind":"exit"})").substr(0, 10);
  {
    auto [conn, broker] = connect();
    testing::put_bytes(broker, cut);
    broker = LocalStream(-1);  // closes the broker's end
    auto r = conn.await_reply();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof);
  }
  {
    auto [conn, broker] = connect(30s);
    push(broker, output_event_envelope(1, 0, bytes("kept")));
    testing::put_bytes(broker, cut);
    broker = LocalStream(-1);
    EXPECT_EQ(describe(conn.await_reply()), "output 1/0 kept");
    auto first = conn.await_reply();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().kind, IoKind::UnexpectedEof);
    EXPECT_NE(first.error().message, "brain IPC reader thread ended (conn closed)");
    auto then = conn.await_reply();
    ASSERT_FALSE(then.ok());
    EXPECT_EQ(then.error().kind, IoKind::UnexpectedEof);
    EXPECT_EQ(then.error().message, "brain IPC reader thread ended (conn closed)");
  }
}

TEST_F(BrainConnTest, LinkEndedOnlyOnceTheReaderHasSeenTheEnd) {
  auto [conn, broker] = connect(30s);
  // A request that fails for its own reasons leaves the link alive.
  push(broker, Envelope::make("error", json::Value(json::Object{{"message", "no such conn"}})));
  auto failed = conn.net_stream_open(7, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(conn.link_ended());
  EXPECT_FALSE(conn.recv_until(std::chrono::steady_clock::now()).ok());
  EXPECT_FALSE(conn.link_ended());
  broker = LocalStream(-1);
  auto r = conn.await_reply();
  ASSERT_FALSE(r.ok());
  // The first failed read already sees the link ended.
  EXPECT_TRUE(conn.link_ended());

  // A passed deadline is no failure of the link; its end is.
  auto [direct, broker2] = connect();
  EXPECT_FALSE(direct.recv_until(std::chrono::steady_clock::now()).ok());
  EXPECT_FALSE(direct.link_ended());
  broker2 = LocalStream(-1);
  EXPECT_FALSE(direct.await_reply().ok());
  EXPECT_TRUE(direct.link_ended());
}

TEST_F(BrainConnTest, DroppingAReaderHandleClosesItsConnection) {
  auto log = std::make_shared<MemoryLogger>();
  auto [conn, broker] = connect(30s, log);
  { BrainConn gone = std::move(conn); }
  auto r = read_frame(broker);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof);
  // The reader thread spoke through the connection's logger, and was joined with the handle.
  EXPECT_EQ(log->lines(),
            (std::vector<std::string>{"PUMP_IPC_READER: spawned", "PUMP_IPC_READER: exited"}));
}

TEST_F(BrainConnTest, ConnectWithoutListenerFailsWithoutRetrying) {
  auto r = BrainConn::connect_in(dir_, "nobody-here.sock");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().kind == IoKind::NotFound || r.error().kind == IoKind::ConnectionRefused);
}

// Connects to `path` with effective uid `uid`; the file-system uid stays ours so the private
// directory can be entered, which leaves the peer-credential check as the only guard. Reports
// through the exit status: 0 when the listener closed the connection without a word.
[[noreturn]] void foreign_client(const std::string& path, uid_t uid, int ready_fd) {
  if (::setresuid(0, uid, 0) != 0) ::_exit(10);
  ::setfsuid(0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
  const std::string hello = testing::frame_bytes(
      R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})");
  (void)::write(fd, hello.data(), hello.size());
  (void)::write(ready_fd, "r", 1);
  char byte;
  const ssize_t n = ::read(fd, &byte, 1);  // closed unread: end of stream or a reset
  ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);
}

TEST_F(BrainConnTest, ConnectionFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as uid 65534";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string path = dir_ + "/" + kName;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) foreign_client(path, 65534, ready[1]);
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // the foreign connection is queued first
  ::close(ready[0]);

  std::optional<IoResult<LocalStream>> accepted;
  std::thread acceptor([&] { accepted.emplace(listener_->accept()); });
  auto own = BrainConn::connect_in(dir_, kName);
  ASSERT_TRUE(own.ok());
  acceptor.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The accept skipped the other user and returned our own connection.
  ASSERT_TRUE(accepted->ok());
  auto creds = (*accepted)->peer_credentials();
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->uid, ::geteuid());
  EXPECT_TRUE(expect_hello(**accepted, Role::Brain).ok());
}

}  // namespace
}  // namespace qel::daemon
