/*
 * Converts pairing messages to and from frames on a QUIC stream. On the way out, an encoder builds
 * a body that starts with its tag, and write_pairing_frame puts the length in front. On the way
 * in, read_pairing_frame checks the length, reads the body and passes it to decode_msg, which
 * chooses the message type by tag and takes the fields through FieldReader. Failures come back as
 * PairingError values, and abort_error turns a peer's abort reason into one. An encoder and its
 * case in decode_msg must change together.
 */
#include "qel/net/pairing/wire.hpp"

#include "qel/base/byte_writer.hpp"
#include "qel/base/json.hpp"
#include "qel/base/utf8.hpp"
#include "qel/net/pairing/stream_io.hpp"

namespace qel::net {
namespace {

// These values go over the wire and are not the variant's indices: Hello has index 0 but tag 1,
// and Abort has index 7 but tag 0.
constexpr uint8_t kTagAbort = 0;
constexpr uint8_t kTagHello = 1;
constexpr uint8_t kTagAnnounce = 2;
constexpr uint8_t kTagSpake1 = 3;
constexpr uint8_t kTagSpake2 = 4;
constexpr uint8_t kTagConfirm = 5;
constexpr uint8_t kTagDone = 6;
constexpr uint8_t kTagSeed = 7;

PairingError truncated() {
  return PairingError::protocol("frame truncated");
}

std::string as_text(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
}  // namespace

std::string_view msg_name(const PairingMsg& msg) {
  // Indexed by the variant's position, so the order must follow the declaration of PairingMsg and
  // not the tag values.
  static constexpr std::string_view kNames[] = {"Hello",   "Announce", "Spake1", "Spake2",
                                                "Confirm", "Done",     "Seed",   "Abort"};
  return kNames[msg.index()];
}

std::string PairingError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return "pairing wire io: " + text;
    case Kind::Protocol:
      return "pairing wire protocol error: " + text;
    case Kind::Refused:
      return "pairing refused: " + refusal.to_string();
    case Kind::TotpWindow:
      return "pairing rejected: TOTP step outside the \u00b11 window";
    case Kind::UnknownSubnet:
      return "pairing rejected: unknown subnet " + text;
    case Kind::Spake:
      return spake.to_string();
  }
  // Reached only if kind holds a value outside its enumerators. Leaving out a default case lets
  // the compiler warn when a new kind is not handled above.
  return text;
}

Result<std::span<const uint8_t>, PairingError> FieldReader::take(size_t n) {
  auto b = r_.take(n);
  if (!b) return Err{truncated()};
  return *b;
}

Result<uint8_t, PairingError> FieldReader::read_u8() {
  auto v = r_.u8();
  if (!v) return Err{truncated()};
  return *v;
}

Result<uint32_t, PairingError> FieldReader::read_u32() {
  auto v = r_.u32();
  if (!v) return Err{truncated()};
  return *v;
}

Result<uint64_t, PairingError> FieldReader::read_u64() {
  auto v = r_.u64();
  if (!v) return Err{truncated()};
  return *v;
}

Result<ConfirmTag, PairingError> FieldReader::read_tag() {
  auto b = QEL_TRY(take(kTagLen));
  ConfirmTag tag{};
  // take has already returned exactly kTagLen bytes or failed, so the copy fills the tag without
  // overrunning it.
  std::copy(b.begin(), b.end(), tag.begin());
  return tag;
}

Result<std::span<const uint8_t>, PairingError> FieldReader::read_bytes() {
  auto b = r_.field(kMaxPairingFieldLen);
  // Separates two failures: a length prefix above 65536 is out of range, while an acceptable
  // length that runs past the end of the body is truncation.
  if (!b)
    return Err{r_.field_too_long() ? PairingError::protocol("field length out of range")
                                   : truncated()};
  return *b;
}

Result<std::string, PairingError> FieldReader::read_string(std::string_view utf8_error) {
  auto b = QEL_TRY(read_bytes());
  // Checking before the conversion means that strings in decoded messages are valid UTF-8; the
  // caller's text tells which field was not.
  if (!is_valid_utf8(b)) return Err{PairingError::protocol(std::string(utf8_error))};
  return as_text(b);
}

std::vector<uint8_t> encode_hello(std::string_view subnet, uint64_t step,
                                  const std::optional<PairingIntro>& intro) {
  ByteWriter w;
  w.u8(kTagHello);
  w.field(subnet);
  w.u64(step);
  // No flag marks a missing intro; decode_msg infers it from the body ending after the step. A new
  // field added after the step would therefore be read as the intro's label.
  if (intro) {
    w.field(intro->label);
    w.field(intro->machine_id);
  }
  return w.take();
}

std::vector<uint8_t> encode_announce(uint64_t epoch) {
  ByteWriter w;
  w.u8(kTagAnnounce);
  w.u64(epoch);
  return w.take();
}

