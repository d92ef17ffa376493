// Live attach between two daemons on loopback QUIC: the server's dispatcher routes the peer's
// stream to the attach host, which drives a real shell session of the server's broker.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>

#include "qel/base/base64.hpp"
#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/attach/attach_host.hpp"
#include "qel/daemon/testing/broker_test_support.hpp"
#include "qel/daemon/testing/loopback_broker.hpp"
#include "qel/net/records/attach.hpp"
#include "qel/net/records/ndjson.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/info.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/session_dir.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using broker_test::eventually;
using net::AttachIntent;
using net::AttachRecord;
using testing::LoopbackBroker;

LoggerPtr quiet() {
  return std::make_shared<NullLogger>();
}

// The peer's side of one attach stream, on a broker link of the peer daemon.
class PeerAttach {
 public:
  // The link goes to the peer's own broker, which dials the server's. `next_op` is the fixture's
  // counter, taken by reference: each attachment uses up two ids, one to dial and one to open the
  // stream, and the next attachment goes on from there.
  PeerAttach(LoopbackBroker& peer, LoopbackBroker& server, uint64_t& next_op)
      : link_(connect_broker_with_reader(peer.socket(), 20s, quiet()).value()) {
    const uint64_t conn = link_.net_dial(server.host().addr_json(), next_op++).value().conn_id;
    stream_ = link_.net_stream_open(conn, next_op++).value().stream_id;
  }

  // The first record also subscribes the stream, from 0; the flag keeps later records from
  // subscribing it again. A failed ASSERT returns from this method only, so the test that called
  // it runs on.
  void send(const AttachRecord& record) {
    const std::string bytes = net::encode_ndjson_line(record);
    ASSERT_TRUE(link_.net_stream_send(stream_, bytes_of(bytes), std::nullopt, false).ok());
    if (!subscribed_) {
      ASSERT_TRUE(link_.net_stream_subscribe(stream_, 0).ok());
      subscribed_ = true;
    }
  }
  void request(uint64_t session, AttachIntent intent, uint64_t from_seq = 0) {
    send(AttachRecord{net::AttachRequest{session, from_seq, intent}});
  }
  // Input op ids start at 1 in each attachment and are counted apart from the ids that dial and
  // open.
  void type(std::string_view text) {
    send(AttachRecord{net::AttachInput{b64_encode(text), next_input_op_++}});
  }
  // An empty send with the finish flag ends the peer's sending side; what the host still sends can
  // be read afterwards.
  void finish() { ASSERT_TRUE(link_.net_stream_send(stream_, {}, std::nullopt, true).ok()); }

  // Reads until `until` holds or the stream ends (with a safety deadline); whether it held.
  bool read(const std::function<bool()>& until) {
    // One deadline covers the whole call, however many events arrive in between.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The condition is tested before anything is received, so what earlier calls collected counts.
    // It also comes before the check for the end: that is how read_to_end, whose condition is the
    // end itself, returns true.
    while (!until()) {
      if (ended_) return false;
      auto event = link_.recv_until(deadline);
      if (!event) return false;
      if (auto* data = std::get_if<BrainStreamData>(&*event); data && data->stream_id == stream_) {
        std::string_view bytes(reinterpret_cast<const char*>(data->data.data()), data->data.size());
        // A chunk need not stop at the end of a line: `lines_` lives as long as the attachment and
        // carries an unfinished line over to the next chunk.
        for (auto& r : net::decode_ndjson_lines<AttachRecord>(lines_, bytes)) take(std::move(r));
      } else if (auto* eof = std::get_if<NetStreamEof>(&*event); eof && eof->stream_id == stream_) {
        ended_ = true;
      }
    }
    return true;
  }
  // Searches all output since the attachment began, not just what is new, so a test needs a text
  // that nothing earlier could have printed.
  bool saw_output(const std::string& text) {
    return read([&] { return output_.find(text) != std::string::npos; });
  }
  bool read_to_end() {
    return read([&] { return ended_; });
  }

  const std::string& output() const { return output_; }
  const std::vector<AttachRecord>& records() const { return records_; }
  bool ended() const { return ended_; }

