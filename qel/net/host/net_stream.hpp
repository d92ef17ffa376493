#pragma once
// One entry of the host's stream table: where the stream leads, its receive buffer and its
// send side (a QUIC stream, or the far end of an in-process loopback pair).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qel/base/timed_mutex.hpp"
#include "qel/net/host/remote_quotas.hpp"
#include "qel/net/host/stream_buffer.hpp"
#include "qel/net/quic/quic_stream.hpp"

namespace qel::net {

struct NetStream {
  uint64_t id = 0;
  // What it counts against its remote's quotas, given back when it leaves the table.
  RemoteQuotas::Charge charge;
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  bool initiated_locally = false;
  StreamBuffer buffer;
  // Held for the whole of one send so that two sends never interleave their bytes.
  TimedMutex send_mu;
  std::unique_ptr<QuicStream> quic;
  // Reads what arrived on `quic` into the buffer, on the network thread; set once before the
  // first read, and armed again when a congested subscriber has drained.
  std::function<void()> reader;
  // Loopback pairs write straight into the other end's buffer.
  std::weak_ptr<NetStream> loopback_peer;
  bool loopback_finished GUARDED_BY(send_mu) = false;
  // This side sends nothing more: it was finished, or a send broke it.
  std::atomic<bool> send_closed{false};
  // Its connection went long enough ago that what nobody has read yet is let go.
  std::atomic<bool> orphaned{false};
  // Its place among the peers' streams that have had data; 0 before the first. Touched under
  // the stream table's lock only.
  uint64_t arrival = 0;

  NetStream(uint64_t stream_id, RemoteQuotas::Charge held, StreamBuffer::Budgets budgets,
            StreamLimits limits)
      : id(stream_id), charge(std::move(held)), buffer(stream_id, std::move(budgets), limits) {}
};

}  // namespace qel::net
