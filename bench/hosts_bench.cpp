// The peer-facing hosts between two daemons on loopback QUIC, each a broker with its own
// network host:
//  - a file of 16 MiB, 256 MiB or 1 GiB fetched from and pushed to the server's transfer host,
//    against the tools a user would copy it with instead (scp both ways, rsync over ssh, curl
//    over https, each against a private server on 127.0.0.1) and against copying it raw over a
//    stream between the same two brokers, interleaved in one run; each way also copies a file
//    of one byte in the same run, so that fixed costs and per-byte costs are told apart;
//  - keystroke-to-echo latency of a session driven from the other daemon through the attach
//    host, against a local controller of the same broker typing into a twin session, keystroke
//    by keystroke in one run.
// Every run checks its result: the file at the receiving end is digested (after the timed part),
// and every keystroke waits for its own echo. The outside tools come from
// scripts/bench_setup.sh; a row whose tool is missing is skipped and says so.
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

#include "bench/reference_tools.hpp"
#include "bench/timed_rows.hpp"
#include "bench/two_daemons.hpp"
#include "qel/base/base64.hpp"
#include "qel/base/crypto.hpp"
#include "qel/daemon/attach/attach_host.hpp"
#include "qel/daemon/broker/broker.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/nethost/quic_net_host.hpp"
#include "qel/daemon/xfer/transfer_path.hpp"
#include "qel/daemon/xfer/xfer_host.hpp"
#include "qel/daemon/xfer/xfer_receive.hpp"
#include "qel/net/records/attach.hpp"
#include "qel/net/records/chunks.hpp"
#include "qel/net/records/ndjson.hpp"
#include "qel/net/records/xfer.hpp"
#include "qel/platform/beneath.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/roster.hpp"

namespace {

using namespace qel;
using namespace qel::daemon;
using namespace qel::bench;

std::span<const uint8_t> bytes_of_text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The roster of the server's data home admits the client: the transfer and attach hosts read it.
struct Pair : TwoDaemons {
  Pair() : TwoDaemons("qel-hosts-bench", DataHome::Server) {
    reply_wait = std::chrono::seconds(60);
    store::RosterStore roster;
    roster.put_member("home", client->id(), "client", "m", std::nullopt, "0", 1);
    if (!roster.save(store::DataHome::of_process().roster_path())) die("roster");
  }
};

// ---- transfers ----------------------------------------------------------------------------

// The file's digest, read from disk a piece at a time.
Sha256Digest digest_of_file(const fs::path& path, uint64_t expected_size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("missing " + path.string());
  std::vector<char> piece(1u << 20);
  Sha256Stream d;
  uint64_t seen = 0;
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    const auto n = static_cast<size_t>(in.gcount());
    d.update(std::span(reinterpret_cast<const uint8_t*>(piece.data()), n));
    seen += n;
  }
  if (seen != expected_size) die(path.string() + " holds " + std::to_string(seen) + " bytes");
  return d.finish();
}

template <class T>
T must_text(Result<T, std::string> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error());
  return std::move(*r);
}

// A file the rows copy: its name in the server's transfer root, its path, size and digest.
struct SourceFile {
  std::string name;
  fs::path path;
  uint64_t size = 0;
  Sha256Digest digest{};
};

// `size` random bytes written to `root`/`name` a piece at a time.
SourceFile write_random_file(const fs::path& root, const std::string& name, uint64_t size) {
  SourceFile f{name, root / name, size, {}};
  std::ofstream out(f.path, std::ios::binary);
  std::vector<uint8_t> piece(1u << 20);
  Sha256Stream d;
  for (uint64_t at = 0; at < size; at += piece.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at));
    randombytes_buf(piece.data(), n);
    d.update(std::span(piece).first(n));
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
  }
  if (!out.flush()) die("write " + f.path.string());
  f.digest = d.finish();
  return f;
}

// Files of random bytes in the server's transfer root (the payload, and one of a single byte),
// fetched from and pushed to it by the client, and copied by the outside tools between the
// server's root and the client's incoming folder. Nobody holds a whole file in memory: it is
// written, read and digested in pieces.
struct Transfers : Pair {
  XferPlaces places;
  SourceFile whole, one_byte;
  fs::path incoming, fetch_root;
  std::optional<ReferenceTools> tools;

