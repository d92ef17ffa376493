// What hostile peers can make a serving daemon hold, measured. The daemon is wired as the serving
// daemon is (a QUIC network host on loopback without seed proof, a broker, a dispatcher with
// every host of daemon_inbound_routes, a temporary data home) and runs in this process. Each
// attack gets a fresh daemon; while it is on, another member sends serve probes one after the
// other, and one line is printed per attack:
//
//   attack, probes answered (refused: the stream was reset or ended with no answer; no answer:
//   nothing by the probe's bound), probe latency median/slowest, RSS (VmRSS after malloc_trim,
//   and before it), threads and open descriptors of this process (before, during and after the
//   attack where the attack measures them), inbound streams the daemon still lists, whether the
//   dispatcher still runs, and whether the daemon's stop returned within 10 s.
//
// The peers of the first four attacks and the members of every attack live in this process, so
// what they hold counts in its figures (a few threads and descriptors; the "before" figures show
// them). The attackers of tablefill, squat and idle run as separate copies of this program
// (--peers), so this process's figures are the daemon's; their own usage is printed beside.
//
// Attacks:
//   littered   a stranger opens N streams, each a first line and, once answered, one byte more and
//              its end; then it leaves
//   unread     rounds of 4 streams that each get M MiB nobody reads; the peer leaves after each
//   fetch      a member asks for F files and never reads the answers
//   holds      64 long feeds from a member, 64 from a stranger, 40 first lines trickled a byte
//              every 2 s; meanwhile another member's probe, registry feed and sync are timed
//   tablefill  one stranger key, C connections, S streams on each, every stream carrying only "{"
//              and reopened as the daemon ends or refuses it, for W s; a member's probes, registry
//              feed and sync are timed, and the broker's stream listing (the dispatcher's tick)
//   squat      K stranger keys, 4 streams each, B bytes on each without a newline, held open
//              (with --refill, a stream the daemon ends is replaced by a fresh one); P member
//              probes and P registry feeds are timed, a second apart, each bounded by 20 s
//   longlived  two members open L long-lived streams each (WAN feeds read to their end); then a
//              third member opens one: served or refused, and the refusal's log line
//   idle       I connections from I fresh keys (in I/1000 processes), held idle for T s, longer
//              than the keep-alive, then closed; how many the daemon holds, and the usage during
//              and after
//
// Every wait is bounded, so a daemon that stops answering is reported as such instead of hanging
// the program. A stop still running 30 s after it began is reported and the program ends itself
// (exit status 3).
//
//   peer_holds_stress [--attack NAME|all] [--streams N] [--mib M] [--rounds R] [--fetches F]
//                     [--deadline S] [--conns C] [--per-conn S] [--window W] [--keys K]
//                     [--bytes B] [--refill] [--samples P] [--feeds L] [--idle-conns I]
//                     [--idle-secs T]
//
// Defaults: all attacks, N = 100000, M = 300, R = 3, F = 32, S = 60 (the deadline of the first
// four); C = 140, S = 128, W = 30; K = 20, B = 1000000, P = 10; L = 64; I = 5000, T = 20.

#include <malloc.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "qel/base/logger.hpp"
#include "qel/base/write_all.hpp"
#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/client/brain_conn.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/inbound/dispatcher.hpp"
#include "qel/daemon/testing/loopback_setup.hpp"
#include "qel/daemon/testing/peer_nodes.hpp"
#include "qel/net/host/net_host.hpp"
#include "qel/net/quic/alpn.hpp"
#include "qel/net/quic/quic_endpoint.hpp"
#include "qel/net/records/net_addr.hpp"
#include "qel/net/testing/quic_test_support.hpp"
#include "qel/net/testing/recording_subscriber.hpp"
#include "qel/platform/child_process.hpp"
#include "qel/platform/current_executable.hpp"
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
const std::string kSync = R"({"kind":"request","sync_id":"q1","refs":[],"have_tips":{}})"
                          "\n";
std::string registry_feed_line(const std::string& node) {
  return R"({"subnet":"s1","node":")" + node +
         R"(","label":"member","epoch":1})"
         "\n";
}

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

template <class... Args>
std::string fmt(const char* format, Args... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::snprintf(out.data(), out.size() + 1, format, args...);
  return out;
}

// Lines are counted, not kept, but for the last of the "DISPATCH:" ones: a logger that kept a
// line per refused stream would show in the RSS figures as if the daemon held it.
class CountingLogger final : public Logger {
 public:
  void line(std::string_view text) override {
    lines_.fetch_add(1);
    if (text.rfind("DISPATCH:", 0) != 0) return;
    std::lock_guard lock(mu_);
    dispatch_.emplace_back(text);
    if (dispatch_.size() > kKept) dispatch_.pop_front();
  }
  size_t lines() const { return lines_.load(); }
  // The kept "DISPATCH:" lines that contain `part`.
  std::vector<std::string> dispatch_lines(const std::string& part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : dispatch_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  static constexpr size_t kKept = 512;
  std::atomic<size_t> lines_{0};
  mutable std::mutex mu_;
  std::deque<std::string> dispatch_;
};

// ---- what a process holds ------------------------------------------------------------------

struct Usage {
  double rss_mib = -1;
  double untrimmed_mib = -1;  // before malloc_trim, where measured
  size_t threads = 0;
  size_t fds = 0;
};

size_t entries(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) ++n;
  return n;
}

// VmRSS and Threads of /proc/<pid>/status, and the entries of /proc/<pid>/fd.
Usage usage_of(const std::string& pid) {
  Usage u;
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_mib = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) u.threads = std::strtoul(line.c_str() + 8, nullptr, 10);
  }
  u.fds = entries("/proc/" + pid + "/fd");
  return u;
}

Usage self_usage() {
  const double untrimmed = usage_of("self").rss_mib;
  ::malloc_trim(0);  // what the allocator kept after frees is not what the daemon holds
  Usage u = usage_of("self");
  u.untrimmed_mib = untrimmed;
  if (u.fds > 0) --u.fds;  // the listing's own descriptor
  return u;
}

std::string usage_text(const Usage& u) {
  const std::string untrimmed =
      u.untrimmed_mib >= 0 ? fmt(" (untrimmed %.1f)", u.untrimmed_mib) : std::string();
  return fmt("RSS %.1f MiB%s, threads %zu, fds %zu", u.rss_mib, untrimmed.c_str(), u.threads,
             u.fds);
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
  // "running", or how the dispatch loop ended.
  std::string dispatcher_state() const {
    const auto ended = daemon_->dispatch_result();
    if (!ended) return "running";
    return ended->ok() ? "ENDED (ok)" : "ENDED: " + ended->error().message;
  }
  // A broker link of the daemon, as the dispatcher's own.
  IoResult<BrainConn> connect() const { return daemon_->connect(); }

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

// A member on a network host of its own, in the roster before it dials, as a member is: the daemon
// settles what it keeps of a connection (its quota, keep-alive) as it lets the connection in.
PeerNode member_node(ServingDaemon& daemon) {
  const net::NodeSeed key = net::testing::random_seed();
  daemon.add_member(net::node_id_hex(net::node_id_from_seed(key)));
  return PeerNode(daemon.addr(), key);
}

// ---- requests of members, timed ------------------------------------------------------------

struct Reply {
  enum class Kind { Answered, Refused, None };
  Kind kind = Kind::None;
  double ms = 0;  // to the end of the answer, or to the refusal
};
using Request = std::function<Reply(Steady::time_point deadline)>;

std::string reply_text(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::Answered:
      return fmt("%.0f ms", r.ms);
    case Reply::Kind::Refused:
      return fmt("REFUSED after %.0f ms", r.ms);
    case Reply::Kind::None:
      break;
  }
  return fmt("NO ANSWER within %.0f s", r.ms / 1000);
}

