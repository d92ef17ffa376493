// The pairing wire decoder on arbitrary bodies: it must never crash, and whatever it accepts
// must encode back to a body that decodes to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qel/net/pairing/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = qel::net::decode_msg(std::span<const uint8_t>(data, size));
  if (!msg.ok()) return 0;
  auto body = qel::net::encode_msg(*msg);
  auto again = qel::net::decode_msg(body);
  if (!again.ok() || qel::net::encode_msg(*again) != body) std::abort();
  return 0;
}
