// The inbound dispatcher over a real broker and network host: first lines to routes, what is
// dispatched and what never is, refusals, the stop flag, and how much a flood of streams holds.

#include "qel/daemon/inbound/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/mutex.hpp"
#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/testing/broker_test_support.hpp"
#include "qel/daemon/testing/loopback_broker.hpp"
#include "qel/platform/local_socket.hpp"
#include "qel/store/data_home.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

using namespace std::chrono_literals;
using broker_test::eventually;
using testing::LoopbackBroker;
using testing::LoopbackPeer;
using R = InboundRoute;

const std::string kProbe = R"({"kind":"request","serve_probe":"home"})";

TEST(ClassifyInbound, KeysDecideAndAStringKindDecidesAlone) {
  const struct {
    const char* line;
    R route;
  } cases[] = {
      {R"({"kind":"request","sync_id":"s","session_id":1})", R::Sync},
      {R"({"kind":"request","session_id":1})", R::Attach},
      {R"({"kind":"request","endpoint":"e","event":"wake"})", R::Rest},
      {R"({"kind":"request","endpoint":"e","owner":"o","shell_ref":"s"})", R::ShellLink},
      {R"({"kind":"request","endpoint":"e","serve_probe":"home"})", R::ServeProbe},
      {R"({"kind":"request","endpoint":"e"})", R::Unknown},
      {R"({"kind":"request","owner":"o"})", R::Unknown},
      {R"({"kind":"query","upd_id":"u"})", R::Update},
      {R"({"kind":"status_query"})", R::Update},
      {R"({"kind":"row","row":{}})", R::NotifFeed},
      {R"({"kind":"fetch"})", R::Xfer},
      {R"({"kind":"push"})", R::Xfer},
      {R"({"kind":"reply","serving":true})", R::Unknown},
      {R"({"kind":"chunk","target":"t","op_id":1})", R::Unknown},
      {R"({"kind":7,"target":"t","op_id":1})", R::WanFeed},
      {R"({"kind":null,"subnet":"s","instance":{}})", R::RegistryFeed},
      {R"({"target":null,"op_id":null})", R::WanFeed},
      {R"({"target":"t"})", R::Unknown},
      {R"({"subnet":"s","instance":null})", R::RegistryFeed},
      {R"({"subnet":"s","node":"n"})", R::Unknown},
      {R"({"subnet":"s","node":"n","label":"l"})", R::RegistryFeed},
      {R"([{"kind":"request","serve_probe":"x"}])", R::Unknown},
      {R"("request")", R::Unknown},
      {R"(42)", R::Unknown},
      {R"(null)", R::Unknown},
      {R"({})", R::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto v = json::parse(c.line);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(classify_inbound(*v), c.route);
  }
}

TEST(DispatchOutcomeForm, VariantsAndQuoting) {
  EXPECT_EQ(DispatchOutcome::unknown().debug_form(), "Unknown");
  EXPECT_EQ(DispatchOutcome::served("registry feed: 3 record(s)").debug_form(),
            R"x(Served("registry feed: 3 record(s)"))x");
  EXPECT_EQ(DispatchOutcome::failed("a \"b\"\\\n").debug_form(), R"(Failed("a \"b\"\\\n"))");
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatchConfig config(size_t cap = 8, FirstLineLimits limits = {}) const {
    DispatchConfig config;
    config.broker = broker_.socket();
    config.dirs = {dir_ / "owlery", dir_ / "releases", dir_ / "scratch"};
    config.tick = 5ms;
    config.shares.member_threads = cap;
    config.shares.per_member = cap;
    config.first_line = limits;
    config.logger = log_;
    return config;
  }
  // The same shares and limits, as the daemon's bounds for the dispatcher it starts.
  static PeerInboundBounds bounds(size_t cap = 8, FirstLineLimits limits = {}) {
    PeerInboundBounds bounds;
    bounds.shares.member_threads = cap;
    bounds.shares.per_member = cap;
    bounds.first_line = limits;
    return bounds;
  }
  // The broker's daemon runs the dispatcher, with the daemon's registry.
  void start(InboundRoutes routes, size_t cap = 8, FirstLineLimits limits = {}) {
    DaemonDispatch dispatch;
    dispatch.config = config(cap, limits);
    dispatch.bounds = bounds(cap, limits);
    dispatch.routes = std::move(routes);
    ASSERT_TRUE(broker_.daemon().start_dispatch(std::move(dispatch)).ok());
  }
  InboundDispatcher& dispatcher() { return *broker_.daemon().dispatcher(); }
  void TearDown() override { (void)broker_.daemon().stop_dispatch(); }

  // A handler that notes each stream it is given and answers its first line back, finished.
  InboundHandler echo(R route) {
    return [this, route](InboundCall& call) {
      {
        MutexLock lock(mu_);
        ++served_[call.stream_id()];
        routes_seen_[call.stream_id()] = route;
      }
      auto line = call.stream.next_line();
      if (!line || !*line) return DispatchOutcome::failed("no line");
      (void)call.stream.send_text(**line + "\n", true);
      return DispatchOutcome::served("echoed");
    };
  }
  InboundRoutes echo_all() {
    InboundRoutes routes;
    for (size_t i = 0; i + 1 < kInboundRouteCount; ++i) routes.set(R(i), echo(R(i)));
    return routes;
  }

  test_support::ScratchDir dir_;
  LoopbackBroker broker_{dir_.path(), kDefaultRingCap,
                         DaemonRegistry{dir_ / "epoch", dir_ / "registry", {}}};
  LoopbackPeer peer_{broker_};
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();

  Mutex mu_;
  std::map<uint64_t, int> served_ GUARDED_BY(mu_);
  std::map<uint64_t, R> routes_seen_ GUARDED_BY(mu_);
};

