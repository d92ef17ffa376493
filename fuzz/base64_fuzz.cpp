// Strict decoding means one text per byte string: whatever decodes must encode back to exactly
// the same text, and whatever is encoded must decode back to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel/base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = qel::b64_decode(text);
  if (decoded.ok()) {
    if (qel::b64_encode(*decoded) != text) std::abort();
  } else {
    const std::string& error = decoded.error();
    bool known = error.starts_with("Invalid symbol ") ||
                 error.starts_with("Invalid input length: ") ||
                 error.starts_with("Invalid last symbol ") || error == "Invalid padding";
    if (!known) std::abort();
  }

  auto again = qel::b64_decode(qel::b64_encode({data, size}));
  if (!again.ok() || again->size() != size || !std::equal(again->begin(), again->end(), data))
    std::abort();
  return 0;
}