 private:
  // Output is kept twice: its bytes joined in `output_`, where a text split over two frames is
  // still found, and the record itself, whose seq and place in the order tests compare.
  void take(AttachRecord r) {
    if (auto* o = std::get_if<net::AttachOutput>(&r.value)) {
      auto bytes = b64_decode(o->data_b64).value();
      output_.append(bytes.begin(), bytes.end());
    }
    records_.push_back(std::move(r));
  }
  static std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  BrainConn link_;
  uint64_t stream_ = 0;
  bool subscribed_ = false;
  bool ended_ = false;
  uint64_t next_input_op_ = 1;
  net::NdjsonLineBuffer lines_;
  std::string output_;
  std::vector<AttachRecord> records_;
};

class AttachDaemons : public ::testing::Test {
 protected:
  // The roster is saved before dispatch starts, so the peer is already a member when its first
  // stream is checked. Attach is the one route set here.
  explicit AttachDaemons(uint64_t ring_cap = kDefaultRingCap)
      : server_(dir_.path() / "server", ring_cap), peer_(dir_.path() / "peer") {
    store::RosterStore roster;
    roster.put_member("home", peer_.node_id(), "peer", "m", std::nullopt, "0", 1);
    EXPECT_TRUE(roster.save(data_home_.roster_path()).ok());

    RestStates::Config rest;
    rest.logger = log_;
    rest_ = std::make_shared<RestStates>(rest, data_home_);
    DaemonDispatch dispatch;
    dispatch.routes.emplace().set(InboundRoute::Attach, attach_handler(rest_));
    dispatch.config.dirs = {data_home_.owlery_dir(), dir_.path() / "releases",
                            dir_.path() / "scratch"};
    dispatch.config.tick = 5ms;
    dispatch.config.logger = log_;
    EXPECT_TRUE(server_.daemon().start_dispatch(std::move(dispatch)).ok());
  }
  // Both daemons stop in the body, before any field is destroyed: the scratch directory and the
  // data home in it are still there while they wind down.
  ~AttachDaemons() override {
    server_.daemon().stop();
    peer_.daemon().stop();
  }

  // A session of the server's broker labelled `endpoint`, with a rest record of its own.
  uint64_t spawn(const std::vector<std::string>& argv, const std::string& endpoint = "alpha") {
    SpawnReq req;
    req.program = argv.front();
    req.args.assign(argv.begin() + 1, argv.end());
    req.rows = 24;
    req.cols = 80;
    req.endpoint = endpoint;
    // The rest record starts as dormant and is written before the session exists, so a later
    // "active" can only come from a wake. Without a label there is no record, and the broker has a
    // session with no endpoint.
    if (!endpoint.empty()) {
      auto info = store::InfoJson::make(endpoint, "t", 0, "s", "ready");
      info.rest_state = "dormant";
      fs::create_directories(store::session_dir(data_home_.owlery_dir(), endpoint));
      EXPECT_TRUE(
          store::write_info(store::session_dir(data_home_.owlery_dir(), endpoint), info).ok());
    }
    BrainConn link = server_.connect();
    return link.spawn(req).value().session_id;
  }
  // Reads the record from disk on every call, so it can be polled; a missing record or state gives
  // "".
  std::string rest_state(const std::string& endpoint = "alpha") {
    auto info = store::read_info(store::session_dir(data_home_.owlery_dir(), endpoint));
    return info && info->rest_state ? *info->rest_state : "";
  }
  std::unique_ptr<PeerAttach> attach(uint64_t session, AttachIntent intent, uint64_t from = 0) {
    auto p = std::make_unique<PeerAttach>(peer_, server_, next_op_);
    p->request(session, intent, from);
    return p;
  }

  // The order of these fields matters, as they are built from the top down: the directory comes
  // before the QEL_HOME that points into it, and the variable is set before data_home_ is taken
  // from the process. The server's broker uses the same "server" directory.
  test_support::ScratchDir dir_;
  test_support::ScopedEnv home_{"QEL_HOME", (dir_.path() / "server").c_str()};
  const store::DataHome data_home_ = store::DataHome::of_process();
  LoopbackBroker server_;
  LoopbackBroker peer_;
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  std::shared_ptr<RestStates> rest_;
  uint64_t next_op_ = 1;
};

