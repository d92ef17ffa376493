#pragma once
// The Envelope that every frame of the local broker protocol carries: a protocol version, the
// message kind and its payload.

#include <cstdint>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/base/json_value.hpp"

namespace qel::daemon {

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr uint32_t kMinProtocolVersion = 1;

struct Envelope {
  uint32_t protocol_version = kProtocolVersion;
  std::string kind;
  json::Value payload;

  // Version kProtocolVersion; the payload is taken over, not copied.
  static Envelope make(std::string_view kind, json::Value payload);

  bool operator==(const Envelope&) const = default;
};

// Reads one Envelope from a frame body. A key given twice at the top level is refused; inside
// the payload the last value of a repeated key wins, so the payload holds each key once.
// Every failure is InvalidData with the JSON reader's message.
IoResult<Envelope> envelope_from_body(std::string_view body);

// Appends the compact JSON form: keys protocol_version, kind, payload (payload always written).
void append_envelope_json(std::string& out, const Envelope& envelope);

}  // namespace qel::daemon
