/*
 * Pairs plain records with the Schema specializations that map their members to JSON keys. A
 * record's kind goes into the envelope and its Schema shapes the payload; record_envelope joins
 * the two, and the named builders do the same from loose arguments. A new message therefore needs
 * a struct with a kind, a Schema and, if wanted, a builder. Members and schema entries are matched
 * by hand, so a member left out of its Schema compiles but does not travel.
 */
#pragma once
// Session events the broker pushes to subscribers, the "error" reply, the session listing,
// endpoint input and the restart reply.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/envelope.hpp"

namespace qel::daemon {

// Terminal output. Its kind and keys are named once here: the owned record, the view below and
// output_frame's hand-built text all spell them from these.
struct OutputEvent {
  static constexpr std::string_view kind = "output";
  static constexpr std::string_view kSessionIdKey = "session_id";
  static constexpr std::string_view kSeqKey = "seq";
  static constexpr std::string_view kDataKey = "data_b64";
  uint64_t session_id = 0;
  uint64_t seq = 0;
  std::string data_b64;
  bool operator==(const OutputEvent&) const = default;
};

// The same record read without copying its base64 text (see TextViewCodec).
struct OutputEventView {
  // data_b64 points into text owned elsewhere, so the view must not outlive the payload it was
  // read from. It has no kind of its own; OutputEvent::kind names the message.
  uint64_t session_id = 0;
  uint64_t seq = 0;
  std::string_view data_b64;
};

// code is empty when there is no exit code to report. The member is signed, so codes above
// 0x7FFFFFFF show as negative numbers: 0xFFFFFFFE would be -2.
struct ExitEvent {
  static constexpr std::string_view kind = "exit";
  uint64_t session_id = 0;
  std::optional<int32_t> code;  // 0xFFFFFFFF travels as -1
  bool operator==(const ExitEvent&) const = default;
};

struct SizeEvent {
  static constexpr std::string_view kind = "size";
  uint64_t session_id = 0;
  uint16_t rows = 0;
  uint16_t cols = 0;
  bool operator==(const SizeEvent&) const = default;
};

// op_id ties the event to one operation, and applied_now tells whether it was applied this time.
struct AppliedEvent {
  static constexpr std::string_view kind = "applied";
  uint64_t session_id = 0;
  uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const AppliedEvent&) const = default;
};

struct ViewerEvictedEvent {
  static constexpr std::string_view kind = "viewer_evicted";
  uint64_t session_id = 0;
  bool operator==(const ViewerEvictedEvent&) const = default;
};

// by holds the label given to displaced_event_envelope. It is an owned string, so the caller's
// text need not live on after the call.
struct DisplacedEvent {
  static constexpr std::string_view kind = "displaced";
  uint64_t session_id = 0;
  std::string by;
  bool operator==(const DisplacedEvent&) const = default;
};

// The text is the whole content: there is no error code, session id or op_id, so a reader has to
// relate the error to its request by other means.
struct ErrorEvent {
  static constexpr std::string_view kind = "error";
  std::string message;
  bool operator==(const ErrorEvent&) const = default;
};

// Has no kind because it is not a message of its own: it travels as an element of
// SessionsReply::sessions. An empty controller_by means that no controller is named.
struct SessionInfo {
  uint64_t session_id = 0;
  std::string endpoint;
  uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;
  bool operator==(const SessionInfo&) const = default;
};

// Answers the "sessions" request under a different kind, so the two cannot be confused when
// envelopes are told apart by kind.
struct SessionsReply {
  static constexpr std::string_view kind = "sessions-reply";
  std::vector<SessionInfo> sessions;
  bool operator==(const SessionsReply&) const = default;
};

// Requests without a record: their payload is null and never read.
inline constexpr std::string_view kSessionsKind = "sessions";
inline constexpr std::string_view kBrainRestartKind = "brain-restart";

// The input is base64 text because a JSON string cannot carry arbitrary bytes. The target is named
// by endpoint, not by session id.
struct EndpointInputReq {
  static constexpr std::string_view kind = "endpoint-input";
  std::string endpoint;
  std::string data_b64;
  bool operator==(const EndpointInputReq&) const = default;
};

// Names the endpoint again, so the reply can be matched to its EndpointInputReq, which carries no
// operation id.
struct EndpointInjected {
  static constexpr std::string_view kind = "endpoint-injected";
  std::string endpoint;
  bool delivered = false;
  bool operator==(const EndpointInjected&) const = default;
};

// The reply's kind, "brain-restarted", differs from the request's "brain-restart" by two letters.
// The kind alone does not mean a restart was granted; honored says so.
struct BrainRestarted {
  static constexpr std::string_view kind = "brain-restarted";
  bool honored = false;
  bool operator==(const BrainRestarted&) const = default;
};

// Takes raw bytes and does the base64 itself, so callers must not encode first. Every 3 bytes
// become 4 characters: 8192 bytes give about 10.9 KB of text.
Envelope output_event_envelope(uint64_t session_id, uint64_t seq, std::span<const uint8_t> bytes);
// rows comes before cols and both have the same type, so swapped arguments compile without
// complaint.
Envelope size_event_envelope(uint64_t session_id, uint16_t rows, uint16_t cols);
Envelope applied_event_envelope(uint64_t session_id, uint64_t op_id, bool applied_now);
Envelope viewer_evicted_envelope(uint64_t session_id);
Envelope displaced_event_envelope(uint64_t session_id, std::string_view label);
Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered);

