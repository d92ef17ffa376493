#pragma once
// The EVENT envelope: how a message is handed to a local agent or shell, as one line of text
//   <EVENT type="kind" key="value" ...>body</EVENT>
// with attribute values and the body escaped so that the envelope never holds a line end.
// The escape order is part of the format.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::identity {

using EventAttr = std::pair<std::string, std::string>;

struct ParsedEvent {
  std::vector<EventAttr> attrs;  // in text order, duplicates kept, values unescaped
  std::optional<std::string> kind;
  std::string body;

  // The first attribute with exactly this key.
  std::optional<std::string> get(std::string_view key) const;
  std::optional<std::string> from() const { return get("from"); }
};

std::string escape_attr(std::string_view text);
std::string escape_body(std::string_view text);
std::string unescape_attr(std::string_view text);
std::string unescape_body(std::string_view text);

// Keys are written as given: callers pass fixed keys of lower-case letters and '-'.
std::string render_event(std::string_view kind, const std::vector<EventAttr>& attrs,
                         std::string_view body);
std::string render_msg_event(std::string_view from, std::string_view body);

// None when the text is no envelope; malformed attributes are skipped, never fatal.
std::optional<ParsedEvent> parse_event(std::string_view text);
std::vector<EventAttr> parse_event_attrs(std::string_view header);

}  // namespace qel::identity
