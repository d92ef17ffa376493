// Broker output path: a session running `cat` on a 64 MiB file streamed to a controller that
// decodes every event, with 0, 1, 8 and 32 viewers decoding it in processes of their own and
// with 8 viewers that read nothing, against reading the same file through a bare
// pseudo-terminal in alternating runs; peak memory with one controller and 32 viewers;
// the bare pseudo-terminal again under as much socket traffic as the broker's subscribers got;
// keystroke-to-echo latency through the broker.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/paced_traffic.hpp"
#include "bench/spread.hpp"
#include "qel/base/base64.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/frame_reader.hpp"
#include "qel/daemon/protocol/hello.hpp"
#include "qel/daemon/protocol/output_frame.hpp"
#include "qel/platform/child_process.hpp"
#include "qel/platform/local_socket.hpp"
#include "qel/term/pty.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qel;

constexpr std::size_t kFileSize = 64u << 20;

struct Fixture {
  fs::path dir;
  fs::path file;
  std::unique_ptr<daemon::Daemon> running;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "qel-broker-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    file = dir / "data.txt";
    // Letters only: no byte the terminal rewrites on output, so sizes compare one to one.
    std::string block(1 << 20, 'a');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < kFileSize / block.size(); ++i) out << block;
  }
  // A whole daemon, whose network host idles on loopback while its broker is measured.
  void start_broker() {
    if (sodium_init() < 0) std::abort();
    daemon::DaemonSetup setup;
    setup.logger = std::make_shared<NullLogger>();
    randombytes_buf(setup.net.secret_key.data(), setup.net.secret_key.size());
    setup.net.bind_mode = net::kBindLoopback;
    setup.net.lan_lookup_off = true;
    setup.net.meet_host = false;
    setup.wire_home = false;
    setup.broker.socket_name = "bench.sock";
    setup.broker.socket_dir = (dir / "sock").string();
    setup.broker.journal_path = dir / "effects.log";
    auto started = daemon::Daemon::start(std::move(setup));
    if (!started) std::abort();
    running = std::move(*started);
  }
  ~Fixture() {
    running.reset();
    fs::remove_all(dir);
  }
  platform::LocalStream connect() {
    auto s = *platform::connect_local_in((dir / "sock").string(), "bench.sock");
    (void)daemon::send_hello(s, daemon::Role::Brain);
    return s;
  }
};

void send(const platform::LocalStream& s, std::string_view kind, std::string_view json) {
  (void)daemon::write_frame(s, daemon::Envelope::make(kind, *json::parse(json)));
}

// Reads and decodes frames until `want` output bytes have arrived; returns the bytes seen.
std::size_t drain_output(const platform::LocalStream& s, std::size_t want) {
  daemon::FrameReader frames;  // one for the whole stream, as a client keeps it
  std::size_t got = 0;
  while (got < want) {
    auto e = frames.read(s);
    if (!e) break;
    if (e->kind != "output") continue;
    auto bytes = b64_decode(e->payload.find("data_b64")->as_string());
    got += bytes->size();
  }
  return got;
}

// What a subscriber's stream brought up to its exit: the bytes decoded, and the chunks it
// never got (gaps in the output's sequence numbers). The broker drops the chunks a controller
// is offered while its queue is full, so a controller that decodes more slowly than the program
// prints loses some by design: a gap says that, where a byte count alone would not tell it
// from output lost on the way.
struct Drained {
  std::size_t bytes = 0;
  uint64_t missed_chunks = 0;
};

// Decodes every output event up to the exit.
Drained drain_to_exit(const platform::LocalStream& s, daemon::FrameReader& frames,
                      uint64_t next_seq) {
  Drained d;
  for (;;) {
    auto e = frames.read(s);
    if (!e || e->kind == "exit") return d;
    if (e->kind != "output") continue;
    const uint64_t seq = e->payload.find("seq")->as_uint();
    if (seq > next_seq) d.missed_chunks += seq - next_seq;
    next_seq = seq + 1;
    d.bytes += b64_decode(e->payload.find("data_b64")->as_string())->size();
  }
}

