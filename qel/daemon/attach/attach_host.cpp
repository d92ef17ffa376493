#include "qel/daemon/attach/attach_host.hpp"

#include <deque>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/clock.hpp"
#include "qel/base/steady_clock.hpp"
#include "qel/daemon/inbound/host_access.hpp"
#include "qel/net/records/attach.hpp"
#include "qel/net/records/ndjson.hpp"

namespace qel::daemon {
namespace {

using net::AttachRecord;
using Step = IoResult<std::optional<AttachOutcome>>;

constexpr std::chrono::milliseconds kRewatchSpacing{200};

enum class Control { Pending, Controller, Viewer };

bool is_output_gap(const BrainConn& link, const IoError& error) {
  if (error.kind != IoKind::InvalidData) return false;
  const auto gap = link.last_gap();
  return gap && gap->of == BrainConn::EventGap::Of::Output;
}

class Attachment {
 public:
  Attachment(BrainConn& link, BrainConn& sender, uint64_t stream_id, const AttachTarget& target,
             std::string_view asker, const store::DataHome& home, const AttachHostOptions& options)
      : link_(link),
        sender_(sender),
        stream_id_(stream_id),
        target_(target),
        asker_(asker),
        home_(home),
        options_(options) {}

  // Goes on from what an earlier read of the stream on the same link has taken: those bytes
  // first, then the end when that read saw it, then the link.
  IoResult<AttachOutcome> run(std::vector<uint8_t> kept, bool ended) {
    if (!kept.empty()) {
      auto step = QEL_TRY(on_bytes(kept));
      if (step) return std::move(*step);
    }
    if (ended) {
      auto step = QEL_TRY(handle(BrainEvent(NetStreamEof{stream_id_, 0})));
      if (step) return std::move(*step);
    }
    return run();
  }

  IoResult<AttachOutcome> run() {
    for (;;) {
      auto event = wait();
      if (!event) return failed_wait(std::move(event).error());
      auto step = QEL_TRY(handle(std::move(*event)));
      if (step) return std::move(*step);
    }
  }

 private:
  // ---- waiting --------------------------------------------------------------------------------

  // A controller's subscription (also one not yet answered: the broker may send the first
  // frames before its answer) is numbered strictly; a skipped frame is asked for again once
  // per wait, and a second skip at the same number means the ring no longer holds it.
  bool strict() const {
    return started_ && intent_ != net::AttachIntent::Viewer && control_ != Control::Viewer;
  }

  IoResult<BrainEvent> wait() {
    std::optional<uint64_t> resubscribed_at;
    for (;;) {
      auto event = link_.recv_until(std::nullopt);
      if (event) {
        if (drop_answers_ > 0 && std::holds_alternative<SubscribedReply>(*event)) {
          --drop_answers_;  // the answer to a re-subscription after a gap
          continue;
        }
        return event;
      }
      if (!strict() || !is_output_gap(link_, event.error())) return event;
      const uint64_t missing = link_.next_output_seq();
      if (resubscribed_at == missing) {
        behind_floor_ = missing;
        return Err{controller_irrecoverably_behind(missing)};
      }
      QEL_TRY(link_.attach(target_.session_id, missing, net::AttachIntent::Control, asker_));
      resubscribed_at = missing;
      ++drop_answers_;
    }
  }

  IoResult<AttachOutcome> failed_wait(IoError error) {
    if (behind_floor_) {
      const AttachRecord notice{net::AttachOutput{*behind_floor_, b64_encode(kTruncationNotice)}};
      (void)send(notice, true);
    }
    release_control();
    return Err{std::move(error)};
  }

  // ---- answering the peer -----------------------------------------------------------------

