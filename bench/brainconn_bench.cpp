// The brain client against a listener playing the broker, next to a raw Unix-socket exchange
// of the same bytes measured in the same run:
//   - request/reply round trip (net-stream-send with an op_id, answered by net-sent) against a
//     raw echo of the request frame;
//   - 8 KiB output events streamed listener -> client and decoded to bytes, against a raw copy
//     of 8 KiB chunks.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/client/brain_conn.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/frame_reader.hpp"
#include "qel/daemon/protocol/frame_writer.hpp"
#include "qel/daemon/protocol/hello.hpp"
#include "qel/daemon/protocol/output_frame.hpp"
#include "qel/platform/local_socket.hpp"

namespace {

using namespace qel;
using namespace qel::daemon;
using platform::LocalStream;

// Each benchmark owns a Broker, gives its serve() a handler that plays the far end of one
// connection on a second thread, and then times the client end on its own thread. The handlers
// loop until a read or write on the stream fails, so the client closing or shutting down its end
// is what stops them. That has to happen before the Broker is destroyed, because its destructor
// waits for the thread.
constexpr const char* kName = "bench.sock";

// A listener in a fresh private directory, and the thread that serves its one connection.
class Broker {
 public:
  // Listening starts here, before a client can try to connect, so serve() may still be on its way
  // to accept() when the client arrives.
  Broker() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-bench-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so root_ may be copied from the pattern only
    // afterwards.
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
    dir_ = root_ + "/sock";
    listener_ = std::make_unique<platform::LocalListener>(
        std::move(*platform::listen_local_in(dir_, kName)));
  }
  // The join comes first because the thread still uses listener_, and it blocks for as long as the
  // handler has a live peer. The socket directory is removed once the listener is gone.
  ~Broker() {
    if (thread_.joinable()) thread_.join();
    listener_.reset();
    std::filesystem::remove_all(root_);
  }
  const std::string& dir() const { return dir_; }

  // Call once per Broker: assigning over a thread that is still joinable terminates the process.
  // The handler is copied into the thread, so a temporary lambda is fine, and the stream closes
  // when the handler returns.
  template <class Fn>
  void serve(Fn fn) {
    thread_ = std::thread([this, fn] {
      auto stream = listener_->accept();
      if (stream) fn(*stream);
    });
  }

 private:
  std::string root_, dir_;
  std::unique_ptr<platform::LocalListener> listener_;
  std::thread thread_;
};

// A fixed pattern that repeats every 256 bytes and holds each byte value once per period, as 131
// is odd: 7, 138, 13 and so on.
std::vector<uint8_t> payload(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + 7);
  return out;
}

// ---- round trip ------------------------------------------------------------------------------

// Keeps its frame buffers for the connection, as the broker's side of a connection would.
void answer_sends(const LocalStream& s) {
  if (!expect_hello(s, Role::Brain)) return;
  FrameReader in;
  FrameWriter out;
  for (;;) {
    auto request = in.read(s);
    if (!request) return;
    auto send = read_payload<NetStreamSendReq>(request->payload);
    // The decoded bytes are dropped; decoding puts the receiver's Base64 cost into the round trip.
    if (!send || !b64_decode(send->data_b64)) return;
    NetSent sent{send->stream_id, send->op_id.value_or(0), true};
    if (!out.write_record(s, NetSent::kind, sent)) return;
  }
}

