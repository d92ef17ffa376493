#include <algorithm>
#include <cstring>

#include "qel/net/quic/quic_core.hpp"

namespace qel::net::detail {
namespace {
// Small writes are packed into one chunk up to this size, so a line-at-a-time writer does not
// turn into one buffer per line.
constexpr size_t kChunkTarget = 64 * 1024;
// Received packets are gathered into chunks of this size rather than one allocation each. A
// reader is handed a mostly full chunk as it is, so the size is also what one read of a busy
// stream returns.
constexpr size_t kReceiveChunk = 64 * 1024;
}  // namespace

void StreamState::append_send(const uint8_t* data, size_t len) {
  while (len > 0) {
    // Only the tail chunk may grow, and only in the part ngtcp2 has not been given yet:
    // growing a vector may move it, and ngtcp2 holds pointers into bytes already sent.
    bool tail_unsent = !send_chunks.empty() && sent <= queued - send_chunks.back().size();
    if (tail_unsent && send_chunks.back().size() < kChunkTarget) {
      auto& tail = send_chunks.back();
      size_t n = std::min(len, kChunkTarget - tail.size());
      tail.insert(tail.end(), data, data + n);
      data += n;
      len -= n;
      queued += n;
      continue;
    }
    size_t n = std::min(len, kChunkTarget);
    std::vector<uint8_t> chunk;
    chunk.reserve(kChunkTarget);
    chunk.assign(data, data + n);
    send_chunks.push_back(std::move(chunk));
    data += n;
    len -= n;
    queued += n;
  }
}

size_t StreamState::gather(ngtcp2_vec* vec, size_t max_vec, bool& reaches_end) const {
  size_t n = 0;
  uint64_t offset = acked;
  uint64_t covered = sent;
  for (const auto& chunk : send_chunks) {
    uint64_t end = offset + chunk.size();
    if (end > sent) {
      if (n == max_vec) break;
      size_t skip = sent > offset ? static_cast<size_t>(sent - offset) : 0;
      vec[n].base = const_cast<uint8_t*>(chunk.data()) + skip;
      vec[n].len = chunk.size() - skip;
      covered = end;
      ++n;
    }
    offset = end;
  }
  reaches_end = covered == queued;
  return n;
}

void StreamState::mark_acked(uint64_t end) {
  while (!send_chunks.empty() && acked + send_chunks.front().size() <= end) {
    acked += send_chunks.front().size();
    send_chunks.pop_front();
  }
}

void StreamState::stop_sending() {
  // Only what ngtcp2 never had goes now. What it had may still be in its hands after a reset (the
  // frame of a lost packet, queued to go again), so it stays until acknowledged or until the
  // stream closes: a chunk that reaches past `sent` is cut there, which keeps its bytes where
  // they are.
  uint64_t offset = acked;
  for (auto it = send_chunks.begin(); it != send_chunks.end(); ++it) {
    if (offset >= sent) {
      send_chunks.erase(it, send_chunks.end());
      break;
    }
    const uint64_t end = offset + it->size();
    if (end > sent) it->resize(static_cast<size_t>(sent - offset));
    offset = std::min(end, sent);
  }
  queued = sent;
}

void StreamState::drop_send_buffer() {
  send_chunks.clear();
  acked = queued;
  sent = queued;
}

void StreamState::append_received(const uint8_t* data, size_t len) {
  if (len == 0) return;
  if (recv_chunks.empty() || recv_chunks.back().capacity() - recv_chunks.back().size() < len) {
    recv_chunks.emplace_back();
    recv_chunks.back().reserve(std::max(len, kReceiveChunk));
  }
  auto& tail = recv_chunks.back();
  tail.insert(tail.end(), data, data + len);
  recv_buffered += len;
}

std::vector<uint8_t> StreamState::take_received(size_t max) {
  std::vector<uint8_t> out;
  if (max == 0 || recv_chunks.empty()) return out;
  auto& front = recv_chunks.front();
  // A whole chunk that fits is handed over as it is rather than copied. A mostly empty one is
  // copied instead: the reader may keep what it is given, and a few bytes should not pin a
  // chunk's worth of memory.
  if (recv_front_used == 0 && front.size() <= max && front.size() * 2 >= front.capacity()) {
    out.swap(front);
    recv_chunks.pop_front();
    recv_buffered -= out.size();
    return out;
  }
  take_received(out, max);
  return out;
}

size_t StreamState::take_received(std::vector<uint8_t>& out, size_t max) {
  out.reserve(out.size() + static_cast<size_t>(std::min<uint64_t>(max, recv_buffered)));
  size_t taken = 0;
  while (taken < max && !recv_chunks.empty()) {
    auto& front = recv_chunks.front();
    size_t n = std::min(max - taken, front.size() - recv_front_used);
    out.insert(out.end(), front.begin() + recv_front_used, front.begin() + recv_front_used + n);
    recv_front_used += n;
    taken += n;
    if (recv_front_used == front.size()) {
      recv_chunks.pop_front();
      recv_front_used = 0;
    }
  }
  recv_buffered -= taken;
  return taken;
}

}  // namespace qel::net::detail
