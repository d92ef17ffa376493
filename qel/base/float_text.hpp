#pragma once
// Doubles written as text: the shortest digits that read back to the same value, and fixed
// decimals for figures shown to people.

#include <string>

namespace qel {

// A finite double as its shortest round-trip digits "d0 d1 d2 ..." with the decimal point
// `point` places after d0's start: 1.5 is {"15", 1}, 0.001 is {"1", -2}, 120 is {"12", 3}.
struct FloatDigits {
  bool negative = false;
  std::string digits;
  int point = 0;

  // Without an exponent, always with a point and a digit after it: "0.001", "1.5", "120.0".
  std::string plain() const;
  // "d.ddde<x>", the point after the first digit; no point when there is one digit: "1e21".
  std::string scientific() const;
};

FloatDigits shortest_float_digits(double finite);

// `places` digits after the point, rounded to nearest: what printf's "%.<places>f" writes.
std::string fixed_float_text(double value, int places);

}  // namespace qel
