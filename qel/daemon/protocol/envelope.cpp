#include "qel/daemon/protocol/envelope.hpp"

#include <utility>

#include "qel/base/json.hpp"
#include "qel/daemon/protocol/codec.hpp"

namespace qel::daemon {
namespace {

// Stands in for the payload while the Envelope's own fields are checked: it only notes that a
// payload was there. The value itself is moved out of the parsed tree afterwards, so a large
// payload (an output chunk's base64 text) is never copied.
struct PayloadSeen {
  bool present = false;
};

struct PayloadSeenCodec {
  static std::string expected() { return "any valid JSON value"; }
  static json::ReadStatus read(const json::Value&, PayloadSeen& out, const json::ReadOptions&) {
    out.present = true;
    return {};
  }
  template <class W>
  static void write(W& w, const PayloadSeen&) {
    w.null();
  }
};

struct EnvelopeHead {
  uint32_t protocol_version = 0;
  std::string kind;
  PayloadSeen payload;
};

}  // namespace
}  // namespace qel::daemon

template <>
struct qel::json::Schema<qel::daemon::EnvelopeHead> {
  using T = qel::daemon::EnvelopeHead;
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::tuple{
      required<&T::protocol_version>("protocol_version"),
      required<&T::kind>("kind"),
      defaulted<&T::payload, qel::daemon::PayloadSeenCodec>("payload"),
  };
};

namespace qel::daemon {

Envelope Envelope::make(std::string_view kind, json::Value payload) {
  return Envelope{kProtocolVersion, std::string(kind), std::move(payload)};
}

IoResult<Envelope> envelope_from_body(std::string_view body) {
  auto root = json::parse(body);
  if (!root) return Err{IoError::make(IoKind::InvalidData, json_error_text(root.error()))};
  auto head = json::from_value<EnvelopeHead>(*root, {json::Duplicates::Refuse});
  if (!head) return Err{IoError::make(IoKind::InvalidData, json_error_text(head.error()))};

  Envelope out{head->protocol_version, std::move(head->kind), json::Value()};
  if (head->payload.present) {
    json::Value* payload = nullptr;
    if (root->is_object()) {
      payload = root->find("payload");  // the only one: repeats were refused above
    } else {
      payload = &root->as_array()[2];
    }
    out.payload = std::move(*payload);
    collapse_repeated_keys(out.payload);
  }
  return out;
}

void append_envelope_json(std::string& out, const Envelope& envelope) {
  json::Writer w(out);
  w.begin_object();
  w.key("protocol_version");
  w.u64(envelope.protocol_version);
  w.key("kind");
  w.string(envelope.kind);
  w.key("payload");
  w.value(envelope.payload);
  w.end_object();
}

}  // namespace qel::daemon
