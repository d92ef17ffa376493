// Two brokers in one process, each with a real QUIC network host bound to loopback: what one
// brain client sends through its broker arrives at the other's, presence comes and goes, a
// silent peer fails within the bound, and pairing joins through the broker.

#include "qel/daemon/nethost/quic_net_host.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "qel/daemon/testing/broker_fixture.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/testing/loopback_sntp.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/subnet.hpp"
#include "testing/scoped_env.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using broker_test::BrokerFixture;
using broker_test::eventually;
using broker_test::TestClient;

// Every Node's ceremony clock returns this fixed value, so code_at(kNow) stays the right code
// however long a test runs.
constexpr uint64_t kNow = 1'700'000'010;  // 10 s into its step
// A member node stores this seed and code_at() derives the code from it, so a test knows the right
// code without asking the member. The pairing test also checks that the joiner ends up with
// exactly these bytes.
const store::SubnetSeed kSeed = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
// The 300ms in this text is the op_bound that the silent-peer tests give their node; the two must
// be changed together.
const char* const kBound =
    "broker QUIC op exceeded the 300ms bound (peer unresponsive) \u2014 failing as an ordinary "
    "per-peer error";

// Gives each host an identity of its own, so several nodes in one process never share a node id.
// sodium_init() may be called repeatedly: it returns 1 when the library is already set up, and
// only a negative result is a failure.
net::NodeSeed random_seed() {
  if (sodium_init() < 0) std::abort();
  net::NodeSeed seed;
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

std::string code_at(uint64_t now) {
  return net::pairing_code(kSeed, net::totp_step(now).step);
}

// Falls back to a placeholder, so it can be streamed into the failure output of any envelope,
// including replies that are not errors.
std::string error_text(const Envelope& e) {
  auto* m = e.payload.find("message");
  return m ? m->as_string() : "<no message>";
}

// Bad JSON is recorded as a test failure and a default value is returned, because a fatal
// assertion can't be used in a function that returns a value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : json::Value();
}

// One daemon: a broker serving on its own thread with a QUIC host, and its data home.
struct Node {
  std::string name;
  fs::path dir;
  std::shared_ptr<QuicNetHost> host;
  std::shared_ptr<Broker> broker;
  std::thread serve;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();

  // A constructor can't use fatal assertions, so a failed start is recorded with ADD_FAILURE and
  // leaves `broker` null. Tests therefore check `broker` before they use a node.
  Node(std::string node_name, const fs::path& root, bool member,
       std::optional<net::SubnetSeedSource> seeds = std::nullopt,
       std::optional<std::chrono::milliseconds> op_bound = std::nullopt)
      : name(std::move(node_name)), dir(root / name) {
    fs::create_directories(dir / "identity");
    fs::create_directories(dir / "sock");
    fs::permissions(dir / "sock", fs::perms::owner_all);
    // The subnet is saved before the host starts, in the same identity directory the host is given
    // as its home, so the pairing responder can find it from the first request.
    if (member) {
      store::SubnetStore subnets;
      EXPECT_TRUE(subnets.add_with_seed("home", kSeed, 5).ok());
      EXPECT_TRUE(subnets.save(home().subnets()).ok());
    }
    QuicNetHostConfig c;
    c.secret_key = random_seed();
    // Loopback binding with no ntp_servers leaves the host's time-server list empty, and the fixed
    // clock set below means that no NTP cache is made either.
    c.bind_mode = net::kBindLoopback;
    c.lan_lookup_off = true;
    c.seed_source = std::move(seeds);
    c.op_bound = op_bound;
    c.home = home();
    c.label = name + "-label";
    c.machine_id = name + "-machine";
    c.now = [] { return kNow; };
    // The pauses are only 10 ms while the budgets run to seconds: a join that has to look for its
    // member tries again quickly, yet still has time on a slow machine.
    c.join.retry_pause = 10ms;
    c.join.lookup_pause = 10ms;
    c.join.lookup_budget = 3s;
    c.join.meet.probe = 3s;
    c.responder.close_wait = 2s;
    // The host and the broker share this logger, so a search of `log` covers what either of them
    // wrote.
    c.logger = log;
    auto started = QuicNetHost::start(std::move(c));
    if (!started) {
      ADD_FAILURE() << started.error().message;
      return;
    }
    host = *started;

    BrokerOptions o;
    o.socket_name = "broker.sock";
    o.socket_dir = (dir / "sock").string();
    o.journal_path = dir / "effects.log";
    o.net_host = host;
    o.logger = log;
    o.info_mirror = store_info_mirror(store::DataHome::of_process());
    auto b = Broker::bind_with(std::move(o));
    if (!b) {
      ADD_FAILURE() << b.error().message;
      return;
    }
    broker = *b;
    // The thread holds its own reference to the broker and does not capture the Node, so the
    // broker can't be destroyed while serve() is still running.
    serve = std::thread([b = broker] { (void)b->serve(); });
  }
  ~Node() { stop(); }
  // The order matters: the serving thread must be told to end before it is joined, and joined
  // before its std::thread is destroyed. The broker, which was given the host, goes before the
  // Node's own reference to it. Tests call this early and the destructor calls it again; the
  // second call finds both pointers null and does nothing.
  void stop() {
    if (broker) {
      broker->stop();
      serve.join();
      broker.reset();
    }
    host.reset();
  }

