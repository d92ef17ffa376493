/*
 * Turns a sequence of calls into JSON text, appended to one string, with commas, indentation and
 * escapes supplied on the way. A stack holds one level per open container, counting what has been
 * written in it, which decides where commas go. Inside an object each value must follow a key
 * call, and every begin needs its matching end. Whole Value trees are written by recursion through
 * the same calls.
 */
#include "qel/base/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "qel/base/float_text.hpp"
#include "qel/base/json_scan.hpp"
#include "qel/base/json_value.hpp"
#include "qel/base/utf8.hpp"

namespace qel::json {
namespace {}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // Room for the text, its quotes and what usually follows (a comma, closing brackets), grown
  // at least twofold: an exact fit would make the next byte copy the whole text again, and a
  // frame around a chunk of base64 pays that for every chunk.
  const size_t need = out.size() + n + 16;
  if (need > out.capacity()) out.reserve(std::max(need, out.capacity() * 2));
  out += '"';
  size_t i = 0;
  while (i < n) {
    const size_t run = plain_run_end(s.data(), i, n);
    out.append(s.data() + i, run - i);
    i = run;
    if (i == n) break;
    unsigned char c = p[i];
    if (c >= 0x80) {
      // A valid sequence is copied as it stands. Otherwise U+FFFD replaces the `bad` bytes that
      // are skipped, so the output stays valid UTF-8.
      size_t bad = 1;
      size_t len = utf8_sequence_length(s, i, &bad);
      if (len) {
        out.append(s.data() + i, len);
        i += len;
      } else {
        out += "\xEF\xBF\xBD";
        i += bad;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
    ++i;
  }
  out += '"';
}

std::string format_float(double d) {
  // Laid out the way common JSON writers do: plain decimals while the point sits within 16
  // places, otherwise "d.ddde±x".
  const FloatDigits f = shortest_float_digits(d);
  // Points from -4 to 16 give plain decimals; zero is plain whatever its point.
  if (f.digits == "0" || (f.point > -5 && f.point <= 16)) return f.plain();
  return f.scientific();
}

void Writer::newline_indent(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Puts the separator before a value. After a key there is nothing to add, as key() has already
// written the comma and indentation and counted the member. A top-level value gets no separator.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  // The count is tested before it grows, so the first element gets no comma and each later one
  // does.
  if (top.count++) out_ += ',';
  if (style_ == Style::Pretty) newline_indent(stack_.size());
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::u64(uint64_t u) {
  before_value();
  // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters, so
  // to_chars cannot run out of room here or in i64.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, end);
}

void Writer::i64(int64_t i) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, end);
}

void Writer::f64(double d) {
  // JSON has no NaN or infinity, so null stands in. This comes before before_value() because
  // null() calls it itself; a second call would count an array element twice and add a stray
  // comma.
  if (!std::isfinite(d)) return null();
  before_value();
  out_ += format_float(d);
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  // Pushed only after before_value(), which must count this object in its parent's level.
  stack_.push_back({true, 0});
}

// Needs an open object, since it reads the top of the stack unchecked.
void Writer::key(std::string_view k) {
  Level& top = stack_.back();
  if (top.count++) out_ += ',';
  if (style_ == Style::Pretty) newline_indent(stack_.size());
  append_escaped(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  // Read before the pop discards the level. The closing brace is then indented at the parent's
  // depth, and an empty object stays {} even in Pretty style.
  bool had_members = stack_.back().count > 0;
  stack_.pop_back();
  if (had_members && style_ == Style::Pretty) newline_indent(stack_.size());
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, 0});
}

void Writer::end_array() {
  bool had_members = stack_.back().count > 0;
  stack_.pop_back();
  if (had_members && style_ == Style::Pretty) newline_indent(stack_.size());
  out_ += ']';
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      return null();
    case Type::Bool:
      return boolean(v.as_bool());
    case Type::UInt:
      return u64(v.as_uint());
    case Type::Int:
      return i64(v.as_int());
    case Type::Float:
      return f64(v.as_float());
    case Type::String:
      return string(v.as_string());
    case Type::Array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      return end_array();
    case Type::Object:
      begin_object();
      // Members go out in stored order, repeated keys included.
      for (const Member& m : v.as_object()) {
        key(m.first);
        value(m.second);
      }
      return end_object();
  }
}

std::string to_text(const Value& v, Style style) {
  std::string out;
  Writer w(out, style);
  w.value(v);
  return out;
}

}  // namespace qel::json
