/*
 * Runs the client's end of a broker connection: requests go out as framed envelopes, and the
 * frames that come back are turned into typed events. Frames are read on the caller's own thread
 * or, when a read timeout was given, by a background thread that passes them over a channel.
 * Receiving serves events set aside earlier first, then reads and decodes until one is worth
 * delivering. Decoding keeps the next expected number for output, for each stream and for
 * presence, and uses it to drop repeats and report gaps. The hello is sent before a connection is
 * handed out or a reader started.
 */
#include "qel/daemon/client/brain_conn.hpp"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "qel/base/base64.hpp"
#include "qel/base/channel.hpp"
#include "qel/base/clock.hpp"
#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/hello.hpp"
#include "qel/platform/local_socket.hpp"

namespace qel::daemon {

struct BrainConn::Reader {
  Receiver<IoResult<Envelope>> frames;  // unbounded: the reader never waits on the owner
  // Has to be joined before the Reader is destroyed, since destroying a joinable std::thread
  // terminates the process.
  std::thread thread;
};

namespace {

IoError invalid_data(std::string message) {
  return IoError::make(IoKind::InvalidData, std::move(message));
}

// The number after `seq`. The largest u64 has none: the counter stays there, so an event at
// that number is still delivered rather than every later one being taken for a repeat.
uint64_t successor(uint64_t seq) {
  return seq == std::numeric_limits<uint64_t>::max() ? seq : seq + 1;
}

IoError read_deadline_elapsed() {
  return IoError::make(IoKind::TimedOut, "brain IPC read deadline elapsed");
}

// Waits until the next frame has begun to arrive (or the connection has ended, which the read
// then reports).
IoStatus wait_for_frame(const platform::LocalStream& stream,
                        std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out afresh on each pass, so a wait interrupted by signals still ends at the same
    // deadline. Rounding up matters: with 0.4 ms left, rounding down would poll for 0 ms and
    // report the deadline early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{stream.native_handle(), POLLIN, 0};
    // A deadline already past gives 0, which still notices a frame that is waiting; a negative
    // timeout would make poll block without limit.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) return {};
    if (n == 0) return Err{read_deadline_elapsed()};
    if (errno != EINTR) return Err{IoError::from_errno(errno, "poll brain IPC")};
  }
}

// Runs on the background thread and owns its stream handle and its sending end. It stops when a
// read fails, which includes the owner shutting the socket down, or when the owner has closed the
// channel.
void run_ipc_reader(platform::LocalStream receiving, Sender<IoResult<Envelope>> frames,
                    LoggerPtr logger) {
  logger->line("PUMP_IPC_READER: spawned");
  FrameReader reader;
  for (;;) {
    auto item = reader.read(receiving);
    if (!item.ok()) {
      logger->line("PUMP_IPC_READER: exited");
      // The last item and the end in one step: whoever takes it already sees the link ended.
      (void)frames.send_last(std::move(item));
      return;
    }
    // The queue has no limit, so a refused send means that the owner has closed its end and nobody
    // is left to read the item.
    if (frames.try_send(std::move(item)) != SendResult::Accepted) break;
  }
  logger->line("PUMP_IPC_READER: exited");
}

IoResult<std::vector<uint8_t>> decode_b64(std::string_view text) {
  auto bytes = b64_decode(text);
  if (!bytes) return Err{invalid_data(std::move(bytes).error())};
  return std::move(*bytes);
}

// Used for the kinds that need no numbering check. A payload that does not parse as T returns its
// error from here.
template <class T>
IoResult<BrainEvent> record_event(const json::Value& payload) {
  T record = QEL_TRY(read_payload<T>(payload));
  return BrainEvent(std::in_place_type<T>, std::move(record));
}

}  // namespace

// ---- connecting and ending -----------------------------------------------------------------

BrainConn::BrainConn(platform::LocalStream stream, std::unique_ptr<Reader> reader,
                     std::optional<std::chrono::milliseconds> read_timeout)
    : stream_(std::move(stream)), reader_(std::move(reader)), read_timeout_(read_timeout) {}