  net::PairingHome home() const { return net::PairingHome{dir / "identity"}; }
  std::unique_ptr<TestClient> client() const {
    return std::make_unique<TestClient>((dir / "sock").string(), "broker.sock");
  }
  json::Value addr() const { return host->addr_json(); }
  std::string id() const { return host->node_id_hex(); }
};

class QuicBrokers : public BrokerFixture {
 protected:
  void SetUp() override {
    // The machine-local lookup directory lives under the runtime directory: keep it ours.
    fs::create_directories(run_);
    // The XDG convention wants a runtime directory that only its owner can enter.
    fs::permissions(run_, fs::perms::owner_all);
  }
  fs::path root() const { return dir_.path(); }

  // Must be declared before runtime_dir_, which takes its path. The variable is set when the
  // fixture is built and the directory is made in SetUp(), both before a test body starts a node.
  fs::path run_ = dir_.path() / "run";
  test_support::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", run_.c_str()};
};

// Without an op id the field is left out altogether. This also changes the broker's error text, as
// the silent-peer test shows: a failure with an op id begins with "net-dial failed: ".
json::Value dial_payload(const json::Value& addr, std::optional<uint64_t> op_id) {
  json::Value p = json::Value::object();
  p.set("addr", addr);
  if (op_id) p.set("op_id", json::Value::uint(*op_id));
  return p;
}

// Waits for B's listing to show a stream that A opened and finished.
uint64_t await_finished_stream(TestClient& c, const std::string& from_id) {
  // Zero means that no such stream showed up in time; the caller asserts against it before
  // subscribing.
  uint64_t found = 0;
  EXPECT_TRUE(eventually([&] {
    c.send("net-streams");
    auto reply = c.expect("net-streams-reply");
    for (const auto& s : reply.payload.find("streams")->as_array()) {
      // Waiting for `finished` and not just for the stream to appear means that a subscription
      // from 0 can then read through to the end. The other two tests leave out streams that B
      // opened itself or that came from another node.
      if (s.find("remote_id_hex")->as_string() == from_id &&
          !s.find("initiated_locally")->as_bool() && s.find("finished")->as_bool()) {
        found = s.find("stream_id")->as_uint();
        return true;
      }
    }
    return false;
  }));
  return found;
}

