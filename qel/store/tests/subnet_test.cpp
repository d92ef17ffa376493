/*
 * Exercises the subnet store against files in a scratch directory and in memory: which JSON it
 * accepts, the exact text it writes, and how records change when subnets are created, added with a
 * given seed or rotated. Loading reports no error here and a refused file shows up as an empty
 * store, so the load tests count records. Changing and saving return a result, whose error kind or
 * text is compared. The last test has several threads update one file and counts what is left.
 */
#include "qel/store/subnet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "qel/base/hex.hpp"
#include "qel/base/read_file.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::store {
namespace {

using test_support::ScratchDir;

// Opening for output truncates, so one path can be rewritten for case after case. The temporary
// stream is closed at the end of the statement, so a load on the next line sees the whole text.
// The parent directory must already exist.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// An unreadable file gives an empty string, so a comparison with the expected text fails in the
// ordinary way.
std::string read_text(const std::filesystem::path& p) {
  return read_whole_file(p).value_or("");
}

struct LoadCase {
  const char* name;
  const char* text;
  // Records expected after the load; 0 stands both for a file that holds none and for one that is
  // refused.
  size_t count;
};

TEST(SubnetStoreLoad, FileContentsGiveTheStoreOrEmpty) {
  const char* full = R"({"subnets":[{"name":"home","seed_hex":"00","epoch":3,"created":"12"}]})";
  // The zero rows with a record each break one thing, so a regression points at a single rule. The
  // too large epoch is 18446744073709551616, which is 2^64 and so one more than a uint64_t can
  // hold.
  const LoadCase cases[] = {
      {"empty object", "{}", 0},
      {"one record", full, 1},
      {"unknown keys",
       R"({"x":1,"subnets":[{"name":"a","seed_hex":"","epoch":0,"created":"1","y":[]}]})", 1},
      {"record lacks created", R"({"subnets":[{"name":"a","seed_hex":"","epoch":1}]})", 0},
      {"record lacks name", R"({"subnets":[{"seed_hex":"","epoch":1,"created":"1"}]})", 0},
      {"subnets not a list", R"({"subnets":{}})", 0},
      {"epoch negative", R"({"subnets":[{"name":"a","seed_hex":"","epoch":-1,"created":"1"}]})", 0},
      {"epoch fractional", R"({"subnets":[{"name":"a","seed_hex":"","epoch":1.5,"created":"1"}]})",
       0},
      {"epoch too large",
       R"({"subnets":[{"name":"a","seed_hex":"","epoch":18446744073709551616,"created":"1"}]})", 0},
      {"key twice",
       R"({"subnets":[{"name":"a","name":"b","seed_hex":"","epoch":1,"created":"1"}]})", 0},
      {"hide flag not bool",
       R"({"subnets":[{"name":"a","seed_hex":"","epoch":1,"created":"1","hide_new_endpoints":1}]})",
       0},
      {"name not a string", R"({"subnets":[{"name":5,"seed_hex":"","epoch":1,"created":"1"}]})", 0},
      {"not json", "{", 0},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "subnet.json", c.text);
    EXPECT_EQ(SubnetStore::load(dir / "subnet.json").subnets.size(), c.count);
  }
  EXPECT_TRUE(SubnetStore::load(dir / "missing.json").subnets.empty());
  // The byte 0xff occurs nowhere in valid UTF-8, so the syntax is sound and only the encoding is
  // wrong.
  write_file(dir / "bad.json", "{\"subnets\":[{\"name\":\"\xff\"}]}");
  EXPECT_TRUE(SubnetStore::load(dir / "bad.json").subnets.empty());
}

TEST(SubnetStoreSave, NormalisesOptionalKeysAndDropsUnknownOnes) {
  ScratchDir dir;
  const auto path = dir / "subnet.json";
  // The null prev_seed_hex must vanish on saving, the absent hide_new_endpoints must appear as
  // false, and the unknown keys on both levels must go.
  write_file(path,
             R"({"extra":1,"subnets":[{"name":"a","seed_hex":"ab","epoch":7,"prev_seed_hex":null,)"
             R"("user":"u","created":"5","zzz":true}]})");
  auto store = SubnetStore::load(path);
  ASSERT_EQ(store.subnets.size(), 1u);
  EXPECT_FALSE(store.subnets[0].prev_seed_hex);
  EXPECT_FALSE(store.subnets[0].hide_new_endpoints);
  ASSERT_TRUE(store.save(path));
  EXPECT_EQ(read_text(path),
            "{\n  \"subnets\": [\n    {\n      \"name\": \"a\",\n      \"seed_hex\": \"ab\",\n"
            "      \"epoch\": 7,\n      \"user\": \"u\",\n      \"created\": \"5\",\n"
            "      \"hide_new_endpoints\": false\n    }\n  ]\n}");
}

