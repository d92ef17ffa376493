/*
 * Reads one JSON text into a Value by recursive descent over a single cursor. parse_value looks at
 * the first byte and picks the function for that form, which leaves the cursor just past what it
 * read. A failure stores an error and returns false, and callers pass that false straight up to
 * run. The error's position comes from the cursor, so several failure paths move it before they
 * report.
 */
#include "qel/base/json_parse.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qel/base/json_scan.hpp"
#include "qel/base/utf8.hpp"

namespace qel::json {
namespace {

// Whether a JSON number's magnitude is below one, judged from its decimal form: the power of
// ten of its first significant digit is negative. The exponent saturates, so any length of
// digits is judged right.
bool is_below_one(std::string_view number) {
  size_t i = number.empty() || number[0] != '-' ? 0 : 1;
  // Power of ten of the first significant digit, before the explicit exponent.
  int64_t lead = 0;
  bool seen_digit = false;
  int64_t int_digits = 0;
  for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
    // Leading zeros are not significant: in 0.05 the power comes from the zeros after the point.
    if (!seen_digit && number[i] == '0') continue;
    seen_digit = true;
    if (int_digits < INT32_MAX) ++int_digits;
  }
  // 1000 has four integer digits, so its first one stands for 10^3 and lead is 3.
  if (seen_digit) lead = int_digits - 1;
  if (i < number.size() && number[i] == '.') {
    int64_t zeros = 0;
    for (++i; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
      // Later digits cannot change the leading power; the loop goes on only to bring i to the
      // exponent.
      if (seen_digit) continue;
      if (number[i] == '0') {
        if (zeros < INT32_MAX) ++zeros;
      } else {
        seen_digit = true;
        // 0.001 has two zeros before the 1, so lead is -(2 + 1) = -3.
        lead = -(zeros + 1);
      }
    }
  }
  if (!seen_digit) return true;  // zero
  int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) minus = number[i++] == '-';
    for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i)
      if (exponent < INT32_MAX) exponent = exponent * 10 + (number[i] - '0');
    // The last step of the loop can carry the exponent to about ten times INT32_MAX, which int64_t
    // holds; this brings it back to the limit.
    if (exponent > INT32_MAX) exponent = INT32_MAX;
    if (minus) exponent = -exponent;
  }
  // 12e-2 gives 1 - 2 = -1, below one; 0.5e1 gives -1 + 1 = 0, not below.
  return lead + exponent < 0;
}