TEST_F(DispatcherTest, FirstLinesReadFromTheStreamToRoutes) {
  const struct {
    const char* what;
    std::vector<std::string> chunks;
    bool finish;
    std::optional<R> route;  // none: the line is no JSON value
  } cases[] = {
      {"one chunk", {kProbe + "\n"}, true, R::ServeProbe},
      {"carriage return before the line feed", {kProbe + "\r\n"}, false, R::ServeProbe},
      {"split across chunks",
       {R"({"kind":"req)", R"(uest","sync)", R"(_id":"s"})", "\n"},
       false,
       R::Sync},
      {"bytes after the first line take no part",
       {R"({"subnet":"s"})"
        "\n"
        R"({"instance":1})"
        "\n"},
       true,
       R::Unknown},
      {"ended without a line feed", {R"({"target":"t","op_id":1})"}, true, R::WanFeed},
      {"null-valued keys",
       {R"({"subnet":null,"node":null,"label":null})"
        "\n"},
       true,
       R::RegistryFeed},
      {"numeric kind",
       {R"({"kind":1,"target":"t","op_id":1})"
        "\n"},
       true,
       R::WanFeed},
      {"an array",
       {R"(["kind","request"])"
        "\n"},
       true,
       R::Unknown},
      {"not JSON", {"hello there\n"}, true, std::nullopt},
      {"ended with bytes that do not parse", {R"({"kind":)"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pair = peer_.open();
    for (size_t i = 0; i < c.chunks.size(); ++i)
      peer_.send(pair, c.chunks[i], c.finish && i + 1 == c.chunks.size());
    peer_.sync();
    auto first = read_first_request(broker_.socket(), pair.inbound);
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_EQ(first->has_value(), c.route.has_value());
    if (c.route) {
      EXPECT_EQ(classify_inbound(**first), *c.route);
    }
  }
}

// The length and the deadline are shown apart: the deadline also covers the broker's own delay
// in passing the first bytes on, so an over-long line is read under a deadline no scheduling
// delay reaches, and a line that never completes under a short one (its only outcome).
TEST_F(DispatcherTest, TheFirstLineIsBoundedInLength) {
  auto flood = peer_.open_with(std::string(40, ' '), false);
  FirstLineLimits limits;
  limits.deadline = 60s;
  limits.max_bytes = 16;
  auto long_line = read_first_request(broker_.socket(), flood.inbound, limits);
  ASSERT_FALSE(long_line.ok());
  EXPECT_EQ(long_line.error().message, "first line longer than 16 bytes");

  // Through the dispatcher it is a failure with a status line, and the peer is not left
  // waiting: the stream is finished.
  start(echo_all(), 8, limits);
  EXPECT_TRUE(eventually([&] { return log_->lines().size() == 1; }));
  EXPECT_TRUE(log_->contains("DISPATCH:" + std::to_string(flood.inbound) +
                             ":Failed(\"first line longer than 16 bytes\")"));
  auto reply = peer_.read_reply(flood);
  EXPECT_TRUE(reply.ended);
  EXPECT_EQ(reply.bytes, "");
}

// A byte now and then does not keep the wait going: the whole line has one deadline.
TEST_F(DispatcherTest, TheWholeFirstLineHasOneDeadline) {
  FirstLineLimits limits;
  limits.deadline = 300ms;
  for (bool through_dispatcher : {false, true}) {
    SCOPED_TRACE(through_dispatcher ? "through the dispatcher" : "read alone");
    auto trickled = peer_.open_with(R"({"kind":"requ)", false);
    // The trickle goes on until the wait has been given up, however long that takes here: an
    // idle limit of 300 ms would never pass, and only the bound of a broken test would end it.
    // It sends on a link of its own: once the stream is given up on, a byte still on its way is
    // refused, and that refusal belongs to the trickle, not to the reply the peer reads.
    std::atomic<bool> trickling{true};
    std::atomic<bool> outlasted{false};
    std::thread trickle([&, link = broker_.connect()]() mutable {
      const auto bound = std::chrono::steady_clock::now() + 20s;
      const uint8_t space = ' ';
      while (trickling) {
        if (std::chrono::steady_clock::now() >= bound) {
          outlasted = true;
          return;
        }
        (void)link.net_stream_send(trickled.peer_end, {&space, 1}, std::nullopt, false);
        std::this_thread::sleep_for(20ms);
      }
    });
    if (!through_dispatcher) {
      auto first = read_first_request(broker_.socket(), trickled.inbound, limits);
      trickling = false;
      trickle.join();
      EXPECT_FALSE(outlasted);
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.error().kind, IoKind::TimedOut);
      EXPECT_EQ(first.error().message, "no complete first line within 300 ms");
      continue;
    }
    start(echo_all(), 8, limits);
    const std::string line = "DISPATCH:" + std::to_string(trickled.inbound) +
                             ":Failed(\"no complete first line within 300 ms\")";
    EXPECT_TRUE(eventually([&] { return log_->contains(line); }));
    trickling = false;
    trickle.join();
    EXPECT_FALSE(outlasted);
    auto reply = peer_.read_reply(trickled);
    EXPECT_TRUE(reply.ended) << reply.error;
    EXPECT_EQ(reply.bytes, "");
  }
}

TEST_F(DispatcherTest, EachInboundStreamWithDataIsServedOnceAndLocalStreamsNever) {
  auto empty_first = peer_.open();  // no data yet: looked at again on later ticks
  start(echo_all());
  auto a = peer_.open_with(kProbe + "\n");
  auto b = peer_.open_with(R"({"target":"t","op_id":1})"
                           "\n");
  EXPECT_EQ(peer_.read_reply(a).bytes, kProbe + "\n");
  EXPECT_EQ(peer_.read_reply(b).bytes, R"({"target":"t","op_id":1})"
                                       "\n");
  peer_.send(empty_first, kProbe + "\n", true);
  EXPECT_EQ(peer_.read_reply(empty_first).bytes, kProbe + "\n");

  // The peer's own ends (opened locally) carry the replies: they have data and are listed on
  // every tick, yet are never dispatched; nor is any stream twice. Each later stream is served
  // only by a listing made after the one before it was answered, so ten of them answered in
  // turn are ten more ticks over the streams above, for a double dispatch to show.
  std::map<uint64_t, int> expected{{empty_first.inbound, 1}, {a.inbound, 1}, {b.inbound, 1}};
  for (int tick = 0; tick < 10; ++tick) {
    auto later = peer_.open_with(kProbe + "\n");
    ASSERT_EQ(peer_.read_reply(later).bytes, kProbe + "\n");
    expected[later.inbound] = 1;
  }
  MutexLock lock(mu_);
  EXPECT_EQ(served_, expected);
  EXPECT_EQ(routes_seen_.at(b.inbound), R::WanFeed);
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(DispatcherTest, RefusalsFinishTheStreamEmptyAndCountAsServed) {
  InboundRoutes routes;
  std::vector<DispatchOutcome> outcomes;
  std::mutex outcomes_mu;
  auto note = [&](DispatchOutcome o) {
    std::lock_guard lock(outcomes_mu);
    outcomes.push_back(o);
    return o;
  };
  routes.set(R::Attach, [&](InboundCall& call) {
    auto endpoint = attach_session_endpoint(call.link(), call.first_line);
    if (!endpoint) return note(refuse_stream(call, std::string(kAttachRefused)));
    return note(DispatchOutcome::served("attached to " + *endpoint));
  });
  routes.set(R::Xfer, [&](InboundCall& call) {
    if (!xfer_endpoint(call.first_line))
      return note(refuse_stream(call, std::string(kXferRefused)));
    return note(DispatchOutcome::served("xfer"));
  });
  start(std::move(routes));
  const struct {
    const char* line;
  } refused[] = {
      {R"({"kind":"request","session_id":12345})"},
      {R"({"kind":"request","session_id":"1"})"},
      {R"({"kind":"request","session_id":-1})"},
      {R"({"kind":"fetch","path":"a","xfer_id":"x"})"},
      {R"({"kind":"push","path":"a","xfer_id":"x","endpoint":""})"},
      {R"({"kind":"fetch","path":"a","xfer_id":"x","endpoint":7})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.line);
    auto pair = peer_.open_with(std::string(c.line) + "\n");
    auto reply = peer_.read_reply(pair);
    EXPECT_TRUE(reply.ended) << reply.error;
    EXPECT_EQ(reply.bytes, "");
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(outcomes_mu);
    return outcomes.size() == 6;
  }));
  std::lock_guard lock(outcomes_mu);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(outcomes[i].debug_form(), R"(Served("attach refused: unlabeled/unknown session"))");
  for (size_t i = 3; i < 6; ++i)
    EXPECT_EQ(outcomes[i].debug_form(), R"(Served("xfer refused: no endpoint named"))");
  EXPECT_TRUE(log_->lines().empty()) << "refusals print nothing";
}

TEST_F(DispatcherTest, UnknownStreamsAndRoutesWithoutAHostAreReportedAndFinished) {
  InboundRoutes routes;
  routes.set(R::ServeProbe, echo(R::ServeProbe));
  start(std::move(routes));
  auto junk = peer_.open_with("not json at all\n");
  auto nobody = peer_.open_with(R"({"kind":"row","row":{}})"
                                "\n");
  auto reply = peer_.read_reply(junk);
  EXPECT_TRUE(reply.ended);
  EXPECT_EQ(reply.bytes, "");
  reply = peer_.read_reply(nobody);
  EXPECT_TRUE(reply.ended);
  EXPECT_EQ(reply.bytes, "");
  EXPECT_TRUE(eventually([&] { return log_->lines().size() == 2; }));
  EXPECT_TRUE(log_->contains("DISPATCH:" + std::to_string(junk.inbound) + ":Unknown"));
  EXPECT_TRUE(log_->contains("DISPATCH:" + std::to_string(nobody.inbound) +
                             ":Failed(\"no host serves NotifFeed streams on this node\")"));
}

// The loop's stop flag and the shutdown apart, as only the dispatcher itself offers them (a
// daemon's stop does both at once): the dispatcher is run here on a thread of the test's.
TEST_F(DispatcherTest, TheStopFlagReturnsOkWhileStreamsAreStillServed) {
  std::atomic<int> waiting{0};
  InboundRoutes routes;
  routes.set(R::ServeProbe, [&](InboundCall& call) {
    ++waiting;
    auto line = call.stream.next_line();  // the first line
    auto more = call.stream.next_line();  // the peer never sends more nor ends the stream
    return more ? DispatchOutcome::served("ended") : DispatchOutcome::failed(more.error().message);
  });
  InboundDispatcher dispatcher(config(), std::move(routes), broker_.daemon().registry(),
                               broker_.daemon().home());
  std::atomic<bool> stop{false};
  IoStatus result;
  // Stopped by the test, or else as the thread is joined when the test ends early.
  std::jthread runner([&](std::stop_token token) {
    std::stop_callback on_stop(token, [&] { stop = true; });
    result = dispatcher.run_dispatch(stop);
  });
  peer_.open_with(kProbe + "\n", false);
  peer_.open_with(kProbe + "\n", false);
  ASSERT_TRUE(eventually([&] { return waiting == 2; }));
  runner.request_stop();
  runner.join();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(dispatcher.counts().workers.running, 2u) << "the streams run on after the stop";
  // The daemon's shutdown ends them: their links close, their threads are joined.
  dispatcher.shutdown();
  EXPECT_EQ(dispatcher.counts().workers.running, 0u);
  EXPECT_EQ(dispatcher.counts().workers.threads, 0u);
  EXPECT_EQ(log_->lines().size(), 2u);
}

TEST_F(DispatcherTest, AThousandStreamsFromOnePeerHoldNoMoreThanTheCapAndAllAreServed) {
  constexpr size_t kCap = 8;
  constexpr size_t kStreams = 1000;
  std::mutex gate_mu;
  std::condition_variable gate;
  bool open_gate = false;
  std::atomic<size_t> in_flight{0};
  std::atomic<size_t> most{0};
  InboundRoutes routes;
  routes.set(R::ServeProbe, [&](InboundCall& call) {
    const size_t now = ++in_flight;
    size_t seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    {
      std::unique_lock lock(gate_mu);
      gate.wait(lock, [&] { return open_gate; });
    }
    auto line = call.stream.next_line();
    (void)call.stream.send_text(line && *line ? **line + "\n" : "none\n", true);
    --in_flight;
    return DispatchOutcome::served("ok");
  });
  DaemonDispatch dispatch;
  dispatch.config = config(kCap);
  dispatch.bounds = bounds(kCap);
  dispatch.bounds->shares.queued_per_member = kStreams;
  dispatch.bounds->shares.queued_members = kStreams;
  dispatch.routes = std::move(routes);
  ASSERT_TRUE(broker_.daemon().start_dispatch(std::move(dispatch)).ok());

  std::vector<LoopbackPeer::Pair> pairs;
  for (size_t i = 0; i < kStreams; ++i)
    pairs.push_back(
        peer_.open_with(R"({"kind":"request","serve_probe":")" + std::to_string(i) + "\"}\n"));
  // Every stream is taken on while only the cap is served: the rest wait in the queue.
  ASSERT_TRUE(eventually([&] {
    auto c = dispatcher().counts();
    return c.workers.running == kCap && c.workers.queued == kStreams - kCap;
  }));
  EXPECT_EQ(dispatcher().counts().workers.threads, kCap);
  {
    std::lock_guard lock(gate_mu);
    open_gate = true;
  }
  gate.notify_all();
  for (size_t i = 0; i < kStreams; ++i) {
    auto reply = peer_.read_reply(pairs[i]);
    ASSERT_EQ(reply.bytes, R"({"kind":"request","serve_probe":")" + std::to_string(i) + "\"}\n");
  }
  EXPECT_LE(most.load(), kCap);
  EXPECT_EQ(dispatcher().counts().workers.threads, kCap);
  EXPECT_TRUE(log_->lines().empty());
}

