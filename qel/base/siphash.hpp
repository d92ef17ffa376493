#pragma once
// SipHash with a chosen number of compression and finalisation rounds, fed incrementally.
// The hash of a byte stream does not depend on how the stream is cut into writes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qel {

class SipHasher {
 public:
  // SipHash-c-d keyed by (k0, k1), the two little-endian halves of the 128-bit key.
  SipHasher(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1);

  void write(std::span<const uint8_t> bytes);
  void write(std::string_view bytes) {
    write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
  // Eight bytes, little-endian.
  void write_u64_le(uint64_t value);
  void write_u8(uint8_t value) { write(std::span<const uint8_t>(&value, 1)); }

  // The hash of everything written so far; the hasher may be written to further.
  uint64_t finish() const;

 private:
  void compress(uint64_t m);

  int c_rounds_;
  int d_rounds_;
  uint64_t v_[4];
  uint64_t tail_ = 0;      // the bytes of an unfinished 8-byte word, little-endian
  std::size_t ntail_ = 0;  // how many there are
  uint64_t length_ = 0;    // total bytes written
};

// SipHash-1-3, the variant the home hash uses.
inline SipHasher siphash13(uint64_t k0 = 0, uint64_t k1 = 0) {
  return SipHasher(1, 3, k0, k1);
}

}  // namespace qel
