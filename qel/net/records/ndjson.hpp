#pragma once
// Peer records on a stream: one compact JSON value per line, ended by a line feed.
//
// The reading side keeps one NdjsonLineBuffer per stream for the bytes of a line that has not
// ended yet. A line that does not read as a record of the expected family is dropped without
// a trace, so one bad line never ends a conversation.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"

namespace qel::net {

// The longest line a reader keeps, line feed not counted. The largest records this system
// sends are chunks of 65536 bytes (87,384 base64 characters plus a few keys); release metadata,
// notification bodies and messages are far smaller. A longer line is dropped as a bad one, and
// its bytes are discarded as they arrive, so a peer that never ends a line cannot make the
// buffer grow past this.
inline constexpr size_t kMaxLineBytes = 1024 * 1024;

class NdjsonLineBuffer {
 public:
  // Takes bytes from the front of `received` up to and including the next line feed and
  // returns the completed line without it; the view stays valid until the next call or until
  // `received`'s storage goes. Returns nothing once `received` is used up without completing
  // a line; its bytes are kept for the next call. Over-long lines are skipped here.
  std::optional<std::string_view> next_line(std::string_view& received);

  // Bytes of the unfinished line (empty while an over-long line is being discarded).
  std::string_view pending() const { return pending_; }

 private:
  std::string pending_;
  std::string line_;
  bool discarding_ = false;
};

template <class T>
std::string encode_ndjson_line(const T& record) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  json::Codec<T>::write(w, record);
  out.push_back('\n');
  return out;
}

// One line as one record of the family; the error says why it is not one.
template <class T>
json::ReadResult<T> read_ndjson_line(std::string_view line) {
  return json::from_text<T>(line);
}

template <class T>
std::vector<T> decode_ndjson_lines(NdjsonLineBuffer& buffer, std::string_view received) {
  std::vector<T> records;
  while (auto line = buffer.next_line(received)) {
    auto record = read_ndjson_line<T>(*line);
    if (record.ok()) records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace qel::net
