#pragma once
// The provenance header on the first line of a context file, e.g.
//   <!-- qel:source=llm qel:routed_at_ms=1000 qel:node=t qel:vector=t:1,u:2 -->
// and the vector-clock rule that decides, per file, whether a peer's version is taken, the
// local one kept, or both kept as a conflict.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qel::store {

enum class HeaderSource { Direct, Llm };

using ProvenanceVector = std::map<std::string, uint64_t>;

struct ProvenanceHeader {
  HeaderSource source = HeaderSource::Direct;
  uint64_t routed_at_ms = 0;
  std::optional<std::string> node;
  ProvenanceVector vector;
};

enum class VectorOrder { Equal, FirstAhead, SecondAhead, Concurrent };
enum class MergeDecision { Take, Keep, Conflict };

// Valid only with both a known source and a routed_at_ms.
std::optional<ProvenanceHeader> parse_provenance_header(std::string_view line);
std::optional<ProvenanceHeader> read_provenance_header(std::string_view content);
// The header, or the peer default (source llm, empty vector).
ProvenanceHeader peer_provenance_header(std::string_view content);
// What a present local file without a valid header counts as (source direct, empty vector).
ProvenanceHeader local_default_header();

VectorOrder compare_vectors(const ProvenanceVector& a, const ProvenanceVector& b);
// No local header (file missing): Take; else by the peer's vector against the local one.
MergeDecision merge_decision(const std::optional<ProvenanceHeader>& local,
                             const ProvenanceHeader& peer);

}  // namespace qel::store
