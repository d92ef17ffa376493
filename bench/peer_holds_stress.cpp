// What hostile peers can make a serving daemon hold, measured. The daemon is wired as the serving
// daemon is (a QUIC network host on loopback without seed proof, a broker, a dispatcher with
// every host of daemon_inbound_routes, a temporary data home) and runs in this process, so the
// process's RSS and thread count are the daemon's (plus the peers', which have left by then).
// Each attack gets a fresh daemon; while it is on, another member sends serve probes one after
// the other, and one line is printed per attack:
//
//   attack, probes answered, probe latency median/slowest, RSS (VmRSS, after malloc_trim), threads,
//   inbound streams the daemon still lists, and whether the daemon's stop returned within 10 s.
//
// Attacks:
//   littered  a stranger opens N streams, each a first line and, once answered, one byte more and
//             its end; then it leaves
//   unread    rounds of 4 streams that each get M MiB nobody reads; the peer leaves after each
//   fetch     a member asks for F files and never reads the answers
//   holds     64 long feeds from a member, 64 from a stranger, 40 first lines trickled a byte
//             every 2 s; meanwhile another member's probe, registry feed and sync are timed
//
// Every wait is bounded by the attack's deadline, so a daemon that stops answering is reported
// as such instead of hanging the program. A stop still running 30 s after it began is reported
// and the program ends itself (exit status 3).
//
//   peer_holds_stress [--attack littered|unread|fetch|holds|all] [--streams N] [--mib M]
//                     [--rounds R] [--fetches F] [--deadline S]
//
// Defaults: all attacks, N = 100000, M = 300, R = 3, F = 32, S = 60.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "qel/base/logger.hpp"
#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/inbound/dispatcher.hpp"
#include "qel/daemon/testing/loopback_setup.hpp"
#include "qel/daemon/testing/peer_nodes.hpp"
#include "qel/net/host/net_host.hpp"
#include "qel/net/testing/quic_test_support.hpp"
#include "qel/net/testing/recording_subscriber.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/epoch.hpp"
#include "qel/store/node_secret.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "testing/scoped_env.hpp"

namespace {

using namespace qel;
using namespace qel::daemon;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kSubnet = "s1";
const std::string kProbe = R"({"kind":"request","serve_probe":"s1"})"
                           "\n";
const std::string kWanLine = R"({"target":"nobody","op_id":1,"from":"x","body":"hi"})"
                             "\n";

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Lines are counted, not kept: a logger that kept a line per refused stream would show in the
// RSS figures as if the daemon held it.
class CountingLogger final : public Logger {
 public:
  void line(std::string_view text) override { lines_.fetch_add(1); }
  size_t lines() const { return lines_.load(); }

 private:
  std::atomic<size_t> lines_{0};
};

double rss_mib() {
  ::malloc_trim(0);  // what the allocator kept after frees is not what the daemon holds
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return -1;
}

size_t thread_count() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::end(it);
       it.increment(ec))
    ++n;
  return n;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qel-holds-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The serving daemon. Its teardown is stop(), run by the caller under a watchdog.
class ServingDaemon {
 public:
  explicit ServingDaemon(const fs::path& root)
      : root_(root),
        home_env_("QEL_HOME", (root / "home").c_str()),
        runtime_env_("XDG_RUNTIME_DIR", (root / "run").c_str()) {
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::create_directories(home().identity_dir());
    store::SubnetStore subnets = store::SubnetStore::load(home().subnet_path());
    if (!subnets.create(std::string(kSubnet)) || !subnets.save(home().subnet_path()))
      throw std::runtime_error("subnet store");

    // Set up as the tests' serving daemon is.
    DaemonSetup setup = testing::serving_setup(root_);
    setup.logger = log_;
    auto started = daemon::Daemon::start(std::move(setup));
    if (!started) throw std::runtime_error(started.error().message);
    daemon_ = std::move(*started);
  }

