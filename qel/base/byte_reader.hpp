#pragma once
// Reading a binary record: a cursor over the bytes whose every read checks the length first
// and gives nothing when the record ends too soon. Formats that report why a read failed tell
// "truncated" (none) from a field above their limit (field_too_long()).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "qel/base/byte_order.hpp"

namespace qel {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> body) : body_(body) {}

  std::optional<std::span<const uint8_t>> take(size_t n) {
    if (n > remaining()) return std::nullopt;
    auto out = body_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::optional<uint8_t> u8() {
    auto b = take(1);
    if (!b) return std::nullopt;
    return (*b)[0];
  }
  std::optional<uint32_t> u32() {
    auto b = take(4);
    if (!b) return std::nullopt;
    return load_u32_be(b->data());
  }
  std::optional<uint64_t> u64() {
    auto b = take(8);
    if (!b) return std::nullopt;
    return load_u64_be(b->data());
  }
  // A u32 length, then that many bytes; none when the record ends first or the length is above
  // `max` (then field_too_long() says so).
  std::optional<std::span<const uint8_t>> field(size_t max = SIZE_MAX) {
    too_long_ = false;
    auto n = u32();
    if (!n) return std::nullopt;
    if (*n > max) {
      too_long_ = true;
      return std::nullopt;
    }
    return take(*n);
  }
  // Whether the last field() failed on its length limit rather than on the record's end.
  bool field_too_long() const { return too_long_; }

  size_t remaining() const { return body_.size() - pos_; }
  bool at_end() const { return pos_ == body_.size(); }

 private:
  std::span<const uint8_t> body_;
  size_t pos_ = 0;
  bool too_long_ = false;
};

}  // namespace qel
