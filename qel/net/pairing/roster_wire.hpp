#pragma once
// The roster members and tombstones in binary, as both the pairing Seed and the mesh roster
// record carry them: a u32 count of members, each one's fields as u32-length-prefixed text and
// its lease epoch as a u64; then a u32 count of tombstones, likewise. The mesh record names
// each entry's subnet; the Seed, which is about one subnet, leaves it out.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qel/base/byte_reader.hpp"
#include "qel/base/byte_writer.hpp"
#include "qel/base/json.hpp"
#include "qel/base/result.hpp"
#include "qel/store/roster.hpp"

namespace qel::net {

struct RosterSnapshot {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
};

enum class RosterLayout { WithoutSubnet, WithSubnet };

void write_roster(ByteWriter& w, const std::vector<store::RosterEntry>& members,
                  const std::vector<store::Tombstone>& tombstones, RosterLayout layout);

// Reads one snapshot; a field longer than `max_field` is refused. The error text is the reason:
// "frame truncated", "field length out of range", "roster <field> not utf-8" or "roster address
// not json". Counts come from the peer: nothing is reserved from them.
Result<RosterSnapshot, std::string> read_roster(ByteReader& r, RosterLayout layout,
                                                size_t max_field = SIZE_MAX);

// The member's address as compact JSON, empty when it has none or it cannot be written.
std::string roster_address_text(const store::RosterEntry& entry);
// Empty text is no address; anything else must be the JSON of an endpoint address.
std::optional<std::optional<json::Value>> roster_address_from(std::span<const uint8_t> bytes);

}  // namespace qel::net