// A stream its lane has no room for, running or waiting, is refused at once with the bare
// refusal and never served, rather than queued without end; those taken are all served.
TEST_F(DispatcherTest, StreamsPastTheirShareAndQueueAreRefusedAtOnce) {
  std::mutex gate_mu;
  std::condition_variable gate;
  bool open_gate = false;
  InboundRoutes routes;
  routes.set(R::ServeProbe, [&](InboundCall& call) {
    {
      std::unique_lock lock(gate_mu);
      gate.wait(lock, [&] { return open_gate; });
    }
    auto line = call.stream.next_line();
    (void)call.stream.send_text(line && *line ? **line + "\n" : "none\n", true);
    return DispatchOutcome::served("ok");
  });
  DaemonDispatch dispatch;
  dispatch.config = config(2);
  dispatch.bounds = bounds(2);
  dispatch.bounds->shares.queued_per_member = 3;
  dispatch.bounds->shares.queued_members = 3;
  dispatch.routes = std::move(routes);
  ASSERT_TRUE(broker_.daemon().start_dispatch(std::move(dispatch)).ok());

  auto line = [](size_t i) {
    return R"({"kind":"request","serve_probe":")" + std::to_string(i) + "\"}\n";
  };
  std::vector<LoopbackPeer::Pair> pairs;
  for (size_t i = 0; i < 10; ++i) pairs.push_back(peer_.open_with(line(i)));
  // Two run and three wait: the other five are refused as they come. The second worker thread
  // is started by the first once it takes its job, so the counts settle a moment after the
  // refusals; wait for the settled state, which is the only one the shares allow.
  const auto settled = [&] {
    const auto counts = dispatcher().counts();
    return counts.refused == 5 && counts.workers.running == 2 && counts.workers.queued == 3;
  };
  if (!eventually(settled)) {
    const auto counts = dispatcher().counts();
    // Not fatal: the held handlers are let go below, so the teardown can join them.
    ADD_FAILURE() << "refused " << counts.refused << ", running " << counts.workers.running
                  << ", queued " << counts.workers.queued;
  }
  for (size_t i = 5; i < 10; ++i) {
    auto reply = peer_.read_reply(pairs[i]);
    EXPECT_TRUE(reply.ended) << reply.error;
    EXPECT_EQ(reply.bytes, "") << "refused with no reply";
  }
  {
    std::lock_guard lock(gate_mu);
    open_gate = true;
  }
  gate.notify_all();
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(peer_.read_reply(pairs[i]).bytes, line(i));
  EXPECT_EQ(dispatcher().counts().refused, 5u);
  EXPECT_TRUE(log_->lines().empty()) << "a refusal prints nothing";
}

