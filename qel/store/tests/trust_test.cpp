/*
 * Checks how three JSON stores load and answer lookups: access entries, recent outbound contacts
 * and grants. Each test writes a file into a scratch directory, loads it with load_from and asks
 * about names that should and should not match. Loading the access store gives a result that can
 * carry an error, so a damaged file can be told from a missing one. The other two return a plain
 * store, and after a damaged file their lookups answer no.
 */
#include <gtest/gtest.h>

#include "qel/store/access.hpp"
#include "qel/store/grants.hpp"
#include "testing/scratch_dir.hpp"
#include "qel/store/tests/store_test_files.hpp"

namespace qel::store {
namespace {

using test_support::ScratchDir;
using testing::put_file;

TEST(AccessStoreLoad, MissingIsEmptyButDamagedIsAnError) {
  ScratchDir dir;
  auto missing = AccessStore::load_from(dir / "access.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->find_entry("any"), nullptr);

  // The refused rows are a trailing comma, an entry without its endpoint, a null endpoint, a
  // number among the nodes, and a byte that is not UTF-8.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {R"({"entries":[{"endpoint":"a"}]})", true},
      {R"({"entries":[{"endpoint":"a",}]})", false},
      {R"({"entries":[{"nodes":[]}]})", false},
      {R"({"entries":[{"endpoint":null}]})", false},
      {R"({"entries":[{"endpoint":"a","nodes":["n",1]}]})", false},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    put_file(dir / "access.json", c.text);
    EXPECT_EQ(AccessStore::load_from(dir / "access.json").ok(), c.ok) << c.text;
  }
  // The path exists but cannot be read as a file, which must not pass for a missing one.
  std::filesystem::create_directories(dir / "isdir");
  EXPECT_FALSE(AccessStore::load_from(dir / "isdir"));
}

TEST(AccessStoreLookup, FirstExactMatch) {
  ScratchDir dir;
  put_file(dir / "access.json",
           R"({"entries":[{"endpoint":"ag","nodes":["n1"]},{"endpoint":"ag","nodes":["n2"]},)"
           R"({"endpoint":"other","users":["u"]}]})");
  auto store = AccessStore::load_from(dir / "access.json").value();
  ASSERT_NE(store.find_entry("ag"), nullptr);
  // Entries with the same endpoint are not merged: the nodes are those of the first, without n2.
  EXPECT_EQ(store.find_entry("ag")->nodes, std::vector<std::string>{"n1"});
  EXPECT_TRUE(store.find_entry("other")->nodes.empty());
  EXPECT_EQ(store.find_entry("AG"), nullptr);
}

TEST(RecentOutbound, ContactWithinTheWindow) {
  ScratchDir dir;
  put_file(dir / "r.json", R"({"rows":[{"endpoint":"e","node":"n","ts_ms":1000},)"
                           R"({"endpoint":"e","node":"future","ts_ms":5000}]})");
  auto store = RecentOutbound::load_from(dir / "r.json");
  // The window is 100 and the row for "n" has time 1000, so 1100 is just inside and 1101 just
  // outside. A row later than now counts as within: at 500 the subtraction 500 - 1000 would wrap
  // in unsigned arithmetic.
  const struct {
    const char* endpoint;
    const char* node;
    uint64_t now;
    bool within;
  } cases[] = {
      {"e", "n", 1100, true},  // age 100 = window
      {"e", "n", 1101, false},     {"e", "n", 500, true},   {"e", "future", 2000, true},
      {"e", "other", 1000, false}, {"x", "n", 1000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(store.contacted_within(c.endpoint, c.node, c.now, 100), c.within)
        << c.node << "@" << c.now;

  // With now 0 and a window of 1000, a time of -1 read as 0 would count as a contact, so the
  // answer no shows the row was refused.
  put_file(dir / "bad.json", R"({"rows":[{"endpoint":"e","node":"n","ts_ms":-1}]})");
  EXPECT_FALSE(RecentOutbound::load_from(dir / "bad.json").contacted_within("e", "n", 0, 1000));
}

TEST(GrantStore, QualifierMustMatchExactly) {
  ScratchDir dir;
  put_file(dir / "g.json", R"({"rows":[{"capability":"c","agent":"a","node":"n","qualifier":null},)"
                           R"({"capability":"c","agent":"a","node":"m"},)"
                           R"({"capability":"c","agent":"a","node":"q","qualifier":"drive"}]})");
  auto store = GrantStore::load_from(dir / "g.json");
  using Q = std::optional<std::string>;
  // A null qualifier and an absent one are the same. Neither side acts as a wildcard: the "drive"
  // row does not answer a request without a qualifier, and a row without one does not answer a
  // request for "drive".
  const struct {
    const char* node;
    Q qualifier;
    bool granted;
  } cases[] = {
      {"n", std::nullopt, true}, {"m", std::nullopt, true}, {"q", std::nullopt, false},
      {"q", Q("drive"), true},   {"q", Q("other"), false},  {"n", Q("drive"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(store.has_grant("c", "a", c.node, c.qualifier), c.granted) << c.node;
  EXPECT_FALSE(store.has_grant("C", "a", "n", std::nullopt));

  // The same grant succeeded above, so only the trailing comma can account for the refusal.
  put_file(dir / "bad.json", R"({"rows":[{"capability":"c","agent":"a","node":"n"},]})");
  EXPECT_FALSE(GrantStore::load_from(dir / "bad.json").has_grant("c", "a", "n", std::nullopt));
}

}  // namespace
}  // namespace qel::store
