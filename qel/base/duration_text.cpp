/*
 * Writes durations for messages by choosing a unit and splitting the count into whole units and a
 * remainder, which decimal() turns into a fraction.
 */
#include "qel/base/duration_text.hpp"

#include <cstdint>

namespace qel {
namespace {

// `whole` units and `fraction` of `scale` parts, with trailing zeros dropped.
std::string decimal(uint64_t whole, uint64_t fraction, uint64_t scale, const char* unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Restores the leading zeros that to_string loses: for 1.05 s the remainder 50000000 is padded
    // to nine digits, 050000000, then trimmed to 05. The trimming stops because the fraction isn't
    // zero.
    digits.insert(0, std::to_string(scale - 1).size() - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + unit;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  if (ns >= 1'000'000'000)
    return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000, "\u00b5s");
  return std::to_string(ns) + "ns";
}

std::string whole_seconds(std::chrono::nanoseconds d) {
  // The cast drops the fraction, so 999 ms gives "0".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace qel
