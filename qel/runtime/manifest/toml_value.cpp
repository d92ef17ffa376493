/*
 * Writes a date-time as TOML text and compares two values by content. The text is put together
 * from whichever of date, time and offset are present, so one routine serves all the date and time
 * forms.
 */
#include "qel/runtime/manifest/toml_value.hpp"

#include <cmath>
#include <cstdio>

namespace qel::runtime::manifest {

namespace {

void append_padded(std::string& out, unsigned value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*u", width, value);
  out += buf;
}

}  // namespace

std::string TomlDateTime::text() const {
  std::string out;
  if (date) {
    append_padded(out, date->year, 4);
    out += '-';
    append_padded(out, date->month, 2);
    out += '-';
    append_padded(out, date->day, 2);
  }
  if (date && time) out += 'T';
  if (time) {
    append_padded(out, time->hour, 2);
    out += ':';
    append_padded(out, time->minute, 2);
    out += ':';
    append_padded(out, time->second, 2);
    if (time->nanosecond != 0) {
      std::string frac;
      // Padding to nine digits keeps the leading zeros before the trailing ones are cut: 50000000
      // ns gives "050000000", then "05", and the text ends in ".05".
      append_padded(frac, time->nanosecond, 9);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += '.';
      out += frac;
    }
  }
  if (offset_minutes) {
    int minutes = *offset_minutes;
    if (minutes == 0) {
      out += 'Z';
    } else {
      out += minutes < 0 ? '-' : '+';
      // The sign is written separately because division would lose it for offsets under an hour:
      // -30 has 0 hours, yet must read "-00:30".
      unsigned abs_minutes = static_cast<unsigned>(minutes < 0 ? -minutes : minutes);
      append_padded(out, abs_minutes / 60, 2);
      out += ':';
      append_padded(out, abs_minutes % 60, 2);
    }
  }
  return out;
}

bool operator==(const TomlValue& a, const TomlValue& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == TomlValue::Kind::Float) {
    double x = *a.as_float(), y = *b.as_float();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  // Arrays and tables compare their elements through this same operator, so the NaN rule holds at
  // any depth.
  return a.v_ == b.v_;
}

}  // namespace qel::runtime::manifest
