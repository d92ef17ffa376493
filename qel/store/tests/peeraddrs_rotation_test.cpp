/*
 * Tests two small JSON-backed stores: PeerAddrStore, which updates its file in place entry by
 * entry, and RotationPending, which is loaded, queried, edited and saved. Both are checked for
 * their exact file text and for falling back to empty on damaged input; the address store is also
 * checked for skipping needless writes and for updates made by several threads at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "qel/store/peeraddrs.hpp"
#include "qel/store/rotation.hpp"
#include "testing/scratch_dir.hpp"
#include "qel/store/tests/store_test_files.hpp"

namespace qel::store {
namespace {

using test_support::ScratchDir;
using testing::file_text;
using testing::put_file;

// Keeps the members in the order given, so a test can build the same object in two different
// orders.
json::Value addr(std::initializer_list<std::pair<const char*, uint64_t>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.emplace_back(k, json::Value::uint(v));
  return json::Value(std::move(o));
}

// Gives 0 when the file cannot be examined.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(PeerAddrStore, UpdateWritesOnlyOnChange) {
  ScratchDir dir;
  const auto path = dir / "identity" / "peer-addrs.json";
  ASSERT_TRUE(PeerAddrStore::update_file(path, "nb", addr({{"port", 1}, {"ip", 2}})));
  // Added second but expected first: node names are written sorted, while members inside an
  // address keep their given order.
  ASSERT_TRUE(PeerAddrStore::update_file(path, "na", json::Value("x")));
  EXPECT_EQ(file_text(path),
            "{\n  \"addrs\": {\n    \"na\": \"x\",\n    \"nb\": {\n      \"port\": 1,\n"
            "      \"ip\": 2\n    }\n  }\n}");
  // Every write replaces the file, so an unchanged inode means nothing was written.
  const ino_t before = inode_of(path);
  // The same members in another order count as equal, so this must not rewrite the file.
  ASSERT_TRUE(PeerAddrStore::update_file(path, "nb", addr({{"ip", 2}, {"port", 1}})));
  ASSERT_TRUE(PeerAddrStore::update_file(path, "na", json::Value("x")));
  EXPECT_EQ(inode_of(path), before);
  ASSERT_TRUE(PeerAddrStore::update_file(path, "nb", addr({{"ip", 3}})));
  EXPECT_NE(inode_of(path), before);
}

TEST(PeerAddrStore, DamagedOrForeignFilesLoadEmpty) {
  ScratchDir dir;
  const struct {
    const char* text;
    size_t count;
  } cases[] = {{"not json", 0},
               {"{}", 0},
               {R"({"other":1})", 0},
               {R"({"addrs":[]})", 0},
               {R"({"addrs":{"a":null,"b":[1]},"x":2})", 2}};
  for (const auto& c : cases) {
    put_file(dir / "p.json", c.text);
    EXPECT_EQ(PeerAddrStore::load(dir / "p.json").addrs.size(), c.count) << c.text;
  }
  put_file(dir / "p.json", "garbage");
  // A damaged file does not block an update: it is read as empty and replaced by one holding just
  // the new entry.
  ASSERT_TRUE(PeerAddrStore::update_file(dir / "p.json", "n", json::Value(true)));
  EXPECT_EQ(file_text(dir / "p.json"), "{\n  \"addrs\": {\n    \"n\": true\n  }\n}");
}

TEST(PeerAddrStore, ConcurrentUpdatesLoseNothing) {
  ScratchDir dir;
  const auto path = dir / "peer-addrs.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(
            PeerAddrStore::update_file(path, std::to_string(t * 10 + i), json::Value::uint(t)));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(PeerAddrStore::load(path).addrs.size(), 40u);
}

TEST(RotationPending, DueSubnetsInNameOrder) {
  ScratchDir dir;
  put_file(dir / "r.json", R"({"subnets":{"beta":{"deadline_ms":5,"revokees":["x"]},)"
                           R"("alpha":{"deadline_ms":9,"revokees":[],"extra":1}},"junk":true})");
  auto store = RotationPending::load(dir / "r.json");
  using V = std::vector<std::string>;
  const struct {
    uint64_t now;
    V due;
  } cases[] = {{10, {"alpha", "beta"}}, {9, {"alpha", "beta"}}, {8, {"beta"}}, {4, {}}};
  for (const auto& c : cases) EXPECT_EQ(store.due_subnets(c.now), c.due) << c.now;
  // The result tells whether an entry was there to remove.
  EXPECT_FALSE(store.remove("gamma"));
  EXPECT_TRUE(store.remove("beta"));
  ASSERT_TRUE(store.save(dir / "r.json"));
  // Saving writes only the known fields, so "extra" and "junk" from the loaded file are gone.
  EXPECT_EQ(file_text(dir / "r.json"),
            "{\n  \"subnets\": {\n    \"alpha\": {\n      \"deadline_ms\": 9,\n"
            "      \"revokees\": []\n    }\n  }\n}");
}

// The first text pairs a valid entry "a" with a "b" that lacks revokees; "a" would be due at the
// largest possible time, so an empty answer shows the good entry is dropped too. The others break
// one type each: a negative deadline, a fractional one and a revokee that is not a string.
TEST(RotationPending, AnyMalformedEntryEmptiesTheStore) {
  ScratchDir dir;
  for (const char* text :
       {R"({"subnets":{"a":{"deadline_ms":1,"revokees":[]},"b":{"deadline_ms":1}}})",
        R"({"subnets":{"a":{"deadline_ms":-1,"revokees":[]}}})",
        R"({"subnets":{"a":{"deadline_ms":1.5,"revokees":[]}}})",
        R"({"subnets":{"a":{"deadline_ms":1,"revokees":[3]}}})"}) {
    put_file(dir / "r.json", text);
    EXPECT_TRUE(RotationPending::load(dir / "r.json").due_subnets(UINT64_MAX).empty()) << text;
  }
}

}  // namespace
}  // namespace qel::store