// Follows one stream through the whole path: dial, presence, open, send, listing, subscription and
// disconnect. Each case has its own directory, so both can use the node names "a" and "b".
TEST_F(QuicBrokers, AStreamSentThroughOneBrokerArrivesAtTheOther) {
  struct Case {
    const char* name;
    bool address_known;  // else the node id alone, found through the machine-local lookup
  } cases[] = {{"by address", true}, {"by node id", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node a("a", root() / c.name, false);
    Node b("b", root() / c.name, false);
    ASSERT_TRUE(a.broker && b.broker);
    auto ca = a.client();
    auto cb = b.client();
    // Subscribing before the dial makes the connect event the first one, with seq 0, and the
    // disconnect at the end seq 1.
    cb->send_json("net-presence-subscribe", R"({"from_seq":0})");

    json::Value target = b.addr();
    // With an empty address list the dialer has only the id to go by, so the address must come
    // from the lookup directory under run_.
    if (!c.address_known) target = parse(R"({"id":")" + b.id() + R"(","addrs":[]})");
    ca->send("net-dial", dial_payload(target, 5));
    auto dialed = ca->expect("net-dialed");
    ASSERT_NE(dialed.payload.find("remote_id_hex"), nullptr) << error_text(dialed);
    EXPECT_EQ(dialed.payload.find("remote_id_hex")->as_string(), b.id());
    EXPECT_TRUE(dialed.payload.find("applied_now")->as_bool());
    EXPECT_FALSE(dialed.payload.find("remote_addr")->is_null());
    uint64_t conn = dialed.payload.find("conn_id")->as_uint();

    auto connected = cb->expect("net-presence-event");
    EXPECT_EQ(connected.payload.find("seq")->as_uint(), 0u);
    EXPECT_EQ(connected.payload.find("kind")->as_string(), "connected");
    EXPECT_EQ(connected.payload.find("remote_id_hex")->as_string(), a.id());

    ca->send_json("net-stream-open", R"({"conn_id":)" + std::to_string(conn) + "}");
    auto opened = ca->expect("net-stream-opened");
    uint64_t stream = opened.payload.find("stream_id")->as_uint();
    // The text is 200,021 bytes: 16 in front, 200,000 in the middle and 5 at the end. It may
    // arrive in any number of chunks, and the distinct ends show up a loss or a swap there.
    std::string sent = "hello over quic\n" + std::string(200000, 'q') + "\nend\n";
    json::Value send = json::Value::object();
    send.set("stream_id", json::Value::uint(stream));
    send.set("data_b64", b64_encode(sent));
    send.set("op_id", json::Value::uint(7));
    // Ends A's side together with the data. This is what lets the listing show the stream as
    // finished and the subscription reach its end event.
    send.set("finish", true);
    ca->send("net-stream-send", std::move(send));
    EXPECT_TRUE(ca->expect("net-sent").payload.find("applied_now")->as_bool());

    uint64_t inbound = await_finished_stream(*cb, a.id());
    ASSERT_NE(inbound, 0u);
    cb->send_json("net-stream-subscribe",
                  R"({"stream_id":)" + std::to_string(inbound) + R"(,"from_seq":0})");
    std::string received;
    uint64_t next_seq = 0;
    for (;;) {
      // Takes the very next envelope and skips nothing, so anything out of place fails the test.
      // The end event carries the number after the last chunk: with chunks 0, 1 and 2 its next_seq
      // is 3.
      auto e = cb->next();
      if (e.kind == "net-stream-eof") {
        EXPECT_EQ(e.payload.find("next_seq")->as_uint(), next_seq);
        break;
      }
      ASSERT_EQ(e.kind, "net-stream-data") << error_text(e);
      EXPECT_EQ(e.payload.find("seq")->as_uint(), next_seq++);
      auto bytes = b64_decode(e.payload.find("data_b64")->as_string());
      ASSERT_TRUE(bytes.ok());
      received.append(bytes->begin(), bytes->end());
    }
    EXPECT_EQ(received, sent);

    // A goes away: B's subscriber hears of it.
    ca.reset();
    a.stop();
    auto gone = cb->expect("net-presence-event");
    EXPECT_EQ(gone.payload.find("seq")->as_uint(), 1u);
    EXPECT_EQ(gone.payload.find("kind")->as_string(), "disconnected");
    // Compared with B's own connect event and not with A's dial reply, so the two events are
    // matched as B numbers the connection.
    EXPECT_EQ(gone.payload.find("conn_id")->as_uint(),
              connected.payload.find("conn_id")->as_uint());
  }
}

// A UDP socket that takes every datagram and never answers.
struct SilentPeer {
  int fd = -1;
  uint16_t port = 0;
  SilentPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The port in `sa` is zero, so the kernel picks a free one and getsockname() reads it back.
    // The socket must stay bound: a closed port could draw an ICMP refusal, and the dial might
    // then fail for another reason than the bound.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      ADD_FAILURE() << "bind";
    port = ntohs(sa.sin_port);
  }
  // Each object owns its descriptor, so it must not be copied; the vector in the 16-address test
  // is built at its full size and never grows.
  ~SilentPeer() { ::close(fd); }
};