TEST(SubnetStoreSave, HoldsSeedsOwnerOnlyAndCreatesDirectories) {
  ScratchDir dir;
  const auto path = dir / "identity" / "deep" / "subnet.json";
  SubnetStore store;
  ASSERT_TRUE(store.create("home"));
  ASSERT_TRUE(store.save(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Using at(0) makes an empty store throw and fail the test, where [0] would be undefined
  // behaviour.
  EXPECT_EQ(SubnetStore::load(path).subnets.at(0).seed_hex, store.subnets[0].seed_hex);

  // A regular file used as a directory makes the save fail whatever rights the test runs with,
  // which a permission bit would not do for root.
  write_file(dir / "file", "x");
  auto failed = store.save(dir / "file" / "sub" / "subnet.json");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().to_string(), ::testing::StartsWith("subnet store io: "));
}

TEST(SubnetStoreChange, CreateAddRotateAndLookUp) {
  SubnetStore store;
  auto created = store.create("home");
  ASSERT_TRUE(created);
  // A copy, so that the first seed and creation time can still be compared after the rotations
  // below.
  const SubnetRecord first = **created;
  EXPECT_EQ(first.epoch, 1u);
  EXPECT_EQ(first.seed_hex.size(), 40u);
  EXPECT_TRUE(is_lower_hex(first.seed_hex));
  EXPECT_THAT(first.created, ::testing::MatchesRegex("[0-9]+"));
  EXPECT_FALSE(first.prev_seed_hex || first.user);

  auto again = store.create("home");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "subnet already exists: home");
  // The seed and the epoch 9 differ from those of "home", so an overwrite by the refused call
  // would show in the checks that follow.
  SubnetSeed seed{};
  seed[0] = 0xAB;
  EXPECT_EQ(store.add_with_seed("home", seed, 9).error().kind, SubnetError::Kind::Exists);
  ASSERT_EQ(store.subnets.size(), 1u);
  EXPECT_EQ(store.subnets[0].seed_hex, first.seed_hex);

  auto joined = store.add_with_seed("work", seed, 7);
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)->epoch, 7u);
  EXPECT_EQ((*joined)->seed_bytes(), seed);
  EXPECT_EQ(store.subnets.back().name, "work");

  auto r1 = store.rotate_seed("home");
  ASSERT_TRUE(r1);
  EXPECT_EQ((*r1)->prev_seed_hex, first.seed_hex);
  EXPECT_NE((*r1)->seed_hex, first.seed_hex);
  EXPECT_EQ((*r1)->epoch, 2u);
  // Copied before the next rotation. Only the seed just replaced is remembered: after the second
  // rotation prev_seed_hex is this one, no longer the first, while the epoch has gone 1, 2, 3.
  const std::string second = (*r1)->seed_hex;
  auto r2 = store.rotate_seed("home");
  EXPECT_EQ((*r2)->prev_seed_hex, second);
  EXPECT_EQ((*r2)->epoch, 3u);
  EXPECT_EQ((*r2)->created, first.created);

  auto unknown = store.rotate_seed("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "subnet not found: nope");
  EXPECT_EQ(store.get("HOME"), nullptr);
}

TEST(SubnetStoreChange, RotationAtTheLargestEpochIsRefusedUnchanged) {
  SubnetStore store;
  // Adding one to UINT64_MAX would wrap to 0, so rotation has to refuse, and must do so before it
  // replaces the seed.
  ASSERT_TRUE(store.add_with_seed("s", SubnetSeed{}, UINT64_MAX));
  const auto before = store.subnets[0].seed_hex;
  auto r = store.rotate_seed("s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SubnetError::Kind::EpochOverflow);
  EXPECT_EQ(store.subnets[0].seed_hex, before);
  EXPECT_EQ(store.subnets[0].epoch, UINT64_MAX);
}

TEST(SubnetStoreChange, DuplicateNamesInTheFileActOnTheFirst) {
  ScratchDir dir;
  // Loading keeps both records of the same name. Rotating "n" then works on the one with seed "aa"
  // and leaves the second at epoch 5.
  write_file(dir / "s.json", R"({"subnets":[{"name":"n","seed_hex":"aa","epoch":1,"created":"1"},)"
                             R"({"name":"n","seed_hex":"bb","epoch":5,"created":"1"}]})");
  auto store = SubnetStore::load(dir / "s.json");
  EXPECT_EQ(store.get("n")->seed_hex, "aa");
  EXPECT_EQ((*store.rotate_seed("n"))->prev_seed_hex, "aa");
  EXPECT_EQ(store.subnets[1].epoch, 5u);
  EXPECT_FALSE(store.create("n"));
}

TEST(SubnetSeedBytes, OnlyFortyHexDigits) {
  const std::string lower(40, 'a');
  const struct {
    std::string text;
    // The last row is 38 letters plus one character of two UTF-8 bytes, 40 bytes in all, so its
    // length passes and only the digit check can refuse it.
    bool ok;
  } cases[] = {
      {lower, true},
      {std::string(40, 'A'), true},
      {std::string(39, 'a'), false},
      {std::string(41, 'a'), false},
      {std::string(39, 'a') + "g", false},
      {"g" + std::string(39, 'a'), false},
      {std::string(38, 'a') + "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SubnetRecord r;
    r.seed_hex = c.text;
    EXPECT_EQ(r.seed_bytes().has_value(), c.ok) << c.text;
  }
  SubnetRecord upper, low;
  upper.seed_hex = std::string(40, 'F');
  low.seed_hex = std::string(40, 'f');
  EXPECT_EQ(upper.seed_bytes(), low.seed_bytes());
}

TEST(SubnetStoreUpdate, ConcurrentWritersInOneProcessLoseNothing) {
  ScratchDir dir;
  const auto path = dir / "subnet.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Names run from s0-0 to s7-4 without repeats, so no create fails for a name already
        // there, and 8 * 5 = 40 records must remain. A writer that saved over another's change
        // would leave fewer.
        const std::string name = "s" + std::to_string(t) + "-" + std::to_string(i);
        auto r = SubnetStore::update(path, [&](SubnetStore& s) { return s.create(name).ok(); });
        // A failed ASSERT returns from this lambda only, ending this thread's loop; the other
        // threads go on.
        ASSERT_TRUE(r);
      }
    });
  }
  // Joining comes before the final load so that every write is done, and destroying a thread that
  // is still joinable would end the process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(SubnetStore::load(path).subnets.size(), 40u);
}

}  // namespace
}  // namespace qel::store
