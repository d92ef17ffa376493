/*
 * Cuts received bytes into lines, joining those split across calls and skipping over-long ones.
 */
#include "qel/net/records/ndjson.hpp"

namespace qel::net {

std::optional<std::string_view> NdjsonLineBuffer::next_line(std::string_view& received) {
  while (!received.empty()) {
    size_t feed = received.find('\n');
    bool complete = feed != std::string_view::npos;
    std::string_view piece = received.substr(0, feed);
    received.remove_prefix(complete ? feed + 1 : received.size());

    if (discarding_) {
      if (complete) discarding_ = false;
      continue;
    }
    if (pending_.size() + piece.size() > kMaxLineBytes) {
      pending_.clear();
      pending_.shrink_to_fit();
      // If the line feed was in this piece, the long line is already over; discarding on would
      // swallow the next line.
      discarding_ = !complete;
      continue;
    }
    if (!complete) {
      pending_.append(piece);
      return std::nullopt;
    }
    if (pending_.empty()) return piece;  // the whole line came in this call: no copy
    pending_.append(piece);
    // The swap moves the text to line_, which backs the returned view, and frees pending_ for the
    // next line.
    line_.swap(pending_);
    pending_.clear();
    return std::string_view(line_);
  }
  return std::nullopt;
}

}  // namespace qel::net
