/*
 * Tests adopt_sessions_into_sole_subnet, which gives sessions without a home subnet the only
 * subnet there is. The home is written to the session's own record, a sync list is added to the
 * VisibilityStore where the session has none, and the adopted names are returned. With no subnet,
 * or with two, nothing changes.
 */
#include "qel/store/home.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "qel/store/info.hpp"
#include "testing/scratch_dir.hpp"
#include "qel/store/tests/store_test_files.hpp"

namespace qel::store {
namespace {

using test_support::ScratchDir;
using testing::put_file;

// ASSERT_TRUE leaves only this helper, so after a failed write the calling test goes on, marked as
// failed.
void session(const std::filesystem::path& owlery, const std::string& name,
             std::optional<std::string> home) {
  std::filesystem::create_directories(owlery / name);
  auto info = InfoJson::make(name, "1", 1, name, "running");
  info.home_subnet = std::move(home);
  ASSERT_TRUE(write_info(owlery / name, info));
}

SubnetStore subnets_named(std::initializer_list<const char*> names) {
  SubnetStore s;
  for (const char* n : names) (void)s.create(n);
  return s;
}

TEST(SessionAdoption, OnlyWithExactlyOneSubnet) {
  ScratchDir dir;
  session(dir.path(), "free", std::nullopt);
  VisibilityStore v;
  EXPECT_TRUE(adopt_sessions_into_sole_subnet(dir.path(), subnets_named({}), v).empty());
  EXPECT_TRUE(adopt_sessions_into_sole_subnet(dir.path(), subnets_named({"a", "b"}), v).empty());
  EXPECT_FALSE(read_info(dir.path() / "free")->home_subnet);
  EXPECT_TRUE(v.sync_subnets.empty());
}

TEST(SessionAdoption, AdoptsHomelessSessionsOnce) {
  ScratchDir dir;
  session(dir.path(), "elsewhere", std::string("T"));
  session(dir.path(), "free", std::nullopt);
  session(dir.path(), "listed", std::nullopt);
  // A record that does not parse is passed over and does not stop the others from being adopted.
  put_file(dir.path() / "broken" / "info.json", "{not json");
  VisibilityStore v;
  // A list set beforehand wins: "listed" is adopted but keeps X, while "free" had no list and gets
  // S.
  v.set_sync_list("listed", {"X"});
  auto adopted = adopt_sessions_into_sole_subnet(dir.path(), subnets_named({"S"}), v);
  // Sorted so that the check does not depend on the order in which sessions are visited.
  std::sort(adopted.begin(), adopted.end());
  EXPECT_EQ(adopted, (std::vector<std::string>{"free", "listed"}));
  EXPECT_EQ(read_info(dir.path() / "free")->home_subnet, "S");
  EXPECT_EQ(read_info(dir.path() / "elsewhere")->home_subnet, "T");
  EXPECT_EQ(*v.sync_list("free"), std::vector<std::string>{"S"});
  EXPECT_EQ(*v.sync_list("listed"), std::vector<std::string>{"X"});
  EXPECT_EQ(v.sync_list("elsewhere"), nullptr);
  EXPECT_TRUE(adopt_sessions_into_sole_subnet(dir.path(), subnets_named({"S"}), v).empty());
}

}  // namespace
}  // namespace qel::store