void BM_BrainConnRoundTrip(benchmark::State& state, bool reader) {
  Broker broker;
  broker.serve(answer_sends);
  auto conn = reader
                  ? BrainConn::connect_with_reader_in(broker.dir(), kName, std::chrono::seconds(30),
                                                      std::make_shared<NullLogger>())
                  : BrainConn::connect_in(broker.dir(), kName);
  const auto data = payload(state.range(0));
  uint64_t op = 0;
  for (auto _ : state) {
    // Pre-increment makes the first op_id 1, and each send carries a new one for the answer to
    // echo.
    auto sent = conn->net_stream_send(1, data, ++op, false);
    if (!sent) state.SkipWithError(sent.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  { BrainConn done = std::move(*conn); }
}

void BM_RawEcho(benchmark::State& state) {
  Broker broker;
  broker.serve([](const LocalStream& s) {
    std::vector<char> buf;
    for (;;) {
      uint8_t header[4];
      if (!s.read_exact(header, 4)) return;
      // The length prefix is big-endian and excludes itself: 00 00 01 2C gives n = 300, so 304
      // bytes are echoed. Widening before the shift keeps a high first byte out of the sign bit of
      // int.
      const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                         (uint32_t{header[2]} << 8) | header[3];
      buf.resize(4 + n);
      std::memcpy(buf.data(), header, 4);
      if (!s.read_exact(buf.data() + 4, n) || !s.write_all(buf.data(), buf.size())) return;
    }
  });
  auto client = *platform::connect_local_in(broker.dir(), kName);
  // The same frame the brain client writes for this size.
  const auto data = payload(state.range(0));
  // Built once outside the loop, so encoding is not timed. Base64 makes the payload a third
  // larger: 8192 bytes become 10924 characters.
  const std::string frame = *encode_frame(Envelope::make(
      NetStreamSendReq::kind, to_payload(NetStreamSendReq{1, b64_encode(data), 1, false})));
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    if (!client.write_all(frame) || !client.read_exact(back.data(), back.size()))
      state.SkipWithError("echo failed");
  }
  state.SetItemsProcessed(state.iterations());
  (void)client.shutdown(platform::ShutdownHow::Both);
}

// Sizes are payload bytes before Base64. Real time is used because part of the work runs on the
// broker's thread, which the benchmark thread's CPU time would miss.
BENCHMARK_CAPTURE(BM_BrainConnRoundTrip, direct, false)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(8192)
    ->Arg(65536)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BrainConnRoundTrip, reader, true)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(8192)
    ->Arg(65536)
    ->UseRealTime();
BENCHMARK(BM_RawEcho)->Arg(64)->Arg(1024)->Arg(8192)->Arg(65536)->UseRealTime();

// ---- output throughput -----------------------------------------------------------------------

constexpr size_t kChunk = 8192;

void BM_OutputEvents(benchmark::State& state, bool reader) {
  Broker broker;
  broker.serve([](const LocalStream& s) {
    if (!expect_hello(s, Role::Brain)) return;
    // The broker's own hot path: the frame encoded straight from the bytes.
    const auto chunk = payload(kChunk);
    // Events are pushed without being requested; the loop ends when a write fails because the
    // client has gone.
    for (uint64_t seq = 0;; ++seq) {
      if (!s.write_all(*output_frame(1, seq, chunk))) return;
    }
  });
  auto conn = reader
                  ? BrainConn::connect_with_reader_in(broker.dir(), kName, std::chrono::seconds(30),
                                                      std::make_shared<NullLogger>())
                  : BrainConn::connect_in(broker.dir(), kName);
  for (auto _ : state) {
    auto event = conn->await_reply();
    if (!event || std::get<BrainOutput>(*event).data.size() != kChunk)
      state.SkipWithError("bad event");
  }
  // Counts decoded bytes, not the longer Base64 frames, so the rate compares directly with
  // BM_RawCopy.
  state.SetBytesProcessed(state.iterations() * kChunk);
  { BrainConn done = std::move(*conn); }
}

void BM_RawCopy(benchmark::State& state) {
  Broker broker;
  broker.serve([](const LocalStream& s) {
    const auto chunk = payload(kChunk);
    while (s.write_all(chunk.data(), chunk.size())) {
    }
  });
  auto client = *platform::connect_local_in(broker.dir(), kName);
  std::vector<uint8_t> buf(kChunk);
  for (auto _ : state) {
    if (!client.read_exact(buf.data(), buf.size())) state.SkipWithError("copy failed");
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
  (void)client.shutdown(platform::ShutdownHow::Both);
}

BENCHMARK_CAPTURE(BM_OutputEvents, direct, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_OutputEvents, reader, true)->UseRealTime();
BENCHMARK(BM_RawCopy)->UseRealTime();

}  // namespace
