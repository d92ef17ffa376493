#include "qel/runtime/runtime_error.hpp"

#include <cstdint>

namespace qel::runtime {

namespace {

// whole + fraction/unit, the fraction written with as many digits as the unit has, trimmed.
std::string decimal(uint64_t whole, uint64_t fraction, uint64_t unit, const char* suffix) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string digits;
    for (uint64_t place = unit / 10; place > 0; place /= 10) {
      digits += static_cast<char>('0' + (fraction / place) % 10);
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + suffix;
}

}  // namespace

std::string format_compact_duration(std::chrono::nanoseconds d) {
  uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  if (ns >= 1'000'000'000)
    return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000, "\u00b5s");
  return std::to_string(ns) + "ns";
}

std::string RuntimeError::to_string() const {
  switch (kind) {
    case Kind::MissingKey:
      return "no value for substitution key {" + key + "} in command: " + command;
    case Kind::EmptyCommand:
      return "command template produced an empty command";
    case Kind::NoRole:
      return "manifest declares no [session." + role + "] role";
    case Kind::Spawn:
      return "failed to spawn session: " + io.to_string();
    case Kind::Timeout:
      return "bounded invocation timed out after " + format_compact_duration(timeout) +
             " (killed): " + command;
  }
  return {};
}

}  // namespace qel::runtime
