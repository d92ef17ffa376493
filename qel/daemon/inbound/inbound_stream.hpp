#pragma once
// One inbound peer stream as a service host sees it, on the host's own broker link. Every host
// is written on it: it subscribes to the stream from the start (the dispatcher has only peeked
// at the first line on a link of its own), reads the stream's bytes, lines or records, and
// answers with sends that carry no op id. A host closes its side with its last record; closing
// with no record at all is a bare refusal.
//
// Reading skips what the link carries for other streams and sessions. The broker's "error" event
// ends the read with an error of kind Other carrying the broker's message; a failed link ends it
// with the link's error.
//
// A reader that falls behind a fast peer can lose chunks on the way from the network host (which
// drops what a slow brain has not taken rather than stall every connection). The stream then
// shows a gap in its numbering, or ends with chunks missing; the read subscribes again from the
// first missing chunk, which the network host still keeps unless the reader fell very far
// behind, and goes on as if nothing happened. Chunks that were queued before that subscription
// and the end they may be followed by are skipped. When the missing chunk does not come within
// `kGapRecoveryIdle`, the read ends with the gap's error.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"
#include "qel/daemon/client/brain_conn.hpp"
#include "qel/net/records/ndjson.hpp"

namespace qel::daemon {

// What one receive on a host's link means for its stream.
struct StreamBytes {
  std::vector<uint8_t> bytes;
};
struct StreamEnd {};
struct StreamOther {};  // an event of another stream, a session or a stray reply
using StreamEvent = std::variant<StreamBytes, StreamEnd, StreamOther>;

// Sorts one event of a link that a host may be reading for more than its stream (the attach host
// reads session output on the same link). The broker's "error" event is an error.
IoResult<StreamEvent> stream_event_of(uint64_t stream_id, BrainEvent event);

class InboundStream {
 public:
  static constexpr std::chrono::milliseconds kGapRecoveryIdle{10000};

  // Subscribes `link` to the stream from `from_seq` (hosts are handed 0). The link must outlive
  // the returned object and is used by one thread at a time.
  static IoResult<InboundStream> open(BrainConn& link, uint64_t stream_id, uint64_t from_seq = 0);
  // The same, subscribing only at the first read: until then the link's requests that wait for
  // a reply (which skip every other event) cannot swallow the stream's data.
  static InboundStream deferred(BrainConn& link, uint64_t stream_id, uint64_t from_seq = 0) {
    return InboundStream(link, stream_id, from_seq);
  }
  // Subscribes now, unless done already.
  IoStatus subscribe();

  uint64_t id() const { return stream_id_; }
  BrainConn& link() { return *link_; }

  // ---- reading ------------------------------------------------------------------------------
  // Each read returns none once the peer has ended the stream (and keeps returning none). A
  // deadline needs a link with a reader thread; a Direct link waits without one. A passed
  // deadline is an error of kind TimedOut.

  // The bytes of the next data event, in order (those kept by a peek, or left over from cutting
  // lines, come first).
  IoResult<std::optional<std::vector<uint8_t>>> next_bytes(Deadline deadline = std::nullopt);

  // The first line as JSON, read without taking it: every byte read stays for the reads that
  // follow, so a host handed the stream reads it from its start. The line is the bytes before the
  // first line feed, or all of the stream's bytes when it ends first; none when they do not parse.
  // Errors: a line longer than `max_bytes`, the deadline passing before the line is complete
  // (kind TimedOut), the link's and the broker's errors.
  IoResult<std::optional<json::Value>> peek_first_line(size_t max_bytes, Deadline deadline);

  // What reads have taken off the link and not handed out yet (a peek keeps every byte it read),
  // handed over now without waiting; empty when there is none. A host that goes on reading the
  // link itself, on this subscription, starts with these.
  std::vector<uint8_t> take_kept();

  // The next complete line, without its line feed. Bytes left without a line feed at the end
  // are no line. A line longer than net::kMaxLineBytes is dropped unseen, so a peer cannot make
  // the buffer grow past that.
  IoResult<std::optional<std::string>> next_line(Deadline deadline = std::nullopt);

  // The next line that reads as a record of family T; lines that do not are dropped.
  template <class T>
  IoResult<std::optional<T>> next_record(Deadline deadline = std::nullopt) {
    for (;;) {
      auto line = next_line(deadline);
      if (!line) return Err{std::move(line).error()};
      if (!*line) return std::optional<T>();
      auto record = net::read_ndjson_line<T>(**line);
      if (record) return std::optional<T>(std::move(*record));
    }
  }

  // The records completed by the next data event, in order (empty when it completed none):
  // hosts that act on what arrives together, batch by batch.
  template <class T>
  IoResult<std::optional<std::vector<T>>> next_batch(Deadline deadline = std::nullopt) {
    if (!has_unread()) {
      auto bytes = next_bytes(deadline);
      if (!bytes) return Err{std::move(bytes).error()};
      if (!*bytes) return std::optional<std::vector<T>>();
      take_unread(std::move(**bytes));
    }
    std::vector<T> records;
    while (auto line = next_unread_line()) {
      auto record = net::read_ndjson_line<T>(*line);
      if (record) records.push_back(std::move(*record));
    }
    return std::optional<std::vector<T>>(std::move(records));
  }

  // Whether the peer's end of the stream has been read.
  bool ended() const { return ended_; }

  // From now on a read given no deadline waits at most `idle` for data, and then fails with
  // "no data on the stream for {} ms" (kind TimedOut).
  void set_idle_bound(std::chrono::milliseconds idle) { idle_bound_ = idle; }

  // ---- answering ----------------------------------------------------------------------------
  // Sends carry no op id, so nothing is awaited: a send the broker refuses comes back later as
  // an "error" event on the link, which ends the next send (looked for before each) or read.

  IoStatus send(std::span<const uint8_t> bytes, bool finish);
  IoStatus send_text(std::string_view text, bool finish);
  template <class T>
  IoStatus send_record(const T& record, bool finish = false) {
    return send_text(net::encode_ndjson_line(record), finish);
  }
  // Closes this side with nothing more: after the last record, or, with nothing sent at all,
  // a bare refusal. Closing twice sends nothing the second time.
  IoStatus finish();
  // Whether this side has been closed.
  bool finished() const { return finished_; }

 private:
  InboundStream(BrainConn& link, uint64_t stream_id, uint64_t from_seq)
      : link_(&link), stream_id_(stream_id), from_seq_(from_seq), next_seq_(from_seq) {}

  // The bytes of the next data event off the link.
  IoResult<std::optional<std::vector<uint8_t>>> receive(Deadline deadline);
  bool is_own_gap(const IoError& error) const;
  // Subscribes again from the first missing chunk, unless that was done and nothing has come
  // since.
  IoStatus recover(IoError error);

  bool has_unread() const { return unread_at_ < unread_.size(); }
  void take_unread(std::vector<uint8_t> bytes);
  std::optional<std::string_view> next_unread_line();

  BrainConn* link_;
  uint64_t stream_id_;
  uint64_t from_seq_;
  uint64_t next_seq_;                  // the number of the next chunk this stream expects
  std::optional<IoError> recovering_;  // the gap being recovered, until a chunk comes
  std::optional<std::chrono::milliseconds> idle_bound_;
  bool subscribed_ = false;
  bool ended_ = false;
  bool finished_ = false;
  net::NdjsonLineBuffer lines_;
  std::string unread_;  // the part of the last data event not yet cut into lines
  size_t unread_at_ = 0;
};

}  // namespace qel::daemon