TEST_F(AttachDaemons, APeerControlsAShellTypesSeesTheEchoAndResizes) {
  const uint64_t session = spawn({"/bin/sh"});
  auto peer = attach(session, AttachIntent::Control);
  peer->type("echo hi-$((40+2))\n");  // may arrive before control is granted: queued
  // The typed line holds the sum unexpanded, so its echo cannot be mistaken for the answer:
  // "hi-42" appears only once the shell has worked out 40+2.
  EXPECT_TRUE(peer->saw_output("echo hi-$((40+2))"));                 // the terminal's echo
  EXPECT_TRUE(peer->saw_output("hi-42"));                             // the shell's answer
  EXPECT_TRUE(eventually([&] { return rest_state() == "active"; }));  // control woke it

  // The session was spawned with 24 rows and 80 columns. The resize goes ahead of the command on
  // the same stream, so stty, which prints rows before columns, answers "30 100".
  peer->send(AttachRecord{net::AttachResize{30, 100}});
  peer->type("stty size\n");
  EXPECT_TRUE(peer->saw_output("30 100"));

  // The peer lets go: the session may rest again.
  peer->finish();
  EXPECT_TRUE(peer->read_to_end());
  EXPECT_TRUE(eventually([&] { return rest_state() == "dormant"; }));
  EXPECT_FALSE(log_->contains("DISPATCH:"));
}

TEST_F(AttachDaemons, AViewersInputAndResizeAreIgnored) {
  const uint64_t session = spawn({"/bin/sh"});
  auto viewer = attach(session, AttachIntent::Viewer);
  viewer->send(AttachRecord{net::AttachResize{10, 10}});
  viewer->type("echo viewer-$((1+1))\n");
  auto controller = attach(session, AttachIntent::Control);
  controller->type("stty size; echo done-$((2+2))\n");
  EXPECT_TRUE(controller->saw_output("done-4"));
  // The viewer sees what the controller typed, and nothing it typed itself ran.
  EXPECT_TRUE(viewer->saw_output("done-4"));
  // The size is still the one spawn asked for; had the viewer's resize taken hold, stty would
  // print "10 10".
  EXPECT_NE(controller->output().find("24 80"), std::string::npos);
  // "viewer-2" is what the shell would print on running the viewer's line, since 1+1 is expanded
  // only then.
  EXPECT_EQ(controller->output().find("viewer-2"), std::string::npos);
  EXPECT_EQ(viewer->output().find("viewer-2"), std::string::npos);
  // A viewer never moved the rest state; the controller did.
  EXPECT_EQ(rest_state(), "active");
}

TEST_F(AttachDaemons, TakingOverDisplacesTheHolderAndControlAloneIsRefused) {
  const uint64_t session = spawn({"/bin/sh"});
  // A local console holds the session under a label of its own.
  BrainConn console = connect_broker_with_reader(server_.socket(), 20s, quiet()).value();
  // The console attaches straight to the server's broker, without the attach host, so the session
  // has a controller before the peer asks.
  ASSERT_TRUE(console.attach(session, 0, AttachIntent::Control, "console").ok());

  // Control does not push out a holder: the broker answers busy and the host ends the stream with
  // no record. Take, further down, does displace it.
  auto polite = attach(session, AttachIntent::Control);
  EXPECT_TRUE(polite->read_to_end());
  EXPECT_TRUE(polite->records().empty());  // refused: the stream just ends

  auto taker = attach(session, AttachIntent::Take);
  taker->type("echo took-$((3+4))\n");
  EXPECT_TRUE(taker->saw_output("took-7"));
  // The console learnt who took it.
  bool displaced = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Output for the console may come first, so other events are read past until the displacement
  // arrives.
  while (!displaced) {
    auto event = console.recv_until(deadline);
    ASSERT_TRUE(event.ok()) << event.error().message;
    if (auto* d = std::get_if<DisplacedEvent>(&*event)) {
      // The host subscribes under the peer's node id, so that is the name the console is given,
      // not an endpoint or a label.
      EXPECT_EQ(d->by, peer_.node_id());
      displaced = true;
    }
  }

  // The console takes it back: the peer is told by whom, and its stream ends.
  ASSERT_TRUE(console.attach(session, 0, AttachIntent::Take, "console").ok());
  EXPECT_TRUE(taker->read_to_end());
  ASSERT_FALSE(taker->records().empty());
  // Only the last record is compared, because the output of the echo comes before it.
  EXPECT_EQ(taker->records().back(), (AttachRecord{net::AttachDisplaced{"console"}}));
}

