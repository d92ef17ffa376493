// The peer-facing hosts between two daemons on loopback QUIC, each a broker with its own
// network host:
//  - a 256 MiB file fetched from and pushed to the server's transfer host, against copying
//    256 MiB raw over a stream between the same two brokers, interleaved in one run;
//  - keystroke-to-echo latency of a session driven from the other daemon through the attach
//    host, against a local controller of the same broker typing into a twin session, keystroke
//    by keystroke in one run.
// Every run checks its result: the bytes copied, fetched and pushed are digested, and every
// keystroke waits for its own echo.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "bench/two_daemons.hpp"
#include "qel/base/base64.hpp"
#include "qel/base/crypto.hpp"
#include "qel/daemon/attach/attach_host.hpp"
#include "qel/daemon/broker/broker.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/nethost/quic_net_host.hpp"
#include "qel/daemon/xfer/xfer_host.hpp"
#include "qel/net/records/attach.hpp"
#include "qel/net/records/ndjson.hpp"
#include "qel/net/records/xfer.hpp"
#include "qel/store/roster.hpp"

namespace {

using namespace qel;
using namespace qel::daemon;
using namespace qel::bench;

constexpr size_t kFileBytes = 256u << 20;
constexpr size_t kPiece = 64u << 10;

std::span<const uint8_t> bytes_of_text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The roster of the server's data home admits the client: the transfer and attach hosts read it.
struct Pair : TwoDaemons {
  Pair() : TwoDaemons("qel-hosts-bench", DataHome::Server) {
    reply_wait = std::chrono::seconds(60);
    store::RosterStore roster;
    roster.put_member("home", client->id(), "client", "m", std::nullopt, "0", 1);
    if (!roster.save_default()) die("roster");
  }
};

// ---- transfers ----------------------------------------------------------------------------

struct Transfers : Pair {
  std::vector<uint8_t> file;
  Sha256Digest digest{};
  XferPlaces places;

