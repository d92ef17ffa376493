/*
 * Reads one stream's chunks off a shared broker link, cuts them into lines and sends the answer
 * back. Reads that need new bytes go through receive(), which subscribes on first use, skips other
 * streams' events and keeps next_seq_ as the place to resubscribe from after a loss. Bytes
 * received but not yet handed out sit in unread_ from unread_at_ on: peek_first_line() adds to
 * them, and the other reads drain them before going back to the link. Sending shares only the link
 * and has its own closing flag, finished_.
 */
#include "qel/daemon/inbound/inbound_stream.hpp"

namespace qel::daemon {

// Data or an end belonging to another stream leaves the if chain and becomes StreamOther, while an
// error event is returned as an error without comparing any stream id.
IoResult<StreamEvent> stream_event_of(uint64_t stream_id, BrainEvent event) {
  if (auto* data = std::get_if<BrainStreamData>(&event)) {
    if (data->stream_id == stream_id) return StreamEvent(StreamBytes{std::move(data->data)});
  } else if (auto* eof = std::get_if<NetStreamEof>(&event)) {
    if (eof->stream_id == stream_id) return StreamEvent(StreamEnd{});
  } else if (auto* error = std::get_if<ErrorEvent>(&event)) {
    return Err{IoError::make(IoKind::Other, std::move(error->message))};
  }
  return StreamEvent(StreamOther{});
}

IoResult<InboundStream> InboundStream::open(BrainConn& link, uint64_t stream_id,
                                            uint64_t from_seq) {
  InboundStream stream(link, stream_id, from_seq);
  QEL_TRY(stream.subscribe());
  return stream;
}

// The flag is set only after the request succeeded, so a failed subscription is tried again by the
// next read.
IoStatus InboundStream::subscribe() {
  if (subscribed_) return {};
  QEL_TRY(link_->net_stream_subscribe(stream_id_, from_seq_));
  subscribed_ = true;
  return {};
}

// Both the error kind and the stream id of the link's last gap must match, because the link can
// carry several streams.
bool InboundStream::is_own_gap(const IoError& error) const {
  if (error.kind != IoKind::InvalidData) return false;
  const auto gap = link_->last_gap();
  return gap && gap->of == BrainConn::EventGap::Of::Stream && gap->stream_id == stream_id_;
}

// Having received chunks 0 to 4, next_seq_ is 5 and the replay starts there. While recovering_ is
// set, further gaps cause no second subscription.
IoStatus InboundStream::recover(IoError error) {
  if (recovering_) return {};
  QEL_TRY(link_->net_stream_subscribe(stream_id_, next_seq_));
  recovering_ = std::move(error);
  return {};
}

IoResult<std::optional<std::vector<uint8_t>>> InboundStream::next_bytes(Deadline deadline) {
  using Bytes = std::optional<std::vector<uint8_t>>;
  if (has_unread()) return Bytes(take_kept());
  return receive(deadline);
}

std::vector<uint8_t> InboundStream::take_kept() {
  std::vector<uint8_t> rest(unread_.begin() + static_cast<std::ptrdiff_t>(unread_at_),
                            unread_.end());
  unread_.clear();
  unread_at_ = 0;
  return rest;
}

IoResult<std::optional<json::Value>> InboundStream::peek_first_line(size_t max_bytes,
                                                                    Deadline deadline) {
  using Line = std::optional<json::Value>;
  auto parse = [](std::string_view bytes) {
    auto value = json::parse(bytes);
    return value ? Line(std::move(*value)) : Line();
  };
  auto too_long = [&] {
    return IoError::make(IoKind::InvalidData,
                         "first line longer than " + std::to_string(max_bytes) + " bytes");
  };
  // Bytes before `searched` are known to hold no line feed, so each round scans only what the last
  // chunk added.
  size_t searched = unread_at_;
  for (;;) {
    const size_t feed = unread_.find('\n', searched);
    if (feed != std::string::npos) {
      // The line feed itself is not counted: with max_bytes 5, a line of exactly 5 bytes passes.
      if (feed - unread_at_ > max_bytes) return Err{too_long()};
      return parse(std::string_view(unread_).substr(unread_at_, feed - unread_at_));
    }
    // Stops a peer that never sends a line feed; the buffer can exceed max_bytes by at most the
    // last chunk.
    if (unread_.size() - unread_at_ > max_bytes) return Err{too_long()};
    searched = unread_.size();
    auto bytes = QEL_TRY(receive(deadline));
    if (!bytes) return parse(std::string_view(unread_).substr(unread_at_));
    unread_.append(bytes->begin(), bytes->end());
  }
}

IoResult<std::optional<std::vector<uint8_t>>> InboundStream::receive(Deadline deadline) {
  using Bytes = std::optional<std::vector<uint8_t>>;
  QEL_TRY(subscribe());
  // Calls itself once with a real deadline, so the inner call skips this branch. The bound covers
  // the whole receive: events of other streams do not extend it.
  if (!deadline && idle_bound_) {
    auto bytes = receive(std::chrono::steady_clock::now() + *idle_bound_);
    if (!bytes && bytes.error().kind == IoKind::TimedOut)
      return Err{IoError::make(IoKind::TimedOut, "no data on the stream for " +
                                                     std::to_string(idle_bound_->count()) + " ms")};
    return bytes;
  }
  while (!ended_) {
    Deadline wait = deadline;
    // The earlier limit wins: a caller's deadline 3 s away beats the 10 s recovery wait, one 30 s
    // away does not.
    if (recovering_) {
      const auto idle = std::chrono::steady_clock::now() + kGapRecoveryIdle;
      if (!wait || idle < *wait) wait = idle;
    }
    auto event = link_->recv_until(wait);
    if (!event) {
      if (is_own_gap(event.error())) {
        QEL_TRY(recover(std::move(event).error()));
        continue;
      }
      // If the caller's deadline has not passed, it was the recovery wait that ran out, so the
      // original gap is reported instead of a timeout.
      if (recovering_ && event.error().kind == IoKind::TimedOut &&
          (!deadline || std::chrono::steady_clock::now() < *deadline))
        return Err{*recovering_};
      return Err{std::move(event).error()};
    }
    if (auto* data = std::get_if<BrainStreamData>(&*event); data && data->stream_id == stream_id_) {
      next_seq_ = data->seq + 1;
      recovering_.reset();
      return Bytes(std::move(data->data));
    }
    if (auto* eof = std::get_if<NetStreamEof>(&*event); eof && eof->stream_id == stream_id_) {
      // The end carries the number after the last chunk. With next_seq_ at 5, an end at 5 is
      // complete; an end at 8 means chunks 5 to 7 are missing.
      if (eof->next_seq <= next_seq_) {
        ended_ = true;
        break;
      }
      // Chunks before the end never came: an end queued before a new subscription is skipped,
      // the one after its replay comes once the chunks have.
      QEL_TRY(recover(IoError::make(IoKind::InvalidData,
                                    "stream " + std::to_string(stream_id_) + " ended after " +
                                        std::to_string(eof->next_seq) + " chunks, " +
                                        std::to_string(next_seq_) + " arrived")));
      continue;
    }
    // Called only for its error case; other events are dropped here.
    QEL_TRY(stream_event_of(stream_id_, std::move(*event)));
  }
  return Bytes();
}

// Overwrites the buffer, so it must be drained first; next_line() ensures this by taking its bytes
// from next_bytes(), which empties it.
void InboundStream::take_unread(std::vector<uint8_t> bytes) {
  unread_.assign(bytes.begin(), bytes.end());
  unread_at_ = 0;
}

std::optional<std::string_view> InboundStream::next_unread_line() {
  std::string_view rest(unread_);
  rest.remove_prefix(unread_at_);
  auto line = lines_.next_line(rest);
  // lines_ shortens `rest` from the front: with 10 bytes buffered and 4 left, unread_at_ becomes
  // 6.
  unread_at_ = unread_.size() - rest.size();
  return line;
}

IoResult<std::optional<std::string>> InboundStream::next_line(Deadline deadline) {
  using Line = std::optional<std::string>;
  for (;;) {
    if (auto line = next_unread_line()) return Line(std::string(*line));
    auto bytes = QEL_TRY(next_bytes(deadline));
    if (!bytes) return Line();
    take_unread(std::move(*bytes));
  }
}

IoStatus InboundStream::send(std::span<const uint8_t> bytes, bool finish) {
  if (finished_) return Err{IoError::make(IoKind::BrokenPipe, "stream already finished")};
  // An earlier send the broker refused ends the answer here, rather than after everything that
  // was still to come has been sent to nobody.
  QEL_TRY(link_->check_refused());
  QEL_TRY(link_->net_stream_send(stream_id_, bytes, std::nullopt, finish));
  // Reached only when the send succeeded, so a failed closing send leaves finish() free to try
  // again.
  finished_ = finish;
  return {};
}

IoStatus InboundStream::send_text(std::string_view text, bool finish) {
  return send({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, finish);
}

IoStatus InboundStream::finish() {
  if (finished_) return {};
  return send({}, true);
}

}  // namespace qel::daemon
