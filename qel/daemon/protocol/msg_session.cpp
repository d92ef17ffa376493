#include "qel/daemon/protocol/msg_session.hpp"

#include "qel/daemon/protocol/codec.hpp"

namespace qel::json {

// The session id first, then the outcome from the remaining keys of the same object; a
// missing session id is named before anything about the outcome.
ReadStatus Codec<daemon::SubscribedReply>::read(const Value& v, daemon::SubscribedReply& out,
                                                const ReadOptions& opts) {
  if (!v.is_object()) return Err{invalid_type(v, expected())};
  const Value* id = v.find("session_id");
  if (!id) return Err{missing_field("session_id")};
  auto r = Codec<uint64_t>::read(*id, out.session_id, opts);
  if (!r) return r;
  return OutcomeCodec::read(v, out.outcome, opts);
}

}  // namespace qel::json

namespace qel::daemon {

Envelope subscribed_reply_envelope(uint64_t session_id, SubscribeOutcome outcome) {
  return Envelope::make(SubscribedReply::kind,
                        to_payload(SubscribedReply{session_id, std::move(outcome)}));
}

}  // namespace qel::daemon
