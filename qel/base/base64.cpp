#include "qel/base/base64.hpp"

#include <array>
#include <cstring>

#include "qel/base/base64_wide.hpp"

namespace qel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kBad = 0x01000000;  // above any 24-bit group, so one test finds any bad symbol

// Four tables, one per place in a group, each holding the symbol's six bits already shifted to
// their place in the 24-bit group; a whole group then decodes with four loads and three ORs.
struct DecodeTables {
  std::array<uint32_t, 256> place[4];
  constexpr DecodeTables() : place{} {
    for (auto& table : place) table.fill(kBad);
    for (uint32_t v = 0; v < 64; ++v) {
      auto c = static_cast<uint8_t>(kAlphabet[v]);
      place[0][c] = v << 18;
      place[1][c] = v << 12;
      place[2][c] = v << 6;
      place[3][c] = v;
    }
  }
};
constexpr DecodeTables kDecode;

// Every 12-bit value as its two symbols, so encoding takes two loads per three bytes.
struct EncodeTable {
  std::array<char, 2 * 4096> pairs;
  constexpr EncodeTable() : pairs{} {
    for (size_t v = 0; v < 4096; ++v) {
      pairs[2 * v] = kAlphabet[v >> 6];
      pairs[2 * v + 1] = kAlphabet[v & 63];
    }
  }
};
constexpr EncodeTable kEncode;

bool in_alphabet(uint8_t c) {
  return kDecode.place[3][c] != kBad;
}

std::string invalid_symbol(uint8_t c, size_t offset) {
  return "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}

// The slow road, taken only for text that the fast loop refused: it names the first fault in
// the order symbol, length, padding, last symbol.
std::string describe_fault(std::string_view text) {
  const size_t n = text.size();
  const size_t last_group = n == 0 ? 0 : (n - 1) / 4 * 4;
  size_t symbols = 0;
  bool seen_pad = false;
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<uint8_t>(text[i]);
    if (c == '=') {
      if (i < last_group || i % 4 < 2) return invalid_symbol(c, i);
      seen_pad = true;
    } else if (!in_alphabet(c) || seen_pad) {
      return invalid_symbol(c, i);
    } else {
      ++symbols;
    }
  }
  if (symbols % 4 == 1) return "Invalid input length: " + std::to_string(n);
  if (n % 4 != 0) return "Invalid padding";
  const size_t last = symbols - 1;
  auto c = static_cast<uint8_t>(text[last]);
  return "Invalid last symbol " + std::to_string(c) + ", offset " + std::to_string(last) + ".";
}

}  // namespace

std::string b64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  b64_encode_append(out, bytes);
  return out;
}

void b64_encode_append(std::string& out, std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  const size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  const uint8_t* in = bytes.data();
  char* o = out.data() + start;
  size_t i = b64_encode_wide(in, n, o);
  o += i / 3 * 4;
  for (; i + 3 <= n; i += 3, o += 4) {
    uint32_t group = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(o, &kEncode.pairs[2 * (group >> 12)], 2);
    std::memcpy(o + 2, &kEncode.pairs[2 * (group & 0xfff)], 2);
  }
  if (n - i == 1) {
    uint32_t group = uint32_t{in[i]} << 16;
    o[0] = kAlphabet[group >> 18];
    o[1] = kAlphabet[(group >> 12) & 63];
    o[2] = o[3] = '=';
  } else if (n - i == 2) {
    uint32_t group = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
    o[0] = kAlphabet[group >> 18];
    o[1] = kAlphabet[(group >> 12) & 63];
    o[2] = kAlphabet[(group >> 6) & 63];
    o[3] = '=';
  }
}

Result<std::vector<uint8_t>, std::string> b64_decode(std::string_view text) {
  const size_t n = text.size();
  if (n == 0) return std::vector<uint8_t>{};
  if (n % 4 != 0) return Err{describe_fault(text)};

  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  size_t pad = in[n - 1] == '=' ? (in[n - 2] == '=' ? 2 : 1) : 0;
  std::vector<uint8_t> out(n / 4 * 3 - pad);
  uint8_t* o = out.data();
  const auto& t = kDecode.place;

  // Every group but the last holds four symbols.
  uint32_t bad = 0;
  const size_t body = n - 4;
  // The wide decoder stops 12 symbols short of the body's end, so its stores, 8 bytes longer
  // than what they decode, stay inside the output; it leaves a block it cannot take to the
  // loop below, which finds the fault.
  size_t i = body > 12 ? b64_decode_wide(in, body - 12, o) : 0;
  o += i / 4 * 3;
  for (; i < body; i += 4, o += 3) {
    uint32_t group = t[0][in[i]] | t[1][in[i + 1]] | t[2][in[i + 2]] | t[3][in[i + 3]];
    bad |= group;
    o[0] = static_cast<uint8_t>(group >> 16);
    o[1] = static_cast<uint8_t>(group >> 8);
    o[2] = static_cast<uint8_t>(group);
  }
  if (bad & kBad) return Err{describe_fault(text)};

  // The last group: four symbols, or two or three followed by their padding. Canonical text
  // leaves the bits below the last byte zero.
  const uint8_t* g = in + body;
  uint32_t group = t[0][g[0]] | t[1][g[1]];
  if (pad < 2) group |= t[2][g[2]];
  if (pad < 1) group |= t[3][g[3]];
  const uint32_t unused_bits = pad == 2 ? 0xffff : pad == 1 ? 0xff : 0;
  if ((group & kBad) || (group & unused_bits)) return Err{describe_fault(text)};
  o[0] = static_cast<uint8_t>(group >> 16);
  if (pad < 2) o[1] = static_cast<uint8_t>(group >> 8);
  if (pad < 1) o[2] = static_cast<uint8_t>(group);
  return out;
}

}  // namespace qel
