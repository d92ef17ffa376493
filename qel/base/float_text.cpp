/*
 * Turns a double into its shortest round-trip digits plus a decimal point position, from which
 * plain() and scientific() lay out text without converting again. fixed_float_text stands apart
 * and formats directly with a given number of places.
 */
#include "qel/base/float_text.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

#include "qel/base/decimal.hpp"

namespace qel {

FloatDigits shortest_float_digits(double finite) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, finite, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc() ? end : buf);
  FloatDigits out;
  if (!sci.empty() && sci.front() == '-') {
    out.negative = true;
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  for (char c : sci.substr(0, e))
    if (c != '.') out.digits += c;
  // to_chars writes the exponent as "e+dd" or "e-dd".
  std::string_view exponent = e == std::string_view::npos ? "" : sci.substr(e + 1);
  const bool below_one = !exponent.empty() && exponent.front() == '-';
  if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+'))
    exponent.remove_prefix(1);
  const int magnitude = parse_decimal_digits_as<int>(exponent).value_or(0);
  // point counts the digits before the decimal point: 1234.5 is read as 1.2345e+03 and gives
  // digits 12345 with point 4, while 0.00012 gives 12 with point -3.
  out.point = 1 + (below_one ? -magnitude : magnitude);
  return out;
}

std::string FloatDigits::plain() const {
  std::string out = negative ? "-" : "";
  const auto size = static_cast<int>(digits.size());
  // With digits 12 and point -3, three zeros follow "0." to make 0.00012.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= size) {
    out += digits;
    // Digits 12 with point 4 become 1200.0; the ".0" keeps whole values recognisable as floats.
    out.append(static_cast<size_t>(point - size), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string FloatDigits::scientific() const {
  std::string out = negative ? "-" : "";
  if (digits.empty()) return out;
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  // Scientific form keeps one digit before the point, so the exponent is one less than point.
  out += std::to_string(point - 1);
  return out;
}

std::string fixed_float_text(double value, int places) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, places);
  // If the text doesn't fit the buffer, the result is an empty string, not a truncated number.
  return std::string(buf, ec == std::errc() ? end : buf);
}

}  // namespace qel