// Prints one byte once its terminal echoes nothing, waits for a line, then prints the file:
// the timed part starts with that line, with every subscriber in place and no echo of it in
// the output.
std::vector<std::string> gated_cat_args(const Fixture& f) {
  return {"-c", "stty -echo; printf R; read go; exec cat \"$0\"", f.file.string()};
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One file through a bare pseudo-terminal, read and dropped; returns the seconds from the go
// line to the end of output.
double read_through_bare_pty(const Fixture& f, std::size_t& bytes) {
  ThreadGroup threads;  // the reader's; joined once the output has ended
  term::SurfaceCommand c;
  c.program = "sh";
  c.args = gated_cat_args(f);
  auto s = *term::Surface::spawn(c, term::surface_size(24, 80));
  std::atomic<std::size_t> n{0};
  auto reader = *s->start_reader(threads, [&](std::span<const uint8_t> chunk) {
    benchmark::DoNotOptimize(chunk.data());
    n += chunk.size();
  });
  while (n.load() == 0) std::this_thread::yield();  // the "R": echo is off
  auto t0 = Clock::now();
  (void)s->write("go\n");
  (void)reader.wait_ended(Clock::now() + std::chrono::minutes(5));
  double elapsed = seconds_since(t0);
  (void)s->wait();
  bytes = n.load();
  return elapsed;
}

// A viewer in a process of its own (bench/broker_viewer), subscribed before the go line.
class ViewerProcess {
 public:
  ViewerProcess(const Fixture& f, uint64_t session) {
    platform::ProcessSpec spec;
    spec.argv = {QEL_BROKER_VIEWER, (f.dir / "sock").string(), "bench.sock",
                 std::to_string(session)};
    spec.stdout_mode = platform::StdioMode::Pipe;
    spec.stderr_mode = platform::StdioMode::Inherit;
    child_.emplace(std::move(*platform::ChildProcess::spawn(spec)));
    if (line() != "ready") std::abort();
  }
  // What it decoded, and how its stream ended ("exit", "evicted" or "ended").
  struct Outcome {
    std::size_t bytes = 0;
    std::string end;
  };
  Outcome result() {
    std::string l = line();
    (void)child_->wait();
    auto space = l.find(' ');
    if (space == std::string::npos) return {0, "ended"};
    return {std::stoull(l.substr(0, space)), l.substr(space + 1)};
  }

 private:
  std::string line() {
    std::string out;
    char c;
    while (::read(child_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
  std::optional<platform::ChildProcess> child_;
};

// One run through the broker.
struct BrokerRun {
  double seconds = 0;          // from the go line to the controller's exit event
  std::size_t decoded = 0;     // by the controller
  uint64_t missed_chunks = 0;  // chunks the controller never got (it fell behind)
  bool agreed = false;         // see read_through_broker
  int reading_evicted = 0;     // viewers that read and were evicted all the same
  int stalled_evicted = 0;     // viewers that read nothing, evicted as they must be
};

// The same file through the broker to a controller that decodes every event, with `viewers`
// processes decoding it too. A viewer that cannot keep up is evicted, so that it does not slow
// the controller: it counts in `reading_evicted`, and must have decoded no more than the
// controller. `agreed` is false when a viewer that got the exit decoded other bytes than the
// controller, or one that was evicted decoded more, or a stalled viewer was not evicted.
// `stalled` viewers subscribe in this process and read nothing until the controller has its
// exit: each must be evicted without holding the controller up.
BrokerRun read_through_broker(Fixture& f, int viewers, int stalled) {
  auto c = f.connect();
  json::Value args = json::Value::array();
  for (const auto& a : gated_cat_args(f)) args.push_back(a);
  json::Value spawn = json::Value::object();
  spawn.set("program", "sh");
  spawn.set("args", std::move(args));
  spawn.set("rows", json::Value::uint(24));
  spawn.set("cols", json::Value::uint(80));
  (void)daemon::write_frame(c, daemon::Envelope::make("spawn", std::move(spawn)));
  daemon::FrameReader frames;
  uint64_t id = 0;
  std::size_t early = 0;  // the "R"
  uint64_t next_seq = 0;
  while (id == 0 || early == 0) {
    auto e = *frames.read(c);
    if (e.kind == "spawned") id = e.payload.find("session_id")->as_uint();
    if (e.kind == "output") {
      early += b64_decode(e.payload.find("data_b64")->as_string())->size();
      next_seq = e.payload.find("seq")->as_uint() + 1;
    }
  }
  std::vector<std::unique_ptr<ViewerProcess>> procs;
  for (int i = 0; i < viewers; ++i) procs.push_back(std::make_unique<ViewerProcess>(f, id));
  std::vector<platform::LocalStream> idle;
  for (int i = 0; i < stalled; ++i) {
    idle.push_back(f.connect());
    send(idle.back(), "subscribe",
         R"({"session_id":)" + std::to_string(id) + R"(,"from_seq":0,"intent":"viewer"})");
    for (auto e = daemon::read_frame(idle.back()); e && e->kind != "subscribed";)
      e = daemon::read_frame(idle.back());
  }
  BrokerRun run;
  auto t0 = Clock::now();
  send(c, "input",
       R"({"session_id":)" + std::to_string(id) + R"(,"data_b64":")" + b64_encode("go\n") + "\"}");
  const Drained rest = drain_to_exit(c, frames, next_seq);
  run.seconds = seconds_since(t0);
  run.decoded = early + rest.bytes;
  run.missed_chunks = rest.missed_chunks;
  run.agreed = true;
  for (auto& p : procs) {
    const auto [bytes, end] = p->result();
    if (end == "evicted") {
      ++run.reading_evicted;
      run.agreed = run.agreed && bytes <= run.decoded;
    } else {
      run.agreed = run.agreed && end == "exit" && bytes == run.decoded;
    }
  }
  for (auto& s : idle) {
    std::optional<std::string> end;
    while (!end) {
      auto e = daemon::read_frame(s);
      if (!e)
        end = "ended";
      else if (e->kind == "exit" || e->kind == "viewer_evicted")
        end = e->kind;
    }
    if (*end == "viewer_evicted") ++run.stalled_evicted;
    run.agreed = run.agreed && *end == "viewer_evicted";
  }
  return run;
}

// What the timed runs of a row measured, for a row that failed: its error carries them, since a
// failed row's counters are not shown beside it.
std::string figures_text(const bench::Spread& broker, const bench::Spread& bare,
                         const bench::Spread& ratio) {
  return "broker median " + std::to_string(broker.median) + " ms, slowest " +
         std::to_string(broker.max) + " ms; bare median " + std::to_string(bare.median) +
         " ms, slowest " + std::to_string(bare.max) + " ms; ratio median " +
         std::to_string(ratio.median) + ", worst " + std::to_string(ratio.min);
}

// The controller's throughput against a bare pseudo-terminal reading the same file, in
// alternating runs so that both see the same machine load; viewers decode in processes of
// their own, and stalled viewers read nothing at all. Ratio = bare time / broker time (1 is no
// cost). Wall times in ms.
//
// A run in which a viewer that reads was evicted, or the controller fell behind and lost
// chunks, did less work than a clean one, and leaving it out would keep the slow runs out of
// the figures: every run is timed, and such runs fail the row, which says how many of them
// there were (runs_with_evictions, runs_with_losses) and what all runs measured.
void BM_ControllerVsBarePty(benchmark::State& state) {
  const int viewers = static_cast<int>(state.range(0));
  const int stalled = static_cast<int>(state.range(1));
  Fixture f;
  f.start_broker();
  std::vector<double> bare_ms, broker_ms, ratios;
  std::string fault;
  int reading_evicted = 0, stalled_evicted = 0, runs_with_evictions = 0, runs_with_losses = 0;
  uint64_t missed_chunks = 0;
  int runs = 0;
  for (auto _ : state) {
    std::size_t bare_bytes = 0;
    double b = read_through_bare_pty(f, bare_bytes);
    const BrokerRun r = read_through_broker(f, viewers, stalled);
    reading_evicted += r.reading_evicted;
    stalled_evicted += r.stalled_evicted;
    missed_chunks += r.missed_chunks;
    if (bare_bytes != kFileSize + 1 && fault.empty())
      fault = "bare terminal bytes differ: " + std::to_string(bare_bytes) + " of " +
              std::to_string(kFileSize + 1);
    if (!r.agreed && fault.empty())
      fault =
          "a viewer decoded other bytes than the controller, or a stalled one was not "
          "evicted";
    // Bytes missing without a gap in the sequence were lost on the way, not dropped.
    if (r.missed_chunks == 0 && r.decoded != kFileSize + 1 && fault.empty())
      fault = "controller bytes differ without a missed chunk: " + std::to_string(r.decoded) +
              " of " + std::to_string(kFileSize + 1);
    runs_with_evictions += r.reading_evicted > 0;
    runs_with_losses += r.missed_chunks > 0;
    ++runs;
    bare_ms.push_back(b * 1e3);
    broker_ms.push_back(r.seconds * 1e3);
    ratios.push_back(b / r.seconds);
  }
  if (ratios.empty()) {
    state.SkipWithError(fault.empty() ? "no run" : fault.c_str());
    return;
  }
  const auto bare = bench::spread_of(bare_ms);
  const auto broker = bench::spread_of(broker_ms);
  const auto ratio = bench::spread_of(ratios);
  if (fault.empty() && (runs_with_evictions > 0 || runs_with_losses > 0)) {
    fault = std::to_string(runs_with_evictions) + " of " + std::to_string(runs) +
            " runs had a reading viewer evicted (" + std::to_string(reading_evicted) +
            " viewers in all), " + std::to_string(runs_with_losses) +
            " had a controller that lost chunks";
  }
  const double mib = kFileSize / double(1 << 20);
  state.counters["bare_MiB_s"] = mib / (bare.median / 1e3);
  state.counters["broker_MiB_s"] = mib / (broker.median / 1e3);
  state.counters["ratio_median"] = bare.median / broker.median;
  state.counters["ratio_worst"] = ratio.min;
  state.counters["ratio_best"] = ratio.max;
  state.counters["broker_fastest_ms"] = broker.min;
  state.counters["broker_slowest_ms"] = broker.max;
  state.counters["bare_fastest_ms"] = bare.min;
  state.counters["bare_slowest_ms"] = bare.max;
  state.counters["runs"] = runs;
  state.counters["viewers_evicted"] = reading_evicted;
  state.counters["stalled_evicted"] = stalled_evicted;
  state.counters["runs_with_evictions"] = runs_with_evictions;
  state.counters["runs_with_losses"] = runs_with_losses;
  state.counters["controller_missed_chunks"] = static_cast<double>(missed_chunks);
  if (!fault.empty())
    state.SkipWithError(
        (fault + "; every run timed: " + figures_text(broker, bare, ratio)).c_str());
}
BENCHMARK(BM_ControllerVsBarePty)
    ->ArgNames({"viewers", "stalled"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({32, 0})
    ->Args({0, 8})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// How much of the controller's shortfall with viewers is the machine's, not the broker's: the
// bare pseudo-terminal runs a third time while paced flows, one for the controller and one per
// viewer, each copy as many frame bytes per second as the controller got in the broker run just
// before. Ratios are the faster run's time over the slower's; broker_over_loaded_bare near 1
// says the broker costs little more than copying its subscribers' streams does.
void BM_BarePtyUnderViewerTraffic(benchmark::State& state) {
  const int viewers = static_cast<int>(state.range(0));
  Fixture f;
  f.start_broker();
  const std::string letters(4096, 'a');
  const daemon::Frame frame = daemon::output_frame(
      1, 1, {reinterpret_cast<const uint8_t*>(letters.data()), letters.size()});
  const double frame_bytes_per_byte = static_cast<double>(frame->size()) / letters.size();
  std::vector<double> bare_ms, loaded_ms, broker_ms;
  std::string fault;
  int evictions = 0;
  for (auto _ : state) {
    std::size_t bare_bytes = 0, loaded_bytes = 0;
    const BrokerRun run = read_through_broker(f, viewers, 0);
    const double r = run.seconds;
    const std::size_t decoded = run.decoded;
    const double b = read_through_bare_pty(f, bare_bytes);
    const double rate = frame_bytes_per_byte * static_cast<double>(decoded) / r;
    double l = 0;
    {
      bench::PacedTraffic traffic(viewers + 1, rate, *frame);
      if (!traffic.complete(viewers + 1) && fault.empty()) fault = "a traffic flow did not start";
      l = read_through_bare_pty(f, loaded_bytes);
    }
    broker_ms.push_back(r * 1e3);
    bare_ms.push_back(b * 1e3);
    loaded_ms.push_back(l * 1e3);
    evictions += run.reading_evicted;
    if (fault.empty() && run.reading_evicted > 0)
      fault = std::to_string(run.reading_evicted) +
              " reading viewers were evicted in a run: the broker did less work than timed";
    if (fault.empty() && run.missed_chunks > 0)
      fault =
          "the controller fell behind and lost " + std::to_string(run.missed_chunks) + " chunks";
    if (fault.empty() && (!run.agreed || decoded != kFileSize + 1 || bare_bytes != kFileSize + 1 ||
                          loaded_bytes != kFileSize + 1))
      fault = "bytes differ";
  }
  if (!fault.empty()) state.SkipWithError(fault.c_str());
  const auto bare = bench::spread_of(bare_ms);
  const auto loaded = bench::spread_of(loaded_ms);
  const auto broker = bench::spread_of(broker_ms);
  const double mib = kFileSize / double(1 << 20);
  state.counters["bare_MiB_s"] = mib / (bare.median / 1e3);
  state.counters["loaded_bare_MiB_s"] = mib / (loaded.median / 1e3);
  state.counters["broker_MiB_s"] = mib / (broker.median / 1e3);
  state.counters["loaded_bare_slowest_ms"] = loaded.max;
  state.counters["broker_slowest_ms"] = broker.max;
  state.counters["loaded_bare_over_bare"] = bare.median / loaded.median;
  state.counters["broker_over_bare"] = bare.median / broker.median;
  state.counters["broker_over_loaded_bare"] = loaded.median / broker.median;
  state.counters["viewers_evicted"] = evictions;
}
BENCHMARK(BM_BarePtyUnderViewerTraffic)
    ->ArgNames({"viewers"})
    ->Arg(0)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

void BM_BrokerControllerAnd32Viewers(benchmark::State& state) {
  Fixture f;
  f.start_broker();
  for (auto _ : state) {
    // `cat` waits for one line first, so every viewer is in place before output starts.
    auto ctl = f.connect();
    send(ctl, "spawn",
         R"({"program":"sh","args":["-c","read go; exec cat \"$0\"",")" + f.file.string() +
             R"("],"rows":24,"cols":80})");
    auto spawned = *daemon::read_frame(ctl);
    uint64_t id = spawned.payload.find("session_id")->as_uint();
    std::vector<platform::LocalStream> viewers;
    std::vector<std::thread> readers;
    std::atomic<int> evicted{0};
    for (int i = 0; i < 32; ++i) {
      viewers.push_back(f.connect());
      send(viewers.back(), "subscribe",
           R"({"session_id":)" + std::to_string(id) + R"(,"from_seq":0,"intent":"viewer"})");
    }
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
    const long idle = status_kib("VmRSS:");
    for (auto& v : viewers)
      readers.emplace_back([&v, &evicted] {
        daemon::FrameReader frames;
        while (true) {
          auto e = frames.read(v);
          if (e && e->kind == "viewer_evicted") ++evicted;
          if (!e || e->kind == "exit" || e->kind == "viewer_evicted") return;
        }
      });
    send(
        ctl, "input",
        R"({"session_id":)" + std::to_string(id) + R"(,"data_b64":")" + b64_encode("go\n") + "\"}");
    std::size_t got = drain_output(ctl, kFileSize);
    for (auto& r : readers) r.join();
    state.counters["peak_above_idle_MiB"] =
        static_cast<double>(status_kib("VmHWM:") - idle) / 1024.0;
    state.counters["controller_bytes"] = static_cast<double>(got);
    // Every viewer here reads as fast as it can: none may be evicted.
    state.counters["viewers_evicted"] = evicted.load();
    if (evicted.load() > 0)
      state.SkipWithError((std::to_string(evicted.load()) +
                           " of 32 reading viewers were evicted: the broker did less work")
                              .c_str());
  }
}
BENCHMARK(BM_BrokerControllerAnd32Viewers)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_KeystrokeToEcho(benchmark::State& state) {
  Fixture f;
  f.start_broker();
  auto c = f.connect();
  send(c, "spawn", R"({"program":"cat","rows":24,"cols":80})");
  uint64_t id = daemon::read_frame(c)->payload.find("session_id")->as_uint();
  const std::string input =
      R"({"session_id":)" + std::to_string(id) + R"(,"data_b64":")" + b64_encode("x") + "\"}";
  std::vector<double> micros;
  daemon::FrameReader frames;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    send(c, "input", input);
    while (true) {
      auto e = frames.read(c);
      if (!e || e->kind == "output") break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  const auto spread = bench::spread_of(micros);
  state.counters["median_us"] = spread.median;
  state.counters["p99_us"] = spread.p99;
  state.counters["slowest_us"] = spread.max;
  state.counters["stddev_us"] = spread.stddev;
  send(c, "kill", R"({"session_id":)" + std::to_string(id) + "}");
}
BENCHMARK(BM_KeystrokeToEcho)->Iterations(2000)->UseRealTime();

}  // namespace