// A broker's stand-in that passes every frame both ways. It can hold the first stream listing's
// reply back for `stall`, as a loaded broker (or one with a large table) answers late, and it can
// end one of the links it is dialled on (counted from 0) as soon as it is made, as a broker that
// goes away between two requests leaves that link.
class BrokerProxy {
 public:
  struct Faults {
    std::chrono::milliseconds stall{0};
    std::optional<size_t> cut_link;
  };
  BrokerProxy(BrokerSocket broker, const std::filesystem::path& dir, Faults faults)
      : broker_(std::move(broker)), dir_(dir.string()), faults_(faults) {
    auto listener = platform::listen_local_in(dir_, "proxy.sock");
    if (!listener) throw std::runtime_error(listener.error().message);
    listener_.emplace(std::move(*listener));
    accepting_ = std::thread([this] {
      for (size_t made = 0;; ++made) {
        auto client = listener_->accept();
        if (!client) return;
        if (faults_.cut_link == made) {
          // Dropped once its hello has come, so the dialler has its link and then finds it ended.
          std::string hello;
          (void)read_frame(*client, hello);
          continue;
        }
        auto upstream = platform::connect_local_in(*broker_.dir, broker_.name);
        if (!upstream) continue;
        MutexLock lock(mu_);
        links_.emplace_back(client->share());
        links_.emplace_back(upstream->share());
        pipes_.emplace_back(
            [this, from = client->share(), to = upstream->share()] { pass(from, to, false); });
        pipes_.emplace_back(
            [this, from = std::move(*upstream), to = std::move(*client)] { pass(from, to, true); });
      }
    });
  }
  ~BrokerProxy() {
    listener_->stop();
    accepting_.join();
    std::vector<std::thread> pipes;
    {
      MutexLock lock(mu_);
      for (const auto& link : links_) (void)link.shutdown(platform::ShutdownHow::Both);
      pipes.swap(pipes_);
    }
    for (auto& t : pipes) t.join();
  }

