// Bulk transfers over QUIC on loopback, looking for stalls rather than speed. Two layers:
// the bare endpoint (QuicStream writes and reads) and the network host the broker uses (sends
// of 64 KiB pieces, chunks handed to a subscriber). For each: transfers in a row between two
// endpoints or hosts that stay up (a new connection each time), then rounds of parallel
// streams on one connection. Every byte is checked; the receiver notes the longest gap between
// two deliveries. Prints every transfer, then per layer the slowest transfer and the longest
// gap; exits 1 when a transfer fails or a gap exceeds the limit.
//
//   quic_stress [--layer endpoint|host|both] [--serial N] [--parallel P] [--rounds R]
//               [--mib M] [--gap-limit-ms L]
//
// Defaults: both layers, 20 transfers in a row, then 2 rounds of 8 parallel streams, 256 MiB
// each, limit 500 ms.

#include <pthread.h>
#include <sched.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel/base/mutex.hpp"
#include "qel/net/host/net_host.hpp"
#include "qel/net/quic/alpn.hpp"
#include "qel/net/quic/quic_endpoint.hpp"

namespace {

using namespace qel::net;
using qel::Mutex;
using qel::MutexLock;
using Clock = std::chrono::steady_clock;

constexpr size_t kWriteSize = 1u << 20;      // one endpoint-layer write
constexpr size_t kHostSendSize = 64u << 10;  // one host-layer send, as a brain's would be
constexpr size_t kReadSize = 1u << 20;
// A prime length, so the pattern never lines up with a write or read boundary.
constexpr size_t kPatternLen = (1u << 20) + 7;
// A stall this long fails the transfer instead of hanging the program.
constexpr auto kStallDeadline = std::chrono::seconds(60);

struct Options {
  bool endpoint_layer = true;
  bool host_layer = true;
  int serial = 20;
  int parallel = 8;
  int rounds = 2;
  size_t mib = 256;
  double gap_limit_ms = 500;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "quic_stress: %s\n", what.c_str());
  std::exit(2);
}

// The pattern twice over: any window of up to kPatternLen bytes at offset o of a stream is
// pattern()[o % kPatternLen ...].
const std::vector<uint8_t>& pattern() {
  static const std::vector<uint8_t> p = [] {
    std::vector<uint8_t> half(kPatternLen);
    randombytes_buf(half.data(), half.size());
    std::vector<uint8_t> both(half);
    both.insert(both.end(), half.begin(), half.end());
    return both;
  }();
  return p;
}

const uint8_t* pattern_at(size_t offset) {
  return pattern().data() + offset % kPatternLen;
}

std::chrono::steady_clock::time_point stall_deadline() {
  return Clock::now() + kStallDeadline;
}

// The CPUs this process may run on (sched_getaffinity), lowest first; none when it cannot tell.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

NetAddr v4_only(const NetAddr& addr) {
  NetAddr out{addr.id, {}};
  for (const auto& ip : addr.ip_addrs())
    if (!ip.v6) out.addrs.push_back(ip);
  return out;
}

// What the receiving side saw of one stream.
struct Outcome {
  bool ok = true;
  std::string error;
  size_t bytes = 0;
  double seconds = 0;
  double longest_gap_ms = 0;
  size_t longest_gap_at = 0;  // bytes received when the longest gap ended

  void fail(std::string why) {
    if (!ok) return;
    ok = false;
    error = std::move(why);
  }
};

// Checks deliveries in order against the pattern and times the gaps between them.
class DeliveryCheck {
 public:
  DeliveryCheck(size_t total, Clock::time_point start)
      : total_(total), start_(start), last_(start) {}

  // False once the bytes are wrong; the outcome says why.
  bool take(const uint8_t* data, size_t len) {
    note_gap();
    if (got_ + len > total_ || std::memcmp(data, pattern_at(got_), len) != 0) {
      out_.fail("wrong bytes at offset " + std::to_string(got_));
      return false;
    }
    got_ += len;
    return true;
  }
  void end() { note_gap(); }
  Outcome finish(std::string error = {}) {
    if (!error.empty()) out_.fail(std::move(error));
    out_.bytes = got_;
    out_.seconds = ms_between(start_, Clock::now()) / 1e3;
    if (got_ != total_)
      out_.fail("received " + std::to_string(got_) + " of " + std::to_string(total_) + " bytes");
    return out_;
  }

 private:
  void note_gap() {
    auto now = Clock::now();
    double gap = ms_between(last_, now);
    if (gap > out_.longest_gap_ms) {
      out_.longest_gap_ms = gap;
      out_.longest_gap_at = got_;
    }
    last_ = now;
  }
  size_t total_;
  Clock::time_point start_, last_;
  size_t got_ = 0;
  Outcome out_;
};

