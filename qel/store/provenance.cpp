/*
 * Parses the provenance comment on a context file's first line and decides between a local and a
 * peer version by their vectors. Content goes through read_provenance_header, which cuts out the
 * line and hands it to parse_provenance_header. Two default headers stand in where none is valid,
 * both with an empty vector. merge_decision then looks at the vectors alone; source and routing
 * time play no part in it.
 */
#include "qel/store/provenance.hpp"

#include <vector>

#include "qel/base/decimal.hpp"
#include "qel/base/text_trim.hpp"
#include "qel/base/utf8.hpp"

namespace qel::store {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The byte length of the white-space character at text[i], or 0.
size_t space_at(std::string_view text, size_t i) {
  // White-space characters take at most three bytes in UTF-8, so slices of one to three bytes are
  // tried, shortest first.
  for (size_t len = 1; len <= 3 && i + len <= text.size(); ++len)
    if (trim_unicode_whitespace(text.substr(i, len)).empty()) return len;
  return 0;
}

// Splits at runs of white space.
std::vector<std::string_view> tokens(std::string_view text) {
  // The pieces are views into text, which must outlive them.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    if (const size_t len = space_at(text, i)) {
      i += len;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && space_at(text, i) == 0) ++i;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Items without a colon, with an unparsable counter or with an empty name are skipped, and the
// rest still count. For a repeated name the last good item wins.
ProvenanceVector read_vector(std::string_view value) {
  ProvenanceVector vector;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    // For "t:1,u:2" the first comma is at 3, giving "t:1", and the next start is 4. On the last
    // item comma is npos, and substr clamps the huge length to the end.
    const std::string_view item = value.substr(start, comma - start);
    const size_t colon = item.find(':');
    if (colon != std::string_view::npos) {
      const auto counter = parse_u64_decimal(trim_unicode_whitespace(item.substr(colon + 1)));
      const std::string_view name = trim_unicode_whitespace(item.substr(0, colon));
      if (counter && !name.empty()) vector.insert_or_assign(std::string(name), *counter);
    }
    if (comma == std::string_view::npos) return vector;
    start = comma + 1;
  }
}

}  // namespace

std::optional<ProvenanceHeader> parse_provenance_header(std::string_view line) {
  std::string_view rest = trim_unicode_whitespace(line);
  if (!starts_with(rest, "<!--")) return std::nullopt;
  rest.remove_prefix(4);
  // Checked after the opening mark is cut off, so the two marks can't share dashes: "<!-->" leaves
  // ">" and is refused.
  if (rest.size() < 3 || rest.substr(rest.size() - 3) != "-->") return std::nullopt;
  rest.remove_suffix(3);

  std::optional<HeaderSource> source;
  std::optional<uint64_t> routed_at_ms;
  ProvenanceHeader header;
  for (std::string_view token : tokens(rest)) {
    if (starts_with(token, "qel:source=")) {
      const std::string_view v = token.substr(11);
      // The last source token decides: an unknown value after a good one clears it, and the header
      // is then refused.
      source = v == "direct" ? std::optional(HeaderSource::Direct)
               : v == "llm"  ? std::optional(HeaderSource::Llm)
                             : std::nullopt;
    } else if (starts_with(token, "qel:routed_at_ms=")) {
      routed_at_ms = parse_u64_decimal(token.substr(17));
    } else if (starts_with(token, "qel:node=")) {
      header.node = std::string(token.substr(9));
    } else if (starts_with(token, "qel:vector=")) {
      header.vector = read_vector(token.substr(11));
    }
  }
  if (!source || !routed_at_ms) return std::nullopt;
  header.source = *source;
  header.routed_at_ms = *routed_at_ms;
  return header;
}

std::optional<ProvenanceHeader> read_provenance_header(std::string_view content) {
  const size_t nl = content.find('\n');
  // Without a newline nl is npos, and the whole content is the line.
  std::string line = to_utf8_lossy(content.substr(0, nl));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return parse_provenance_header(line);
}

ProvenanceHeader peer_provenance_header(std::string_view content) {
  if (auto header = read_provenance_header(content)) return *header;
  return ProvenanceHeader{HeaderSource::Llm, 0, std::nullopt, {}};
}

ProvenanceHeader local_default_header() {
  return ProvenanceHeader{HeaderSource::Direct, 0, std::nullopt, {}};
}

VectorOrder compare_vectors(const ProvenanceVector& a, const ProvenanceVector& b) {
  auto ahead = [](const ProvenanceVector& x, const ProvenanceVector& y) {
    for (const auto& [name, counter] : x) {
      auto it = y.find(name);
      // A name missing on the other side counts as ahead, even with counter 0.
      if (it == y.end() || counter > it->second) return true;
    }
    return false;
  };
  const bool a_ahead = ahead(a, b);
  const bool b_ahead = ahead(b, a);
  if (a_ahead && b_ahead) return VectorOrder::Concurrent;
  if (a_ahead) return VectorOrder::FirstAhead;
  if (b_ahead) return VectorOrder::SecondAhead;
  return VectorOrder::Equal;
}

MergeDecision merge_decision(const std::optional<ProvenanceHeader>& local,
                             const ProvenanceHeader& peer) {
  if (!local) return MergeDecision::Take;
  // The peer goes first, so FirstAhead means the peer is ahead: {t:2} against {t:1} is Take, but
  // against {t:1,u:1} each side leads somewhere and it is Conflict. Equal vectors, two empty ones
  // included, also end in Conflict.
  switch (compare_vectors(peer.vector, local->vector)) {
    case VectorOrder::FirstAhead:
      return MergeDecision::Take;
    case VectorOrder::SecondAhead:
      return MergeDecision::Keep;
    default:
      return MergeDecision::Conflict;
  }
}

}  // namespace qel::store