  // As the daemon's own shutdown: the dispatch loop, the stream threads, the broker.
  void stop() { daemon_->stop(); }

  void add_member(const std::string& node) {
    store::RosterStore roster = store::RosterStore::load(home().roster_path());
    roster.upsert({node, std::string(kSubnet), "", "", std::nullopt, "", 1});
    if (!roster.save(home().roster_path())) throw std::runtime_error("roster");
  }

  net::NetAddr addr() const { return daemon_->host().host().endpoint().addr(); }
  // The data home it serves: the one QEL_HOME names while it runs.
  static store::DataHome home() { return store::DataHome::of_process(); }
  net::NetHost& net() { return daemon_->host().host(); }
  InboundDispatcher& dispatcher() { return *daemon_->dispatcher(); }
  CountingLogger& log() { return *log_; }

  size_t inbound_streams() {
    size_t n = 0;
    for (const auto& s : net().list_streams())
      if (!s.initiated_locally) ++n;
    return n;
  }

 private:
  fs::path root_;
  test_support::ScopedEnv home_env_, runtime_env_;
  std::shared_ptr<CountingLogger> log_ = std::make_shared<CountingLogger>();
  std::unique_ptr<daemon::Daemon> daemon_;
};

using testing::PeerNode;
using testing::SilentPeer;

// One request of a member, timed: milliseconds to the end of its answer, none by the deadline.
std::optional<double> timed_request(PeerNode& member, const std::string& line,
                                    Steady::time_point deadline) {
  const auto started = Steady::now();
  auto s = member.try_open(line, true);
  if (!s) return std::nullopt;
  const bool ended = PeerNode::answer_by(*s, deadline).has_value();
  member.forget(*s);
  if (!ended) return std::nullopt;
  return ms_since(started);
}

// Serve probes of a member, one after the other, each bounded by 10 s (and the attack's
// deadline), started until `window_end` or until told to stop; a probe under way is waited for.
class Prober {
 public:
  Prober(PeerNode& member, Steady::time_point window_end, Steady::time_point deadline)
      : member_(member), window_end_(window_end), deadline_(deadline) {
    thread_ = std::thread([this] { run(); });
  }
  ~Prober() { finish(); }
  void finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Answered latencies, and probes with no answer within their bound.
  std::vector<double> answered() const { return answered_; }
  size_t unanswered() const { return unanswered_; }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!done_ && Steady::now() < window_end_) {
      lock.unlock();
      auto took = timed_request(member_, kProbe, std::min(deadline_, Steady::now() + 10s));
      lock.lock();
      if (took)
        answered_.push_back(*took);
      else
        ++unanswered_;
      cv_.wait_for(lock, 250ms, [&] { return done_; });
    }
  }

  PeerNode& member_;
  const Steady::time_point window_end_;
  const Steady::time_point deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<double> answered_;
  size_t unanswered_ = 0;
  std::thread thread_;
};

struct Row {
  std::string attack;
  std::vector<double> probes;
  size_t unanswered = 0;
  double rss = 0;
  size_t threads = 0;
  size_t streams = 0;
  std::string notes;
};