// ---- the endpoint layer ---------------------------------------------------------------------

std::unique_ptr<QuicEndpoint> bind_endpoint() {
  EndpointSpec spec;
  randombytes_buf(spec.secret_key.data(), spec.secret_key.size());
  spec.alpns = {std::string(kAlpnNet)};
  spec.bind_mode = kBindLoopback;
  auto ep = QuicEndpoint::bind(spec);
  if (!ep.ok()) die("bind: " + ep.error().to_string());
  return std::move(*ep);
}

std::string send_all(QuicStream& stream, size_t total) {
  for (size_t sent = 0; sent < total;) {
    size_t n = std::min(kWriteSize, total - sent);
    auto st = stream.write({pattern_at(sent), n}, stall_deadline());
    if (!st.ok()) return "write at " + std::to_string(sent) + ": " + st.error().message;
    sent += n;
  }
  auto st = stream.finish(stall_deadline());
  return st.ok() ? std::string() : "finish: " + st.error().message;
}

Outcome receive_all(QuicStream& stream, size_t total, Clock::time_point start) {
  DeliveryCheck check(total, start);
  for (;;) {
    auto piece = stream.read(kReadSize, stall_deadline());
    if (!piece.ok()) return check.finish("read: " + piece.error().message);
    if (piece->empty()) break;
    if (!check.take(piece->data(), piece->size())) break;
  }
  check.end();
  return check.finish();
}

class EndpointPair {
 public:
  EndpointPair() : a_(bind_endpoint()), b_(bind_endpoint()) {}

  // `streams` streams at once on one new connection, each carrying `total` bytes.
  std::vector<Outcome> run(int streams, size_t total) {
    auto conn = a_->connect(v4_only(b_->addr()), std::string(kAlpnNet), stall_deadline());
    if (!conn.ok()) die("connect: " + conn.error().to_string());
    auto accepted = b_->accept(stall_deadline());
    if (!accepted) die("accept");
    std::vector<Outcome> outs(static_cast<size_t>(streams));
    std::vector<std::string> send_errors(static_cast<size_t>(streams));
    std::atomic<int> received{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outs.size(); ++i)
      threads.emplace_back([&, i] {
        auto stream = (*conn)->open_stream(stall_deadline());
        if (!stream.ok()) die("open stream: " + stream.error().message);
        send_errors[i] = send_all(**stream, total);
        // Dropping the stream before the reader has it all would abandon the tail.
        while (received.load() < streams) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    for (size_t i = 0; i < outs.size(); ++i) {
      auto in = (*accepted)->accept_stream(stall_deadline());
      if (!in.ok()) die("accept stream: " + in.error().message);
      threads.emplace_back([&, i, s = std::shared_ptr<QuicStream>(std::move(*in))] {
        outs[i] = receive_all(*s, total, start);
        ++received;
      });
    }
    for (auto& t : threads) t.join();
    // Which incoming stream carried which outgoing one does not matter: all carry the same.
    for (size_t i = 0; i < outs.size(); ++i)
      if (!send_errors[i].empty()) outs[i].fail(send_errors[i]);
    (*conn)->close();
    (*accepted)->close();
    return outs;
  }

 private:
  std::unique_ptr<QuicEndpoint> a_, b_;
};

// ---- the host layer -------------------------------------------------------------------------

std::unique_ptr<NetHost> start_host() {
  NetHostConfig config;
  randombytes_buf(config.secret_key.data(), config.secret_key.size());
  config.bind_mode = kBindLoopback;
  config.lan_lookup_off = true;
  auto host = NetHost::start(std::move(config));
  if (!host.ok()) die("host: " + host.error().message);
  (*host)->set_op_bound(kStallDeadline);
  return std::move(*host);
}

// Takes one stream's chunks on the host's network thread, as the broker's subscriber does.
class CheckingSubscriber final : public NetSubscriber {
 public:
  CheckingSubscriber(size_t total, Clock::time_point start) : check_(total, start) {}

  void deliver(const NetHostEvent& event) override {
    std::lock_guard lock(mu_);
    if (const auto* chunk = std::get_if<NetStreamChunk>(&event)) {
      if (chunk->seq != next_seq_) bad_ = "chunk " + std::to_string(chunk->seq) + " out of order";
      ++next_seq_;
      if (bad_.empty()) (void)check_.take(chunk->data.data(), chunk->data.size());
    } else if (std::holds_alternative<NetStreamEnd>(event)) {
      check_.end();
      ended_ = true;
      cv_.notify_all();
    }
  }

  Outcome wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, stall_deadline(), [&] { return ended_; }))
      return check_.finish("no end of stream within the stall deadline");
    return check_.finish(bad_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  DeliveryCheck check_;
  uint64_t next_seq_ = 0;
  bool ended_ = false;
  std::string bad_;
};

class HostPair {
 public:
  HostPair() : a_(start_host()), b_(start_host()) {}