// Moving empties the source's reader_, so the source's destructor finds no reader and leaves the
// moved connection running.
BrainConn::BrainConn(BrainConn&&) noexcept = default;

BrainConn& BrainConn::operator=(BrainConn&& other) noexcept {
  if (this != &other) {
    // Must come before the members are replaced: it shuts down the old stream_, and overwriting
    // reader_ while its thread is still joinable would terminate the process.
    end_connection();
    stream_ = std::move(other.stream_);
    reader_ = std::move(other.reader_);
    writer_ = std::move(other.writer_);
    frames_ = std::move(other.frames_);
    b64_ = std::move(other.b64_);
    read_timeout_ = other.read_timeout_;
    active_ = other.active_;
    expected_seq_ = other.expected_seq_;
    watched_ = std::move(other.watched_);
    stream_next_ = std::move(other.stream_next_);
    presence_next_ = other.presence_next_;
    link_failed_ = other.link_failed_;
    held_ = std::move(other.held_);
    held_bytes_ = other.held_bytes_;
  }
  return *this;
}

// A shutdown acts on the socket itself, so it ends a read that is blocked on another thread
// through another handle, which closing a single handle would not do.
void BrainConn::Canceller::cancel() const {
  (void)stream_.shutdown(platform::ShutdownHow::Both);
}

BrainConn::~BrainConn() {
  end_connection();
}

// A dropped handle must not leave its connection open and its reader blocked until the broker
// happens to write again: shutting the socket down wakes the reader, which then exits.
void BrainConn::end_connection() {
  // There is no reader in direct mode, after a move, or when the connection was already ended. No
  // thread is then blocked on the socket, so a second call does nothing.
  if (!reader_) return;
  // With the channel closed, the reader's next send is refused, and the shutdown ends a read in
  // progress. The join has to come after both, or it could wait for as long as the broker stays
  // silent.
  reader_->frames.close();
  (void)stream_.shutdown(platform::ShutdownHow::Both);
  if (reader_->thread.joinable()) reader_->thread.join();
  reader_.reset();
}

// Takes the result of the connect, so a failed connect is returned unchanged and the connect
// functions need no error handling of their own.
IoResult<BrainConn> BrainConn::start(IoResult<platform::LocalStream> connected,
                                     std::optional<std::chrono::milliseconds> read_timeout,
                                     LoggerPtr logger) {
  platform::LocalStream stream = QEL_TRY(std::move(connected));
  QEL_TRY(send_hello(stream, Role::Brain));
  // Without a timeout no thread is started, and frames are read on whichever thread asks for them.
  if (!read_timeout) return BrainConn(std::move(stream), nullptr, std::nullopt);

  auto reader = std::make_unique<Reader>();
  // Zero asks for a queue without a limit, which the reader relies on so as not to wait for the
  // owner.
  auto [tx, rx] = make_channel<IoResult<Envelope>>(0);
  reader->frames = std::move(rx);
  try {
    // The thread gets a shared handle to the same socket, so the owner can go on writing to it and
    // can shut it down while the thread reads. If the thread cannot be started, the exception
    // becomes an ordinary error and the stream is released on return.
    reader->thread =
        std::thread(run_ipc_reader, stream.share(), std::move(tx), or_stderr(std::move(logger)));
  } catch (const std::system_error& e) {
    return Err{
        IoError::make(IoKind::Other, std::string("spawn pump-ipc-reader thread: ") + e.what())};
  }
  // The name is 15 characters, the longest that Linux accepts for a thread.
  pthread_setname_np(reader->thread.native_handle(), "pump-ipc-reader");
  return BrainConn(std::move(stream), std::move(reader), read_timeout);
}

// Gives no read timeout, so reply_deadline has no limit to offer.
IoResult<BrainConn> BrainConn::connect(std::string_view name) {
  return start(platform::connect_local(name), std::nullopt, nullptr);
}

