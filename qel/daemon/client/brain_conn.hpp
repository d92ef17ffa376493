#pragma once
// A brain client's connection to the broker. Owned by one thread at a time; it announces itself
// with a Hello, writes requests, and turns incoming frames into BrainEvents, keeping session
// output, stream chunks and presence events in sequence order (repeats dropped, gaps reported).
//
// Two reading modes: Direct reads on the owner's thread, a deadline bounding only the wait for
// the next frame to begin (the broker writes whole frames, so one that has begun is read to its
// end); Reader has a thread ("pump-ipc-reader") feed a queue so that every receive can carry a
// deadline.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qel/base/deadline.hpp"
#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/client/brain_event.hpp"
#include "qel/daemon/protocol/envelope.hpp"
#include "qel/daemon/protocol/frame_reader.hpp"
#include "qel/daemon/protocol/frame_writer.hpp"
#include "qel/platform/local_socket_stream.hpp"

namespace qel::daemon {

class BrainConn {
 public:
  // Connects to the named socket and sends the Hello; no answer is awaited and nothing is
  // retried. The _in forms take the socket directory instead of the per-user default.
  static IoResult<BrainConn> connect(std::string_view name);
  static IoResult<BrainConn> connect_in(std::string_view dir, std::string_view name);
  // The reader thread logs "PUMP_IPC_READER: spawned" and "…: exited" through `logger`
  // (standard error when none).
  static IoResult<BrainConn> connect_with_reader(std::string_view name,
                                                 std::chrono::milliseconds read_timeout,
                                                 LoggerPtr logger = nullptr);
  static IoResult<BrainConn> connect_with_reader_in(std::string_view dir, std::string_view name,
                                                    std::chrono::milliseconds read_timeout,
                                                    LoggerPtr logger = nullptr);

  BrainConn(BrainConn&&) noexcept;
  BrainConn& operator=(BrainConn&&) noexcept;
  BrainConn(const BrainConn&) = delete;
  BrainConn& operator=(const BrainConn&) = delete;
  // Ends the connection at once, in both modes: the reader thread sees the end and is joined.
  ~BrainConn();

  // Ends the connection from another thread: a read blocked on it, with no deadline, then fails.
  // An owner that must stop a thread waiting on its link keeps one of these.
  class Canceller {
   public:
    void cancel() const;

   private:
    friend class BrainConn;
    explicit Canceller(platform::LocalStream stream) : stream_(std::move(stream)) {}
    platform::LocalStream stream_;
  };
  Canceller canceller() const { return Canceller(stream_.share()); }

  // ---- frames and events ------------------------------------------------------------------

  IoStatus send(std::string_view kind, json::Value payload);
  // One frame, uninterpreted. TimedOut "brain IPC read deadline elapsed" when no frame has
  // begun (Direct) or none is queued (Reader) by the deadline; Reader mode: UnexpectedEof "brain
  // IPC reader thread ended (conn closed)" once the thread's last item has been taken.
  IoResult<Envelope> read_envelope(Deadline deadline);
  // The deadline bounds the whole call, frames dropped as repeats included.
  IoResult<BrainEvent> recv_until(Deadline deadline);
  IoResult<BrainEvent> await_reply() { return recv_until(std::nullopt); }
  // Now plus the reply timeout: a Reader link's read timeout, or what set_reply_timeout gave a
  // Direct link; none for a Direct link without one.
  Deadline reply_deadline() const;
  // Gives every request that waits for a reply a deadline of now plus `timeout`.
  void set_reply_timeout(std::chrono::milliseconds timeout) { read_timeout_ = timeout; }
  // Reads what has already arrived, without waiting. The broker's "error" event, which is how it
  // refuses a request that has no reply (a send without an op id), comes back as an error of kind
  // Other; stream events are kept for the next receives; other events are dropped, as a waiting
  // request drops them. A host that only sends learns this way, before its next send, that an
  // earlier one failed.
  IoStatus check_refused();
  // Whether the connection itself has failed, so that no reply will ever come again: a write to
  // the broker failed, a read failed (Direct mode; a passed deadline does not count), or the
  // reader thread has ended (Reader mode). Tells a failed link apart from a failed request.
  bool link_ended() const;

  // ---- requests ---------------------------------------------------------------------------
  // Waiting requests return the first matching reply, fail with Other carrying the text of an
  // "error" event that arrives meanwhile, keep the stream events that arrive meanwhile for the
  // next receives (up to kMaxHeldBytes of their data: past it the request fails), and discard
  // every other event. Each waits until the reply deadline.