TEST_F(AttachDaemons, TheExitEndsTheAttachmentWithTheCode) {
  // Each shell waits in `read x` until the test types a line, so it cannot exit before the
  // attachment has control.
  const struct {
    std::vector<std::string> argv;
    int32_t code;
  } cases[] = {
      {{"/bin/sh", "-c", "read x; exit 3"}, 3},
      {{"/bin/sh", "-c", "read x; kill -9 $$"}, 128 + 9},  // a signal travels as 128 + its number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const uint64_t session = spawn(c.argv);
    auto peer = attach(session, AttachIntent::Control);
    // Waiting for "active" gives the last check its meaning: the record starts as dormant, so
    // without this wait "dormant" could be the state spawn wrote and not a return to rest.
    EXPECT_TRUE(eventually([&] { return rest_state() == "active"; }));
    peer->type("go\n");
    EXPECT_TRUE(peer->read_to_end());
    ASSERT_FALSE(peer->records().empty());
    EXPECT_EQ(peer->records().back(), (AttachRecord{net::AttachExit{c.code}}));
    EXPECT_TRUE(eventually([&] { return rest_state() == "dormant"; }));
  }
}

TEST_F(AttachDaemons, UnknownOrUnlabelledSessionsAndStrangersAreRefused) {
  const uint64_t unlabelled = spawn({"/bin/sh"}, "");
  // One session is listed without an endpoint, the other id is not listed at all. Take is the
  // strongest intent, and even that gets no record back.
  for (uint64_t session : {unlabelled, uint64_t{999}}) {
    auto peer = attach(session, AttachIntent::Take);
    EXPECT_TRUE(peer->read_to_end());
    EXPECT_TRUE(peer->records().empty());
  }
  const uint64_t labelled = spawn({"/bin/sh"});
  // Saving an empty roster over the file is enough, with no restart: the next attach is judged by
  // the file as it then stands.
  ASSERT_TRUE(
      store::RosterStore().save(data_home_.roster_path()).ok());  // the peer is no member any more
  auto stranger = attach(labelled, AttachIntent::Take);
  stranger->type("echo stranger-$((5+5))\n");
  EXPECT_TRUE(stranger->read_to_end());
  EXPECT_TRUE(stranger->records().empty());
  // The session began dormant, so a refused peer has not woken it.
  EXPECT_EQ(rest_state(), "dormant");
  EXPECT_FALSE(log_->contains("DISPATCH:"));
}