IoResult<BrainConn> BrainConn::connect_in(std::string_view dir, std::string_view name) {
  return start(platform::connect_local_in(dir, name), std::nullopt, nullptr);
}

IoResult<BrainConn> BrainConn::connect_with_reader(std::string_view name,
                                                   std::chrono::milliseconds read_timeout,
                                                   LoggerPtr logger) {
  return start(platform::connect_local(name), read_timeout, std::move(logger));
}

IoResult<BrainConn> BrainConn::connect_with_reader_in(std::string_view dir, std::string_view name,
                                                      std::chrono::milliseconds read_timeout,
                                                      LoggerPtr logger) {
  return start(platform::connect_local_in(dir, name), read_timeout, std::move(logger));
}

// ---- frames --------------------------------------------------------------------------------

IoStatus BrainConn::send(std::string_view kind, json::Value payload) {
  return note_link(writer_.write(stream_, Envelope::make(kind, std::move(payload))));
}

IoResult<Envelope> BrainConn::read_envelope(Deadline deadline) {
  // Cleared before each frame is read, so a recorded gap belongs to the latest frame and not to an
  // earlier one.
  last_gap_.reset();
  if (!reader_) {
    // Bytes already in the frame reader's buffer are invisible to poll: waiting on the socket then
    // could time out with a frame in hand. The deadline covers only the wait for a frame to begin.
    if (deadline && !frames_.holds_bytes()) QEL_TRY(wait_for_frame(stream_, *deadline));
    return note_link(frames_.read(stream_));
  }
  std::optional<IoResult<Envelope>> item;
  switch (reader_->frames.recv_until(deadline, item)) {
    case RecvStatus::Item:
      // The item can itself be an error: the reader passes on its failed read as its last item.
      // Calls after that one find the channel closed and get the error below.
      return std::move(*item);
    case RecvStatus::TimedOut:
      return Err{read_deadline_elapsed()};
    case RecvStatus::Closed:
      break;
  }
  return Err{IoError::make(IoKind::UnexpectedEof, "brain IPC reader thread ended (conn closed)")};
}

// Returns a point in time and not a duration, so frames that are skipped on the way to the reply
// use up the same allowance instead of renewing it.
Deadline BrainConn::reply_deadline() const {
  if (!read_timeout_) return std::nullopt;
  return std::chrono::steady_clock::now() + *read_timeout_;
}

// The reader sends its last item and ends the channel in one step, so this can be true while items
// are still queued.
bool BrainConn::link_ended() const {
  return link_failed_ || (reader_ && reader_->frames.senders_gone());
}

// ---- the receive loop ----------------------------------------------------------------------

IoResult<BrainEvent> BrainConn::recv_until(Deadline deadline) {
  // Held events arrived before anything still unread, so they go first to keep the order. The
  // deadline plays no part for them.
  if (!held_.empty()) {
    BrainEvent event = std::move(held_.front());
    held_.pop_front();
    // Takes off what hold_stream_event added for this event. The end of a stream was counted as no
    // bytes.
    if (const auto* data = std::get_if<BrainStreamData>(&event)) held_bytes_ -= data->data.size();
    return event;
  }
  return receive(deadline);
}

IoResult<BrainEvent> BrainConn::receive(Deadline deadline) {
  for (;;) {
    Envelope envelope = QEL_TRY(read_envelope(deadline));
    bool dropped = false;
    auto event = decode(std::move(envelope), dropped);
    // A decoding error leaves dropped false, so it is returned as well; only repeats send the loop
    // round again.
    if (!dropped) return event;
  }
}