// Unlike Node, this leaves `now` unset, so start() builds the host's own clock, which is what is
// tested. One host is told of a time server and the other is not, and each has its own log to show
// whether its clock was corrected.
TEST_F(QuicBrokers, EachHostOwnsItsCeremonyClockAndItsTimeServers) {
  net::testing::LoopbackSntp server(42);
  auto start = [&](std::optional<std::vector<std::string>> servers, LoggerPtr log) {
    QuicNetHostConfig c;
    c.secret_key = random_seed();
    c.bind_mode = net::kBindLoopback;
    c.lan_lookup_off = true;
    c.home.identity = root() / "identity";
    // The meet host would be handed the same clock, so without it there is one reader fewer that
    // could add to the request count checked below.
    c.meet_host = false;
    c.ntp_servers = std::move(servers);
    c.logger = std::move(log);
    auto started = QuicNetHost::start(std::move(c));
    EXPECT_TRUE(started.ok());
    return started.ok() ? *started : nullptr;
  };
  auto quiet_log = std::make_shared<MemoryLogger>();
  auto asking_log = std::make_shared<MemoryLogger>();
  // Bound to loopback and told nothing: no time server is ever asked.
  auto quiet = start(std::nullopt, quiet_log);
  auto asking = start(std::vector<std::string>{server.server()}, asking_log);
  ASSERT_TRUE(quiet && asking);
  EXPECT_TRUE(quiet->ntp_servers().empty());
  EXPECT_EQ(asking->ntp_servers(), std::vector<std::string>{server.server()});

  const uint64_t before = net::system_unix_secs();
  // The server is set up with 42, and one second is left for rounding: if the system clock read
  // 1000 just before, the ceremony clock must give at least 1041.
  EXPECT_GE(asking->ceremony_now(), before + 41);
  EXPECT_LE(quiet->ceremony_now(), net::system_unix_secs());
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(asking_log->contains("NTP_TOTP_OFFSET: ceremony clock corrected by"));
  EXPECT_FALSE(quiet_log->contains("NTP_TOTP_OFFSET"));
}

TEST_F(QuicBrokers, ADialToASilentPeerFailsWithinTheBound) {
  // The short bound replaces the host's own 10 s, so the three dials below, made one after
  // another, take about 0.9 s in all and not 30 s.
  Node a("a", root(), false, std::nullopt, 300ms);
  ASSERT_TRUE(a.broker);
  SilentPeer silent;
  std::string id = net::node_id_hex(net::node_id_from_seed(random_seed()));
  json::Value target = parse(R"({"id":")" + id + R"(","addrs":[{"Ip":"127.0.0.1:)" +
                             std::to_string(silent.port) + R"("}]})");
  struct Case {
    std::optional<uint64_t> op_id;
    std::string error;
  } cases[] = {{std::nullopt, kBound},
               {9, std::string("net-dial failed: ") + kBound},
               {9, std::string("net-dial failed: ") + kBound}};  // a failed op_id dials again
  auto c = a.client();
  for (const auto& k : cases) {
    c->send("net-dial", dial_payload(target, k.op_id));
    EXPECT_EQ(error_text(c->expect("error")), k.error);
  }
  c->send("net-status");
  auto status = c->expect("net-status-reply");
  // Dials that ran into the bound must leave no entry among the connections.
  EXPECT_EQ(status.payload.find("conn_count")->as_uint(), 0u);
}

// A dial names at most 16 addresses: that many silent ones still fail at the bound, and a
// request listing 5,000 is refused at once instead of outlasting it.
TEST_F(QuicBrokers, ADialNamesAtMost16AddressesAndKeepsItsBound) {
  Node a("a", root(), false, std::nullopt, 300ms);
  ASSERT_TRUE(a.broker);
  std::vector<SilentPeer> silent(net::kMaxDialAddrs);
  const std::string id = net::node_id_hex(net::node_id_from_seed(random_seed()));
  const auto target = [&](size_t count) {
    std::string addrs;
    for (size_t i = 0; i < count; ++i) {
      // The first 16 entries are bound sockets. The rest are filler, 1040 for i = 16 up to 6023
      // for i = 4999, which fits a 16-bit port; nothing needs to listen there, since a list that
      // long is refused for its length.
      const uint16_t port = i < silent.size() ? silent[i].port : static_cast<uint16_t>(1024 + i);
      addrs += (i ? "," : "") + std::string(R"({"Ip":"127.0.0.1:)") + std::to_string(port) + "\"}";
    }
    return parse(R"({"id":")" + id + R"(","addrs":[)" + addrs + "]}");
  };
  const struct {
    size_t count;
    // The text of the second case spells out the limit, so it must follow net::kMaxDialAddrs. Its
    // different opening also shows that the address was refused when it was read, and not by a
    // dial that timed out.
    std::string error;
  } cases[] = {
      {net::kMaxDialAddrs, kBound},
      {5000, "bad net-dial addr: too many addresses: 5000 (at most 16)"},
  };
  auto c = a.client();
  for (const auto& k : cases) {
    c->send("net-dial", dial_payload(target(k.count), std::nullopt));
    EXPECT_EQ(error_text(c->expect("error")), k.error) << k.count;
  }
}