  std::vector<Outcome> run(int streams, size_t total) {
    auto dialed = a_->dial(v4_only(b_->endpoint().addr()));
    if (!dialed.ok()) die("dial: " + dialed.error().message);
    auto start = Clock::now();
    std::vector<std::string> send_errors(static_cast<size_t>(streams));
    std::vector<std::thread> senders;
    std::vector<uint64_t> sent_on;
    for (int i = 0; i < streams; ++i) {
      auto sid = a_->open_stream(dialed->conn_id);
      if (!sid.ok()) die("open stream: " + sid.error().message);
      sent_on.push_back(*sid);
      senders.emplace_back(
          [&, i, sid = *sid] { send_errors[static_cast<size_t>(i)] = send_pieces(sid, total); });
    }
    // The peer's streams show in the far host's table once their first bytes arrive.
    std::vector<std::pair<uint64_t, std::shared_ptr<CheckingSubscriber>>> inbound;
    while (inbound.size() < static_cast<size_t>(streams)) {
      if (Clock::now() > start + kStallDeadline) die("the peer's streams never showed");
      for (const auto& info : b_->list_streams()) {
        if (info.initiated_locally || !seen_.insert(info.stream_id).second) continue;
        auto sub = std::make_shared<CheckingSubscriber>(total, start);
        if (!b_->subscribe_stream(info.stream_id, sub, 0).ok()) die("subscribe");
        inbound.emplace_back(info.stream_id, sub);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<Outcome> outs;
    for (auto& [sid, sub] : inbound) {
      outs.push_back(sub->wait());
      // Both sides finished and read: the tables let the streams and their chunks go.
      (void)b_->send_on_stream(sid, {}, true);
      b_->unsubscribe_stream(sid, sub);
    }
    for (auto& t : senders) t.join();
    for (size_t i = 0; i < outs.size(); ++i)
      if (!send_errors[i].empty()) outs[i].fail(send_errors[i]);
    (void)b_->list_streams();
    return outs;
  }

 private:
  std::string send_pieces(uint64_t sid, size_t total) {
    for (size_t sent = 0; sent < total;) {
      size_t n = std::min(kHostSendSize, total - sent);
      std::vector<uint8_t> piece(pattern_at(sent), pattern_at(sent) + n);
      auto st = a_->send_on_stream(sid, std::move(piece), false);
      if (!st.ok()) return "send at " + std::to_string(sent) + ": " + st.error().message;
      sent += n;
    }
    auto st = a_->send_on_stream(sid, {}, true);
    return st.ok() ? std::string() : "finish: " + st.error().message;
  }

  std::unique_ptr<NetHost> a_, b_;
  std::set<uint64_t> seen_;
};

// Threads that sleep 1 ms at a time, one pinned to each CPU this process may run on, noting
// how late they wake: a pause that they see too is the machine's (a loaded host, a throttled
// virtual CPU), not the transfer's. The CPUs outside the caller's set belong to others (a
// shared machine, `taskset`): a thread pinned there would be measuring and disturbing them.
class HiccupMeter {
 public:
  HiccupMeter() {
    for (int cpu : allowed_cpus())
      threads_.emplace_back([this, cpu] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        while (!stop_.load()) {
          auto before = Clock::now();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          double late = ms_between(before, Clock::now()) - 1.0;
          MutexLock lock(mu_);
          longest_ = std::max(longest_, late);
        }
      });
  }
  ~HiccupMeter() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  // The longest oversleep since the last call.
  double take() {
    MutexLock lock(mu_);
    return std::exchange(longest_, 0.0);
  }

 private:
  std::atomic<bool> stop_{false};
  Mutex mu_;
  double longest_ GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_;
};

HiccupMeter& hiccups() {
  static HiccupMeter meter;
  return meter;
}

// ---- the runs -------------------------------------------------------------------------------

struct Summary {
  double slowest_s = 0;
  double fastest_s = 1e300;
  double longest_gap_ms = 0;
  int failures = 0;
  void add(const Outcome& o) {
    slowest_s = std::max(slowest_s, o.seconds);
    fastest_s = std::min(fastest_s, o.seconds);
    longest_gap_ms = std::max(longest_gap_ms, o.longest_gap_ms);
    if (!o.ok) ++failures;
  }
};

void print_outcome(const char* label, int n, const Outcome& o, double mib) {
  std::printf("%s %2d: %7.3f s  %7.1f MiB/s  longest gap %8.1f ms at byte %zu%s%s\n", label, n,
              o.seconds, mib / o.seconds, o.longest_gap_ms, o.longest_gap_at,
              o.ok ? "" : "  FAILED: ", o.error.c_str());
  std::fflush(stdout);
}

void print_hiccup(const char* what) {
  std::printf("%s: longest oversleep of 1 ms sleepers (one per CPU) meanwhile %.1f ms\n", what,
              hiccups().take());
  std::fflush(stdout);
}

using Runner = std::function<std::vector<Outcome>(int streams, size_t total)>;

bool run_layer(const char* layer, const Runner& run, const Options& opt) {
  const size_t total = opt.mib << 20;
  const double mib = static_cast<double>(opt.mib);
  std::printf("== %s layer ==\n", layer);
  Summary serial;
  for (int i = 0; i < opt.serial; ++i) {
    hiccups().take();
    auto o = run(1, total).front();
    print_outcome("serial", i + 1, o, mib);
    print_hiccup("  machine");
    serial.add(o);
  }
  Summary parallel;
  double slowest_round_s = 0, fastest_round_s = 1e300;
  for (int r = 0; r < opt.rounds && opt.parallel > 0; ++r) {
    hiccups().take();
    auto t0 = Clock::now();
    auto outs = run(opt.parallel, total);
    double wall = ms_between(t0, Clock::now()) / 1e3;
    for (size_t i = 0; i < outs.size(); ++i) {
      print_outcome("  stream", static_cast<int>(i + 1), outs[i], mib);
      parallel.add(outs[i]);
    }
    slowest_round_s = std::max(slowest_round_s, wall);
    fastest_round_s = std::min(fastest_round_s, wall);
    std::printf("parallel round %d: %d x %zu MiB in %.3f s, %.1f MiB/s in all\n", r + 1,
                opt.parallel, opt.mib, wall, mib * opt.parallel / wall);
    print_hiccup("  machine");
    std::fflush(stdout);
  }

  bool ok = true;
  if (opt.serial > 0) {
    std::printf(
        "%s serial: %d x %zu MiB, slowest %.3f s (%.1f MiB/s), fastest %.3f s (%.1f MiB/s), "
        "longest gap %.1f ms, %d failed\n",
        layer, opt.serial, opt.mib, serial.slowest_s, mib / serial.slowest_s, serial.fastest_s,
        mib / serial.fastest_s, serial.longest_gap_ms, serial.failures);
    ok = serial.failures == 0 && serial.longest_gap_ms <= opt.gap_limit_ms;
  }
  if (opt.rounds > 0 && opt.parallel > 0) {
    std::printf(
        "%s parallel: %d rounds of %d x %zu MiB, slowest round %.3f s (%.1f MiB/s in all), "
        "fastest round %.3f s, slowest stream %.3f s, longest gap %.1f ms, %d failed\n",
        layer, opt.rounds, opt.parallel, opt.mib, slowest_round_s,
        mib * opt.parallel / slowest_round_s, fastest_round_s, parallel.slowest_s,
        parallel.longest_gap_ms, parallel.failures);
    ok = ok && parallel.failures == 0 && parallel.longest_gap_ms <= opt.gap_limit_ms;
  }
  std::fflush(stdout);
  return ok;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--layer") {
      std::string v = next();
      o.endpoint_layer = v == "endpoint" || v == "both";
      o.host_layer = v == "host" || v == "both";
      if (!o.endpoint_layer && !o.host_layer) die("--layer takes endpoint, host or both");
    } else if (a == "--serial") {
      o.serial = std::stoi(next());
    } else if (a == "--parallel") {
      o.parallel = std::stoi(next());
    } else if (a == "--rounds") {
      o.rounds = std::stoi(next());
    } else if (a == "--mib") {
      o.mib = std::stoul(next());
    } else if (a == "--gap-limit-ms") {
      o.gap_limit_ms = std::stod(next());
    } else {
      die("unknown argument " + a);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) die("libsodium");
  Options opt = parse(argc, argv);
  (void)pattern();
  (void)hiccups();
  bool ok = true;
  if (opt.endpoint_layer) {
    EndpointPair pair;
    ok = run_layer(
             "endpoint", [&](int n, size_t total) { return pair.run(n, total); }, opt) &&
         ok;
  }
  if (opt.host_layer) {
    HostPair pair;
    ok = run_layer(
             "host", [&](int n, size_t total) { return pair.run(n, total); }, opt) &&
         ok;
  }
  std::printf("%s (gap limit %.0f ms)\n", ok ? "PASS" : "FAIL", opt.gap_limit_ms);
  return ok ? 0 : 1;
}
