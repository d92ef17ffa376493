/*
 * Exercises the roster of nodes per subnet, in memory and as a JSON file. Members and tombstones
 * are kept in separate lists, and a node is active in a subnet when it has a member row there and
 * no tombstone for the same pair. Upserts are settled by lease epoch, while put_member overwrites
 * regardless. The file tests load hand-written JSON, save it again and compare the exact text.
 */
#include "qel/store/roster.hpp"

#include <gtest/gtest.h>

#include "testing/scratch_dir.hpp"
#include "qel/store/tests/store_test_files.hpp"

namespace qel::store {
namespace {

using test_support::ScratchDir;
using testing::file_text;
using testing::put_file;

// The arguments run subnet then node, but RosterEntry starts with the node. Both are strings, so a
// swap would compile and silently build the wrong key.
RosterEntry entry(std::string subnet, std::string node, uint64_t lease, std::string label = "l") {
  return RosterEntry{
      std::move(node), std::move(subnet), std::move(label), "m", std::nullopt, "100", lease};
}

TEST(RosterUpsert, LeaseEpochDecides) {
  // Only a strictly greater epoch replaces the row. With both at UINT64_MAX, a check written as
  // incoming >= stored + 1 would wrap to 0 and wrongly replace; with 0 and UINT64_MAX, a signed
  // comparison would see -1 and wrongly refuse.
  const struct {
    uint64_t stored;
    uint64_t incoming;
    RosterUpsertOutcome outcome;
    const char* label_after;
  } cases[] = {
      {5, 6, RosterUpsertOutcome::Replaced, "new"},
      {5, 5, RosterUpsertOutcome::Unchanged, "old"},
      {5, 4, RosterUpsertOutcome::Unchanged, "old"},
      {UINT64_MAX, UINT64_MAX, RosterUpsertOutcome::Unchanged, "old"},
      {0, UINT64_MAX, RosterUpsertOutcome::Replaced, "new"},
  };
  for (const auto& c : cases) {
    RosterStore r;
    // Neighbours on both sides of the row show that a replacement happens in place: the size stays
    // 3 and the row stays at index 1.
    r.upsert(entry("s", "first", 0));
    r.upsert(entry("s", "n", c.stored, "old"));
    r.upsert(entry("s", "last", 0));
    auto incoming = entry("s", "n", c.incoming, "new");
    EXPECT_EQ(r.upsert(incoming), c.outcome) << c.stored << "<-" << c.incoming;
    ASSERT_EQ(r.members.size(), 3u);
    EXPECT_EQ(r.members[1].label, c.label_after);
  }
  RosterStore r;
  // The key is the pair of subnet and node, compared with case, so "N" and the same node in subnet
  // "t" are new rows.
  EXPECT_EQ(r.upsert(entry("s", "n", 1)), RosterUpsertOutcome::Inserted);
  EXPECT_EQ(r.upsert(entry("s", "N", 1)), RosterUpsertOutcome::Inserted);
  EXPECT_EQ(r.upsert(entry("t", "n", 1)), RosterUpsertOutcome::Inserted);
  EXPECT_EQ(r.members.back().subnet, "t");
}

TEST(RosterUpsert, ReplacementTakesEveryFieldAndPutMemberIgnoresEpochs) {
  RosterStore r;
  auto stored = entry("s", "n", 1);
  // The stored row has an address and the incoming one has none. Replacement must clear it, not
  // merge the old value in.
  stored.address = json::Value("addr");
  r.upsert(stored);
  EXPECT_EQ(r.upsert(entry("s", "n", 2)), RosterUpsertOutcome::Replaced);
  EXPECT_FALSE(r.members[0].address);
  // Epoch 0 is below the stored 2, so upsert would have refused this.
  r.put_member("s", "n", "lbl", "mid", json::Value::uint(3), "9", 0);
  EXPECT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.members[0].lease_epoch, 0u);
  EXPECT_EQ(r.members[0].label, "lbl");
  // A pair not yet in the roster is appended.
  r.put_member("s", "m", "", "", std::nullopt, "9", 4);
  EXPECT_EQ(r.members.size(), 2u);
}

TEST(RosterTombstones, ActiveKnownAndSnapshot) {
  RosterStore r;
  r.upsert(entry("A", "n", 1));
  r.upsert(entry("B", "n", 1));
  r.upsert(entry("A", "only", 1));
  r.add_tombstone("A", "n", "10");
  // A second tombstone for the same pair is ignored and the first stamp stays, so four calls leave
  // three tombstones.
  r.add_tombstone("A", "n", "20");
  r.add_tombstone("A", "only", "30");
  // A tombstone is stored even for a pair that was never a member.
  r.add_tombstone("C", "ghost", "40");
  ASSERT_EQ(r.tombstones.size(), 3u);
  EXPECT_EQ(r.tombstones[0].stamp, "10");

  // The tombstone on A/n leaves B/n active, because it covers one subnet only. B/N is inactive for
  // another reason: it has no member row.
  const struct {
    const char* subnet;
    const char* node;
    bool active;
  } cases[] = {{"A", "n", false},
               {"B", "n", true},
               {"A", "only", false},
               {"C", "ghost", false},
               {"B", "N", false}};
  for (const auto& c : cases)
    EXPECT_EQ(r.is_active_member(c.subnet, c.node), c.active) << c.subnet << "/" << c.node;
  // One active membership in some subnet is enough to be known. "only" still has its row in A, but
  // the tombstone there hides it.
  EXPECT_TRUE(r.knows_node("n"));
  EXPECT_FALSE(r.knows_node("only"));
  EXPECT_FALSE(r.knows_node("ghost"));
  EXPECT_TRUE(r.active_members_in("A").empty());
  EXPECT_EQ(r.active_members_in("B").size(), 1u);

  // A snapshot carries tombstoned rows too: both members of A are in it though neither is active,
  // and the tombstone for C is left out.
  auto snap = r.snapshot_for("A");
  EXPECT_EQ(snap.members.size(), 2u);
  EXPECT_EQ(snap.tombstones.size(), 2u);

  // The result tells whether a tombstone was removed. Member rows outlive their tombstones, so
  // clearing one makes A/n active again without a new upsert.
  EXPECT_FALSE(r.clear_tombstone("B", "n"));
  EXPECT_TRUE(r.clear_tombstone("A", "n"));
  EXPECT_TRUE(r.is_active_member("A", "n"));
  EXPECT_EQ(r.tombstones.size(), 2u);
}

TEST(RosterFile, ParsesStrictlyAndKeepsAddressMemberOrder) {
  ScratchDir dir;
  const auto path = dir / "identity" / "roster.json";
  // load returns a store, not an error, so bad input shows only in the counts. Unknown keys such
  // as x and y are ignored, but an entry with a missing label, a null label or no stamp is not
  // loaded, and members given as an object count as none.
  const struct {
    const char* text;
    size_t members;
    size_t tombstones;
  } cases[] = {
      {"{}", 0, 0},
      {R"({"members":[{"pubkey_hex":"p","subnet":"s","label":"","machine_id":"","last_seen":"1","lease_epoch":2}]})",
       1, 0},
      {R"({"members":{}})", 0, 0},
      {R"({"members":[{"pubkey_hex":"p","subnet":"s","machine_id":"","last_seen":"1","lease_epoch":2}]})",
       0, 0},
      {R"({"members":[{"pubkey_hex":"p","subnet":"s","label":null,"machine_id":"","last_seen":"1","lease_epoch":2}]})",
       0, 0},
      {R"({"tombstones":[{"pubkey_hex":"p","subnet":"s","stamp":"1","x":0}],"y":[]})", 0, 1},
      {R"({"tombstones":[{"pubkey_hex":"p","subnet":"s"}]})", 0, 0},
  };
  for (const auto& c : cases) {
    put_file(path, c.text);
    auto r = RosterStore::load(path);
    EXPECT_EQ(r.members.size(), c.members) << c.text;
    EXPECT_EQ(r.tombstones.size(), c.tombstones) << c.text;
  }

  // The address has z before a, so a save that sorted keys would show. The unknown x and the null
  // address must both be gone after the round trip.
  put_file(path, R"({"members":[{"x":1,"pubkey_hex":"p","subnet":"s","label":"L","machine_id":"M",)"
                 R"("address":{"z":1,"a":[2]},"last_seen":"7","lease_epoch":3},)"
                 R"({"pubkey_hex":"q","subnet":"s","label":"","machine_id":"","address":null,)"
                 R"("last_seen":"8","lease_epoch":0}]})");
  auto r = RosterStore::load(path);
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_FALSE(r.members[1].address);
  ASSERT_TRUE(r.save(path));
  // The text pins the key order, the two-space indent, the lack of a final newline and the empty
  // tombstones array, which is written even when there is nothing in it.
  EXPECT_EQ(file_text(path),
            "{\n  \"members\": [\n    {\n      \"pubkey_hex\": \"p\",\n      \"subnet\": \"s\",\n"
            "      \"label\": \"L\",\n      \"machine_id\": \"M\",\n      \"address\": {\n"
            "        \"z\": 1,\n        \"a\": [\n          2\n        ]\n      },\n"
            "      \"last_seen\": \"7\",\n      \"lease_epoch\": 3\n    },\n    {\n"
            "      \"pubkey_hex\": \"q\",\n      \"subnet\": \"s\",\n      \"label\": \"\",\n"
            "      \"machine_id\": \"\",\n      \"last_seen\": \"8\",\n      \"lease_epoch\": 0\n"
            "    }\n  ],\n  \"tombstones\": []\n}");

  // A regular file stands where a directory is needed, so the save fails whatever rights the test
  // runs with.
  put_file(dir / "f", "x");
  auto failed = r.save(dir / "f" / "roster.json");
  ASSERT_FALSE(failed);
  // rfind from position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(failed.error().to_string().rfind("roster store io: ", 0), 0u);
}

}  // namespace
}  // namespace qel::store