std::vector<uint8_t> encode_spake1(std::span<const uint8_t> msg) {
  ByteWriter w;
  w.u8(kTagSpake1);
  w.field(msg);
  return w.take();
}

std::vector<uint8_t> encode_spake2(std::span<const uint8_t> msg, const ConfirmTag& tag) {
  ByteWriter w;
  w.u8(kTagSpake2);
  w.field(msg);
  w.raw(tag);
  return w.take();
}

std::vector<uint8_t> encode_confirm(const ConfirmTag& tag) {
  ByteWriter w;
  w.u8(kTagConfirm);
  w.raw(tag);
  return w.take();
}

std::vector<uint8_t> encode_done(bool ok) {
  return {kTagDone, static_cast<uint8_t>(ok ? 1 : 0)};
}

std::vector<uint8_t> encode_seed(std::span<const uint8_t, kTotpSeedLen> seed, uint64_t epoch,
                                 const std::vector<store::RosterEntry>& members,
                                 const std::vector<store::Tombstone>& tombstones) {
  ByteWriter w;
  w.u8(kTagSeed);
  w.raw(seed);
  w.u64(epoch);
  // The layout must match the one decode_msg passes to read_roster, because nothing in the frame
  // says which was used.
  write_roster(w, members, tombstones, RosterLayout::WithoutSubnet);
  return w.take();
}

std::vector<uint8_t> encode_abort(uint8_t reason, uint64_t retry_after_secs) {
  ByteWriter w;
  w.u8(kTagAbort);
  w.u8(reason);
  // Written for every reason, so the body always has the same size; abort_error uses it only for
  // RateLimited.
  w.u64(retry_after_secs);
  return w.take();
}

std::vector<uint8_t> encode_msg(const PairingMsg& msg) {
  // std::visit needs an overload for each alternative, so a message type added to PairingMsg
  // without an encoder here does not compile. The switch in decode_msg gives no such help.
  struct Encode {
    std::vector<uint8_t> operator()(const PairingHello& m) {
      return encode_hello(m.subnet, m.step, m.intro);
    }
    std::vector<uint8_t> operator()(const PairingAnnounce& m) { return encode_announce(m.epoch); }
    std::vector<uint8_t> operator()(const PairingSpake1& m) { return encode_spake1(m.msg); }
    std::vector<uint8_t> operator()(const PairingSpake2& m) { return encode_spake2(m.msg, m.tag); }
    std::vector<uint8_t> operator()(const PairingConfirm& m) { return encode_confirm(m.tag); }
    std::vector<uint8_t> operator()(const PairingDone& m) { return encode_done(m.ok); }
    std::vector<uint8_t> operator()(const PairingSeed& m) {
      return encode_seed(m.seed, m.epoch, m.members, m.tombstones);
    }
    std::vector<uint8_t> operator()(const PairingAbort& m) {
      return encode_abort(m.reason, m.retry_after_secs);
    }
  };
  return std::visit(Encode{}, msg);
}

Result<PairingMsg, PairingError> decode_msg(std::span<const uint8_t> body) {
  FieldReader r(body);
  uint8_t tag = QEL_TRY(r.read_u8());
  switch (tag) {
    case kTagHello: {
      PairingHello m;
      m.subnet = QEL_TRY(r.read_string("subnet name not utf-8"));
      m.step = QEL_TRY(r.read_u64());
      // Any byte left after the step means a whole intro must follow: a label without a machine id
      // fails as truncated instead of giving half an intro.
      if (r.remaining() > 0) {
        PairingIntro intro;
        intro.label = QEL_TRY(r.read_string("intro label not utf-8"));
        intro.machine_id = QEL_TRY(r.read_string("intro machine id not utf-8"));
        m.intro = std::move(intro);
      }
      return PairingMsg{std::move(m)};
    }
    case kTagAnnounce:
      return PairingMsg{PairingAnnounce{QEL_TRY(r.read_u64())}};
    case kTagSpake1: {
      auto msg = QEL_TRY(r.read_bytes());
      // Copies the bytes because the span does not own them, and the buffer in read_pairing_frame
      // is gone once that function returns.
      return PairingMsg{PairingSpake1{{msg.begin(), msg.end()}}};
    }
    case kTagSpake2: {
      auto msg = QEL_TRY(r.read_bytes());
      PairingSpake2 m{{msg.begin(), msg.end()}, {}};
      // The tag follows the message with no length of its own, so it can be found only after the
      // message field has been read.
      m.tag = QEL_TRY(r.read_tag());
      return PairingMsg{std::move(m)};
    }
    case kTagConfirm:
      return PairingMsg{PairingConfirm{QEL_TRY(r.read_tag())}};
    case kTagDone:
      // Any nonzero byte counts as success, although encode_done writes only 0 or 1.
      return PairingMsg{PairingDone{QEL_TRY(r.read_u8()) != 0}};
    case kTagSeed: {
      PairingSeed m;
      auto seed = QEL_TRY(r.take(kTotpSeedLen));
      std::copy(seed.begin(), seed.end(), m.seed.begin());
      m.epoch = QEL_TRY(r.read_u64());
      // A body that ends after the epoch is accepted and leaves both lists empty. Otherwise
      // read_roster continues on the same cursor, right where the epoch ended.
      if (r.remaining() > 0) {
        auto roster = read_roster(r.bytes(), RosterLayout::WithoutSubnet, kMaxPairingFieldLen);
        if (!roster) return Err{PairingError::protocol(std::move(roster).error())};
        m.members = std::move(roster->members);
        m.tombstones = std::move(roster->tombstones);
      }
      return PairingMsg{std::move(m)};
    }
    case kTagAbort: {
      PairingAbort m;
      // The reason stays a raw byte, so an unknown value still decodes and is reported later by
      // abort_error with its number.
      m.reason = QEL_TRY(r.read_u8());
      m.retry_after_secs = QEL_TRY(r.read_u64());
      return PairingMsg{m};
    }
    default:
      return Err{PairingError::protocol("unknown frame tag " + std::to_string(tag))};
  }
}