  BrokerSocket socket() const { return {"proxy.sock", dir_}; }
  // Whether the held reply has been passed on.
  bool released() const { return released_; }

 private:
  // One frame's body, its length header taken off.
  static bool read_frame(const platform::LocalStream& from, std::string& body) {
    uint8_t header[4];
    if (!from.read_exact(header, sizeof header)) return false;
    const uint32_t len = uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 |
                         uint32_t(header[2]) << 8 | header[3];
    body.assign(len, '\0');
    return from.read_exact(body.data(), len).ok();
  }

  void pass(const platform::LocalStream& from, const platform::LocalStream& to, bool replies) {
    std::string body;
    while (read_frame(from, body)) {
      const uint32_t len = static_cast<uint32_t>(body.size());
      const uint8_t header[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8),
                                 uint8_t(len)};
      if (replies && faults_.stall > 0ms &&
          body.find(R"("kind":"net-streams)") != std::string::npos && !held_.exchange(true)) {
        std::this_thread::sleep_for(faults_.stall);
        released_ = true;
      }
      if (!to.write_all(header, sizeof header) || !to.write_all(body)) break;
    }
    (void)to.shutdown(platform::ShutdownHow::Write);
  }

  const BrokerSocket broker_;
  const std::string dir_;
  const Faults faults_;
  std::optional<platform::LocalListener> listener_;
  std::atomic<bool> held_{false};
  std::atomic<bool> released_{false};
  Mutex mu_;
  std::vector<platform::LocalStream> links_ GUARDED_BY(mu_);
  std::vector<std::thread> pipes_ GUARDED_BY(mu_);
  std::thread accepting_;
};

