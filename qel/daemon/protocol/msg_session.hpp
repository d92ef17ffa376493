/*
 * Models the session control messages as plain comparable structs and tells the JSON layer how to
 * read and write them. A message sent on its own has a `kind` string; the four outcome structs
 * have none, because they travel inside SubscribedReply. Most records get their JSON form from a
 * Schema whose `fields` tuple ties members to keys. SubscribedReply has a Codec of its own
 * instead, because the outcome's keys are merged into the reply's object. A new member needs both
 * a struct field and an entry in the matching schema, or it stays out of the JSON.
 */
#pragma once
// Session control messages: create a pseudo-console session, follow it, type into it, resize
// it, stop following it, kill it, and the broker's two replies.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/daemon/protocol/envelope.hpp"
#include "qel/net/records/attach.hpp"

namespace qel::daemon {

// What a subscriber asks for; the peer attach record carries the same value.
using net::AttachIntent;

struct SpawnReq {
  static constexpr std::string_view kind = "spawn";
  std::string program;
  std::vector<std::string> args;
  // Zero is just the value before a read: the schema requires both sizes, and a number past 65535
  // is refused, not wrapped.
  uint16_t rows = 0;
  uint16_t cols = 0;
  std::string endpoint;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // written in ascending byte order of the names
  std::optional<std::string> translation_binary;
  bool operator==(const SpawnReq&) const = default;
};

struct Spawned {
  static constexpr std::string_view kind = "spawned";
  uint64_t session_id = 0;
  // When empty this is written as null, not left out.
  std::optional<uint32_t> pid;
  bool operator==(const Spawned&) const = default;
};

struct SubscribeReq {
  static constexpr std::string_view kind = "subscribe";
  uint64_t session_id = 0;
  uint64_t from_seq = 0;
  AttachIntent intent = AttachIntent::Control;  // what a request without intent asks for
  std::optional<std::string> by;
  bool operator==(const SubscribeReq&) const = default;
};

// Three of the four outcomes are empty structs: the type alone is the answer, and the variant's
// tag turns it into the role string.
struct SubscribeController {
  bool operator==(const SubscribeController&) const = default;
};
struct SubscribeViewer {
  bool operator==(const SubscribeViewer&) const = default;
};
// Not attached: `by` is the current controller's label, or "viewer cap reached".
struct SubscribeBusyControlled {
  std::string by;
  bool operator==(const SubscribeBusyControlled&) const = default;
};
struct SubscribeTookControl {
  bool operator==(const SubscribeTookControl&) const = default;
};
using SubscribeOutcome = std::variant<SubscribeController, SubscribeViewer, SubscribeBusyControlled,
                                      SubscribeTookControl>;

// Written as {"session_id":N,"role":...} with the outcome's keys in the same object.
struct SubscribedReply {
  static constexpr std::string_view kind = "subscribed";
  uint64_t session_id = 0;
  // A default-made reply holds the first alternative, SubscribeController, so set this before
  // sending any other answer.
  SubscribeOutcome outcome;
  bool operator==(const SubscribedReply&) const = default;
};

struct UnsubscribeReq {
  static constexpr std::string_view kind = "unsubscribe";
  uint64_t session_id = 0;
  bool operator==(const UnsubscribeReq&) const = default;
};

struct InputReq {
  static constexpr std::string_view kind = "input";
  uint64_t session_id = 0;
  std::string data_b64;
  // Left out of the JSON when unset, whereas `ack` below is written even at its default of true.
  std::optional<uint64_t> op_id;
  bool ack = true;
  bool operator==(const InputReq&) const = default;
};

struct ResizeReq {
  static constexpr std::string_view kind = "resize";
  uint64_t session_id = 0;
  uint16_t rows = 0;
  uint16_t cols = 0;
  bool operator==(const ResizeReq&) const = default;
};

struct KillReq {
  static constexpr std::string_view kind = "kill";
  uint64_t session_id = 0;
  bool operator==(const KillReq&) const = default;
};

Envelope subscribed_reply_envelope(uint64_t session_id, SubscribeOutcome outcome);

}  // namespace qel::daemon