  // Sends carry no op id, so nothing is awaited; a send the broker refused shows as an error
  // event on the send connection, looked for after every send. The finishing send is waited
  // for (the broker serves a connection in order and answers a status request after it), so
  // the stream is closed with it before anything else can close it from another connection.
  IoStatus send_bytes(std::string_view bytes, bool finish) {
    QEL_TRY(sender_.net_stream_send(stream_id_,
                                    {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                    std::nullopt, finish));
    if (finish) QEL_TRY(sender_.net_status());
    for (;;) {
      auto answer = sender_.recv_until(std::chrono::steady_clock::now());
      if (!answer) {
        if (answer.error().kind == IoKind::TimedOut) return {};
        return Err{std::move(answer).error()};
      }
      if (auto* error = std::get_if<ErrorEvent>(&*answer))
        return Err{IoError::make(IoKind::Other, error->message)};
    }
  }
  IoStatus send(const AttachRecord& record, bool finish = false) {
    return send_bytes(net::encode_ndjson_line(record), finish);
  }
  IoStatus finish_empty() { return send_bytes({}, true); }

  // ---- rest ---------------------------------------------------------------------------------

  void rest_event(RestEvent event) {
    if (options_.rest)
      (void)options_.rest->apply_rest_event(target_.endpoint, event, now_unix_ms(), std::nullopt);
  }
  // Lets the session rest, when this attachment holds its control.
  void release_control() {
    if (control_ == Control::Controller) rest_event(RestEvent::Detach);
  }

  // ---- events -------------------------------------------------------------------------------

  bool ours(uint64_t session_id) const { return started_ && session_id == target_.session_id; }

  Step handle(BrainEvent event) {
    using None = std::optional<AttachOutcome>;
    if (auto* output = std::get_if<BrainOutput>(&event)) {
      if (!ours(output->session_id)) return None();
      QEL_TRY(send(AttachRecord{net::AttachOutput{output->seq, b64_encode(output->data)}}));
      return None();
    }
    if (auto* size = std::get_if<SizeEvent>(&event)) {
      if (!ours(size->session_id)) return None();
      QEL_TRY(send(AttachRecord{net::AttachSize{size->rows, size->cols}}));
      return None();
    }
    if (auto* exit = std::get_if<ExitEvent>(&event)) {
      if (!ours(exit->session_id)) return None();
      QEL_TRY(send(AttachRecord{net::AttachExit{exit->code}}, true));
      release_control();
      return AttachOutcome{AttachOutcome::Exited{exit->code}};
    }
    if (auto* displaced = std::get_if<DisplacedEvent>(&event)) {
      if (!ours(displaced->session_id)) return None();
      QEL_TRY(send(AttachRecord{net::AttachDisplaced{displaced->by}}, true));
      return AttachOutcome{AttachOutcome::Displaced{}};
    }
    if (auto* evicted = std::get_if<ViewerEvictedEvent>(&event)) {
      if (!ours(evicted->session_id)) return None();
      QEL_TRY(rewatch());
      return None();
    }
    if (auto* answer = std::get_if<SubscribedReply>(&event)) {
      if (!ours(answer->session_id)) return None();
      return on_answer(answer->outcome);
    }
    if (auto* data = std::get_if<BrainStreamData>(&event)) {
      if (data->stream_id != stream_id_) return None();
      return on_bytes(data->data);
    }
    if (auto* eof = std::get_if<NetStreamEof>(&event)) {
      if (eof->stream_id != stream_id_) return None();
      QEL_TRY(finish_empty());
      release_control();
      if (started_) (void)link_.unsubscribe(target_.session_id);
      return AttachOutcome{AttachOutcome::Detached{}};
    }
    if (auto* error = std::get_if<ErrorEvent>(&event)) {
      release_control();
      return Err{IoError::make(IoKind::Other, error->message)};
    }
    return None();
  }

  Step on_answer(const SubscribeOutcome& outcome) {
    using None = std::optional<AttachOutcome>;
    if (std::holds_alternative<SubscribeViewer>(outcome)) {
      control_ = Control::Viewer;
      queued_.clear();
      queued_bytes_ = 0;
      return None();
    }
    if (std::holds_alternative<SubscribeBusyControlled>(outcome)) {
      QEL_TRY(finish_empty());
      return AttachOutcome{AttachOutcome::Refused{}};
    }
    // Controller or took_control.
    control_ = Control::Controller;
    rest_event(RestEvent::Wake);
    while (!queued_.empty()) {
      auto [op_id, bytes] = std::move(queued_.front());
      queued_.pop_front();
      QEL_TRY(link_.input_acked(op_id, bytes));
    }
    queued_bytes_ = 0;
    return None();
  }

  IoStatus rewatch() {
    if (last_rewatch_ms_) {
      const uint64_t since = now_ms() - *last_rewatch_ms_;
      if (since < static_cast<uint64_t>(kRewatchSpacing.count()))
        sleep(kRewatchSpacing - std::chrono::milliseconds(since));
    }
    // Stamped as the request goes out: the spacing is between requests.
    last_rewatch_ms_ = now_ms();
    return link_.watch_live(target_.session_id, asker_);
  }

  Step on_bytes(const std::vector<uint8_t>& bytes) {
    std::string_view received(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (auto line = lines_.next_line(received)) {
      auto record = net::read_ndjson_line<AttachRecord>(*line);
      if (!record) continue;
      auto step = QEL_TRY(on_record(std::move(*record)));
      if (step) return step;
    }
    return std::optional<AttachOutcome>();
  }

  Step on_record(AttachRecord record) {
    using None = std::optional<AttachOutcome>;
    if (auto* request = std::get_if<net::AttachRequest>(&record.value)) {
      if (requested_) return None();  // one request per stream
      requested_ = true;
      return on_request(*request);
    }
    const bool may_drive = started_ && intent_ != net::AttachIntent::Viewer;
    if (auto* input = std::get_if<net::AttachInput>(&record.value)) {
      if (!may_drive) return None();
      auto bytes = b64_decode(input->data_b64);
      if (!bytes)
        return Err{IoError::make(IoKind::InvalidData, "bad input data: " + bytes.error())};
      if (control_ == Control::Pending) {
        queued_bytes_ += bytes->size();
        if (queued_bytes_ > options_.max_queued_input)
          return Err{IoError::make(IoKind::InvalidData,
                                   "input queued before control was granted exceeds " +
                                       std::to_string(options_.max_queued_input) + " bytes")};
        queued_.emplace_back(input->op_id, std::move(*bytes));
      } else if (control_ == Control::Controller) {
        QEL_TRY(link_.input(input->op_id, *bytes));
      }
      return None();
    }
    if (auto* resize = std::get_if<net::AttachResize>(&record.value)) {
      if (may_drive) (void)link_.resize(resize->rows, resize->cols);
      return None();
    }
    return None();  // kinds only the host sends
  }

  Step on_request(const net::AttachRequest& request) {
    using None = std::optional<AttachOutcome>;
    if (request.session_id != target_.session_id ||
        host_refuses(home_, target_.endpoint, asker_, false, options_.self)) {
      QEL_TRY(finish_empty());
      return AttachOutcome{AttachOutcome::Refused{}};
    }
    intent_ = request.intent;
    if (intent_ == net::AttachIntent::Viewer) {
      QEL_TRY(link_.watch_from(target_.session_id, request.from_seq, asker_));
    } else {
      QEL_TRY(link_.attach(target_.session_id, request.from_seq, intent_, asker_));
    }
    started_ = true;
    return None();
  }

  uint64_t now_ms() const {
    return options_.steady_now_ms ? options_.steady_now_ms() : steady_.now_ms();
  }
  void sleep(std::chrono::milliseconds d) const {
    if (options_.sleep) {
      options_.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }

  BrainConn& link_;
  BrainConn& sender_;
  const uint64_t stream_id_;
  const AttachTarget& target_;
  const std::string asker_;
  const store::DataHome& home_;
  const AttachHostOptions& options_;
  SteadyClock steady_;

  net::NdjsonLineBuffer lines_;
  bool requested_ = false;
  bool started_ = false;
  net::AttachIntent intent_ = net::AttachIntent::Viewer;
  Control control_ = Control::Pending;
  std::deque<std::pair<uint64_t, std::vector<uint8_t>>> queued_;
  size_t queued_bytes_ = 0;
  std::optional<uint64_t> last_rewatch_ms_;
  size_t drop_answers_ = 0;
  std::optional<uint64_t> behind_floor_;
};

}  // namespace

IoResult<AttachOutcome> serve_attach(BrainConn& link, const BrokerSocket& broker,
                                     uint64_t stream_id, const AttachTarget& target,
                                     std::string_view asker, const store::DataHome& home,
                                     uint64_t from_seq, const AttachHostOptions& options) {
  QEL_TRY(link.net_stream_subscribe(stream_id, from_seq));
  BrainConn sender = QEL_TRY(connect_broker(broker));
  auto held = options.cancel ? options.cancel->hold(sender) : CancelScope::Hold();
  return Attachment(link, sender, stream_id, target, asker, home, options).run();
}

IoResult<AttachOutcome> serve_attach(InboundStream& stream, const BrokerSocket& broker,
                                     const AttachTarget& target, std::string_view asker,
                                     const store::DataHome& home,
                                     const AttachHostOptions& options) {
  BrainConn sender = QEL_TRY(connect_broker(broker));
  auto held = options.cancel ? options.cancel->hold(sender) : CancelScope::Hold();
  return Attachment(stream.link(), sender, stream.id(), target, asker, home, options)
      .run(stream.take_kept(), stream.ended());
}

InboundHandler attach_handler(std::shared_ptr<RestStates> rest) {
  return [rest = std::move(rest)](InboundCall& call) {
    const std::optional<std::string> endpoint =
        attach_session_endpoint(call.link(), call.first_line);
    if (!endpoint) return refuse_stream(call, std::string(kAttachRefused));
    const AttachTarget target{call.first_line.find("session_id")->as_uint(), *endpoint};
    AttachHostOptions options;
    options.rest = rest.get();
    options.cancel = &call.cancel;
    if (!call.self.empty()) options.self = call.self;
    return DispatchOutcome::from(
        serve_attach(call.stream, call.broker, target, call.remote, call.home, options));
  };
}

}  // namespace qel::daemon