// Keeps stream data and stream ends that arrive while something else is awaited, and lets other
// events go. decode has already moved the stream's next number on, so data lost here would not
// show up later as a gap.
IoStatus BrainConn::hold_stream_event(BrainEvent&& event) {
  if (const auto* data = std::get_if<BrainStreamData>(&event)) {
    // Tested before adding, so a total of exactly kMaxHeldBytes is still accepted and a refused
    // event leaves the count unchanged.
    if (held_bytes_ + data->data.size() > kMaxHeldBytes)
      return Err{IoError::make(IoKind::InvalidData,
                               "more stream data arrived while waiting for a reply than is held (" +
                                   std::to_string(kMaxHeldBytes) + " bytes)")};
    held_bytes_ += data->data.size();
  } else if (!std::holds_alternative<NetStreamEof>(event)) {
    return {};
  }
  held_.push_back(std::move(event));
  return {};
}

// Goes through what has already arrived, looking for an error from the broker, and returns success
// as soon as nothing more is waiting. Success therefore means no refusal so far, not that the
// broker has accepted the request.
IoStatus BrainConn::check_refused() {
  for (;;) {
    // Direct mode waits for no frame to begin; a frame that has begun is read to its end, which
    // the broker writes whole.
    auto envelope = read_envelope(std::chrono::steady_clock::now());
    if (!envelope) {
      // Running out of time is the normal way out here, because the deadline is the current
      // moment.
      if (envelope.error().kind == IoKind::TimedOut) return {};
      return Err{std::move(envelope).error()};
    }
    bool dropped = false;
    auto event = QEL_TRY(decode(std::move(*envelope), dropped));
    if (dropped) continue;
    if (auto* error = std::get_if<ErrorEvent>(&event))
      return Err{IoError::make(IoKind::Other, std::move(error->message))};
    QEL_TRY(hold_stream_event(std::move(event)));
  }
}

IoResult<BrainEvent> BrainConn::decode(Envelope envelope, bool& dropped) {
  // Both names refer into envelope, which is moved from only in the last return, after they were
  // last used.
  const std::string& kind = envelope.kind;
  const json::Value& p = envelope.payload;
  if (kind == OutputEvent::kind) return decode_output(p, dropped);
  if (kind == Spawned::kind) return record_event<Spawned>(p);
  if (kind == ExitEvent::kind) return record_event<ExitEvent>(p);
  if (kind == SubscribedReply::kind) return record_event<SubscribedReply>(p);
  if (kind == SizeEvent::kind) return record_event<SizeEvent>(p);
  if (kind == DisplacedEvent::kind) return record_event<DisplacedEvent>(p);
  if (kind == ViewerEvictedEvent::kind) return record_event<ViewerEvictedEvent>(p);
  if (kind == AppliedEvent::kind) return record_event<AppliedEvent>(p);
  if (kind == NetStatusReply::kind) return record_event<NetStatusReply>(p);
  if (kind == NetDialed::kind) return record_event<NetDialed>(p);
  if (kind == NetStreamOpened::kind) return record_event<NetStreamOpened>(p);
  if (kind == NetSent::kind) return record_event<NetSent>(p);
  if (kind == NetStreamsReply::kind) return record_event<NetStreamsReply>(p);
  if (kind == NetStreamsSinceReply::kind) return record_event<NetStreamsSinceReply>(p);
  if (kind == SessionsReply::kind) return record_event<SessionsReply>(p);
  if (kind == PairJoinReply::kind) return record_event<PairJoinReply>(p);
  if (kind == NetStreamData::kind) return decode_stream_data(p, dropped);
  if (kind == NetStreamEof::kind) return decode_stream_eof(p);
  if (kind == NetPresenceEvent::kind) return decode_presence(p, dropped);
  if (kind == ErrorEvent::kind) return record_event<ErrorEvent>(p);
  // An unknown kind is no error: the whole envelope is passed on for the caller to interpret.
  return BrainEvent(BrainOther{std::move(envelope)});
}

// The error has the same InvalidData kind as a malformed payload, so last_gap_ is what tells the
// two apart and names the numbering that broke.
IoError BrainConn::gap(EventGap which, std::string message) {
  last_gap_ = which;
  return IoError::make(IoKind::InvalidData, std::move(message));
}