// One request of a member on its network host. A request that expects bytes and gets none
// was refused (the host cannot tell a reset from an end).
Reply timed_request(PeerNode& member, const std::string& line, bool expects_bytes,
                    Steady::time_point deadline) {
  const auto started = Steady::now();
  auto s = member.try_open(line, true);
  if (!s) return {Reply::Kind::Refused, ms_since(started)};
  const auto answer = PeerNode::answer_by(*s, deadline);
  member.forget(*s);
  if (!answer) return {Reply::Kind::None, ms_since(started)};
  if (expects_bytes && answer->empty()) return {Reply::Kind::Refused, ms_since(started)};
  return {Reply::Kind::Answered, ms_since(started)};
}

// A member on a bare QUIC connection, which tells a refused stream (reset) from an answered one
// that carried no bytes, and holds no stream table of its own. It dials at its first request, so
// that its caller can put it in the roster first.
class MemberLink {
 public:
  explicit MemberLink(const net::NetAddr& daemon)
      : daemon_(daemon), endpoint_(net::testing::loopback_endpoint({std::string(net::kAlpnNet)})) {}
  std::string id() const { return endpoint_->id_hex(); }

  Reply request(const std::string& line, bool expects_bytes, Steady::time_point deadline) {
    const auto started = Steady::now();
    auto none = [&] { return Reply{Reply::Kind::None, ms_since(started)}; };
    auto refused = [&] { return Reply{Reply::Kind::Refused, ms_since(started)}; };
    auto conn = connection(deadline);
    if (!conn) return Steady::now() >= deadline ? none() : refused();
    auto stream = conn->open_stream(deadline);
    if (!stream.ok()) return stream.error().kind == IoKind::TimedOut ? none() : refused();
    auto& s = **stream;
    const auto bytes = net::testing::bytes_of(line);
    if (auto sent = s.write(bytes, deadline); !sent.ok())
      return sent.error().kind == IoKind::TimedOut ? none() : refused();
    if (!s.finish(deadline).ok()) return refused();
    size_t got = 0;
    for (;;) {
      auto piece = s.read(64 << 10, deadline);
      if (!piece.ok()) return piece.error().kind == IoKind::TimedOut ? none() : refused();
      if (piece->empty()) break;
      got += piece->size();
    }
    if (expects_bytes && got == 0) return refused();
    return {Reply::Kind::Answered, ms_since(started)};
  }

 private:
  // The connection, dialed again once the daemon has closed it.
  std::shared_ptr<net::QuicConnection> connection(Steady::time_point deadline) {
    std::lock_guard lock(mu_);
    if (!conn_ || conn_->is_closed()) {
      conn_.reset();
      auto dialed = endpoint_->connect(daemon_, std::string(net::kAlpnNet), deadline);
      if (dialed.ok()) conn_ = std::move(*dialed);
    }
    return conn_;
  }

  const net::NetAddr daemon_;
  std::unique_ptr<net::QuicEndpoint> endpoint_;
  std::mutex mu_;
  std::shared_ptr<net::QuicConnection> conn_;
};

struct Tally {
  std::vector<double> answered;
  size_t refused = 0;
  size_t none = 0;
  size_t total() const { return answered.size() + refused + none; }
  void add(const Reply& r) {
    if (r.kind == Reply::Kind::Answered)
      answered.push_back(r.ms);
    else if (r.kind == Reply::Kind::Refused)
      ++refused;
    else
      ++none;
  }
  void add(const Tally& t) {
    answered.insert(answered.end(), t.answered.begin(), t.answered.end());
    refused += t.refused;
    none += t.none;
  }
};

std::string tally_text(const Tally& t) {
  std::vector<double> p = t.answered;
  std::string s = fmt("%zu/%zu answered", p.size(), t.total());
  if (t.refused > 0) s += fmt(" (%zu refused)", t.refused);
  if (t.none > 0) s += fmt(" (%zu with no answer within their bound)", t.none);
  if (!p.empty()) {
    std::sort(p.begin(), p.end());
    const auto slow = std::count_if(p.begin(), p.end(), [](double ms) { return ms > 5000; });
    s += fmt(", median %.1f ms, slowest %.1f ms", p[p.size() / 2], p.back());
    if (slow > 0) s += fmt(", %zu answered after more than 5 s", static_cast<size_t>(slow));
  }
  return s;
}

// Requests of a member, one after the other with `gap` between them, each bounded by `bound` (and
// the deadline), started until `window_end` or until told to stop; a request under way is waited
// for.
class Prober {
 public:
  Prober(Request request, Steady::time_point window_end, Steady::time_point deadline,
         Steady::duration bound = 10s, Steady::duration gap = 250ms)
      : request_(std::move(request)),
        window_end_(window_end),
        deadline_(deadline),
        bound_(bound),
        gap_(gap) {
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
  size_t samples() const {
    std::lock_guard lock(mu_);
    return tally_.total();
  }
  // Once finished.
  Tally tally() const { return tally_; }
  std::vector<double> answered() const { return tally_.answered; }
  size_t unanswered() const { return tally_.refused + tally_.none; }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!done_ && Steady::now() < window_end_) {
      lock.unlock();
      const Reply r = request_(std::min(deadline_, Steady::now() + bound_));
      lock.lock();
      tally_.add(r);
      cv_.wait_for(lock, gap_, [&] { return done_; });
    }
  }

  const Request request_;
  const Steady::time_point window_end_;
  const Steady::time_point deadline_;
  const Steady::duration bound_;
  const Steady::duration gap_;  // from one request's end to the next one's start
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Tally tally_;
  std::thread thread_;
};

Request probe_by(PeerNode& member) {
  return [&member](Steady::time_point deadline) {
    return timed_request(member, kProbe, true, deadline);
  };
}
Request probe_by(MemberLink& member) {
  return [&member](Steady::time_point deadline) { return member.request(kProbe, true, deadline); };
}

// `n` probes one after the other, each bounded by 10 s.
Tally probes_now(MemberLink& member, int n) {
  Tally t;
  for (int i = 0; i < n; ++i) {
    t.add(member.request(kProbe, true, Steady::now() + 10s));
    std::this_thread::sleep_for(250ms);
  }
  return t;
}

struct Row {
  std::string attack;
  Tally probes;
  std::optional<Usage> before, during;
  std::string notes;
  // Filled by finish().
  Usage after;
  size_t streams = 0;
};

