// Release propagation between two daemons on loopback QUIC: pulling a 64 MiB artifact (query,
// offer and its check, fetch, chunks digested as written, the second check, staging) against
// copying 64 MiB raw over a stream between the same two brokers, interleaved in one run; and
// the verification of one signed release.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "bench/two_daemons.hpp"
#include "qel/base/crypto.hpp"
#include "qel/base/hex.hpp"
#include "qel/base/read_file.hpp"
#include "qel/daemon/broker/broker.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/nethost/quic_net_host.hpp"
#include "qel/daemon/release/pull.hpp"
#include "qel/daemon/release/release.hpp"
#include "qel/daemon/release/serve.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qel;
using namespace qel::daemon;
using namespace qel::bench;
using Clock = std::chrono::steady_clock;

constexpr size_t kArtifactBytes = 64u << 20;
constexpr size_t kPiece = 64u << 10;
constexpr uint64_t kNowMs = 1'800'000'000'000;

struct Pair {
  fs::path dir;
  std::unique_ptr<Daemon> server, puller;
  std::vector<uint8_t> artifact;
  Ed25519Secret signer = Ed25519Secret::generate();
  store::RosterStore roster;
  uint64_t next_op = 1;
  uint64_t last_inbound = 0;

  Pair() {
    if (sodium_init() < 0) die("libsodium");
    std::string tmpl = (fs::temp_directory_path() / "qel-release-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    server = std::make_unique<Daemon>(dir / "server");
    puller = std::make_unique<Daemon>(dir / "puller");
    roster.put_member("home", puller->id(), "puller", "m", std::nullopt, "0", 1);
    artifact.resize(kArtifactBytes);
    randombytes_buf(artifact.data(), artifact.size());
    ReleaseMetadata m;
    m.version = 2;
    m.channel = "stable";
    m.expires_at_ms = kNowMs + 1;
    m.key_id = "bench";
    m.artifact_sha256 = sha256_hex(artifact);
    m.brain_ipc_version = 1;
    m.broker_resource_abi = 1;
    const std::string text = json::to_text(m);
    const SignedRelease release{text, to_hex(ed25519_sign(signer, bytes_of(text)))};
    if (!server_cache().stage(release, artifact)) die("stage on the server");
  }
  ~Pair() {
    server.reset();
    puller.reset();
    fs::remove_all(dir);
  }
  ReleaseCache server_cache() const { return ReleaseCache::at(dir / "server" / "releases"); }
  ReleaseCache puller_cache() const { return ReleaseCache::at(dir / "puller" / "releases"); }
  ReleaseTrust trust() const {
    ReleaseTrust t;
    t.keys["bench"] = signer.public_key();
    t.now_ms = kNowMs;
    return t;
  }

  // The puller's link, dialled to the server.
  std::pair<BrainConn, uint64_t> dial() {
    auto link = must(connect_broker_with_reader(puller->socket(), std::chrono::seconds(30),
                                                std::make_shared<NullLogger>()),
                     "link");
    auto dialled = must(link.net_dial(server->host->addr_json(), next_op++), "dial");
    return {std::move(link), dialled.conn_id};
  }

  // 64 MiB written raw on a stream and read whole on the other side; the seconds it took.
  double raw_copy() {
    auto [link, conn] = dial();
    auto start = Clock::now();
    auto received = std::async(std::launch::async, [this] {
      BrainConn link = must(connect_broker(server->socket()), "server link");
      last_inbound = await_inbound(link, puller->id(), last_inbound);
      InboundStream stream = must(InboundStream::open(link, last_inbound), "subscribe");
      Sha256Stream digest;
      size_t got = 0;
      for (;;) {
        auto bytes = must(stream.next_bytes(), "read");
        if (!bytes) break;
        digest.update(*bytes);
        got += bytes->size();
      }
      return got == artifact.size() && digest.finish() == sha256(artifact);
    });
    const uint64_t stream = must(link.net_stream_open(conn, next_op++), "open").stream_id;
    for (size_t at = 0; at < artifact.size(); at += kPiece) {
      const bool last = at + kPiece >= artifact.size();
      must(
          link.net_stream_send(stream, std::span(artifact).subspan(at, kPiece), std::nullopt, last),
          "send");
    }
    if (!received.get()) die("raw copy arrived damaged");
    return seconds_since(start);
  }

  // One pull, served by the server's side; the seconds it took.
  double pull() {
    // What an earlier pull staged would make this one up to date.
    fs::remove_all(dir / "puller" / "releases");
    auto [link, conn] = dial();
    auto start = Clock::now();
    auto served = std::async(std::launch::async, [this] {
      BrainConn link = must(connect_broker(server->socket()), "server link");
      last_inbound = await_inbound(link, puller->id(), last_inbound);
      const ReleaseCache cache = server_cache();
      NullLogger log;
      const ReleaseServeContext context{cache, roster, dir / "server" / "identity" / "keys.json",
                                        log};
      return serve_release(link, last_inbound, puller->id(), 0, context);
    });
    auto outcome = must(pull_release(link, conn, next_op++, build_compat_levels(), trust(),
                                     puller_cache(), dir / "puller" / "scratch"),
                        "pull");
    const double seconds = seconds_since(start);
    auto serve = must(served.get(), "serve");
    if (!outcome.is<PullOutcome::Staged>() || !serve.is<ServeOutcome::Served>())
      die("pull: " + outcome.debug_form() + ", serve: " + serve.debug_form());
    auto staged = must(read_whole_file(dir / "puller" / "releases" / "artifact.bin"), "read");
    if (staged.size() != artifact.size() ||
        !std::equal(staged.begin(), staged.end(), artifact.begin(),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }))
      die("pulled artifact differs");
    return seconds;
  }
};

