/*
 * Converts roster members and tombstones to and from their binary form. Writer and reader go
 * through the same fields in the same order and must be given the same layout, because nothing in
 * the bytes says whether subnets are included. Reading stops at the first error and returns its
 * text, never a partial snapshot.
 */
#include "qel/net/pairing/roster_wire.hpp"

#include "qel/base/utf8.hpp"
#include "qel/net/records/net_addr.hpp"

namespace qel::net {
namespace {

// Turns the reader's empty results into error texts, so that read_roster can pass them up with
// QEL_TRY. It holds a reference, so the caller's reader moves forward with each read.
class FieldCursor {
 public:
  FieldCursor(ByteReader& r, size_t max) : r_(r), max_(max) {}

  Result<std::span<const uint8_t>, std::string> bytes() {
    auto b = r_.field(max_);
    if (!b)
      return Err{
          // The reader gives the same empty result for both failures; its flag tells an oversized
          // field from a frame that ended early.
          std::string(r_.field_too_long() ? "field length out of range" : "frame truncated")};
    return *b;
  }
  Result<std::string, std::string> text(const std::string& what) {
    auto b = QEL_TRY(bytes());
    if (!is_valid_utf8(b)) return Err{what + " not utf-8"};
    // The text is copied out, so an entry does not depend on the frame's buffer.
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  Result<uint32_t, std::string> u32() {
    auto v = r_.u32();
    if (!v) return Err{std::string("frame truncated")};
    return *v;
  }
  Result<uint64_t, std::string> u64() {
    auto v = r_.u64();
    if (!v) return Err{std::string("frame truncated")};
    return *v;
  }

 private:
  ByteReader& r_;
  size_t max_;
};

}  // namespace

std::string roster_address_text(const store::RosterEntry& entry) {
  if (!entry.address) return {};
  return json::to_text(*entry.address, json::Style::Compact);
}

// The outer optional is empty for bytes that are not a valid address; the inner one is empty when
// the member has no address. Callers must test the outer one first.
std::optional<std::optional<json::Value>> roster_address_from(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::optional<json::Value>{};
  auto addr = net_addr_from_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!addr.ok()) return std::nullopt;
  // The value is rebuilt from the decoded address, not kept as the peer wrote it.
  return std::optional<json::Value>(net_addr_to_value(std::move(*addr)));
}

// Any change in field order here needs the same change in read_roster. With no members and no
// tombstones the output is just the two counts, 8 zero bytes.
void write_roster(ByteWriter& w, const std::vector<store::RosterEntry>& members,
                  const std::vector<store::Tombstone>& tombstones, RosterLayout layout) {
  const bool subnet = layout == RosterLayout::WithSubnet;
  w.u32(static_cast<uint32_t>(members.size()));
  for (const auto& m : members) {
    w.field(m.pubkey_hex);
    if (subnet) w.field(m.subnet);
    w.field(m.label);
    w.field(m.machine_id);
    w.field(roster_address_text(m));
    w.field(m.last_seen);
    w.u64(m.lease_epoch);
  }
  w.u32(static_cast<uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    w.field(t.pubkey_hex);
    if (subnet) w.field(t.subnet);
    w.field(t.stamp);
  }
}

Result<RosterSnapshot, std::string> read_roster(ByteReader& r, RosterLayout layout,
                                                size_t max_field) {
  FieldCursor c(r, max_field);
  // What members and tombstones start with: the key, then (in the mesh record) the subnet.
  auto read_head = [&](std::string_view kind, std::string& key,
                       std::string& subnet) -> Status<std::string> {
    key = QEL_TRY(c.text(std::string(kind) + " pubkey"));
    // In the layout without subnets the entry's subnet stays empty, and it is for the caller to
    // fill in.
    if (layout == RosterLayout::WithSubnet) subnet = QEL_TRY(c.text(std::string(kind) + " subnet"));
    return {};
  };
  RosterSnapshot out;
  // The count is read once and only limits the loop. A huge count in a short frame ends with
  // "frame truncated" at the first missing field.
  for (uint32_t n = QEL_TRY(c.u32()); n > 0; --n) {
    store::RosterEntry e;
    QEL_TRY(read_head("roster", e.pubkey_hex, e.subnet));
    e.label = QEL_TRY(c.text("roster label"));
    e.machine_id = QEL_TRY(c.text("roster machine_id"));
    auto address = roster_address_from(QEL_TRY(c.bytes()));
    if (!address) return Err{std::string("roster address not json")};
    e.address = std::move(*address);
    e.last_seen = QEL_TRY(c.text("roster last_seen"));
    e.lease_epoch = QEL_TRY(c.u64());
    out.members.push_back(std::move(e));
  }
  for (uint32_t n = QEL_TRY(c.u32()); n > 0; --n) {
    store::Tombstone t;
    QEL_TRY(read_head("tombstone", t.pubkey_hex, t.subnet));
    t.stamp = QEL_TRY(c.text("tombstone stamp"));
    out.tombstones.push_back(std::move(t));
  }
  // Bytes after the last tombstone stay in the reader and are not treated as an error, so a caller
  // can read on from there.
  return out;
}

}  // namespace qel::net