// Measures after the attack, stops the daemon under a watchdog and prints the row. A stop still
// running after 30 s ends the process here, since nothing can be torn down under it.
bool finish(ServingDaemon& daemon, Row row) {
  std::this_thread::sleep_for(2s);  // what the attack's end set off has time to land
  row.after = self_usage();
  row.streams = daemon.inbound_streams();
  const auto counts = daemon.dispatcher().counts();
  row.notes += fmt("; after: workers running %zu queued %zu, connections %zu; log lines %zu",
                   counts.workers.running, counts.workers.queued,
                   static_cast<size_t>(daemon.net().conn_count()), daemon.log().lines());
  const std::string dispatcher = daemon.dispatcher_state();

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
  std::string usage;
  if (row.before) usage += " | before: " + usage_text(*row.before);
  if (row.during) usage += " | during: " + usage_text(*row.during);
  usage += (row.before || row.during ? " | after: " : " | ") + usage_text(row.after);
  std::printf("%s | probes %s%s | inbound streams %zu | dispatcher %s | stop %s%s\n",
              row.attack.c_str(), tally_text(row.probes).c_str(), usage.c_str(), row.streams,
              dispatcher.c_str(), stop.c_str(), row.notes.c_str());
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
  // tablefill
  size_t conns = 140;
  size_t per_conn = 128;
  int window_s = 30;
  // squat
  size_t keys = 20;
  size_t key_streams = 4;
  size_t bytes = 1000000;
  int samples = 10;
  bool refill = false;  // a stream the daemon ends is replaced by a fresh one
  // longlived
  int feeds = 64;
  // idle
  size_t idle_conns = 5000;
  int idle_s = 20;
  // A peer process: what it plays, and the daemon it plays against.
  std::string peers;
  std::string daemon_addr;
};

// ---- peer processes ------------------------------------------------------------------------
//
// An attacker run as another copy of this program, so that what it holds (threads, descriptors,
// send buffers, thousands of endpoints) is not counted as the daemon's. It prints one line when
// it is in place ("ready …"), answers "stats" with one line, and on "leave" (or the end of its
// input) lets everything go, prints "left …" and exits.

class PeerProcess {
 public:
  static std::unique_ptr<PeerProcess> start(const std::vector<std::string>& args) {
    auto exe = platform::current_executable_path();
    if (!exe) throw std::runtime_error("own path: " + exe.error().message);
    platform::ProcessSpec spec;
    spec.argv = {*exe};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdin_mode = platform::StdioMode::Pipe;
    spec.stdout_mode = platform::StdioMode::Pipe;
    spec.stderr_mode = platform::StdioMode::Inherit;
    auto child = platform::ChildProcess::spawn(spec);
    if (!child) throw std::runtime_error("peer process: " + child.error().message);
    return std::unique_ptr<PeerProcess>(new PeerProcess(std::move(*child)));
  }
  ~PeerProcess() {
    if (!child_.has_exited()) (void)child_.kill_group(0s);
  }

  // The next line it prints; none by the deadline, or once it has ended.
  std::optional<std::string> line_by(Steady::time_point deadline) {
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  std::optional<std::string> ask(const std::string& command, Steady::time_point deadline) {
    if (!write_all(child_.stdin_pipe().get(), command + "\n").ok()) return std::nullopt;
    return line_by(deadline);
  }
  Usage usage() const { return usage_of(std::to_string(pid_)); }

  // Tells it to leave and waits for its last line and its end; past `bound` it is killed.
  std::string leave(Steady::duration bound) {
    const auto deadline = Steady::now() + bound;
    auto last = ask("leave", deadline);
    child_.stdin_pipe().reset();
    auto ended = child_.wait_for(std::max<Steady::duration>(0s, deadline - Steady::now()));
    if (!ended || !*ended) {
      (void)child_.kill_group(0s);
      return "KILLED: still running " +
             fmt("%.0f s", std::chrono::duration<double>(bound).count()) + " after told to leave";
    }
    return last.value_or("(no last line)");
  }

 private:
  explicit PeerProcess(platform::ChildProcess child)
      : child_(std::move(child)), pid_(child_.pid()) {}
  platform::ChildProcess child_;
  const uint32_t pid_;
  std::string pending_;
};

// Starts `n` peer processes with `args` and waits for each one's "ready" line; the lines, or
// an exception naming what went wrong.
std::vector<std::string> start_peers(std::vector<std::unique_ptr<PeerProcess>>& into,
                                     const std::vector<std::vector<std::string>>& args,
                                     Steady::time_point deadline) {
  for (const auto& a : args) into.push_back(PeerProcess::start(a));
  std::vector<std::string> lines;
  for (auto& p : into) {
    auto line = p->line_by(deadline);
    if (!line || line->rfind("ready", 0) != 0)
      throw std::runtime_error("a peer process was not ready in time: " +
                               line.value_or("(no line)"));
    lines.push_back(*line);
  }
  return lines;
}

Usage peers_usage(const std::vector<std::unique_ptr<PeerProcess>>& peers) {
  Usage sum{0, -1, 0, 0};
  for (const auto& p : peers) {
    const Usage u = p->usage();
    sum.rss_mib += u.rss_mib;
    sum.threads += u.threads;
    sum.fds += u.fds;
  }
  return sum;
}

// What a peer process plays.
class PeerWork {
 public:
  virtual ~PeerWork() = default;
  // Blocks until the attack is in place or the deadline passes; what is in place.
  virtual std::string ready(Steady::time_point deadline) = 0;
  virtual std::string stats() = 0;
  // Lets go of everything; the last stats.
  virtual std::string leave() = 0;
};

std::unique_ptr<net::QuicEndpoint> stranger_endpoint(const net::NodeSeed& key) {
  net::EndpointSpec spec;
  spec.secret_key = key;
  spec.alpns = {std::string(net::kAlpnNet)};
  spec.bind_mode = net::kBindLoopback;
  auto ep = net::QuicEndpoint::bind(spec);
  if (!ep.ok()) throw std::runtime_error("bind: " + ep.error().to_string());
  return std::move(*ep);
}

// A stranger of its own: a fresh key on an endpoint of its own, and its connection to the daemon.
struct Stranger {
  std::unique_ptr<net::QuicEndpoint> endpoint;
  std::shared_ptr<net::QuicConnection> conn;
  std::string error;  // why it has no connection

  bool dial(const net::NetAddr& daemon, Steady::duration bound) {
    try {
      endpoint = stranger_endpoint(net::testing::random_seed());
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
    auto dialed = endpoint->connect(daemon, std::string(net::kAlpnNet), Steady::now() + bound);
    if (!dialed.ok()) {
      error = dialed.error().to_string();
      return false;
    }
    conn = std::move(*dialed);
    return true;
  }
  void close() {
    if (conn) conn->close();
    conn.reset();
    endpoint.reset();
  }
};

// One key, many connections, every stream carrying "{" alone; a stream the daemon ends (its
// side finished) or refuses (reset) is dropped and another one opened in its place, as soon as
// the connection has credit for it. A connection that is closed or refused is dialed again a
// second later.
class TableFiller final : public PeerWork {
 public:
  TableFiller(const net::NetAddr& daemon, size_t conns, size_t per_conn)
      : daemon_(daemon),
        endpoint_(stranger_endpoint(net::testing::random_seed())),
        conns_(conns),
        per_conn_(per_conn) {
    for (auto& c : conns_) c.slots.resize(per_conn);
    for (size_t i = 0; i < conns; ++i) to_dial_.emplace_back(i, Steady::now());
    dialer_ = std::thread([this] { dial_loop(); });
    loop_ = std::thread([this] { run(); });
  }
  ~TableFiller() override { (void)leave(); }

  std::string ready(Steady::time_point deadline) override {
    std::unique_lock lock(inbox_->mu);
    inbox_->cv.wait_until(lock, deadline, [&] { return in_place_.load(); });
    lock.unlock();
    return stats();
  }