// The base64 text is decoded only for an event that is delivered, straight from the parsed
// value.
IoResult<BrainEvent> BrainConn::decode_output(const json::Value& payload, bool& dropped) {
  const OutputEventView ev = QEL_TRY(read_payload<OutputEventView>(payload));
  // With no watched sessions there is a single counter. If 5 is expected, 4 is dropped, 5 is
  // delivered and makes 6 the next, while 7 is a gap and leaves the counter at 5.
  if (watched_.empty()) {
    if (ev.seq < expected_seq_) return dropped = true, BrainEvent{};
    if (ev.seq > expected_seq_) {
      return Err{gap({EventGap::Of::Output, 0}, "output gap: got seq " + std::to_string(ev.seq) +
                                                    " want " + std::to_string(expected_seq_))};
    }
    expected_seq_ = successor(ev.seq);
  } else {
    // A session not seen before starts at the number of its first event, which is thus delivered.
    // If that is 9, the next expected is 10; a 12 is then accepted and makes it 13, after which 11
    // is dropped as old.
    auto [entry, inserted] = watched_.try_emplace(ev.session_id, ev.seq);
    if (ev.seq < entry->second) return dropped = true, BrainEvent{};
    entry->second = successor(ev.seq);  // jumps forward are accepted while watching
  }
  auto data = QEL_TRY(decode_b64(ev.data_b64));
  return BrainEvent(BrainOutput{ev.session_id, ev.seq, std::move(data)});
}

IoResult<BrainEvent> BrainConn::decode_stream_data(const json::Value& payload, bool& dropped) {
  const NetStreamDataView ev = QEL_TRY(read_payload<NetStreamDataView>(payload));
  // The first event seen of a stream sets where its numbering starts. If it is 10, a second 10 is
  // dropped and 11 is delivered, but 13 in place of 11 is a gap, since a jump would leave bytes
  // missing from the stream.
  auto [entry, inserted] = stream_next_.try_emplace(ev.stream_id, ev.seq);
  if (ev.seq < entry->second) return dropped = true, BrainEvent{};
  if (ev.seq > entry->second) {
    return Err{gap({EventGap::Of::Stream, ev.stream_id},
                   "stream " + std::to_string(ev.stream_id) + " gap: got seq " +
                       std::to_string(ev.seq) + " want " + std::to_string(entry->second))};
  }
  entry->second = successor(ev.seq);
  auto data = QEL_TRY(decode_b64(ev.data_b64));
  return BrainEvent(BrainStreamData{ev.stream_id, ev.seq, std::move(data)});
}

// Nothing follows a stream's end unless it is subscribed again, which numbers it afresh: its
// numbering goes, so a connection that follows stream after stream keeps none of the ended ones.
IoResult<BrainEvent> BrainConn::decode_stream_eof(const json::Value& payload) {
  NetStreamEof ev = QEL_TRY(read_payload<NetStreamEof>(payload));
  stream_next_.erase(ev.stream_id);
  return BrainEvent(std::in_place_type<NetStreamEof>, std::move(ev));
}

IoResult<BrainEvent> BrainConn::decode_presence(const json::Value& payload, bool& dropped) {
  NetPresenceEvent ev = QEL_TRY(read_payload<NetPresenceEvent>(payload));
  // Before the first presence event there is nothing to compare with, so its own number is taken
  // as the expected one and it passes both tests.
  const uint64_t want = presence_next_.value_or(ev.seq);
  if (ev.seq < want) return dropped = true, BrainEvent{};
  if (ev.seq > want) {
    return Err{gap({EventGap::Of::Presence, 0}, "presence gap: got seq " + std::to_string(ev.seq) +
                                                    " want " + std::to_string(want))};
  }
  presence_next_ = successor(ev.seq);
  return BrainEvent(std::move(ev));
}

// Having no session is reported as an error, so a caller cannot mistake it for a session number.
IoResult<uint64_t> BrainConn::active_session() const {
  if (!active_) return Err{IoError::make(IoKind::NotFound, "no active session")};
  return *active_;
}

uint64_t unix_now_ms() {
  return now_unix_ms();
}

}  // namespace qel::daemon