std::string fmt(const char* format, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

std::string probe_summary(const Row& row) {
  std::vector<double> p = row.probes;
  std::string s = fmt("probes %zu/%zu answered", p.size(), p.size() + row.unanswered);
  if (!p.empty()) {
    std::sort(p.begin(), p.end());
    s += fmt(", median %.1f ms, slowest %.1f ms", p[p.size() / 2], p.back());
  }
  if (row.unanswered > 0) s += ", some with no answer within their bound";
  return s;
}

// Measures after the attack, stops the daemon under a watchdog and prints the row. A stop still
// running after 30 s ends the process here, since nothing can be torn down under it.
bool finish(ServingDaemon& daemon, Row row) {
  std::this_thread::sleep_for(2s);  // what the attack's end set off has time to land
  row.rss = rss_mib();
  row.threads = thread_count();
  row.streams = daemon.inbound_streams();
  const auto counts = daemon.dispatcher().counts();
  row.notes += fmt("; workers running %zu queued %zu; log lines %zu", counts.workers.running,
                   counts.workers.queued, daemon.log().lines());

  auto stopped = std::make_shared<std::promise<void>>();
  auto returned = stopped->get_future();
  const auto started = Steady::now();
  std::thread stopper([&daemon, stopped] {
    daemon.stop();
    stopped->set_value();
  });
  std::string stop;
  bool ok = true;
  if (returned.wait_for(10s) == std::future_status::ready) {
    stop = fmt("returned in %.0f ms", ms_since(started));
  } else if (returned.wait_for(20s) == std::future_status::ready) {
    stop = fmt("NOT within 10 s (returned after %.1f s)", ms_since(started) / 1000);
  } else {
    stop = "NOT within 30 s (wedged)";
    ok = false;
  }
  std::printf("%s | %s | RSS %.1f MiB | threads %zu | inbound streams %zu | stop %s%s\n",
              row.attack.c_str(), probe_summary(row).c_str(), row.rss, row.threads, row.streams,
              stop.c_str(), row.notes.c_str());
  std::fflush(stdout);
  if (!ok) {
    // The daemon's threads are still running: no ordinary teardown can follow.
    std::printf("watchdog: the daemon's stop was still running after 30 s; ending the process\n");
    std::fflush(stdout);
    ::_exit(3);
  }
  stopper.join();
  return ok;
}

struct Options {
  std::string attack = "all";
  size_t streams = 100000;
  size_t mib = 300;
  int rounds = 3;
  int fetches = 32;
  int deadline_s = 60;
};

// ---- littered streams ---------------------------------------------------------------------

bool littered(const Options& opt) {
  TempDir dir;
  ServingDaemon daemon(dir.path());
  PeerNode other(daemon.addr());
  daemon.add_member(other.id());
  PeerNode stranger(daemon.addr());
  const auto deadline = Steady::now() + std::chrono::seconds(opt.deadline_s);
  const auto started = Steady::now();
  Prober prober(other, deadline, deadline);

  // Below the 128 streams a connection may have open at once, so a batch never waits on credit.
  constexpr size_t kBatch = 64;
  size_t done = 0;
  std::string stalled;
  while (done < opt.streams && stalled.empty()) {
    std::vector<PeerNode::Stream> batch;
    for (size_t i = 0; i < kBatch && done + i < opt.streams; ++i) {
      auto s = stranger.try_open(kProbe);
      if (!s) {
        stalled = fmt("stream %zu could not be opened", done + i + 1);
        break;
      }
      batch.push_back(*s);
    }
    for (const auto& s : batch) {
      if (stalled.empty() && !PeerNode::answer_by(s, deadline).has_value())
        stalled = fmt("no answer within %d s", opt.deadline_s);
      (void)stranger.try_send(s, "x", true);
      stranger.forget(s);
    }
    if (stalled.empty() || stalled.find("opened") != std::string::npos) done += batch.size();
  }
  const double took = ms_since(started) / 1000;
  stranger.leave();
  std::this_thread::sleep_for(1s);
  prober.finish();

  Row row{.attack = fmt("littered N=%zu", opt.streams)};
  row.probes = prober.answered();
  row.unanswered = prober.unanswered();
  row.notes = fmt("; %zu streams answered and littered in %.1f s%s%s", done, took,
                  stalled.empty() ? "" : ", then ", stalled.c_str());
  return finish(daemon, row);
}

// ---- data nobody reads ----------------------------------------------------------------------

bool unread(const Options& opt) {
  TempDir dir;
  ServingDaemon daemon(dir.path());
  PeerNode other(daemon.addr());
  daemon.add_member(other.id());
  const auto deadline = Steady::now() + std::chrono::seconds(opt.deadline_s);
  Prober prober(other, deadline, deadline);
  const std::string piece(1 << 20, 'z');
  std::string notes;
  for (int round = 0; round < opt.rounds; ++round) {
    PeerNode stranger(daemon.addr());
    constexpr int kStreams = 4;
    std::vector<PeerNode::Stream> streams;
    for (int i = 0; i < kStreams; ++i)
      if (auto s = stranger.try_open(kProbe)) streams.push_back(*s);
    for (const auto& s : streams) (void)PeerNode::answer_by(s, deadline);
    // A send the daemon's flow control holds fails at this bound; three in a row and the stream
    // is taken as held.
    stranger.net().set_op_bound(300ms);
    std::vector<size_t> sent(streams.size(), 0), failures(streams.size(), 0);
    const auto started = Steady::now();
    bool active = true;
    for (size_t m = 0; m < opt.mib && active && Steady::now() < deadline; ++m) {
      active = false;
      for (size_t i = 0; i < streams.size(); ++i) {
        if (failures[i] >= 3) continue;
        if (stranger.try_send(streams[i], piece, false).ok()) {
          ++sent[i];
          failures[i] = 0;
        } else {
          ++failures[i];
        }
        active = active || failures[i] < 3;
      }
    }
    size_t total = 0;
    for (size_t n : sent) total += n;
    const double secs = ms_since(started) / 1000;
    stranger.leave();
    std::this_thread::sleep_for(2s);
    notes +=
        fmt("; round %d: %zu MiB taken in %.1f s, RSS %.0f MiB", round + 1, total, secs, rss_mib());
  }
  prober.finish();
  Row row{.attack = fmt("unread %dx4x%zuMiB", opt.rounds, opt.mib)};
  row.probes = prober.answered();
  row.unanswered = prober.unanswered();
  row.notes = notes;
  return finish(daemon, row);
}

// ---- answers nobody reads -------------------------------------------------------------------

bool fetch(const Options& opt) {
  TempDir dir;
  ServingDaemon daemon(dir.path());
  fs::create_directories(daemon.home().transfers_dir());
  {
    std::ofstream big(daemon.home().transfers_dir() / "big", std::ios::binary);
    const std::string mib(1 << 20, 'b');
    for (int i = 0; i < 16; ++i) big << mib;
  }
  PeerNode other(daemon.addr());
  daemon.add_member(other.id());
  SilentPeer member(daemon.addr());
  daemon.add_member(member.id());
  const auto deadline = Steady::now() + std::chrono::seconds(opt.deadline_s);
  int opened = 0;
  for (int i = 0; i < opt.fetches; ++i)
    if (member.try_open(R"({"kind":"fetch","path":"big","xfer_id":"f)" + std::to_string(i) +
                        R"(","endpoint":"e"})"
                        "\n"))
      ++opened;
  std::this_thread::sleep_for(1s);
  // Probes while the fetches hold what they hold: for 15 s, within the deadline.
  Prober prober(other, std::min(deadline, Steady::now() + 15s), deadline);
  std::this_thread::sleep_for(std::min<Steady::duration>(15s, deadline - Steady::now()));
  prober.finish();
  const auto held = daemon.dispatcher().counts();
  const size_t threads_held = thread_count();
  member.leave();

  Row row{.attack = fmt("fetch x%d unread", opt.fetches)};
  row.probes = prober.answered();
  row.unanswered = prober.unanswered();
  row.notes = fmt("; %d fetches sent; while held: workers running %zu queued %zu, threads %zu",
                  opened, held.workers.running, held.workers.queued, threads_held);
  return finish(daemon, row);
}