namespace qel::json {

template <>
struct Schema<daemon::SpawnReq> {
  using T = daemon::SpawnReq;
  static constexpr std::string_view name = "SpawnReq";
  // The order here is both the order of the written keys and the positions in the array form, so
  // moving an entry changes both. Given just program, rows and cols, args is written as [] and
  // endpoint as an empty string, while cwd, env and translation_binary are left out.
  static constexpr auto fields = std::tuple{
      required<&T::program>("program"),
      defaulted<&T::args>("args"),
      required<&T::rows>("rows"),
      required<&T::cols>("cols"),
      defaulted<&T::endpoint>("endpoint"),
      optional<&T::cwd>("cwd", Omit::IfNone),
      defaulted<&T::env>("env", Omit::IfEmpty),
      optional<&T::translation_binary>("translation_binary", Omit::IfNone),
  };
};

template <>
struct Schema<daemon::Spawned> {
  using T = daemon::Spawned;
  static constexpr std::string_view name = "Spawned";
  static constexpr auto fields = std::tuple{
      required<&T::session_id>("session_id"),
      optional<&T::pid>("pid"),
  };
};

template <>
struct Schema<daemon::SubscribeReq> {
  using T = daemon::SubscribeReq;
  static constexpr std::string_view name = "SubscribeReq";
  // A missing intent becomes Control, but an explicit null is refused; for `by`, null and a
  // missing key both mean empty.
  static constexpr auto fields = std::tuple{
      required<&T::session_id>("session_id"),
      required<&T::from_seq>("from_seq"),
      defaulted<&T::intent>("intent"),
      optional<&T::by>("by", Omit::IfNone),
  };
};

template <>
struct Schema<daemon::SubscribeBusyControlled> {
  using T = daemon::SubscribeBusyControlled;
  static constexpr std::string_view name = "SubscribeOutcome::BusyControlled";
  static constexpr auto fields = std::tuple{required<&T::by>("by")};
};

// Only ever carried among the members of SubscribedReply, so it has no array form.
template <>
struct TaggedSchema<daemon::SubscribeOutcome> {
  static constexpr std::string_view name = "SubscribeOutcome";
  static constexpr std::string_view tag_key = "role";
  // Matched by position to the alternatives of SubscribeOutcome: index 2 is
  // SubscribeBusyControlled, so its tag is busy_controlled. Reorder or extend both lists together.
  static constexpr std::array<std::string_view, 4> tags{"controller", "viewer", "busy_controlled",
                                                        "took_control"};
  static constexpr bool allow_array = false;
};

template <>
struct Codec<daemon::SubscribedReply> {
  using T = daemon::SubscribedReply;
  using OutcomeCodec = Codec<daemon::SubscribeOutcome>;
  static std::string expected() { return "struct SubscribedReply"; }
  static ReadStatus read(const Value& v, T& out, const ReadOptions& opts);
  template <class W>
  static void write(W& w, const T& r) {
    w.begin_object();
    w.key("session_id");
    w.u64(r.session_id);
    // Adds `role`, and `by` for the busy outcome, to the object opened above, so it has to run
    // before end_object for the keys to land beside session_id.
    OutcomeCodec::write_members(w, r.outcome);
    w.end_object();
  }
};

template <>
struct Schema<daemon::UnsubscribeReq> {
  using T = daemon::UnsubscribeReq;
  static constexpr std::string_view name = "UnsubscribeReq";
  static constexpr auto fields = std::tuple{required<&T::session_id>("session_id")};
};

template <>
struct Schema<daemon::InputReq> {
  using T = daemon::InputReq;
  static constexpr std::string_view name = "InputReq";
  static constexpr auto fields = std::tuple{
      required<&T::session_id>("session_id"),
      required<&T::data_b64>("data_b64"),
      optional<&T::op_id>("op_id", Omit::IfNone),
      defaulted<&T::ack>("ack"),
  };
};

template <>
struct Schema<daemon::ResizeReq> {
  using T = daemon::ResizeReq;
  static constexpr std::string_view name = "ResizeReq";
  static constexpr auto fields = std::tuple{
      required<&T::session_id>("session_id"),
      required<&T::rows>("rows"),
      required<&T::cols>("cols"),
  };
};

template <>
struct Schema<daemon::KillReq> {
  using T = daemon::KillReq;
  static constexpr std::string_view name = "KillReq";
  // With a single required field, [7] reads the same as {"session_id":7}, and [] is refused.
  static constexpr auto fields = std::tuple{required<&T::session_id>("session_id")};
};

}  // namespace qel::json
