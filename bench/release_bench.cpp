// Release propagation between two daemons on loopback QUIC: pulling a 16 MiB or 64 MiB artifact
// (query, offer and its check, fetch, chunks digested as written, the second check, staging)
// against copying the same artifact bytes with scp and with curl over https (each from a private
// server on 127.0.0.1, set up by scripts/bench_setup.sh; a missing tool's row is skipped and
// says so) and raw over a stream between the same two brokers, interleaved in one run, each also
// with an artifact of one byte, so that fixed costs and per-byte costs are told apart; and the
// verification of one signed release.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "bench/reference_tools.hpp"
#include "bench/timed_rows.hpp"
#include "bench/two_daemons.hpp"
#include "qel/base/crypto.hpp"
#include "qel/base/hex.hpp"
#include "qel/daemon/broker/broker.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/nethost/quic_net_host.hpp"
#include "qel/daemon/release/pull.hpp"
#include "qel/daemon/release/release_verify.hpp"
#include "qel/daemon/release/serve.hpp"

namespace {

using namespace qel;
using namespace qel::daemon;
using namespace qel::bench;

constexpr uint64_t kNowMs = 1'800'000'000'000;

// The artifact of a release the server has staged, in its own cache.
struct Staged {
  std::string name;  // of the cache's folder, and of the artifact's copy that https serves
  std::vector<uint8_t> artifact;
  Sha256Digest digest{};
};

// The client pulls one of the server's releases: the payload's, or one of a single byte.
struct Pair : TwoDaemons {
  Staged whole, one_byte;
  Ed25519Secret signer = Ed25519Secret::generate();
  store::RosterStore roster;

  std::optional<ReferenceTools> tools;

  explicit Pair(size_t artifact_bytes) : TwoDaemons("qel-release-bench") {
    roster.put_member("home", client->id(), "puller", "m", std::nullopt, "0", 1);
    fs::create_directories(published());
    whole = stage("releases", artifact_bytes);
    one_byte = stage("releases-1B", 1);
    fs::create_directories(incoming());
    tools.emplace(published());
  }

  // A release of `bytes` random bytes staged in the server's cache `name`; https serves its
  // artifact (a second name of the same file) as `name`.
  Staged stage(const std::string& name, size_t bytes) {
    Staged s{name, std::vector<uint8_t>(bytes), {}};
    randombytes_buf(s.artifact.data(), s.artifact.size());
    s.digest = sha256(s.artifact);
    ReleaseMetadata m;
    m.version = 2;
    m.channel = "stable";
    m.expires_at_ms = kNowMs + 1;
    m.key_id = "bench";
    m.artifact_sha256 = sha256_hex(s.artifact);
    m.brain_ipc_version = 1;
    m.broker_resource_abi = 1;
    const std::string text = json::to_text(m);
    const SignedRelease release{text, to_hex(ed25519_sign(signer, bytes_of(text)))};
    if (!server_cache(s).stage(release, s.artifact)) die("stage on the server");
    if (!fs::is_regular_file(served_artifact(s))) die("no staged artifact on the server");
    fs::create_hard_link(served_artifact(s), published() / name);
    return s;
  }
  const Staged& staged(Payload payload) const {
    return payload == Payload::Whole ? whole : one_byte;
  }
  fs::path served_artifact(const Staged& s) const {
    return dir / "server" / s.name / "artifact.bin";
  }
  fs::path published() const { return dir / "server" / "published"; }
  fs::path incoming() const { return dir / "client" / "incoming"; }
  ReleaseCache server_cache(const Staged& s) const {
    return ReleaseCache::at(dir / "server" / s.name);
  }
  ReleaseCache client_cache() const { return ReleaseCache::at(dir / "client" / "releases"); }
  ReleaseTrust trust() const {
    ReleaseTrust t;
    t.keys["bench"] = signer.public_key();
    t.now_ms = kNowMs;
    return t;
  }

  // The artifact written raw on a stream and read whole on the other side.
  ToolRun raw_copy(Payload payload) {
    const Staged& s = staged(payload);
    return {TwoDaemons::raw_copy(s.artifact, s.digest)};
  }

