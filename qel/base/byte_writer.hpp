#pragma once
// Building a binary record: big-endian integers and u32-length-prefixed fields.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "qel/base/byte_order.hpp"

namespace qel {

class ByteWriter {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u32(uint32_t v) {
    uint8_t b[4];
    store_u32_be(b, v);
    out_.insert(out_.end(), b, b + 4);
  }
  void u64(uint64_t v) {
    uint8_t b[8];
    store_u64_be(b, v);
    out_.insert(out_.end(), b, b + 8);
  }
  void raw(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void raw(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }
  // A u32 length, then the bytes. No limit is checked: readers enforce their own.
  void field(std::span<const uint8_t> bytes) {
    u32(static_cast<uint32_t>(bytes.size()));
    raw(bytes);
  }
  void field(std::string_view text) {
    u32(static_cast<uint32_t>(text.size()));
    raw(text);
  }

  std::vector<uint8_t>& bytes() { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

}  // namespace qel
