// One pass of the peer pump over 20 peers in this process: the registry and notification steps
// pushing their feeds to 20 live peers, and to 10 live peers while 10 others never answer a dial.
// Each pump pass is interleaved with the same network work done raw on a broker link (the same
// feeds on fresh streams of the same connections, one dial of each dead address), so the pump's
// own cost shows beside it. A dead peer must cost one bounded dial per address and pass.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "bench/spread.hpp"
#include "qel/base/mutex.hpp"
#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/nethost/quic_net_host.hpp"
#include "qel/daemon/pump/notif_step.hpp"
#include "qel/daemon/pump/pump_loop.hpp"
#include "qel/daemon/pump/registry_step.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/net/records/ndjson.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/info.hpp"
#include "qel/store/notif.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "testing/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qel;
using namespace qel::bench;
using namespace qel::daemon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadBound = 200ms;  // the pump's broker bounds every dial by this

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pump_bench: %s\n", what.c_str());
  std::abort();
}
template <class T>
T must(IoResult<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}
void must(const IoStatus& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message);
}

QuicNetHostConfig loopback_config() {
  QuicNetHostConfig c;
  c.home.identity = store::DataHome::of_process().identity_dir();
  randombytes_buf(c.secret_key.data(), c.secret_key.size());
  c.relay = net::RelayDisabled{};
  c.bind_mode = net::kBindLoopback;
  c.lan_lookup_off = true;
  c.meet_host = false;
  c.logger = std::make_shared<NullLogger>();
  return c;
}

// An address that takes every packet and answers none: a bound UDP socket nobody reads.
struct BlackHole {
  int fd = -1;
  json::Value addr;
  BlackHole() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("bind black hole");
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    net::NodeSeed seed;
    randombytes_buf(seed.data(), seed.size());
    const std::string text = R"({"id":")" + net::node_id_hex(net::node_id_from_seed(seed)) +
                             R"(","addrs":[{"Ip":"127.0.0.1:)" +
                             std::to_string(ntohs(sa.sin_port)) + R"("}]})";
    addr = must(IoResult<json::Value>([&]() -> IoResult<json::Value> {
                  auto v = json::parse(text);
                  if (!v) return Err{IoError::make(IoKind::InvalidData, "addr")};
                  return std::move(*v);
                }()),
                "black hole address");
  }
  ~BlackHole() { ::close(fd); }
  std::string id() const { return addr.find("id")->as_string(); }
};

// A pump step that holds every pass at its start until the benchmark lets it go, and notes when
// each pass began.
class Gate final : public PumpStep {
 public:
  std::chrono::milliseconds period() const override { return 0ms; }
  bool forced_now() override { return false; }
  void prepare(const PumpPass&) override {
    MutexLock lock(mu_);
    arrived_ = Clock::now();
    ++arrivals_;
    cv_.notify_all();
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return open_ > 0; });
    --open_;
  }
  IoStatus run_for_peer(PumpPeerLink&, const std::string&, const std::string&,
                        const PumpPass&) override {
    return {};
  }
  // Lets one pass go and waits until the next one arrives; the seconds the pass took.
  double one_pass() {
    MutexLock lock(mu_);
    const uint64_t seen = arrivals_;
    const auto start = Clock::now();
    ++open_;
    cv_.notify_all();
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return arrivals_ > seen; });
    return std::chrono::duration<double>(arrived_ - start).count();
  }
  void wait_first() {
    MutexLock lock(mu_);
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return arrivals_ > 0; });
  }
  void release_all() {
    MutexLock lock(mu_);
    open_ = 1 << 20;
    cv_.notify_all();
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  Clock::time_point arrived_ GUARDED_BY(mu_);
  uint64_t arrivals_ GUARDED_BY(mu_) = 0;
  int open_ GUARDED_BY(mu_) = 0;
};