  // One pull, served by the server's side: timed from the query, with the dial of a new link and
  // connection before it timed apart.
  ToolRun pull(Payload payload) {
    const Staged& s = staged(payload);
    // What an earlier pull staged would make this one up to date.
    fs::remove_all(dir / "client" / "releases");
    const auto dial_start = Steady::now();
    auto [link, conn] = dial();
    const double dialled = seconds_since(dial_start);
    auto start = Steady::now();
    auto served = on_server([this, &s](BrainConn& link, uint64_t stream_id) {
      const ReleaseCache cache = server_cache(s);
      NullLogger log;
      const ReleaseServeContext context{cache, roster, dir / "server" / "identity" / "keys.json",
                                        log};
      return serve_release(link, stream_id, client->id(), 0, context);
    });
    auto outcome = must(pull_release(link, conn, next_op++, build_compat_levels(), trust(),
                                     client_cache(), dir / "client" / "scratch"),
                        "pull");
    const double seconds = seconds_since(start);
    auto serve = must(served.get(), "serve");
    if (!outcome.is<PullOutcome::Staged>() || !serve.is<ServeOutcome::Served>())
      die("pull: " + outcome.debug_form() + ", serve: " + serve.debug_form());
    check_and_remove(dir / "client" / "releases" / "artifact.bin", s, "pull", false);
    return {seconds, dialled};
  }

  // The copy must hold the artifact's bytes; a tool's copy goes once checked. Read a piece at a
  // time, so that the check adds little to the pull's peak memory.
  static void check_and_remove(const fs::path& copy, const Staged& s, const char* what,
                               bool remove = true) {
    std::ifstream in(copy, std::ios::binary);
    std::vector<char> piece(1u << 20);
    size_t at = 0;
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
      const auto n = static_cast<size_t>(in.gcount());
      if (at + n > s.artifact.size() || std::memcmp(piece.data(), s.artifact.data() + at, n) != 0)
        die(std::string(what) + ": the copy differs");
      at += n;
    }
    if (at != s.artifact.size()) die(std::string(what) + ": the copy is short");
    if (remove) fs::remove(copy);
  }

  ToolRun scp_download(Payload payload) {
    const Staged& s = staged(payload);
    const fs::path target = incoming() / "scp.bin";
    fs::remove(target);
    const ToolRun run = tools->scp_download(served_artifact(s), target);
    check_and_remove(target, s, "scp download");
    return run;
  }
  ToolRun curl_download(Payload payload) {
    const Staged& s = staged(payload);
    const fs::path target = incoming() / "curl.bin";
    fs::remove(target);
    const ToolRun run = tools->curl_download(s.name, target);
    check_and_remove(target, s, "curl download");
    return run;
  }
};

// One release pull of a state.range(0) MiB artifact, and of a one-byte one, against scp and curl
// fetching the same bytes, and the raw stream, in turn run by run; per row wall time and
// throughput, the pull's peak memory, and run by run how the pull compares with each, whole and
// per byte. scp reuses an ssh connection made before the timer, as the pull does its dial;
// every curl run makes its own connection, so the pull is compared with it with its dial timed.
void BM_PullVsTools(benchmark::State& state) {
  const auto mib = static_cast<size_t>(state.range(0));
  try {
    Pair pair(mib << 20);
    TimedRows rows;
    rows.add("raw", [&](Payload p) { return pair.raw_copy(p); });
    rows.add("pull", [&](Payload p) { return pair.pull(p); });
    rows.add_tool(
        "scp_down", [&](Payload p) { return pair.scp_download(p); }, pair.tools->ssh_missing());
    rows.add_tool(
        "curl_down", [&](Payload p) { return pair.curl_download(p); }, pair.tools->https_missing());
    rows.run_all(false);  // warm: both links, the servers
    for (auto _ : state) rows.run_all();
    rows.report(state, static_cast<double>(mib));
    rows.report_ratio(state, "pull", "scp_down");
    rows.report_ratio(state, "pull", "curl_down", Dial::Included);
    rows.report_ratio(state, "pull", "raw");
  } catch (const ToolFailure& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_PullVsTools)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
