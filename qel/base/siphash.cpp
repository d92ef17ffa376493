/*
 * Computes a keyed 64-bit hash, one 8-byte word at a time. write packs bytes into tail_ and hands
 * each full word to compress; finish mixes in the leftover bytes and the length on a copy, leaving
 * the hasher itself unchanged.
 */
#include "qel/base/siphash.hpp"

namespace qel {
namespace {

// b must lie between 1 and 63, as shifting by 64 is undefined.
constexpr uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

void sip_round(uint64_t (&v)[4]) {
  v[0] += v[1];
  v[1] = rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = rotl(v[0], 32);
  v[2] += v[3];
  v[3] = rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = rotl(v[2], 32);
}

}  // namespace

SipHasher::SipHasher(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1)
    : c_rounds_(c_rounds),
      d_rounds_(d_rounds),
      v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL} {}

void SipHasher::compress(uint64_t m) {
  v_[3] ^= m;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v_);
  v_[0] ^= m;
}

void SipHasher::write(std::span<const uint8_t> bytes) {
  length_ += bytes.size();
  for (uint8_t byte : bytes) {
    // The first byte lands lowest: 01 then 02 gives 0x0201.
    tail_ |= uint64_t{byte} << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

void SipHasher::write_u64_le(uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  write(bytes);
}

uint64_t SipHasher::finish() const {
  SipHasher state = *this;
  // At most 7 bytes are pending, so the top byte is free for the length modulo 256: 44 after 300
  // bytes.
  const uint64_t last = state.tail_ | ((length_ & 0xff) << 56);
  state.compress(last);
  state.v_[2] ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) sip_round(state.v_);
  return state.v_[0] ^ state.v_[1] ^ state.v_[2] ^ state.v_[3];
}

}  // namespace qel