Result<PairingMsg, PairingError> read_pairing_frame(
    QuicStream& stream, std::chrono::steady_clock::time_point deadline) {
  std::array<uint8_t, 4> len{};
  // The deadline is a point in time, not a duration, so the length and the body share one time
  // budget.
  if (auto s = read_exact(stream, len, deadline); !s.ok())
    return Err{PairingError::io("read len: " + s.error().message)};
  uint32_t n = load_u32_be(len.data());
  // Must come before the allocation, since four bytes from the peer could otherwise request almost
  // 4 GiB. A length of 65536 passes and 65537 does not; zero is refused because a body needs at
  // least its tag.
  if (n == 0 || n > kMaxPairingFrameLen)
    return Err{PairingError::protocol("frame length " + std::to_string(n) + " out of range")};
  std::vector<uint8_t> body(n, 0);
  if (auto s = read_exact(stream, body, deadline); !s.ok())
    return Err{PairingError::io("read body: " + s.error().message)};
  return decode_msg(body);
}

Result<void, PairingError> write_pairing_frame(QuicStream& stream, std::span<const uint8_t> body,
                                               std::chrono::steady_clock::time_point deadline) {
  uint8_t len[4];
  // The length counts the body only, not these four bytes: encode_done(true) goes out as 00 00 00
  // 02 06 01.
  store_u32_be(len, static_cast<uint32_t>(body.size()));
  if (auto s = stream.write(len, deadline); !s.ok())
    return Err{PairingError::io("write len: " + s.error().message)};
  if (auto s = stream.write(body, deadline); !s.ok())
    return Err{PairingError::io("write body: " + s.error().message)};
  return {};
}

Result<void, PairingError> send_abort(QuicStream& stream, AbortReason reason,
                                      uint64_t retry_after_secs,
                                      std::chrono::steady_clock::time_point deadline) {
  auto body = encode_abort(static_cast<uint8_t>(reason), retry_after_secs);
  // Returns on a failed write, so the stream is finished only after the whole Abort has been
  // written.
  QEL_TRY(write_pairing_frame(stream, body, deadline));
  (void)stream.finish(deadline);
  return {};
}

PairingError unexpected_msg(std::string_view expected, const PairingMsg& got) {
  return PairingError::protocol("expected " + std::string(expected) + ", got " +
                                std::string(msg_name(got)));
}

// Takes the raw byte from the wire, so values outside AbortReason must be handled too. The subnet
// comes from the caller because an Abort frame does not carry the name.
PairingError abort_error(uint8_t reason, uint64_t retry_after_secs, std::string_view subnet) {
  switch (reason) {
    case static_cast<uint8_t>(AbortReason::Busy):
      return PairingError::refused(RateLimitRefusal::busy());
    case static_cast<uint8_t>(AbortReason::RateLimited):
      return PairingError::refused(RateLimitRefusal::retry_after(retry_after_secs));
    case static_cast<uint8_t>(AbortReason::TotpWindow):
      return PairingError::totp_window();
    case static_cast<uint8_t>(AbortReason::UnknownSubnet):
      return PairingError::unknown_subnet(std::string(subnet));
    // Both failure reasons give the same confirmation error, so the result does not show which end
    // gave up.
    case static_cast<uint8_t>(AbortReason::ResponderFailed):
    case static_cast<uint8_t>(AbortReason::InitiatorFailed):
      return PairingError::spake_failed(SpakeError::confirmation_failed());
    default:
      return PairingError::protocol("unknown abort reason " + std::to_string(reason));
  }
}

}  // namespace qel::net