// Good for one run: the cursor is not reset and the error is moved out. The text is only viewed,
// so it must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options) : s_(text), options_(options) {}

  ReadResult<Value> run() {
    skip_ws();
    Value v;
    if (!parse_value(v, 0)) return Err{std::move(error_)};
    skip_ws();
    // One value is the whole text: after it only whitespace may follow, so "1 2" is refused here.
    if (pos_ != s_.size()) return Err{fail("trailing characters")};
    // Done on the finished value, so a repeated key has no say in whether the text parses.
    if (options_.dedupe_keys) v.dedupe_keys();
    return v;
  }

 private:
  // Finds line and column by counting from the start of the text, a cost paid only on failure. The
  // byte under the cursor is counted too: in "[1,]" the cursor is at index 3 and the column is 4.
  // Columns count bytes, not characters, and at the end of input the position is that of the last
  // byte.
  Error fail(const char* message) {
    Error e{message};
    size_t line = 1, column = 0;
    size_t upto = std::min(pos_ + 1, s_.size());
    for (size_t i = 0; i < upto; ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    e.line = line;
    e.column = column;
    return e;
  }

  // Returns false so that a caller can record the error and fail in one statement.
  bool set_error(const char* message) {
    error_ = fail(message);
    return false;
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word, Value v, Value& out) {
    // substr stops at the end of the text, so a short input compares unequal and the loop below
    // finds out why: "nul" runs out of input, "nulx" differs at column 4. For "nullx" the word
    // matches, and run refuses the x as trailing characters.
    if (s_.substr(pos_, word.size()) != word) {
      // Point at the first byte that differs, or report the end of input.
      for (size_t i = 0; i < word.size(); ++i) {
        if (pos_ + i >= s_.size()) {
          pos_ = s_.size();
          return set_error("EOF while parsing a value");
        }
        if (s_[pos_ + i] != word[i]) {
          pos_ += i;
          return set_error("expected ident");
        }
      }
    }
    pos_ += word.size();
    out = std::move(v);
    return true;
  }

  // `depth` is the number of arrays and objects around this value; only those two add to it, so
  // scalars never reach the limit.
  bool parse_value(Value& out, size_t depth) {
    if (pos_ >= s_.size()) return set_error("EOF while parsing a value");
    switch (s_[pos_]) {
      case 'n':
        return literal("null", Value(), out);
      case 't':
        return literal("true", Value(true), out);
      case 'f':
        return literal("false", Value(false), out);
      case '"': {
        std::string str;
        if (!parse_string(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case '[':
        return parse_array(out, depth + 1);
      case '{':
        return parse_object(out, depth + 1);
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return parse_number(out);
        return set_error("expected value");
    }
  }

  bool parse_array(Value& out, size_t depth) {
    // Tested before the bracket is consumed, so the error points at it. This bounds the recursion,
    // and with it the stack: a limit of 2 accepts [[1]] and refuses [[[1]]] at the third bracket.
    if (depth > options_.max_depth) return set_error("recursion limit exceeded");
    ++pos_;  // '['
    Array items;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = Value(std::move(items));
      return true;
    }
    for (;;) {
      skip_ws();
      items.emplace_back();
      // The element is read in place. Nested calls grow arrays of their own, so the reference to
      // back() holds until this loop adds the next element.
      if (!parse_value(items.back(), depth)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return set_error("EOF while parsing a list");
      char c = s_[pos_];
      if (c == ']') {
        ++pos_;
        break;
      }
      if (c != ',') return set_error("expected `,` or `]`");
      ++pos_;
      skip_ws();
      // Caught here to name the comma as the cause; parse_value would only say "expected value" at
      // the bracket.
      if (pos_ < s_.size() && s_[pos_] == ']') return set_error("trailing comma");
    }
    out = Value(std::move(items));
    return true;
  }

  bool parse_object(Value& out, size_t depth) {
    if (depth > options_.max_depth) return set_error("recursion limit exceeded");
    ++pos_;  // '{'
    Object members;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = Value(std::move(members));
      return true;
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) return set_error("EOF while parsing an object");
      if (s_[pos_] != '"') return set_error("key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return set_error("EOF while parsing an object");
      if (s_[pos_] != ':') return set_error("expected `:`");
      ++pos_;
      skip_ws();
      // Members are appended without a lookup, so repeated keys stay in text order, and later code
      // can still refuse them or let the last one win.
      members.emplace_back(std::move(key), Value());
      if (!parse_value(members.back().second, depth)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return set_error("EOF while parsing an object");
      char c = s_[pos_];
      if (c == '}') {
        ++pos_;
        break;
      }
      if (c != ',') return set_error("expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') return set_error("trailing comma");
    }
    out = Value(std::move(members));
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(uint32_t& out) {
    // Checks for all four bytes at once, so the loop below can index without a test of its own.
    if (pos_ + 4 > s_.size()) {
      pos_ = s_.size();
      return set_error("EOF while parsing a string");
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit(s_[pos_]);
      // The cursor is still on the bad digit, which is the column the error reports.
      if (d < 0) return set_error("invalid escape");
      out = out << 4 | static_cast<uint32_t>(d);
      ++pos_;
    }
    return true;
  }

  // Expects a code point that is no surrogate and at most 0x10FFFF, which parse_escape ensures.
  // 0xE9 takes two bytes: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Entered with the cursor just past the backslash.
  bool parse_escape(std::string& out) {
    if (pos_ >= s_.size()) return set_error("EOF while parsing a string");
    char c = s_[pos_++];
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        // Steps back so that the error points at the unknown letter and not at the byte after it.
        --pos_;
        return set_error("invalid escape");
    }
    uint32_t cp;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
        return set_error("unexpected end of hex escape");
      pos_ += 2;
      uint32_t low;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return set_error("lone leading surrogate in hex escape");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    const char* data = s_.data();
    for (;;) {
      // Copies a whole stretch in one append, then deals with the byte that ended it. Each branch
      // below returns or moves the cursor forward, so the loop ends.
      const size_t run = plain_run_end(data, pos_, s_.size());
      out.append(data + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) return set_error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(data[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!parse_escape(out)) return false;
      } else if (c < 0x20) {
        return set_error("control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        // Text outside ASCII is copied as it stands, but only a whole, well-formed sequence; a
        // length of zero means there is none here.
        size_t len = utf8_sequence_length(s_, pos_);
        if (!len) return set_error("invalid unicode code point");
        out.append(data + pos_, len);
        pos_ += len;
      }
    }
  }

  // Walks the JSON grammar by hand first, because from_chars has its own idea of a number and
  // would accept forms such as "01" or "1.". The conversion then gets exactly the bytes that
  // passed.
  bool parse_number(Value& out) {
    size_t start = pos_;
    bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= s_.size()) return set_error("EOF while parsing a value");
    // A leading zero stands alone: 0 and 0.5 pass, 01 does not.
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
        return set_error("invalid number");
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return set_error("invalid number");
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return set_error("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return set_error("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // A point or an exponent makes a float whatever the value, so 1.0 and 1e2 do not become
    // integers.
    if (!is_float) {
      if (!negative) {
        uint64_t u;
        auto [p, ec] = std::from_chars(first, last, u);
        // 18446744073709551615 still fits; one more fails here and goes on to the float
        // conversion, which may round it.
        if (ec == std::errc() && p == last) {
          out = Value::uint(u);
          return true;
        }
      } else {
        int64_t i;
        auto [p, ec] = std::from_chars(first, last, i);
        // "-0" is no negative integer: it reads as the float -0.0, like any other reader
        // that keeps integers and floats apart.
        if (ec == std::errc() && p == last && i != 0) {
          out = Value::sint(i);
          return true;
        }
      }
      // Beyond 64 bits: the number is kept as a float.
    }
    double d;
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow has no value. Which one it is depends on the value,
      // not on how the exponent is written: 1000e-1 is large, 0.001e3 is not.
      if (!is_below_one(std::string_view(first, static_cast<size_t>(last - first)))) {
        // Back to the first byte, so the error points at the number and not past its end.
        pos_ = start;
        return set_error("number out of range");
      }
      // The sign survives underflow: -1e-400 reads as -0.0.
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != last) {
      pos_ = start;
      return set_error("invalid number");
    }
    out = Value::real(d);
    return true;
  }

  std::string_view s_;
  // Held by reference, so the options must outlive the parser; parse runs it within one
  // expression.
  const ParseOptions& options_;
  size_t pos_ = 0;
  Error error_;
};

}  // namespace

ReadResult<Value> parse(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).run();
}

}  // namespace qel::json