  Transfers() {
    file.resize(kFileBytes);
    randombytes_buf(file.data(), file.size());
    digest = sha256(file);
    places = {dir / "server" / "transfers", dir / "server" / "scratch" / "xfer-progress"};
    fs::create_directories(places.root);
    std::ofstream(places.root / "big.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
  }

  auto serve_xfer_once() {
    return on_server([this](BrainConn& link, uint64_t stream_id) {
      InboundStream stream = must(InboundStream::open(link, stream_id), "subscribe");
      auto outcome = must(serve_xfer(stream, "ep", client->id(), places), "serve");
      (void)stream.finish();
      return outcome;
    });
  }

  double raw_copy() { return TwoDaemons::raw_copy(file, digest); }

  double fetch() {
    auto [link, conn] = dial();
    const auto start = Steady::now();
    auto served = serve_xfer_once();
    const uint64_t id = must(link.net_stream_open(conn, next_op++), "open").stream_id;
    InboundStream stream = InboundStream::deferred(link, id);
    must(stream.send_record(net::XferRecord{net::XferFetch{"big.bin", "f", "ep"}}), "request");
    Sha256Stream d;
    uint64_t next = 0;
    std::optional<uint64_t> total;
    for (;;) {
      auto record = must(stream.next_record<net::XferRecord>(), "read");
      if (!record) break;
      if (auto* chunk = std::get_if<net::XferChunk>(&record->value)) {
        if (chunk->offset != next) die("chunk out of place");
        auto bytes = b64_decode(chunk->data_b64);
        if (!bytes) die("bad chunk");
        d.update(*bytes);
        next += bytes->size();
      } else if (auto* done = std::get_if<net::XferDone>(&record->value)) {
        total = done->total;
      }
    }
    const double seconds = seconds_since(start);
    auto outcome = served.get();
    if (!outcome.is<XferOutcome::Sent>() || total != file.size() || next != file.size() ||
        d.finish() != digest)
      die("fetch: " + outcome.debug_form());
    return seconds;
  }

  double push() {
    fs::remove(places.root / "pushed.bin");
    auto [link, conn] = dial();
    const auto start = Steady::now();
    auto served = serve_xfer_once();
    const uint64_t id = must(link.net_stream_open(conn, next_op++), "open").stream_id;
    InboundStream stream = InboundStream::deferred(link, id);
    must(stream.send_record(net::XferRecord{net::XferPush{"pushed.bin", file.size(), "p", "ep"}}),
         "push");
    std::string b64;
    for (size_t at = 0; at < file.size(); at += kPiece) {
      b64.clear();
      b64_encode_append(b64, std::span(file).subspan(at, std::min(kPiece, file.size() - at)));
      must(stream.send_record(net::XferRecord{net::XferChunk{"p", at, b64}}), "chunk");
    }
    must(stream.send_record(net::XferRecord{net::XferDone{"p", file.size()}}, true), "done");
    auto confirm = must(stream.next_record<net::XferRecord>(), "confirm");
    const double seconds = seconds_since(start);
    auto outcome = served.get();
    if (!outcome.is<XferOutcome::Received>() || !confirm ||
        !std::holds_alternative<net::XferDone>(confirm->value))
      die("push: " + outcome.debug_form());
    std::ifstream in(places.root / "pushed.bin", std::ios::binary);
    std::vector<uint8_t> back(file.size());
    in.read(reinterpret_cast<char*>(back.data()), static_cast<std::streamsize>(back.size()));
    if (in.gcount() != static_cast<std::streamsize>(file.size()) || sha256(back) != digest)
      die("pushed file differs");
    return seconds;
  }
};

void report_times(benchmark::State& state, const std::string& name,
                  const std::vector<double>& seconds, double mib) {
  const Spread s = report_spread_ms(state, name, seconds);
  state.counters[name + "_MiB_s"] = mib / s.median;
}

void BM_Transfer256MiBVsRawStream(benchmark::State& state) {
  Transfers t;
  (void)t.raw_copy();  // warm: the connection, the links, the page cache
  (void)t.fetch();
  (void)t.push();
  std::vector<double> raw, fetched, pushed, fetch_ratio, push_ratio;
  for (auto _ : state) {
    const double r = t.raw_copy();
    const double f = t.fetch();
    const double p = t.push();
    raw.push_back(r);
    fetched.push_back(f);
    pushed.push_back(p);
    fetch_ratio.push_back(r / f);
    push_ratio.push_back(r / p);
  }
  report_times(state, "raw", raw, 256);
  report_times(state, "fetch", fetched, 256);
  report_times(state, "push", pushed, 256);
  state.counters["fetch_vs_raw_median"] = spread_of(fetch_ratio).median;
  state.counters["fetch_vs_raw_worst"] = spread_of(fetch_ratio).min;
  state.counters["push_vs_raw_median"] = spread_of(push_ratio).median;
  state.counters["push_vs_raw_worst"] = spread_of(push_ratio).min;
}
BENCHMARK(BM_Transfer256MiBVsRawStream)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- keystroke to echo --------------------------------------------------------------------

struct Keystrokes : Pair {
  uint64_t local_session = 0, remote_session = 0;
  BrainConn local = must(connect_broker_with_reader(server->socket(), std::chrono::seconds(20),
                                                    std::make_shared<NullLogger>()),
                         "local link");
  uint64_t peer_stream = 0;  // before `peer`: dialling it sets this
  BrainConn peer;
  net::NdjsonLineBuffer peer_lines;
  std::future<IoResult<AttachOutcome>> attachment;
  AttachTarget target;
  uint64_t local_op = 1, remote_op = 1;

  uint64_t spawn_cat(const std::string& endpoint) {
    BrainConn link = must(connect_broker(server->socket()), "spawn link");
    SpawnReq req;
    req.program = "cat";
    req.rows = 24;
    req.cols = 200;
    req.endpoint = endpoint;
    return must(link.spawn(req), "spawn").session_id;
  }

