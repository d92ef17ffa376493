#pragma once
// The catalogue's common JSON rules: payloads are read with the last value of a repeated key
// winning, written in declaration order, and reader failures become InvalidData errors.

#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"

namespace qel::daemon {

// The reader's message, with the position for syntax errors.
std::string json_error_text(const json::Error& error);

// Makes an object hold each key once, at every depth: the first position keeps the last value.
// Cheap when nothing repeats, which is the common case.
void collapse_repeated_keys(json::Value& value);

template <class T>
json::ReadResult<T> read_record(const json::Value& payload) {
  return json::from_value<T>(payload, {json::Duplicates::LastWins});
}

// As read_record, failures as InvalidData carrying the reader's message.
template <class T>
IoResult<T> read_payload(const json::Value& payload) {
  auto r = read_record<T>(payload);
  if (!r) return Err{IoError::make(IoKind::InvalidData, std::move(r).error().message)};
  return std::move(*r);
}

template <class T>
json::Value to_payload(const T& record) {
  return json::to_value(record);
}

// A text field read without copying: a view into the parsed value, valid while it lives.
// Used for the large base64 texts of output and stream chunks, which are decoded once, straight
// from the parsed value.
struct TextViewCodec {
  static std::string expected() { return "a string"; }
  static json::ReadStatus read(const json::Value& v, std::string_view& out,
                               const json::ReadOptions&) {
    if (!v.is_string()) return Err{json::invalid_type(v, expected())};
    out = v.as_string();
    return {};
  }
  template <class W>
  static void write(W& w, std::string_view s) {
    w.string(s);
  }
};

}  // namespace qel::daemon