void report(benchmark::State& state, const std::string& name, const std::vector<double>& seconds) {
  const Spread s = report_spread_ms(state, name, seconds);
  state.counters[name + "_MiB_s"] = 64 / s.median;
}

void BM_Pull64MiBVsRawStream(benchmark::State& state) {
  Pair pair;
  (void)pair.raw_copy();  // warm: the connection and both links exist
  (void)pair.pull();
  std::vector<double> raw, pulled, ratios;
  for (auto _ : state) {
    const double r = pair.raw_copy();
    const double p = pair.pull();
    raw.push_back(r);
    pulled.push_back(p);
    ratios.push_back(r / p);
  }
  report(state, "raw", raw);
  report(state, "pull", pulled);
  const Spread ratio = spread_of(ratios);
  state.counters["pull_vs_raw_median"] = ratio.median;
  state.counters["pull_vs_raw_worst"] = ratio.min;
}
BENCHMARK(BM_Pull64MiBVsRawStream)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifySignedRelease(benchmark::State& state) {
  if (sodium_init() < 0) die("libsodium");
  Ed25519Secret signer = Ed25519Secret::generate();
  ReleaseMetadata m;
  m.version = 2;
  m.channel = "stable";
  m.expires_at_ms = kNowMs + 1;
  m.key_id = "rel-primary-2026";
  m.artifact_sha256 = std::string(64, 'a');
  m.brain_ipc_version = 1;
  m.broker_resource_abi = 1;
  m.product_version = "1.4.2";
  const std::string text = json::to_text(m);
  const SignedRelease release{text, to_hex(ed25519_sign(signer, bytes_of(text)))};
  ReleaseTrust trust;
  trust.keys["rel-primary-2026"] = signer.public_key();
  trust.keys["rel-recovery-2026"] = Ed25519Secret::generate().public_key();
  trust.now_ms = kNowMs;
  for (auto _ : state) {
    auto verified = verify_signed_release(release, trust);
    if (!verified) die(verified.error().to_string());
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_VerifySignedRelease)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ComputeStatistics("max",
                        [](const std::vector<double>& v) {
                          return *std::max_element(v.begin(), v.end());
                        })
    ->ComputeStatistics("min", [](const std::vector<double>& v) {
      return *std::min_element(v.begin(), v.end());
    });

}  // namespace