  std::string stats() override {
    return fmt(
        "connections %zu/%zu (dials %zu, failed %zu, closed by the daemon %zu), streams open %zu, "
        "opened %zu, ended by the daemon %zu, refused %zu, bytes from the daemon %zu",
        live_.load(), conns_.size(), dials_.load(), dial_failures_.load(), closed_.load(),
        open_.load(), opened_.load(), ended_.load(), refused_.load(), bytes_in_.load());
  }

  std::string leave() override {
    if (stop_.exchange(true)) return stats();
    inbox_->cv.notify_all();
    dial_cv_.notify_all();
    if (loop_.joinable()) loop_.join();
    if (dialer_.joinable()) dialer_.join();
    const std::string last = stats();
    for (auto& c : conns_) {
      c.slots.clear();
      if (c.conn) c.conn->close();
      c.conn.reset();
    }
    endpoint_->close();
    return last;
  }

 private:
  struct Slot {
    std::unique_ptr<net::QuicStream> stream;
    uint64_t gen = 0;
  };
  struct Conn {
    std::shared_ptr<net::QuicConnection> conn;
    std::vector<Slot> slots;
    std::deque<size_t> need;  // slots to open a stream on
    Steady::time_point pause_until{};
  };
  struct Event {
    size_t conn, slot;
    uint64_t gen;
  };
  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
  };

  void dial_loop() {
    size_t first_round = conns_.size();
    while (!stop_) {
      size_t index;
      {
        std::unique_lock lock(dial_mu_);
        auto due = [&] { return !to_dial_.empty() && to_dial_.front().second <= Steady::now(); };
        dial_cv_.wait_for(lock, 100ms, [&] { return stop_ || due(); });
        if (stop_) return;
        if (!due()) continue;
        index = to_dial_.front().first;
        to_dial_.pop_front();
      }
      auto conn = endpoint_->connect(daemon_, std::string(net::kAlpnNet), Steady::now() + 3s);
      ++dials_;
      const bool ok = conn.ok();
      if (ok) {
        std::lock_guard lock(dial_mu_);
        dialed_.emplace_back(index, std::move(*conn));
      }
      if (first_round > 0 && --first_round == 0) dialed_once_ = true;
      if (!ok) {
        ++dial_failures_;
        std::lock_guard lock(dial_mu_);
        to_dial_.emplace_back(index, Steady::now() + kRedial);
      }
      inbox_->cv.notify_all();
    }
  }

  void run() {
    auto last_check = Steady::now();
    while (!stop_) {
      // Read before taking the new connections: once set, every first-round one is among them.
      const bool round_done = dialed_once_;
      std::vector<std::pair<size_t, std::shared_ptr<net::QuicConnection>>> fresh;
      {
        std::lock_guard lock(dial_mu_);
        fresh.swap(dialed_);
      }
      for (auto& [i, conn] : fresh) {
        conns_[i].conn = std::move(conn);
        conns_[i].need.clear();
        for (size_t j = 0; j < per_conn_; ++j) conns_[i].need.push_back(j);
        ++live_;
      }
      std::vector<Event> events;
      {
        std::lock_guard lock(inbox_->mu);
        events.swap(inbox_->events);
      }
      for (const Event& e : events) handle(e);
      if (Steady::now() - last_check > 250ms) {
        last_check = Steady::now();
        for (size_t i = 0; i < conns_.size(); ++i)
          if (conns_[i].conn && conns_[i].conn->is_closed()) drop(i);
      }
      for (size_t i = 0; i < conns_.size(); ++i) open_needed(i);
      // In place once every connection made in the first round has had its streams opened.
      if (!in_place_ && round_done && opened_ >= live_ * per_conn_) {
        std::lock_guard lock(inbox_->mu);
        in_place_ = true;
        inbox_->cv.notify_all();
      }
      std::unique_lock lock(inbox_->mu);
      inbox_->cv.wait_for(lock, 5ms, [&] { return stop_ || !inbox_->events.empty(); });
    }
  }

  void open_needed(size_t i) {
    Conn& c = conns_[i];
    if (!c.conn || c.need.empty() || Steady::now() < c.pause_until) return;
    while (!c.need.empty()) {
      auto stream = c.conn->open_stream(Steady::now());  // only with credit at hand
      if (!stream.ok()) {
        c.pause_until = Steady::now() + 10ms;
        return;
      }
      const size_t j = c.need.front();
      c.need.pop_front();
      Slot& slot = c.slots[j];
      ++slot.gen;
      static const std::vector<uint8_t> brace{'{'};
      if (!(*stream)->write(brace, Steady::now() + 1s).ok()) {
        c.need.push_back(j);
        c.pause_until = Steady::now() + 10ms;
        return;
      }
      slot.stream = std::move(*stream);
      ++opened_;
      ++open_;
      slot.stream->set_on_readable([inbox = inbox_, i, j, gen = slot.gen] {
        {
          std::lock_guard lock(inbox->mu);
          inbox->events.push_back({i, j, gen});
        }
        inbox->cv.notify_all();
      });
    }
  }

  void handle(const Event& e) {
    Conn& c = conns_[e.conn];
    Slot& slot = c.slots[e.slot];
    if (!slot.stream || slot.gen != e.gen) return;
    for (;;) {
      auto got = slot.stream->try_read(64 << 10);
      if (!got.ok()) {
        ++refused_;
        end_slot(c, e.slot);
        c.pause_until = Steady::now() + 50ms;  // a refusal is not answered by spinning
        return;
      }
      if (!got->has_value()) return;
      if ((*got)->empty()) {
        ++ended_;
        end_slot(c, e.slot);
        return;
      }
      bytes_in_ += (*got)->size();
    }
  }

  void end_slot(Conn& c, size_t j) {
    c.slots[j].stream.reset();
    ++c.slots[j].gen;
    --open_;
    c.need.push_back(j);
  }

  void drop(size_t i) {
    Conn& c = conns_[i];
    for (auto& slot : c.slots) {
      if (slot.stream) --open_;
      slot.stream.reset();
      ++slot.gen;
    }
    c.need.clear();
    c.conn.reset();
    --live_;
    ++closed_;
    std::lock_guard lock(dial_mu_);
    to_dial_.emplace_back(i, Steady::now() + kRedial);
    dial_cv_.notify_all();
  }

  const net::NetAddr daemon_;
  std::unique_ptr<net::QuicEndpoint> endpoint_;
  std::vector<Conn> conns_;  // the loop thread's alone
  const size_t per_conn_;
  const std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::mutex dial_mu_;
  std::condition_variable dial_cv_;
  // Connections to dial and when: a closed or refused one a second later, as an attacker that
  // means to stay would, without a storm of handshakes.
  static constexpr auto kRedial = 1s;
  std::deque<std::pair<size_t, Steady::time_point>> to_dial_;
  std::vector<std::pair<size_t, std::shared_ptr<net::QuicConnection>>> dialed_;
  std::atomic<bool> stop_{false}, dialed_once_{false}, in_place_{false};
  std::atomic<size_t> live_{0}, dials_{0}, dial_failures_{0}, closed_{0}, open_{0}, opened_{0},
      ended_{0}, refused_{0}, bytes_in_{0};
  std::thread dialer_, loop_;
};

// Keys of their own, each with one connection and `streams` streams that get `bytes` bytes
// without a newline each and are then held open. A write the daemon's flow control holds past
// its bound leaves that stream as it is.
class Squatters final : public PeerWork {
 public:
  Squatters(const net::NetAddr& daemon, size_t keys, size_t streams, size_t bytes, bool refill)
      : daemon_(daemon), streams_(streams), bytes_(bytes), refill_(refill), keys_(keys) {
    const auto deadline = Steady::now() + 60s;
    for (auto& k : keys_)
      threads_.emplace_back([this, &k, deadline] {
        if (!k.peer.dial(daemon_, 10s)) return;
        for (size_t i = 0; i < streams_; ++i) {
          auto s = squat_on(k, deadline);
          if (!s) return;
          std::lock_guard lock(k.mu);
          k.streams.push_back(std::move(s));
        }
      });
  }
  ~Squatters() override { (void)leave(); }