TEST_F(AttachDaemons, AskingFromASeqTheRingStillHoldsReplaysFromThere) {
  // The pauses spread the lines over several chunks, and the final sleep keeps the session alive,
  // so that viewers attach to a running one.
  const uint64_t session =
      spawn({"/bin/sh", "-c",
             "i=0; while [ $i -lt 6 ]; do echo line$i; i=$((i+1)); sleep 0.05; done; "
             "exec sleep 600"});
  // The output the session has printed, as the broker numbers it.
  BrainConn watcher = connect_broker_with_reader(server_.socket(), 20s, quiet()).value();
  ASSERT_TRUE(watcher.watch_from(session, 0, "watcher").ok());
  // Keyed by seq, so the chunks join in the broker's order; the joined text is searched because
  // "line5" may be split between two of them.
  std::map<uint64_t, std::string> printed;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto all = [&] {
    std::string text;
    for (const auto& [seq, bytes] : printed) text += bytes;
    return text;
  };
  while (all().find("line5") == std::string::npos) {
    auto event = watcher.recv_until(deadline);
    ASSERT_TRUE(event.ok()) << event.error().message;
    if (auto* o = std::get_if<BrainOutput>(&*event))
      printed[o->seq] = std::string(o->data.begin(), o->data.end());
  }
  // With a single chunk both starting points below would be seq 0, and the second case would test
  // nothing new.
  ASSERT_GE(printed.size(), 2u);

  // A viewer that missed the start, and one that has seen all but the last chunk: each gets
  // the output from the seq it asks for, with no notice.
  for (const uint64_t from : {uint64_t{0}, printed.rbegin()->first}) {
    SCOPED_TRACE(from);
    std::string expected;
    for (auto it = printed.lower_bound(from); it != printed.end(); ++it) expected += it->second;
    auto viewer = attach(session, AttachIntent::Viewer, from);
    // Waits for the length, not the text, so wrong bytes show up as a difference in the comparison
    // below instead of running into the deadline.
    EXPECT_TRUE(viewer->read([&] { return viewer->output().size() >= expected.size(); }));
    EXPECT_EQ(viewer->output(), expected);
    // Equal text could still come under other numbers, so the seqs are compared as well: the
    // replay has to keep the broker's own numbering.
    std::vector<uint64_t> seqs;
    for (const auto& r : viewer->records())
      if (const auto* o = std::get_if<net::AttachOutput>(&r.value)) seqs.push_back(o->seq);
    std::vector<uint64_t> asked;
    for (auto it = printed.lower_bound(from); it != printed.end(); ++it) asked.push_back(it->first);
    EXPECT_EQ(seqs, asked);
    viewer->finish();
    EXPECT_TRUE(viewer->read_to_end());
  }
  EXPECT_FALSE(log_->contains("behind the live ring"));
}

// A ring of four chunks: a controller asking from the start of a session that has printed more
// cannot be given what it asked for.
class AttachSmallRing : public AttachDaemons {
 protected:
  AttachSmallRing() : AttachDaemons(4) {}
};

TEST_F(AttachSmallRing, AControllerAskingForOutputTheRingLostGetsTheTruncationNotice) {
  const uint64_t session =
      spawn({"/bin/sh", "-c",
             "i=0; while [ $i -lt 12 ]; do echo line$i; i=$((i+1)); sleep 0.05; done; exec "
             "sleep 600"});
  // Wait until the session has printed more chunks than its ring keeps.
  BrainConn watcher = connect_broker_with_reader(server_.socket(), 20s, quiet()).value();
  ASSERT_TRUE(watcher.watch_from(session, 0, "watcher").ok());
  uint64_t highest = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Seqs count from 0, so once 8 has been printed a ring of four chunks starts at 5 or later, and
  // seq 0 is gone for good.
  while (highest < 8) {
    auto event = watcher.recv_until(deadline);
    ASSERT_TRUE(event.ok()) << event.error().message;
    if (auto* o = std::get_if<BrainOutput>(&*event)) highest = std::max(highest, o->seq);
  }

  // The intent matters: the notice goes to a controller, while a viewer that falls behind is put
  // back at the live edge.
  auto peer = attach(session, AttachIntent::Control, 0);
  EXPECT_TRUE(peer->read_to_end());

  // The notice is the only record, with no later output after it, and carries the first seq the
  // peer missed, here 0.
  ASSERT_EQ(peer->records().size(), 1u);
  EXPECT_EQ(peer->records()[0],
            (AttachRecord{net::AttachOutput{0, b64_encode(std::string(kTruncationNotice))}}));
  // The log is polled because the failure may be written after the peer has already seen its
  // stream end.
  EXPECT_TRUE(eventually([&] {
    return log_->contains(
        "Failed(\"controller fell irrecoverably behind the live ring at seq 0 (dropped frames "
        "rolled out of the ring)\")");
  }));
}

}  // namespace
}  // namespace qel::daemon
