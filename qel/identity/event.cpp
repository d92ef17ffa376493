/*
 * Turns a kind, attributes and a body into one line of envelope text and back. Rendering escapes
 * each value, so the first '>' ends the header and the only quotes in it delimit values; parsing
 * relies on both, cutting the text at those marks before it unescapes the pieces. Line ends come
 * back as LF, whichever form they had.
 */
#include "qel/identity/event.hpp"

#include "qel/base/text_trim.hpp"

namespace qel::identity {
namespace {

constexpr std::string_view kOpen = "<EVENT";
constexpr std::string_view kClose = "</EVENT>";

// Every occurrence, left to right, without rescanning replaced text.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::optional<std::string> ParsedEvent::get(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// '&' goes first; later it would escape the '&' of the entities just written, turning "<" into
// "&amp;lt;".
std::string escape_attr(std::string_view text) {
  std::string out = replace_all(text, "&", "&amp;");
  out = replace_all(out, "<", "&lt;");
  out = replace_all(out, ">", "&gt;");
  return replace_all(out, "\"", "&quot;");
}

// "\r\n" is folded before a lone "\r", or it would become two breaks. "<br>" is put in last so
// that its angle brackets stay unescaped.
std::string escape_body(std::string_view text) {
  std::string out = escape_attr(text);
  out = replace_all(out, "\r\n", "\n");
  out = replace_all(out, "\r", "\n");
  return replace_all(out, "\n", "<br>");
}

// "&amp;" goes last: "&amp;lt;" must give the text "&lt;", not "<".
std::string unescape_attr(std::string_view text) {
  std::string out = replace_all(text, "&lt;", "<");
  out = replace_all(out, "&gt;", ">");
  out = replace_all(out, "&quot;", "\"");
  return replace_all(out, "&amp;", "&");
}

// Real breaks are turned first, while a "<br>" typed in the body is still "&lt;br&gt;".
std::string unescape_body(std::string_view text) {
  return unescape_attr(replace_all(text, "<br>", "\n"));
}

std::string render_event(std::string_view kind, const std::vector<EventAttr>& attrs,
                         std::string_view body) {
  // This literal must keep starting with kOpen, which parse_event looks for.
  std::string out = "<EVENT type=\"" + escape_attr(kind) + "\"";
  for (const auto& [key, value] : attrs) {
    out += ' ';
    out += key;
    out += "=\"";
    out += escape_attr(value);
    out += '"';
  }
  out += '>';
  out += escape_body(body);
  out += kClose;
  return out;
}

std::string render_msg_event(std::string_view from, std::string_view body) {
  return render_event("msg", {{"from", std::string(from)}}, body);
}

std::vector<EventAttr> parse_event_attrs(std::string_view header) {
  std::vector<EventAttr> attrs;
  std::string_view rest = header;
  for (;;) {
    const size_t eq = rest.find("=\"");
    if (eq == std::string_view::npos) break;
    std::string_view before = rest.substr(0, eq);
    // The key is the last word before the equals sign, so in `junk from="b"` the bare word is
    // passed over. In `from ="b"` the blank comes last, the key is empty, and the value is
    // consumed but not stored.
    const size_t gap = before.find_last_of(" \t");
    if (gap != std::string_view::npos) before.remove_prefix(gap + 1);
    const std::string_view key = trim_unicode_whitespace(before);
    const std::string_view value_and_rest = rest.substr(eq + 2);
    const size_t quote = value_and_rest.find('"');
    if (quote == std::string_view::npos) break;  // an unfinished attribute is dropped
    if (!key.empty()) {
      attrs.emplace_back(std::string(key), unescape_attr(value_and_rest.substr(0, quote)));
    }
    rest = value_and_rest.substr(quote + 1);
  }
  return attrs;
}

std::optional<ParsedEvent> parse_event(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (!trimmed.starts_with(kOpen)) return std::nullopt;
  const std::string_view rest = trimmed.substr(kOpen.size());
  if (rest.starts_with('-')) return std::nullopt;
  const size_t gt = rest.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  const std::string_view after = rest.substr(gt + 1);
  // Tested on what follows the header, and only at the very end, so a body may itself hold the
  // close tag.
  if (!after.ends_with(kClose)) return std::nullopt;

  ParsedEvent event;
  event.attrs = parse_event_attrs(rest.substr(0, gt));
  event.kind = event.get("type");
  event.body = unescape_body(after.substr(0, after.size() - kClose.size()));
  return event;
}

}  // namespace qel::identity