TEST_F(QuicBrokers, PeersOutsideTheSubnetAreRefusedWhenSeedsAreRequired) {
  // Makes a source that offers one subnet whose 20-byte seed repeats `fill`. Equal arguments give
  // equal seeds, so "a" and "member" can prove themselves to each other, while "stranger" differs
  // in both name and bytes.
  auto seeds_of = [](std::string subnet, uint8_t fill) {
    return net::SubnetSeedSource([subnet, fill] {
      return std::vector<net::SubnetSeed>{
          net::SubnetSeed{subnet, std::vector<uint8_t>(20, fill), std::nullopt, 1}};
    });
  };
  Node a("a", root(), false, seeds_of("home", 1));
  Node member("member", root(), false, seeds_of("home", 1));
  Node stranger("stranger", root(), false, seeds_of("away", 2));
  ASSERT_TRUE(a.broker && member.broker && stranger.broker);
  auto c = a.client();
  // The stranger is dialed first, so the second dial also shows that a refusal does not stop the
  // same host from reaching a real member.
  c->send("net-dial", dial_payload(stranger.addr(), std::nullopt));
  EXPECT_EQ(error_text(c->expect("error")), "seed-proof failed: peer is not a subnet member");
  c->send("net-dial", dial_payload(member.addr(), std::nullopt));
  auto dialed = c->expect("net-dialed");
  EXPECT_EQ(dialed.payload.find("remote_id_hex")->as_string(), member.id()) << error_text(dialed);
}

TEST_F(QuicBrokers, PairJoinThroughTheBrokerJoinsTheSubnetWithTheCode) {
  struct Case {
    const char* name;
    bool give_address;  // else the member is found through the meet, by the subnet's name
    // The wrong-code case sends "000000", or "111111" should "000000" happen to be the right code,
    // so it is wrong whatever kSeed and kNow give.
    std::string code;
    bool ok;
    std::string detail;
  } cases[] = {
      {"at an address", true, code_at(kNow), true, "joined subnet 'home'"},
      {"through the meet", false, code_at(kNow), true, "joined subnet 'home'"},
      {"wrong code", true, code_at(kNow) == "000000" ? "111111" : "000000", false,
       "pairing confirmation failed (wrong code?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both nodes are new in each case, with directories of their own; otherwise a subnet joined in
    // one case would still be in the joiner's store in the next.
    Node a("member", root() / c.name, true);
    Node b("joiner", root() / c.name, false);
    ASSERT_TRUE(a.broker && b.broker);
    auto cb = b.client();
    json::Value req = json::Value::object();
    req.set("subnet", "home");
    req.set("code", c.code);
    if (c.give_address) req.set("responder_addr", a.addr());

    cb->send("pair-join", std::move(req));
    auto reply = cb->expect("pair-joined");
    cb->send("net-status");  // everything the broker wrote before this reply is read too
    (void)cb->expect("net-status-reply");
    std::string seen = json::to_text(reply.payload);
    for (const auto& e : cb->skipped) seen += json::to_text(e.payload);
    cb.reset();
    b.stop();
    a.stop();  // its pairing worker has written its last line
    std::string err;
    for (const Node* n : {&a, &b})
      for (const auto& line : n->log->lines()) err += line + "\n";

    EXPECT_EQ(reply.payload.find("ok")->as_bool(), c.ok);
    // Each daemon speaks through its own logger: the member records the joiner.
    EXPECT_EQ(a.log->contains("PAIRED: joiner"), c.ok) << err;
    EXPECT_FALSE(b.log->contains("PAIRED: joiner")) << err;
    EXPECT_EQ(reply.payload.find("detail")->as_string(), c.detail);
    // Read from disk after the joiner has stopped, so this checks what pairing saved and not what
    // the daemon held in memory. home() only builds a path and works without the host.
    auto joined = store::SubnetStore::load(b.home().subnets());
    if (c.ok) {
      ASSERT_NE(joined.get("home"), nullptr);
      EXPECT_EQ(joined.get("home")->seed_bytes(), kSeed);
    } else {
      // A failed join must give its reason as a class that a client can test, besides the text,
      // and must leave no entry for the subnet behind.
      EXPECT_EQ(reply.payload.find("class")->as_string(), "wrong-code");
      EXPECT_EQ(joined.get("home"), nullptr);
    }
    // The code is a secret: not in either daemon's log, not in anything the client was sent.
    EXPECT_EQ(err.find(c.code), std::string::npos) << err;
    EXPECT_EQ(seen.find(c.code), std::string::npos) << seen;
  }
}

}  // namespace
}  // namespace qel::daemon