// Wraps any catalogue record under its own kind.
template <class T>
Envelope record_envelope(const T& record) {
  // The kind comes from the type, so a record without one, such as SessionInfo, does not compile
  // here.
  return Envelope::make(T::kind, to_payload(record));
}

}  // namespace qel::daemon

namespace qel::json {

// The order of the entries is the order of the keys in the payload.
template <>
struct Schema<daemon::OutputEvent> {
  using T = daemon::OutputEvent;
  static constexpr std::string_view name = "OutputEvent";
  static constexpr auto fields = std::tuple{
      required<&T::session_id>(T::kSessionIdKey),
      required<&T::seq>(T::kSeqKey),
      required<&T::data_b64>(T::kDataKey),
  };
};

// Repeats the name, keys and order of the owned schema above, with only the codec of the text
// changed. A key added to one must be added to the other, or the two would read different
// messages.
template <>
struct Schema<daemon::OutputEventView> {
  using T = daemon::OutputEventView;
  using Owned = daemon::OutputEvent;
  static constexpr std::string_view name = "OutputEvent";
  static constexpr auto fields = std::tuple{
      required<&T::session_id>(Owned::kSessionIdKey),
      required<&T::seq>(Owned::kSeqKey),
      required<&T::data_b64, daemon::TextViewCodec>(Owned::kDataKey),
  };
};

// Unlike the optional keys of the network messages, code does not pass Omit::IfNone, so how an
// empty code is written is left to the default of optional.
template <>
struct Schema<daemon::ExitEvent> {
  using T = daemon::ExitEvent;
  static constexpr std::string_view name = "ExitEvent";
  static constexpr auto fields = std::tuple{
      required<&T::session_id>("session_id"),
      optional<&T::code>("code"),
  };
};

template <>
struct Schema<daemon::SizeEvent> {
  using T = daemon::SizeEvent;
  static constexpr std::string_view name = "SizeEvent";
  static constexpr auto fields = std::tuple{
      required<&T::session_id>("session_id"),
      required<&T::rows>("rows"),
      required<&T::cols>("cols"),
  };
};

// applied_now is defaulted, not required, so a payload without it is still accepted and the flag
// stays false.
template <>
struct Schema<daemon::AppliedEvent> {
  using T = daemon::AppliedEvent;
  static constexpr std::string_view name = "AppliedEvent";
  static constexpr auto fields = std::tuple{
      required<&T::session_id>("session_id"),
      required<&T::op_id>("op_id"),
      defaulted<&T::applied_now>("applied_now"),
  };
};

template <>
struct Schema<daemon::ViewerEvictedEvent> {
  using T = daemon::ViewerEvictedEvent;
  static constexpr std::string_view name = "ViewerEvictedEvent";
  static constexpr auto fields = std::tuple{required<&T::session_id>("session_id")};
};

template <>
struct Schema<daemon::DisplacedEvent> {
  using T = daemon::DisplacedEvent;
  static constexpr std::string_view name = "DisplacedEvent";
  static constexpr auto fields = std::tuple{
      required<&T::session_id>("session_id"),
      required<&T::by>("by"),
  };
};

template <>
struct Schema<daemon::ErrorEvent> {
  using T = daemon::ErrorEvent;
  static constexpr std::string_view name = "ErrorEvent";
  static constexpr auto fields = std::tuple{required<&T::message>("message")};
};

// Only the id is required, since an entry is of no use without it; the other keys may be absent.
template <>
struct Schema<daemon::SessionInfo> {
  using T = daemon::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  static constexpr auto fields = std::tuple{
      required<&T::session_id>("session_id"),
      defaulted<&T::endpoint>("endpoint"),
      defaulted<&T::resume_seq>("resume_seq"),
      optional<&T::controller_by>("controller_by"),
  };
};

// A reply without the key counts as an empty listing, not as an error.
template <>
struct Schema<daemon::SessionsReply> {
  using T = daemon::SessionsReply;
  static constexpr std::string_view name = "SessionsReply";
  static constexpr auto fields = std::tuple{defaulted<&T::sessions>("sessions")};
};

template <>
struct Schema<daemon::EndpointInputReq> {
  using T = daemon::EndpointInputReq;
  static constexpr std::string_view name = "EndpointInputReq";
  static constexpr auto fields = std::tuple{
      required<&T::endpoint>("endpoint"),
      required<&T::data_b64>("data_b64"),
  };
};

// delivered is required, unlike applied_now above: the outcome is the point of this reply and must
// be stated.
template <>
struct Schema<daemon::EndpointInjected> {
  using T = daemon::EndpointInjected;
  static constexpr std::string_view name = "EndpointInjected";
  static constexpr auto fields = std::tuple{
      required<&T::endpoint>("endpoint"),
      required<&T::delivered>("delivered"),
  };
};

template <>
struct Schema<daemon::BrainRestarted> {
  using T = daemon::BrainRestarted;
  static constexpr std::string_view name = "BrainRestarted";
  static constexpr auto fields = std::tuple{required<&T::honored>("honored")};
};

}  // namespace qel::json