  explicit Transfers(uint64_t bytes) {
    places = {dir / "server" / "transfers", dir / "server" / "scratch" / "xfer-progress"};
    incoming = dir / "client" / "incoming";
    fetch_root = dir / "client" / "transfers";
    fs::create_directories(places.root);
    fs::create_directories(incoming);
    whole = write_random_file(places.root, "big.bin", bytes);
    one_byte = write_random_file(places.root, "one.bin", 1);
    tools.emplace(places.root);
  }

  const SourceFile& file(Payload payload) const {
    return payload == Payload::Whole ? whole : one_byte;
  }

  auto serve_xfer_once() {
    return on_server([this](BrainConn& link, uint64_t stream_id) {
      InboundStream stream = must(InboundStream::open(link, stream_id), "subscribe");
      auto outcome = must(
          serve_xfer(stream, "ep", client->id(), store::DataHome::of_process(), places), "serve");
      (void)stream.finish();
      return outcome;
    });
  }

  // The received file must hold the source's bytes; it goes once checked.
  static void check_and_remove(const fs::path& received, const SourceFile& source,
                               const char* what) {
    if (digest_of_file(received, source.size) != source.digest)
      die(std::string(what) + ": file differs");
    fs::remove(received);
  }

  ToolRun raw_copy(Payload payload) {
    const SourceFile& f = file(payload);
    return {TwoDaemons::raw_copy_file(f.path, f.size, f.digest)};
  }

  // The client asks for the file and writes what arrives beneath its own transfer root as a
  // receiving daemon does: chunks decoded, checked and written by offset into the ".part" file,
  // committed over the final name once done. Timed from the request, with the dial of a new
  // link and connection before it timed apart.
  ToolRun fetch(Payload payload) {
    const SourceFile& f = file(payload);
    const fs::path target = fetch_root / "fetched.bin";
    fs::remove(target);
    const auto dial_start = Steady::now();
    auto [link, conn] = dial();
    const double dialled = seconds_since(dial_start);
    const auto start = Steady::now();
    auto served = serve_xfer_once();
    const uint64_t id = must(link.net_stream_open(conn, next_op++), "open").stream_id;
    InboundStream stream = InboundStream::deferred(link, id);
    must(stream.send_record(net::XferRecord{net::XferFetch{f.name, "f", "ep"}}), "request");
    auto root = must(platform::BeneathRoot::open(fetch_root, true), "fetch root");
    auto receive =
        must(begin_receive(root, "f", "fetched.bin",
                           must_text(resolve_transfer_path("fetched.bin"), "path"), f.size),
             "begin receive");
    std::optional<uint64_t> total;
    for (;;) {
      auto record = must(stream.next_record<net::XferRecord>(), "read");
      if (!record) break;
      if (auto* chunk = std::get_if<net::XferChunk>(&record->value)) {
        auto bytes = b64_decode(chunk->data_b64);
        if (!bytes) die("bad chunk");
        if (auto taken = check_chunk(receive, chunk->offset, bytes->size()); !taken)
          die("chunk refused: " + taken.error());
        must(receive_chunk(receive, net::PlacedChunk{chunk->offset, std::move(*bytes)}), "write");
      } else if (auto* done = std::get_if<net::XferDone>(&record->value)) {
        total = done->total;
        must(commit_receive(receive, *total), "commit");
      }
    }
    const double seconds = seconds_since(start);
    auto outcome = served.get();
    if (!outcome.is<XferOutcome::Sent>() || total != f.size) die("fetch: " + outcome.debug_form());
    check_and_remove(target, f, "fetch");
    return {seconds, dialled};
  }

