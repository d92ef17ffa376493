// Broker output path: a session running `cat` on a 64 MiB file streamed to one subscriber that
// decodes every event, against reading the same file through a bare pseudo-terminal; peak
// memory with one controller and 32 viewers; keystroke-to-echo latency through the broker.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/daemon/broker/broker.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/hello.hpp"
#include "qel/platform/local_socket.hpp"
#include "qel/term/pty.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qel;

constexpr std::size_t kFileSize = 64u << 20;

struct Fixture {
  fs::path dir;
  fs::path file;
  std::shared_ptr<daemon::Broker> broker;
  std::thread serve;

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
  void start_broker() {
    daemon::BrokerOptions o;
    o.socket_name = "bench.sock";
    o.socket_dir = (dir / "sock").string();
    o.journal_path = dir / "effects.log";
    broker = *daemon::Broker::bind_with(std::move(o));
    serve = std::thread([b = broker] { (void)b->serve(); });
  }
  ~Fixture() {
    if (broker) {
      broker->stop();
      serve.join();
      broker.reset();
    }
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

std::string spawn_cat(const Fixture& f) {
  return R"({"program":"cat","args":[")" + f.file.string() + R"("],"rows":24,"cols":80})";
}

// Reads and decodes frames until `want` output bytes have arrived; returns the bytes seen.
std::size_t drain_output(const platform::LocalStream& s, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    auto e = daemon::read_frame(s);
    if (!e) break;
    if (e->kind != "output") continue;
    auto bytes = b64_decode(e->payload.find("data_b64")->as_string());
    got += bytes->size();
  }
  return got;
}

// One file through a bare pseudo-terminal; returns the seconds it took.
double read_through_bare_pty(const Fixture& f, std::size_t& chunks) {
  auto t0 = std::chrono::steady_clock::now();
  ThreadGroup threads;  // the reader's; joined once the output has ended
  term::SurfaceCommand c;
  c.program = "cat";
  c.args = {f.file.string()};
  auto s = *term::Surface::spawn(c, term::surface_size(24, 80));
  std::atomic<std::size_t> n{0};
  auto reader = *s->start_reader(threads, [&](std::span<const uint8_t> chunk) {
    benchmark::DoNotOptimize(chunk.data());
    ++n;
  });
  (void)s->wait();
  while (!reader.ended()) std::this_thread::yield();
  chunks = n.load();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The same file through the broker to one subscriber decoding every event.
double read_through_broker(Fixture& f, std::size_t& decoded) {
  auto t0 = std::chrono::steady_clock::now();
  auto c = f.connect();
  send(c, "spawn", spawn_cat(f));
  decoded = drain_output(c, kFileSize);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Alternates the two paths so that both see the same machine load; ratio = bare / broker time.
void BM_BrokerVsBarePty(benchmark::State& state) {
  Fixture f;
  f.start_broker();
  double bare = 0, broker = 0;
  std::size_t chunks = 0, decoded = 0;
  for (auto _ : state) {
    bare += read_through_bare_pty(f, chunks);
    broker += read_through_broker(f, decoded);
  }
  state.counters["bare_MiB_s"] = static_cast<double>(state.iterations() * 64) / bare;
  state.counters["broker_MiB_s"] = static_cast<double>(state.iterations() * 64) / broker;
  state.counters["broker_vs_bare"] = bare / broker;
  state.counters["bare_chunks"] = static_cast<double>(chunks);
  state.counters["broker_bytes_decoded"] = static_cast<double>(decoded);
}
BENCHMARK(BM_BrokerVsBarePty)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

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
    for (int i = 0; i < 32; ++i) {
      viewers.push_back(f.connect());
      send(viewers.back(), "subscribe",
           R"({"session_id":)" + std::to_string(id) + R"(,"from_seq":0,"intent":"viewer"})");
    }
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
    const long idle = status_kib("VmRSS:");
    for (auto& v : viewers)
      readers.emplace_back([&v] {
        while (true) {
          auto e = daemon::read_frame(v);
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
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    send(c, "input", input);
    while (true) {
      auto e = daemon::read_frame(c);
      if (!e || e->kind == "output") break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
  send(c, "kill", R"({"session_id":)" + std::to_string(id) + "}");
}
BENCHMARK(BM_KeystrokeToEcho)->Iterations(2000)->UseRealTime();

}  // namespace