// ---- streams that never end -----------------------------------------------------------------

bool holds(const Options& opt) {
  TempDir dir;
  ServingDaemon daemon(dir.path());
  PeerNode busy(daemon.addr());
  PeerNode stranger(daemon.addr());
  PeerNode other(daemon.addr());
  daemon.add_member(busy.id());
  daemon.add_member(other.id());
  const auto deadline = Steady::now() + std::chrono::seconds(opt.deadline_s);
  std::vector<PeerNode::Stream> held;
  for (int i = 0; i < 64; ++i)
    if (auto s = busy.try_open(kWanLine)) held.push_back(*s);
  for (int i = 0; i < 64; ++i)
    if (auto s = stranger.try_open(kWanLine)) held.push_back(*s);
  // First lines that never complete: one byte at a time, every 2 s.
  struct Trickle {
    PeerNode* peer;
    PeerNode::Stream stream;
  };
  std::vector<Trickle> trickles;
  for (PeerNode* p : {&busy, &stranger})
    for (int i = 0; i < 20; ++i)
      if (auto s = p->try_open("{")) trickles.push_back({p, *s});
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    const std::string body = R"("kind":"request","serve_probe":"s1")";
    for (size_t k = 0; trickling; k = (k + 1) % body.size()) {
      for (const auto& t : trickles) (void)t.peer->try_send(t.stream, body.substr(k, 1), false);
      for (int i = 0; i < 20 && trickling; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(3s);  // the dispatcher takes up what was opened

  auto bound = [&] { return std::min(deadline, Steady::now() + 20s); };
  const auto probe_once = timed_request(other, kProbe, bound());
  const auto feed = timed_request(other,
                                  R"({"subnet":"s1","node":")" + other.id() +
                                      R"(","label":"other","epoch":1})"
                                      "\n",
                                  bound());
  const auto sync = timed_request(other,
                                  R"({"kind":"request","sync_id":"q1","refs":[],"have_tips":{}})"
                                  "\n",
                                  bound());
  Prober prober(other, std::min(deadline, Steady::now() + 10s), deadline);
  std::this_thread::sleep_for(std::min<Steady::duration>(10s, deadline - Steady::now()));
  prober.finish();
  const auto during = daemon.dispatcher().counts();
  const size_t threads_held = thread_count();
  trickling = false;
  trickler.join();
  busy.leave();
  stranger.leave();

  Row row{.attack = "holds 64+64+40"};
  row.probes = prober.answered();
  if (probe_once) row.probes.push_back(*probe_once);
  row.unanswered = prober.unanswered() + (probe_once ? 0 : 1);
  auto t = [](const std::optional<double>& ms) {
    return ms ? fmt("%.0f ms", *ms) : std::string("no answer");
  };
  row.notes =
      fmt("; first probe %s, registry feed %s, sync %s; while held: workers running %zu "
          "queued %zu, threads %zu",
          t(probe_once).c_str(), t(feed).c_str(), t(sync).c_str(), during.workers.running,
          during.workers.queued, threads_held);
  return finish(daemon, row);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--attack")
      opt.attack = value();
    else if (arg == "--streams")
      opt.streams = std::stoul(value());
    else if (arg == "--mib")
      opt.mib = std::stoul(value());
    else if (arg == "--rounds")
      opt.rounds = std::stoi(value());
    else if (arg == "--fetches")
      opt.fetches = std::stoi(value());
    else if (arg == "--deadline")
      opt.deadline_s = std::stoi(value());
    else {
      std::fprintf(stderr,
                   "usage: peer_holds_stress [--attack littered|unread|fetch|holds|all] "
                   "[--streams N] [--mib M] [--rounds R] [--fetches F] [--deadline S]\n");
      return 2;
    }
  }
  const std::vector<std::pair<std::string, std::function<bool(const Options&)>>> attacks = {
      {"littered", littered}, {"unread", unread}, {"fetch", fetch}, {"holds", holds}};
  bool any = false;
  for (const auto& [name, run] : attacks) {
    if (opt.attack != "all" && opt.attack != name) continue;
    any = true;
    (void)run(opt);
  }
  if (!any) {
    std::fprintf(stderr, "unknown attack %s\n", opt.attack.c_str());
    return 2;
  }
  return 0;
}