  std::string ready(Steady::time_point) override {
    for (auto& t : threads_) t.join();  // each bounded by the 60 s of the constructor
    threads_.clear();
    size_t connected = 0, streams = 0, bytes = 0, cut = 0;
    std::string error;
    for (auto& k : keys_) {
      std::lock_guard lock(k.mu);
      if (k.peer.conn) ++connected;
      streams += k.streams.size();
      bytes += k.bytes;
      cut += k.cut;
      if (error.empty()) error = k.peer.error;
    }
    if (refill_)
      for (auto& k : keys_)
        if (k.peer.conn) threads_.emplace_back([this, &k] { keep_up(k); });
    return fmt("keys %zu connected %zu, streams %zu, bytes queued %zu, writes cut %zu%s%s",
               keys_.size(), connected, streams, bytes, cut,
               error.empty() ? "" : ", first error: ", error.c_str());
  }

  std::string stats() override {
    size_t open = 0, ended = 0, reset = 0, closed = 0, refilled = 0, bytes = 0;
    for (auto& k : keys_) {
      std::lock_guard lock(k.mu);
      if (k.peer.conn && k.peer.conn->is_closed()) ++closed;
      refilled += k.refilled;
      bytes += k.bytes;
      for (auto& s : k.streams) {
        auto got = s->try_read(64 << 10);
        if (!got.ok())
          ++reset;
        else if (got->has_value() && (*got)->empty())
          ++ended;
        else
          ++open;
      }
    }
    return fmt(
        "streams open %zu, ended by the daemon %zu, reset %zu, replaced %zu; bytes queued %zu; "
        "connections closed %zu",
        open, ended, reset, refilled, bytes, closed);
  }

  std::string leave() override {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
    if (left_) return "";
    left_ = true;
    const std::string last = stats();
    for (auto& k : keys_) {
      std::lock_guard lock(k.mu);
      k.streams.clear();
      k.peer.close();
    }
    return last;
  }

 private:
  struct Key {
    Stranger peer;
    std::mutex mu;  // the streams, between the refiller and stats
    std::vector<std::unique_ptr<net::QuicStream>> streams;
    size_t bytes = 0;
    size_t cut = 0;
    size_t refilled = 0;
    std::string error;
  };

  // A stream of the key's connection with the bytes written on it, as far as flow control
  // lets them go by each write's bound.
  std::unique_ptr<net::QuicStream> squat_on(Key& k, Steady::time_point deadline) {
    auto s = k.peer.conn->open_stream(std::min(deadline, Steady::now() + 5s));
    if (!s.ok()) {
      std::lock_guard lock(k.mu);
      if (k.peer.error.empty()) k.peer.error = s.error().message;
      return nullptr;
    }
    static const std::vector<uint8_t> piece(64 << 10, 'z');
    size_t sent = 0;
    bool cut = false;
    while (sent < bytes_ && !stop_) {
      const size_t n = std::min(piece.size(), bytes_ - sent);
      if (!(*s)->write({piece.data(), n}, std::min(deadline, Steady::now() + 10s)).ok()) {
        cut = true;
        break;
      }
      sent += n;
    }
    std::lock_guard lock(k.mu);
    k.bytes += sent;
    if (cut) ++k.cut;
    return std::move(*s);
  }

  // Puts a fresh stream with the same bytes in the place of each one the daemon ends.
  void keep_up(Key& k) {
    while (!stop_) {
      for (size_t i = 0; i < streams_ && !stop_; ++i) {
        bool gone;
        {
          std::lock_guard lock(k.mu);
          if (i >= k.streams.size()) break;
          auto got = k.streams[i]->try_read(64 << 10);
          gone = !got.ok() || (got->has_value() && (*got)->empty());
        }
        if (!gone) continue;
        auto fresh = squat_on(k, Steady::now() + 10s);
        if (!fresh) continue;
        std::lock_guard lock(k.mu);
        k.streams[i] = std::move(fresh);
        ++k.refilled;
      }
      for (int i = 0; i < 5 && !stop_; ++i) std::this_thread::sleep_for(20ms);
    }
  }

  const net::NetAddr daemon_;
  const size_t streams_, bytes_;
  const bool refill_;
  std::atomic<bool> stop_{false};
  bool left_ = false;
  std::vector<Key> keys_;
  std::vector<std::thread> threads_;
};

// Fresh keys, one connection each, left idle.
class IdlePeers final : public PeerWork {
 public:
  IdlePeers(const net::NetAddr& daemon, size_t count) : peers_(count) {
    constexpr size_t kDialers = 8;
    for (size_t t = 0; t < kDialers; ++t)
      threads_.emplace_back([this, daemon, t] {
        for (size_t i = t; i < peers_.size(); i += kDialers) (void)peers_[i].dial(daemon, 15s);
      });
  }
  ~IdlePeers() override {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  std::string ready(Steady::time_point) override {
    for (auto& t : threads_) t.join();  // every dial is bounded
    size_t connected = 0;
    std::string error;
    for (const auto& p : peers_) {
      if (p.conn) ++connected;
      if (error.empty()) error = p.error;
    }
    return fmt("connected %zu of %zu%s%s", connected, peers_.size(),
               error.empty() ? "" : ", first error: ", error.c_str());
  }

  std::string stats() override {
    size_t open = 0;
    for (const auto& p : peers_)
      if (p.conn && !p.conn->is_closed()) ++open;
    return fmt("open %zu", open);
  }

  std::string leave() override {
    const std::string last = stats();
    for (auto& p : peers_) p.close();
    return last;
  }

 private:
  std::vector<Stranger> peers_;
  std::vector<std::thread> threads_;
};

// The body of a peer process.
int peer_main(const Options& opt) {
  // A run that ends early (a daemon that crashed, the watchdog) takes its attackers with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;
  auto addr = net::net_addr_from_json(opt.daemon_addr);
  if (!addr) {
    std::fprintf(stderr, "bad --daemon: %s\n", addr.error().c_str());
    return 2;
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;  // every endpoint takes five descriptors
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::unique_ptr<PeerWork> work;
  if (opt.peers == "tablefill")
    work = std::make_unique<TableFiller>(*addr, opt.conns, opt.per_conn);
  else if (opt.peers == "squat")
    work = std::make_unique<Squatters>(*addr, opt.keys, opt.key_streams, opt.bytes, opt.refill);
  else if (opt.peers == "idle")
    work = std::make_unique<IdlePeers>(*addr, opt.idle_conns);
  else {
    std::fprintf(stderr, "unknown peers %s\n", opt.peers.c_str());
    return 2;
  }
  std::printf("ready %s\n", work->ready(Steady::now() + 60s).c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line) && line != "leave") {
    std::printf("stats %s\n", work->stats().c_str());
    std::fflush(stdout);
  }
  std::printf("left %s\n", work->leave().c_str());
  std::fflush(stdout);
  work.reset();
  return 0;
}

std::vector<std::string> peer_args(const std::string& kind, ServingDaemon& daemon) {
  return {"--peers", kind, "--daemon", net::net_addr_to_json(daemon.addr())};
}

// The attacker processes of one attack, started together and let go together.
class Attackers {
 public:
  // False, with the reason in the row's notes, when one is not in place within `bound`.
  bool start(const std::vector<std::vector<std::string>>& args, Steady::duration bound, Row& row) {
    const auto started = Steady::now();
    try {
      ready_ = start_peers(peers_, args, started + bound);
    } catch (const std::exception& e) {
      row.notes += std::string("; ") + e.what();
      return false;
    }
    ready_s_ = ms_since(started) / 1000;
    return true;
  }
  std::string ready_note() const {
    std::string note =
        fmt("; %zu attacker process(es) ready after %.1f s:", ready_.size(), ready_s_);
    for (const auto& r : ready_) note += " [" + r + "]";
    return note;
  }
  // Their usage and stats, then lets them go: the note for the row.
  std::string release() {
    const Usage usage = peers_usage(peers_);
    std::string stats, left;
    for (auto& p : peers_) stats += " [" + p->ask("stats", Steady::now() + 10s).value_or("-") + "]";
    const auto leaving = Steady::now();
    for (auto& p : peers_) left += " [" + p->leave(60s) + "]";
    const double leave_s = ms_since(leaving) / 1000;
    peers_.clear();
    return fmt("; attacker process(es): %s; at their end:%s; left in %.1f s:%s",
               usage_text(usage).c_str(), stats.c_str(), leave_s, left.c_str());
  }

