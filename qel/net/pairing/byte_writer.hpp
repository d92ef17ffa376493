#pragma once
// Big-endian building blocks of our binary formats: integers, u32-length-prefixed fields.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qel::net {

class ByteWriter {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void u64(uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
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

inline uint32_t load_u32_be(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint64_t load_u64_be(const uint8_t* p) {
  return (uint64_t{load_u32_be(p)} << 32) | load_u32_be(p + 4);
}

}  // namespace qel::net
