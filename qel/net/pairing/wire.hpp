#pragma once
// The pairing wire: length-prefixed binary frames on one bidirectional stream of a
// "qel-core/pair/0" connection. A body is a one-byte tag and the message's fields, big-endian,
// with u32-length-prefixed variable fields. Readers check every length before taking memory.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/base/byte_reader.hpp"
#include "qel/base/result.hpp"
#include "qel/net/pairing/ratelimit.hpp"
#include "qel/net/pairing/roster_wire.hpp"
#include "qel/net/pairing/spake.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/quic/quic_stream.hpp"
#include "qel/store/roster.hpp"

namespace qel::net {

inline constexpr uint32_t kMaxPairingFrameLen = 65536;
inline constexpr uint32_t kMaxPairingFieldLen = 65536;

struct PairingIntro {
  std::string label;
  std::string machine_id;
  bool operator==(const PairingIntro&) const = default;
};

struct PairingHello {
  std::string subnet;
  uint64_t step = 0;
  std::optional<PairingIntro> intro;
  bool operator==(const PairingHello&) const = default;
};
struct PairingAnnounce {
  uint64_t epoch = 0;
  bool operator==(const PairingAnnounce&) const = default;
};
struct PairingSpake1 {
  std::vector<uint8_t> msg;
  bool operator==(const PairingSpake1&) const = default;
};
struct PairingSpake2 {
  std::vector<uint8_t> msg;
  ConfirmTag tag{};
  bool operator==(const PairingSpake2&) const = default;
};
struct PairingConfirm {
  ConfirmTag tag{};
  bool operator==(const PairingConfirm&) const = default;
};
struct PairingDone {
  bool ok = false;
  bool operator==(const PairingDone&) const = default;
};
struct PairingSeed {
  std::array<uint8_t, kTotpSeedLen> seed{};
  uint64_t epoch = 0;
  std::vector<store::RosterEntry> members;  // `subnet` left empty on the wire
  std::vector<store::Tombstone> tombstones;
};
struct PairingAbort {
  uint8_t reason = 0;
  uint64_t retry_after_secs = 0;
  bool operator==(const PairingAbort&) const = default;
};

// In declaration order; the wire tags are 1 to 7 for the first seven and 0 for Abort.
using PairingMsg = std::variant<PairingHello, PairingAnnounce, PairingSpake1, PairingSpake2,
                                PairingConfirm, PairingDone, PairingSeed, PairingAbort>;

// "Hello", "Announce", ... "Abort".
std::string_view msg_name(const PairingMsg& msg);

enum class AbortReason : uint8_t {
  Busy = 1,
  RateLimited = 2,
  TotpWindow = 3,
  UnknownSubnet = 4,
  ResponderFailed = 5,
  InitiatorFailed = 6,
};

struct PairingError {
  enum class Kind { Io, Protocol, Refused, TotpWindow, UnknownSubnet, Spake };
  Kind kind = Kind::Protocol;
  std::string text;  // Io, Protocol: the cause; UnknownSubnet: the subnet name
  RateLimitRefusal refusal;
  SpakeError spake;

  static PairingError io(std::string text) { return {Kind::Io, std::move(text), {}, {}}; }
  static PairingError protocol(std::string text) {
    return {Kind::Protocol, std::move(text), {}, {}};
  }
  static PairingError refused(RateLimitRefusal r) { return {Kind::Refused, {}, r, {}}; }
  static PairingError totp_window() { return {Kind::TotpWindow, {}, {}, {}}; }
  static PairingError unknown_subnet(std::string subnet) {
    return {Kind::UnknownSubnet, std::move(subnet), {}, {}};
  }
  static PairingError spake_failed(SpakeError e) { return {Kind::Spake, {}, {}, std::move(e)}; }
  std::string to_string() const;
};

// A cursor over one body; every read past the end is "frame truncated".
class FieldReader {
 public:
  explicit FieldReader(std::span<const uint8_t> body) : r_(body) {}
  Result<uint8_t, PairingError> read_u8();
  Result<uint32_t, PairingError> read_u32();
  Result<uint64_t, PairingError> read_u64();
  Result<ConfirmTag, PairingError> read_tag();
  Result<std::span<const uint8_t>, PairingError> take(size_t n);
  // A u32-length-prefixed field of at most 65536 bytes.
  Result<std::span<const uint8_t>, PairingError> read_bytes();
  // A bytes field holding UTF-8; `utf8_error` is the text when it does not.
  Result<std::string, PairingError> read_string(std::string_view utf8_error);
  size_t remaining() const { return r_.remaining(); }
  ByteReader& bytes() { return r_; }

 private:
  ByteReader r_;
};

std::vector<uint8_t> encode_hello(std::string_view subnet, uint64_t step,
                                  const std::optional<PairingIntro>& intro);
std::vector<uint8_t> encode_announce(uint64_t epoch);
std::vector<uint8_t> encode_spake1(std::span<const uint8_t> msg);
std::vector<uint8_t> encode_spake2(std::span<const uint8_t> msg, const ConfirmTag& tag);
std::vector<uint8_t> encode_confirm(const ConfirmTag& tag);
std::vector<uint8_t> encode_done(bool ok);
std::vector<uint8_t> encode_seed(std::span<const uint8_t, kTotpSeedLen> seed, uint64_t epoch,
                                 const std::vector<store::RosterEntry>& members,
                                 const std::vector<store::Tombstone>& tombstones);
std::vector<uint8_t> encode_abort(uint8_t reason, uint64_t retry_after_secs);

// The body of any message, as its own encoder writes it.
std::vector<uint8_t> encode_msg(const PairingMsg& msg);

Result<PairingMsg, PairingError> decode_msg(std::span<const uint8_t> body);

Result<PairingMsg, PairingError> read_pairing_frame(QuicStream& stream,
                                                    std::chrono::steady_clock::time_point deadline);
Result<void, PairingError> write_pairing_frame(QuicStream& stream, std::span<const uint8_t> body,
                                               std::chrono::steady_clock::time_point deadline);
// Writes an Abort, then finishes the send side whatever the finish gives.
Result<void, PairingError> send_abort(QuicStream& stream, AbortReason reason,
                                      uint64_t retry_after_secs,
                                      std::chrono::steady_clock::time_point deadline);

// "expected {}, got {}".
PairingError unexpected_msg(std::string_view expected, const PairingMsg& got);
PairingError abort_error(uint8_t reason, uint64_t retry_after_secs, std::string_view subnet);

}  // namespace qel::net