struct Setup {
  fs::path dir;
  std::optional<test_support::ScopedEnv> home_env;  // put back once everything here is gone
  std::unique_ptr<Daemon> daemon;
  std::vector<std::shared_ptr<QuicNetHost>> live;
  std::vector<std::unique_ptr<BlackHole>> dead;
  PumpPaths paths;
  std::shared_ptr<RegistryHost> registry;
  Gate* gate = nullptr;
  std::optional<BrainConn> raw;
  std::map<std::string, uint64_t> raw_conns;
  std::string registry_feed, notif_feed;

  Setup(int live_peers, int dead_peers) {
    if (sodium_init() < 0) die("libsodium");
    std::string tmpl = (fs::temp_directory_path() / "qel-pump-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // The registry round reads the subnets of the data home: this home is it.
    home_env.emplace("QEL_HOME", dir.string());
    fs::create_directories(dir / "sock");
    fs::permissions(dir / "sock", fs::perms::owner_all);
    DaemonSetup setup;
    setup.logger = std::make_shared<NullLogger>();
    setup.net = loopback_config();
    setup.net.op_bound = kDeadBound;
    setup.wire_home = false;
    setup.broker.socket_name = "broker.sock";
    setup.broker.socket_dir = (dir / "sock").string();
    setup.broker.journal_path = dir / "effects.log";
    setup.registry = DaemonRegistry{dir / "epoch", dir / "registry", {}};
    daemon = must(Daemon::start(std::move(setup)), "daemon");
    registry = daemon->registry();

    for (int i = 0; i < live_peers; ++i)
      live.push_back(must(QuicNetHost::start(loopback_config()), "peer"));
    for (int i = 0; i < dead_peers; ++i) dead.push_back(std::make_unique<BlackHole>());

    paths.owlery = dir / "owlery";
    paths.notifs_db = dir / "identity" / "notifs.db";
    paths.subnet_store = dir / "identity" / "subnet.json";
    paths.visibility = dir / "identity" / "visibility.json";
    paths.pump_ops = dir / "pump-ops.json";
    paths.peer_addrs = dir / "peer-addrs.json";
    paths.heartbeat = dir / "pump-heartbeat.json";
    paths.advertise_now = dir / "identity" / "advertise-now";
    paths.rotation_pending = dir / "rotation-pending.json";
    store::SubnetStore subnets;
    must(IoResult<int>([&]() -> IoResult<int> {
           if (!subnets.create("bench")) return Err{IoError::make(IoKind::Other, "create")};
           if (!subnets.save(paths.subnet_store)) return Err{IoError::make(IoKind::Other, "save")};
           return 0;
         }()),
         "subnets");
    store::RosterStore roster;
    for (const auto& peer : live)
      roster.upsert({peer->node_id_hex(), "bench", "", "", std::nullopt, "", 1});
    for (const auto& hole : dead) roster.upsert({hole->id(), "bench", "", "", std::nullopt, "", 1});
    if (!roster.save(dir / "identity" / "roster.json")) die("roster");
    fs::create_directories(paths.owlery / "agent");
    if (!store::write_info(paths.owlery / "agent",
                           store::InfoJson::make("agent", "now", ::getpid(), "s", "ready_agent")))
      die("info.json");
    auto notifs = store::NotifStore::open(paths.notifs_db);
    if (!notifs) die("notifs");
    store::NotifRow row;
    row.notif_id = "n:1";
    row.subnet = "bench";
    row.kind = "agent";
    row.from_id = "agent";
    row.body = "hello";
    if (!notifs->merge(row)) die("notif row");
    notif_feed = must(IoResult<std::string>([&]() -> IoResult<std::string> {
                        auto feed = build_notif_feed(*notifs, "bench");
                        if (!feed) return Err{IoError::make(IoKind::Other, feed.error())};
                        return *feed;
                      }()),
                      "notif feed");

    PumpSchedule schedule;  // every step at every turn
    schedule.registry_evict_after = 300s;
    PumpSteps steps;
    auto gate_step = std::make_unique<Gate>();
    gate = gate_step.get();
    steps.push_back(std::move(gate_step));
    steps.push_back(
        std::make_unique<RegistryStep>(registry, paths, schedule, std::make_shared<NullLogger>()));
    steps.push_back(std::make_unique<NotifStep>(paths, schedule));
    std::map<std::string, json::Value> addrs;
    for (const auto& peer : live) addrs[peer->node_id_hex()] = peer->addr_json();
    for (const auto& hole : dead) addrs[hole->id()] = hole->addr;
    PeerAddrResolver resolver = [addrs](const std::string& node) -> std::optional<json::Value> {
      auto it = addrs.find(node);
      if (it == addrs.end()) return std::nullopt;
      return it->second;
    };
    DaemonPump pump;
    pump.paths = paths;
    pump.resolver = resolver;
    pump.schedule = schedule;
    pump.steps = [steps = std::make_shared<PumpSteps>(std::move(steps))](
                     const std::shared_ptr<RegistryHost>&) { return std::move(*steps); };
    must(daemon->start_pump(std::move(pump)), "pump");
    gate->wait_first();
    // The first pass dials every live peer; it is not one of the measured ones.
    (void)gate->one_pass();

    // The raw side: its own link, its own connections to the same live peers.
    raw.emplace(must(
        connect_broker_with_reader(daemon->socket(), 30s, std::make_shared<NullLogger>()), "link"));
    for (const auto& peer : live)
      raw_conns[peer->node_id_hex()] =
          must(raw->net_dial(peer->addr_json(), std::nullopt), "dial").conn_id;
    // What the registry step sends: this node's one row, as its last round built it.
    registry_feed.clear();
    const auto rows = registry->snapshot("bench");
    if (!rows) die("the registry step built no row");
    for (const auto& record : rows->iter_rows()) {
      for (const auto& instance : record.second) {
        registry_feed += net::encode_ndjson_line(
            net::RegistryFeedRecord{net::RegistryUpdate{"bench", record.first, instance}});
      }
    }
    if (registry_feed.empty()) die("the registry step built no row");
  }

  ~Setup() {
    raw.reset();
    gate->release_all();
    must(daemon->stop_pump(), "the pump ended");
    daemon.reset();
    live.clear();
    fs::remove_all(dir);
  }

  // The same network work as one pass, straight on a broker link.
  double raw_pass() {
    const auto start = Clock::now();
    for (const auto& [peer, conn] : raw_conns) {
      for (const std::string* feed : {&registry_feed, &notif_feed}) {
        const uint64_t stream = must(raw->net_stream_open(conn, std::nullopt), "open").stream_id;
        must(raw->net_stream_send(stream, bytes_of(*feed), std::nullopt, true), "send");
      }
    }
    for (const auto& hole : dead) {
      if (raw->net_dial(hole->addr, std::nullopt).ok()) die("a dead peer answered");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

void BM_PumpPass(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  const int dead = static_cast<int>(state.range(1));
  Setup setup(live, dead);
  std::vector<double> pump, raw;
  for (auto _ : state) {
    pump.push_back(setup.gate->one_pass());
    raw.push_back(setup.raw_pass());
  }
  report_spread_ms(state, "pump", pump);
  report_spread_ms(state, "raw", raw);
  // Every dead peer costs its one bounded dial per pass, and no more.
  if (dead > 0) {
    const double bounds = dead * std::chrono::duration<double>(kDeadBound).count();
    state.counters["pump_dead_bounds_per_pass"] = spread_of(pump).median / bounds;
    if (spread_of(pump).min < bounds) die("a pass with dead peers was shorter than its dials");
  }
  state.counters["live"] = live;
  state.counters["dead"] = dead;
}
BENCHMARK(BM_PumpPass)
    ->Args({20, 0})
    ->Args({15, 5})
    ->Args({10, 10})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