  Keystrokes() : peer(dial_peer()) {
    local_session = spawn_cat("local");
    remote_session = spawn_cat("remote");
    must(local.attach(local_session, 0, AttachIntent::Control, "local"), "local attach");
    target = {remote_session, "remote"};
    attachment = on_server([this](BrainConn& link, uint64_t stream_id) {
      return serve_attach(link, server->socket(), stream_id, target, client->id(), 0);
    });
    send_peer(net::AttachRecord{net::AttachRequest{remote_session, 0, AttachIntent::Control}});
    must(peer.net_stream_subscribe(peer_stream, 0), "peer subscribe");
  }
  ~Keystrokes() {
    must(peer.net_stream_send(peer_stream, {}, std::nullopt, true), "peer finish");
    auto outcome = must(attachment.get(), "attachment");
    if (!outcome.is<AttachOutcome::Detached>()) die("attach: " + outcome.debug_form());
  }

  BrainConn dial_peer() {
    auto [link, conn] = dial();
    peer_stream = must(link.net_stream_open(conn, next_op++), "open").stream_id;
    return std::move(link);
  }
  void send_peer(const net::AttachRecord& record) {
    must(peer.net_stream_send(peer_stream, bytes_of_text(net::encode_ndjson_line(record)),
                              std::nullopt, false),
         "peer send");
  }

  static bool holds(const std::vector<uint8_t>& data, char c) {
    return std::find(data.begin(), data.end(), static_cast<uint8_t>(c)) != data.end();
  }

  double local_key(char c) {
    const std::string key(1, c);
    const auto start = Steady::now();
    must(local.input(local_op++, bytes_of_text(key)), "local input");
    const auto deadline = Steady::now() + std::chrono::seconds(20);
    for (;;) {
      auto event = must(local.recv_until(deadline), "local echo");
      if (auto* o = std::get_if<BrainOutput>(&event); o && holds(o->data, c))
        return seconds_since(start);
    }
  }

  double remote_key(char c) {
    const auto start = Steady::now();
    send_peer(net::AttachRecord{net::AttachInput{b64_encode(std::string(1, c)), remote_op++}});
    const auto deadline = Steady::now() + std::chrono::seconds(20);
    for (;;) {
      auto event = must(peer.recv_until(deadline), "remote echo");
      auto* data = std::get_if<BrainStreamData>(&event);
      if (!data || data->stream_id != peer_stream) continue;
      std::string_view bytes(reinterpret_cast<const char*>(data->data.data()), data->data.size());
      for (const auto& r : net::decode_ndjson_lines<net::AttachRecord>(peer_lines, bytes)) {
        auto* o = std::get_if<net::AttachOutput>(&r.value);
        if (o && holds(must_decode(o->data_b64), c)) return seconds_since(start);
      }
    }
  }
  static std::vector<uint8_t> must_decode(std::string_view b64) {
    auto bytes = b64_decode(b64);
    if (!bytes) die("bad output");
    return std::move(*bytes);
  }
};

void BM_KeystrokeToEchoRemoteVsLocal(benchmark::State& state) {
  Keystrokes k;
  // Letters in turn, so an echo is never taken for the next key's. No line end: the terminal
  // keeps the line (well under its 4096 bytes), and cat prints nothing that could pass for an
  // echo.
  std::vector<double> local, remote;
  size_t n = 0;
  auto key_of = [](size_t i) { return static_cast<char>('a' + i % 26); };
  for (int warm = 0; warm < 20; ++warm, ++n) {
    (void)k.local_key(key_of(n));
    (void)k.remote_key(key_of(n));
  }
  for (auto _ : state) {
    for (int i = 0; i < 500; ++i, ++n) {
      const char c = key_of(n);
      local.push_back(k.local_key(c));
      remote.push_back(k.remote_key(c));
    }
  }
  for (const auto& [name, v] : {std::pair{"local", local}, std::pair{"remote", remote}}) {
    const Spread s = spread_of(v);
    state.counters[std::string(name) + "_us_median"] = s.median * 1e6;
    state.counters[std::string(name) + "_us_p99"] = s.p99 * 1e6;
    state.counters[std::string(name) + "_us_max"] = s.max * 1e6;
    state.counters[std::string(name) + "_us_stddev"] = s.stddev * 1e6;
  }
  state.counters["keys"] = static_cast<double>(local.size());
}
BENCHMARK(BM_KeystrokeToEchoRemoteVsLocal)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