  // The client reads the file a chunk at a time as a sending daemon does and pushes it. Timed
  // like a fetch.
  ToolRun push(Payload payload) {
    const SourceFile& f = file(payload);
    const fs::path target = places.root / "pushed.bin";
    fs::remove(target);
    const auto dial_start = Steady::now();
    auto [link, conn] = dial();
    const double dialled = seconds_since(dial_start);
    const auto start = Steady::now();
    auto served = serve_xfer_once();
    const uint64_t id = must(link.net_stream_open(conn, next_op++), "open").stream_id;
    InboundStream stream = InboundStream::deferred(link, id);
    must(stream.send_record(net::XferRecord{net::XferPush{"pushed.bin", f.size, "p", "ep"}}),
         "push");
    std::ifstream in(f.path, std::ios::binary);
    std::vector<uint8_t> piece(net::kChunkBytes);
    std::string b64;
    for (uint64_t at = 0; at < f.size; at += net::kChunkBytes) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(net::kChunkBytes, f.size - at));
      in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(n));
      if (in.gcount() != static_cast<std::streamsize>(n)) die("short read of the source");
      b64.clear();
      b64_encode_append(b64, std::span(piece).first(n));
      must(stream.send_record(net::XferRecord{net::XferChunk{"p", at, b64}}), "chunk");
    }
    must(stream.send_record(net::XferRecord{net::XferDone{"p", f.size}}, true), "done");
    auto confirm = must(stream.next_record<net::XferRecord>(), "confirm");
    const double seconds = seconds_since(start);
    auto outcome = served.get();
    if (!outcome.is<XferOutcome::Received>() || !confirm ||
        !std::holds_alternative<net::XferDone>(confirm->value))
      die("push: " + outcome.debug_form());
    check_and_remove(target, f, "push");
    return {seconds, dialled};
  }

  ToolRun scp_download(Payload payload) {
    const SourceFile& f = file(payload);
    const fs::path target = incoming / "scp.bin";
    fs::remove(target);
    const ToolRun run = tools->scp_download(f.path, target);
    check_and_remove(target, f, "scp download");
    return run;
  }
  ToolRun scp_upload(Payload payload) {
    const SourceFile& f = file(payload);
    const fs::path target = places.root / "scp-up.bin";
    fs::remove(target);
    const ToolRun run = tools->scp_upload(f.path, target);
    check_and_remove(target, f, "scp upload");
    return run;
  }
  ToolRun rsync_download(Payload payload) {
    const SourceFile& f = file(payload);
    const fs::path target = incoming / "rsync.bin";
    fs::remove(target);  // a fresh target: nothing for rsync to reuse
    const ToolRun run = tools->rsync_download(f.path, target);
    check_and_remove(target, f, "rsync download");
    return run;
  }
  ToolRun curl_download(Payload payload) {
    const SourceFile& f = file(payload);
    const fs::path target = incoming / "curl.bin";
    fs::remove(target);
    const ToolRun run = tools->curl_download(f.name, target);
    check_and_remove(target, f, "curl download");
    return run;
  }
};

// One file of state.range(0) MiB, and one of a single byte, copied each way in turn, run by run:
// over a raw stream between the brokers, fetched and pushed by the transfer host, by scp both
// ways, rsync over ssh and curl over https. Per row: wall time and throughput, and for the
// daemons' rows the peak memory of the process holding both; and run by run, how the daemon's
// rows compare with the tools', whole and per byte. scp and rsync reuse an ssh connection made
// before the timer, as the daemon's rows do theirs; every curl run makes its own connection, so
// the daemon's rows are compared with it with their dial timed.
void BM_TransferVsTools(benchmark::State& state) {
  const auto mib = static_cast<uint64_t>(state.range(0));
  try {
    Transfers t(mib << 20);
    TimedRows rows;
    ReferenceTools& tools = *t.tools;
    rows.add("raw", [&](Payload p) { return t.raw_copy(p); });
    rows.add("fetch", [&](Payload p) { return t.fetch(p); });
    rows.add("push", [&](Payload p) { return t.push(p); });
    rows.add_tool(
        "scp_down", [&](Payload p) { return t.scp_download(p); }, tools.ssh_missing());
    rows.add_tool(
        "scp_up", [&](Payload p) { return t.scp_upload(p); }, tools.ssh_missing());
    rows.add_tool(
        "rsync_down", [&](Payload p) { return t.rsync_download(p); }, tools.rsync_missing());
    rows.add_tool(
        "curl_down", [&](Payload p) { return t.curl_download(p); }, tools.https_missing());
    rows.run_all(false);  // warm: the links, the page cache, the servers
    for (auto _ : state) rows.run_all();
    rows.report(state, static_cast<double>(mib));
    rows.report_ratio(state, "fetch", "scp_down");
    rows.report_ratio(state, "push", "scp_up");
    rows.report_ratio(state, "fetch", "rsync_down");
    rows.report_ratio(state, "fetch", "curl_down", Dial::Included);
    rows.report_ratio(state, "raw", "scp_down");
    rows.report_ratio(state, "fetch", "raw");
    rows.report_ratio(state, "push", "raw");
  } catch (const ToolFailure& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_TransferVsTools)->Arg(16)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransferVsTools)
    ->Arg(256)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TransferVsTools)
    ->Arg(1024)
    ->Iterations(2)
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
      return serve_attach(link, server->socket(), stream_id, target, client->id(),
                          store::DataHome::of_process(), 0);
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