 private:
  std::vector<std::unique_ptr<PeerProcess>> peers_;
  std::vector<std::string> ready_;
  double ready_s_ = 0;
};

// A serving daemon with two members on bare links, one that probes and one that sends feeds,
// and the row's figures from before the attack: a few probes, and the usage.
struct Stage {
  TempDir dir;
  ServingDaemon daemon{dir.path()};
  MemberLink other{daemon.addr()};
  MemberLink feeder{daemon.addr()};
  Row row;
  explicit Stage(std::string attack) {
    daemon.add_member(other.id());
    daemon.add_member(feeder.id());
    row.attack = std::move(attack);
    row.notes = fmt("; warm-up probes %s", tally_text(probes_now(other, 3)).c_str());
    row.before = self_usage();
  }
  // The closing note: the probes 3 s after the attackers left.
  std::string probes_after() {
    std::this_thread::sleep_for(3s);
    return fmt("; probes 3 s after the attackers left: %s",
               tally_text(probes_now(other, 5)).c_str());
  }
};

// ---- littered streams ---------------------------------------------------------------------

bool littered(const Options& opt) {
  TempDir dir;
  ServingDaemon daemon(dir.path());
  PeerNode other = member_node(daemon);
  PeerNode stranger(daemon.addr());
  const auto deadline = Steady::now() + std::chrono::seconds(opt.deadline_s);
  const auto started = Steady::now();
  Prober prober(probe_by(other), deadline, deadline);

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
  row.probes = prober.tally();
  row.notes = fmt("; %zu streams answered and littered in %.1f s%s%s", done, took,
                  stalled.empty() ? "" : ", then ", stalled.c_str());
  return finish(daemon, row);
}

// ---- data nobody reads ----------------------------------------------------------------------

bool unread(const Options& opt) {
  TempDir dir;
  ServingDaemon daemon(dir.path());
  PeerNode other = member_node(daemon);
  const auto deadline = Steady::now() + std::chrono::seconds(opt.deadline_s);
  Prober prober(probe_by(other), deadline, deadline);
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
    notes += fmt("; round %d: %zu MiB taken in %.1f s, RSS %.0f MiB", round + 1, total, secs,
                 self_usage().rss_mib);
  }
  prober.finish();
  Row row{.attack = fmt("unread %dx4x%zuMiB", opt.rounds, opt.mib)};
  row.probes = prober.tally();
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
  PeerNode other = member_node(daemon);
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
  Prober prober(probe_by(other), std::min(deadline, Steady::now() + 15s), deadline);
  std::this_thread::sleep_for(std::min<Steady::duration>(15s, deadline - Steady::now()));
  prober.finish();
  const auto held = daemon.dispatcher().counts();
  const Usage during = self_usage();
  member.leave();