  IoResult<Spawned> spawn(const SpawnReq& request);
  IoStatus attach(uint64_t session_id, uint64_t from_seq, AttachIntent intent, std::string_view by);
  IoStatus attach_control(uint64_t session_id, uint64_t from_seq);
  IoStatus watch_live(uint64_t session_id, std::string_view by);
  IoStatus watch_from(uint64_t session_id, uint64_t from_seq, std::string_view by);
  IoStatus unsubscribe(uint64_t session_id);
  IoStatus input(uint64_t op_id, std::span<const uint8_t> data);
  IoStatus input_acked(uint64_t op_id, std::span<const uint8_t> data);
  IoStatus resize(uint16_t rows, uint16_t cols);
  IoResult<std::vector<SessionInfo>> sessions();
  IoResult<NetStatusReply> net_status();
  IoResult<std::vector<NetStreamInfo>> net_streams();
  // The peers' streams whose first data came after the mark `after` (at most `max`, 0 for the
  // broker's page); matched by `after`, so a late reply to an earlier request never answers it.
  IoResult<NetStreamsSinceReply> net_streams_since(uint64_t after, uint64_t max = 0);
  // The reply must carry the same op_id (none for none), so a late reply to an earlier dial
  // that timed out never answers this one.
  IoResult<NetDialed> net_dial(json::Value addr, std::optional<uint64_t> op_id);
  // Matched by conn_id and op_id likewise.
  IoResult<NetStreamOpened> net_stream_open(uint64_t conn_id, std::optional<uint64_t> op_id);
  // Without an op_id nothing is awaited (no value); with one, the NetSent of that op_id and
  // stream.
  IoResult<std::optional<NetSent>> net_stream_send(uint64_t stream_id,
                                                   std::span<const uint8_t> data,
                                                   std::optional<uint64_t> op_id, bool finish);
  IoStatus net_stream_subscribe(uint64_t stream_id, uint64_t from_seq);

  uint64_t next_output_seq() const { return expected_seq_; }
  // Which numbering the last frame read broke, when a receive failed on a gap (an InvalidData
  // error, like a payload that does not read): the session output, one network stream's
  // chunks, or the presence events. None once another frame is read or the read fails.
  struct EventGap {
    enum class Of { Output, Stream, Presence };
    Of of = Of::Output;
    uint64_t stream_id = 0;  // for Stream
  };
  std::optional<EventGap> last_gap() const { return last_gap_; }
  // How many network streams the connection keeps numbering for: those subscribed or with
  // data received, and not yet ended.
  size_t streams_numbered() const { return stream_next_.size(); }
  // NotFound "no active session" before any spawn, attach or watch.
  IoResult<uint64_t> active_session() const;

 private:
  struct Reader;
  BrainConn(platform::LocalStream stream, std::unique_ptr<Reader> reader,
            std::optional<std::chrono::milliseconds> read_timeout);
  static IoResult<BrainConn> start(IoResult<platform::LocalStream> connected,
                                   std::optional<std::chrono::milliseconds> read_timeout,
                                   LoggerPtr logger);
  void end_connection();
  // Notes a failed write or read of the connection itself.
  template <class R>
  R note_link(R result) {
    if (!result.ok()) link_failed_ = true;
    return result;
  }

  // The next event off the link itself, past the held ones.
  IoResult<BrainEvent> receive(Deadline deadline);
  IoResult<BrainEvent> decode(Envelope envelope, bool& dropped);
  // Keeps a stream event for the next receive; any other event is dropped.
  IoStatus hold_stream_event(BrainEvent&& event);
  // The InvalidData error of a gap, remembered as the last gap.
  IoError gap(EventGap which, std::string message);
  IoResult<BrainEvent> decode_output(const json::Value& payload, bool& dropped);
  IoResult<BrainEvent> decode_stream_data(const json::Value& payload, bool& dropped);
  IoResult<BrainEvent> decode_stream_eof(const json::Value& payload);
  IoResult<BrainEvent> decode_presence(const json::Value& payload, bool& dropped);

  template <class Reply, class Match>
  IoResult<Reply> wait_for(Deadline deadline, Match match);
  template <class T>
  IoStatus send_record(std::string_view kind, const T& record);
  // The base64 text of `data` in the connection's reused text buffer; hand it back with
  // keep_text once written.
  std::string encode_b64(std::span<const uint8_t> data);
  void keep_text(std::string&& text) { b64_ = std::move(text); }
  IoStatus subscribe(uint64_t session_id, uint64_t from_seq, AttachIntent intent,
                     std::optional<std::string> by);
  IoStatus send_input(uint64_t op_id, std::span<const uint8_t> data, bool ack);

  platform::LocalStream stream_;    // Direct: the whole stream; Reader: the sending half
  std::unique_ptr<Reader> reader_;  // Reader mode only
  FrameWriter writer_;
  FrameReader frames_;  // Direct mode only
  std::string b64_;
  std::optional<std::chrono::milliseconds> read_timeout_;
  std::optional<uint64_t> active_;
  uint64_t expected_seq_ = 0;
  std::map<uint64_t, uint64_t> watched_;
  std::map<uint64_t, uint64_t> stream_next_;
  std::optional<uint64_t> presence_next_;
  std::optional<EventGap> last_gap_;
  bool link_failed_ = false;
  std::deque<BrainEvent> held_;  // stream events read while a request waited, oldest first
  size_t held_bytes_ = 0;

 public:
  static constexpr size_t kMaxHeldBytes = 16u << 20;
};

// Milliseconds since the Unix epoch; 0 before it.
uint64_t unix_now_ms();

}  // namespace qel::daemon