// A stream listing that outlasts its deadline once (a loaded machine, a large table under the
// sanitizers) does not end the dispatch: the broker still answers (its answer to the status
// request comes within that request's own deadline, behind the late listing), so streams opened
// after it are served.
TEST_F(DispatcherTest, AListingPastItsDeadlineDoesNotEndTheDispatch) {
  BrokerProxy proxy(broker_.socket(), dir_ / "proxy", {.stall = 1400ms});
  DaemonDispatch dispatch;
  dispatch.config = config();
  dispatch.bounds = bounds();
  dispatch.config.broker = proxy.socket();
  dispatch.config.broker_timeout = 1000ms;
  dispatch.routes = echo_all();
  ASSERT_TRUE(broker_.daemon().start_dispatch(std::move(dispatch)).ok());
  ASSERT_TRUE(eventually([&] { return proxy.released(); }));
  // The late reply has been passed on; the dispatch has had its time to end, had it given up.
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(broker_.daemon().dispatch_result().has_value())
      << "the dispatch ended: " << broker_.daemon().dispatch_result()->error().message;
  auto later = peer_.open_with(kProbe + "\n");
  EXPECT_EQ(peer_.read_reply(later).bytes, kProbe + "\n");
}

// The link refusals go on ends while the listing link still answers (the broker went away between
// the two): the dispatch ends with the link's end, at once, instead of looking at the ended link
// again and again on a spinning thread that the daemon's stop would wait for without end.
TEST_F(DispatcherTest, ARefusalLinkThatEndsEndsTheDispatch) {
  // The dispatcher dials its listing link first and its refusal link second.
  BrokerProxy proxy(broker_.socket(), dir_ / "proxy", {.cut_link = 1});
  DaemonDispatch dispatch;
  dispatch.config = config();
  dispatch.bounds = bounds();
  dispatch.config.broker = proxy.socket();
  dispatch.routes = echo_all();
  ASSERT_TRUE(broker_.daemon().start_dispatch(std::move(dispatch)).ok());
  ASSERT_TRUE(eventually([&] { return broker_.daemon().dispatch_result().has_value(); }))
      << "the dispatch goes on over an ended link";
  const auto result = broker_.daemon().dispatch_result();
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().kind, IoKind::BrokenPipe) << result->error().message;
}

// A broker that takes the dispatcher's connection and never answers: the listing waits no longer
// than its deadline, and the dispatch ends with that error (the daemon's stop does not hang).
TEST(DispatchDeadline, AListingTheBrokerNeverAnswersEndsTheDispatch) {
  test_support::ScratchDir dir;
  const std::string sock = (dir.path() / "sock").string();
  auto listener = platform::listen_local_in(sock, "mute.sock");
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  std::optional<platform::LocalStream> held;
  std::thread mute([&] {
    auto conn = listener->accept();
    if (conn) held.emplace(std::move(*conn));  // kept open, never answered
  });
  DispatchConfig config;
  config.broker = {"mute.sock", sock};
  config.broker_timeout = 100ms;
  config.logger = std::make_shared<MemoryLogger>();
  InboundDispatcher dispatcher(std::move(config), InboundRoutes{}, nullptr,
                               store::DataHome::of_process());
  std::atomic<bool> stop{false};
  auto result = dispatcher.run_dispatch(stop);
  mute.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, IoKind::TimedOut);
}

}  // namespace
}  // namespace qel::daemon