  Row row{.attack = fmt("fetch x%d unread", opt.fetches)};
  row.probes = prober.tally();
  row.during = during;
  row.notes = fmt("; %d fetches sent; while held: workers running %zu queued %zu", opened,
                  held.workers.running, held.workers.queued);
  return finish(daemon, row);
}

// ---- streams that never end -----------------------------------------------------------------

bool holds(const Options& opt) {
  TempDir dir;
  ServingDaemon daemon(dir.path());
  PeerNode busy = member_node(daemon);
  PeerNode stranger(daemon.addr());
  PeerNode other = member_node(daemon);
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
  const Reply probe_once = timed_request(other, kProbe, true, bound());
  const Reply feed = timed_request(other, registry_feed_line(other.id()), false, bound());
  const Reply sync = timed_request(other, kSync, true, bound());
  Prober prober(probe_by(other), std::min(deadline, Steady::now() + 10s), deadline);
  std::this_thread::sleep_for(std::min<Steady::duration>(10s, deadline - Steady::now()));
  prober.finish();
  const auto during = daemon.dispatcher().counts();
  const Usage usage_during = self_usage();
  trickling = false;
  trickler.join();
  busy.leave();
  stranger.leave();

  Row row{.attack = "holds 64+64+40"};
  row.probes = prober.tally();
  row.probes.add(probe_once);
  row.during = usage_during;
  row.notes =
      fmt("; first probe %s, registry feed %s, sync %s; while held: workers running %zu queued %zu",
          reply_text(probe_once).c_str(), reply_text(feed).c_str(), reply_text(sync).c_str(),
          during.workers.running, during.workers.queued);
  return finish(daemon, row);
}

// ---- one stranger fills the stream table ----------------------------------------------------

bool tablefill(const Options& opt) {
  Stage stage(fmt("tablefill %zux%zu '{' for %d s", opt.conns, opt.per_conn, opt.window_s));
  auto& [dir, daemon, other, feeder, row] = stage;
  auto args = peer_args("tablefill", daemon);
  args.insert(args.end(),
              {"--conns", std::to_string(opt.conns), "--per-conn", std::to_string(opt.per_conn)});
  Attackers attackers;
  const auto started = Steady::now();
  if (!attackers.start({args}, 90s, row)) return finish(daemon, row);
  const auto window_end = Steady::now() + std::chrono::seconds(opt.window_s);
  const auto deadline = window_end + 60s;
  Prober prober(probe_by(other), window_end, deadline);

  // Once a second: how full the table is and what one listing through the broker costs, as
  // the dispatcher's tick pays it; halfway, a registry feed and a sync of another member.
  std::optional<double> full_at;
  size_t most = 0, listings = 0, listing_failures = 0, listed_most = 0;
  double listing_max = 0, listing_sum = 0;
  std::string listing_error;
  std::optional<Reply> feed, sync;
  auto link = daemon.connect();
  if (link) link->set_reply_timeout(30s);
  while (Steady::now() < window_end) {
    const size_t n = daemon.inbound_streams();
    most = std::max(most, n);
    if (!full_at && n >= 16384) full_at = ms_since(started) / 1000;
    if (link) {
      const auto t0 = Steady::now();
      auto listed = link->net_streams();
      const double ms = ms_since(t0);
      if (listed) {
        ++listings;
        listing_sum += ms;
        listing_max = std::max(listing_max, ms);
        listed_most = std::max(listed_most, listed->size());
      } else {
        ++listing_failures;
        if (listing_error.empty()) listing_error = listed.error().message;
        link = daemon.connect();
        if (link) link->set_reply_timeout(30s);
      }
    }
    if (!feed && Steady::now() > window_end - std::chrono::seconds(opt.window_s) / 2) {
      feed = feeder.request(registry_feed_line(feeder.id()), false, Steady::now() + 20s);
      sync = feeder.request(kSync, true, Steady::now() + 20s);
    }
    std::this_thread::sleep_for(1s);
  }
  prober.finish();
  row.probes = prober.tally();
  row.during = self_usage();
  const auto counts = daemon.dispatcher().counts();
  const size_t conns_during = daemon.net().conn_count();
  const std::string dispatcher_during = daemon.dispatcher_state();
  const std::string released = attackers.release();
  row.notes += attackers.ready_note();
  row.notes +=
      fmt("; inbound streams at most %zu, %s", most,
          full_at ? fmt("table full (16384) %.1f s after the attacker started", *full_at).c_str()
                  : "table never full");
  row.notes +=
      fmt("; broker stream listings %zu (failed %zu%s%s), longest %.0f ms, mean %.0f ms, most "
          "listed %zu",
          listings, listing_failures, listing_error.empty() ? "" : ": ", listing_error.c_str(),
          listing_max, listings ? listing_sum / listings : 0.0, listed_most);
  row.notes += fmt("; member registry feed %s, sync %s", feed ? reply_text(*feed).c_str() : "-",
                   sync ? reply_text(*sync).c_str() : "-");
  row.notes +=
      fmt("; during: workers running %zu queued %zu, connections %zu, dispatcher %s, unread %zu "
          "bytes",
          counts.workers.running, counts.workers.queued, conns_during, dispatcher_during.c_str(),
          daemon.net().unread_bytes());
  row.notes += released + stage.probes_after();
  return finish(daemon, row);
}

// ---- strangers squat the unread budget ------------------------------------------------------

bool squat(const Options& opt) {
  Stage stage(fmt("squat %zux%zux%zu bytes%s", opt.keys, opt.key_streams, opt.bytes,
                  opt.refill ? ", refilled" : ""));
  auto& [dir, daemon, other, feeder, row] = stage;
  auto args = peer_args("squat", daemon);
  args.insert(args.end(), {"--keys", std::to_string(opt.keys), "--key-streams",
                           std::to_string(opt.key_streams), "--bytes", std::to_string(opt.bytes)});
  if (opt.refill) args.push_back("--refill");
  Attackers attackers;
  const auto started = Steady::now();
  if (!attackers.start({args}, 90s, row)) return finish(daemon, row);
  // The squat is in place once the daemon has taken in all but a little of the host's unread
  // budget (64 MiB), or has stopped taking more for a second (a daemon that holds strangers to
  // less): the attacker's writes return as soon as they are queued on its own side.
  const auto in_place_by = Steady::now() + 15s;
  size_t taken = daemon.net().unread_bytes();
  auto grown_at = Steady::now();
  while (taken < (60u << 20) && Steady::now() - grown_at < 1s && Steady::now() < in_place_by) {
    std::this_thread::sleep_for(50ms);
    if (const size_t now_taken = daemon.net().unread_bytes(); now_taken > taken) {
      taken = now_taken;
      grown_at = Steady::now();
    }
  }
  const double in_place_s = ms_since(started) / 1000;
  const size_t unread_in_place = daemon.net().unread_bytes();
  row.during = self_usage();

  // A probe and a registry feed every second or so, each bounded by 20 s, so that waits near the
  // 10 s first-line deadline show as what they are; until `samples` of each are in.
  const auto deadline = Steady::now() + opt.samples * 25s + 30s;
  const auto probing = Steady::now();
  Prober prober(probe_by(other), deadline, deadline, 20s, 1s);
  Prober feeds(
      [&feeder](Steady::time_point by) {
        return feeder.request(registry_feed_line(feeder.id()), false, by);
      },
      deadline, deadline, 20s, 1s);
  size_t unread_most = 0, buffered_most = 0;
  while ((prober.samples() < static_cast<size_t>(opt.samples) ||
          feeds.samples() < static_cast<size_t>(opt.samples)) &&
         Steady::now() < deadline) {
    unread_most = std::max(unread_most, daemon.net().unread_bytes());
    buffered_most = std::max(buffered_most, daemon.net().buffered_bytes());
    std::this_thread::sleep_for(100ms);
  }
  const auto counts = daemon.dispatcher().counts();
  const size_t streams_during = daemon.inbound_streams();
  prober.finish();
  feeds.finish();
  const double probing_s = ms_since(probing) / 1000;
  row.probes = prober.tally();
  const std::string released = attackers.release();
  row.notes += attackers.ready_note();
  row.notes += fmt("; squat in place (%zu bytes unread) %.1f s after the attacker started",
                   unread_in_place, in_place_s);
  row.notes += fmt("; %zu probes over %.1f s; member registry feeds %s", row.probes.total(),
                   probing_s, tally_text(feeds.tally()).c_str());
  row.notes +=
      fmt("; unread bytes at most %zu, buffered at most %zu; at the end of the samples: inbound "
          "streams %zu, workers running %zu queued %zu, dispatcher %s",
          unread_most, buffered_most, streams_during, counts.workers.running, counts.workers.queued,
          daemon.dispatcher_state().c_str());
  row.notes += released + stage.probes_after();
  return finish(daemon, row);
}

// ---- two members take the long-lived share --------------------------------------------------

bool longlived(const Options& opt) {
  TempDir dir;
  ServingDaemon daemon(dir.path());
  PeerNode first = member_node(daemon);
  PeerNode second = member_node(daemon);
  PeerNode third = member_node(daemon);
  MemberLink other(daemon.addr());  // dials at its first request
  daemon.add_member(other.id());
  Row row{.attack = fmt("longlived 2x%d WAN feeds, then a third member's", opt.feeds)};
  const Tally warmup = probes_now(other, 3);
  row.before = self_usage();
  const auto deadline = Steady::now() + 120s;
  Prober prober(probe_by(other), deadline, deadline);

  std::vector<PeerNode::Stream> streams[2];
  PeerNode* members[2] = {&first, &second};
  for (int m = 0; m < 2; ++m)
    for (int i = 0; i < opt.feeds; ++i)
      if (auto s = members[m]->try_open(kWanLine)) streams[m].push_back(*s);
  auto ended = [](const PeerNode::Stream& s) {
    return s.answer->wait_until(
        [](const auto& events) {
          return !events.empty() && std::holds_alternative<net::NetStreamEnd>(events.back());
        },
        Steady::now());
  };
  // Until the dispatcher has taken up every stream: nothing queued and the running count
  // steady for a second.
  size_t last_running = SIZE_MAX;
  auto steady_since = Steady::now();
  const auto settle_by = Steady::now() + 20s;
  while (Steady::now() < settle_by) {
    const auto c = daemon.dispatcher().counts();
    if (c.workers.running != last_running || c.workers.queued > 0) {
      last_running = c.workers.running;
      steady_since = Steady::now();
    } else if (Steady::now() - steady_since > 1s) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  size_t held[2] = {0, 0};
  for (int m = 0; m < 2; ++m)
    for (const auto& s : streams[m])
      if (!ended(s)) ++held[m];
  const auto before_third = daemon.dispatcher().counts();

  // The third member's one long-lived stream: refused when it ends within 5 s.
  std::string third_outcome;
  auto s = third.try_open(kWanLine);
  if (!s) {
    third_outcome = "could not even be opened";
  } else if (PeerNode::answer_by(*s, Steady::now() + 5s)) {
    std::this_thread::sleep_for(200ms);  // the refusal's log line follows the stream's end
    const auto lines = daemon.log().dispatch_lines(third.id());
    third_outcome = "REFUSED (ended within 5 s): " +
                    (lines.empty() ? std::string("no DISPATCH line names it") : lines.back());
  } else {
    const auto lines = daemon.log().dispatch_lines(third.id());
    third_outcome = lines.empty() ? std::string("SERVED (still open after 5 s)")
                                  : "open after 5 s, yet logged: " + lines.back();
  }
  const auto lines_first = daemon.log().dispatch_lines(first.id());
  const auto during = daemon.dispatcher().counts();
  row.during = self_usage();
  prober.finish();
  row.probes = prober.tally();
  for (PeerNode* p : {&first, &second, &third}) p->leave();

  std::this_thread::sleep_for(3s);
  const Tally after = probes_now(other, 5);
  row.notes = fmt("; warm-up probes %s", tally_text(warmup).c_str());
  row.notes += fmt(
      "; first member: %zu of %zu feeds held, second: %zu of %zu; long-lived streams %zu, running "
      "%zu, queued %zu",
      held[0], streams[0].size(), held[1], streams[1].size(), before_third.workers.long_lived,
      before_third.workers.running, before_third.workers.queued);
  row.notes += fmt("; a refusal of the first member: %s",
                   lines_first.empty() ? "none logged" : lines_first.back().c_str());
  row.notes += "; third member's WAN feed: " + third_outcome;
  row.notes += fmt("; during: long-lived %zu, running %zu, queued %zu", during.workers.long_lived,
                   during.workers.running, during.workers.queued);
  row.notes += fmt("; probes 3 s after the members left: %s", tally_text(after).c_str());
  return finish(daemon, row);
}

// ---- idle connections from fresh keys -------------------------------------------------------

bool idle(const Options& opt) {
  TempDir dir;
  ServingDaemon daemon(dir.path());
  MemberLink other(daemon.addr());
  daemon.add_member(other.id());
  Row row{.attack = fmt("idle %zu connections for %d s", opt.idle_conns, opt.idle_s)};
  const Tally warmup = probes_now(other, 3);
  row.before = self_usage();
  const size_t conns_before = daemon.net().conn_count();

  // A thousand endpoints a process: five descriptors and a thread each.
  constexpr size_t kPerProcess = 1000;
  std::vector<std::vector<std::string>> args;
  for (size_t at = 0; at < opt.idle_conns; at += kPerProcess) {
    auto a = peer_args("idle", daemon);
    a.insert(a.end(), {"--idle-conns", std::to_string(std::min(kPerProcess, opt.idle_conns - at))});
    args.push_back(std::move(a));
  }
  Attackers attackers;
  if (!attackers.start(args, 180s, row)) return finish(daemon, row);
  const size_t conns_at_ready = daemon.net().conn_count();
  const size_t endpoint_at_ready = daemon.net().endpoint().open_connections();
  const auto window_end = Steady::now() + std::chrono::seconds(opt.idle_s);
  Prober prober(probe_by(other), window_end, window_end + 30s);
  std::this_thread::sleep_for(std::chrono::seconds(opt.idle_s));
  prober.finish();
  row.probes = prober.tally();
  row.during = self_usage();
  const size_t conns_during = daemon.net().conn_count();
  const size_t endpoint_during = daemon.net().endpoint().open_connections();
  const std::string released = attackers.release();

  std::this_thread::sleep_for(3s);
  const size_t conns_after = daemon.net().conn_count();
  const size_t endpoint_after = daemon.net().endpoint().open_connections();
  const Tally after = probes_now(other, 5);
  row.notes = fmt("; warm-up probes %s", tally_text(warmup).c_str());
  row.notes += attackers.ready_note();
  row.notes +=
      fmt("; daemon connections (net host / QUIC endpoint): before %zu, at ready %zu / %zu, after "
          "%d s idle %zu / %zu, 3 s after closing %zu / %zu",
          conns_before, conns_at_ready, endpoint_at_ready, opt.idle_s, conns_during,
          endpoint_during, conns_after, endpoint_after);
  row.notes += released;
  row.notes += fmt("; probes 3 s after closing: %s", tally_text(after).c_str());
  return finish(daemon, row);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a peer process that ended is seen in the write's result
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
    else if (arg == "--conns")
      opt.conns = std::stoul(value());
    else if (arg == "--per-conn")
      opt.per_conn = std::stoul(value());
    else if (arg == "--window")
      opt.window_s = std::stoi(value());
    else if (arg == "--keys")
      opt.keys = std::stoul(value());
    else if (arg == "--key-streams")
      opt.key_streams = std::stoul(value());
    else if (arg == "--bytes")
      opt.bytes = std::stoul(value());
    else if (arg == "--refill")
      opt.refill = true;
    else if (arg == "--samples")
      opt.samples = std::stoi(value());
    else if (arg == "--feeds")
      opt.feeds = std::stoi(value());
    else if (arg == "--idle-conns")
      opt.idle_conns = std::stoul(value());
    else if (arg == "--idle-secs")
      opt.idle_s = std::stoi(value());
    else if (arg == "--peers")
      opt.peers = value();
    else if (arg == "--daemon")
      opt.daemon_addr = value();
    else {
      std::fprintf(
          stderr,
          "usage: peer_holds_stress [--attack littered|unread|fetch|holds|tablefill|"
          "squat|longlived|idle|all] [--streams N] [--mib M] [--rounds R] [--fetches F] "
          "[--deadline S] [--conns C] [--per-conn S] [--window W] [--keys K] "
          "[--key-streams N] [--bytes B] [--refill] [--samples P] [--feeds L] [--idle-conns I] "
          "[--idle-secs T]\n");
      return 2;
    }
  }
  if (!opt.peers.empty()) return peer_main(opt);
  const std::vector<std::pair<std::string, std::function<bool(const Options&)>>> attacks = {
      {"littered", littered},   {"unread", unread}, {"fetch", fetch},         {"holds", holds},
      {"tablefill", tablefill}, {"squat", squat},   {"longlived", longlived}, {"idle", idle}};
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
