#include "qel/platform/unelevated.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "qel/platform/run_to_completion.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;

TEST(Unelevated, DropsOnlyForRootStartedThroughSudo) {
  struct Case {
    uid_t euid;
    std::optional<std::string_view> uid;
    std::optional<std::string_view> gid;
    std::optional<std::pair<uid_t, gid_t>> expected;
  };
  const Case cases[] = {
      {0, "1000", "1001", std::pair<uid_t, gid_t>{1000, 1001}},
      {1000, "1000", "1000", std::nullopt},  // not root: nothing to drop
      {0, std::nullopt, "1000", std::nullopt},
      {0, "1000", std::nullopt, std::nullopt},
      {0, "0", "0", std::nullopt},  // sudo run by root itself
      {0, "", "1000", std::nullopt},
      {0, "-1", "1000", std::nullopt},
      {0, "+1000", "1000", std::nullopt},
      {0, "1000x", "1000", std::nullopt},
      {0, "4294967295", "1000", std::nullopt},  // (uid_t)-1 means "no change"
      {0, "99999999999", "1000", std::nullopt},
  };
  for (const auto& c : cases) {
    auto identity = unelevated_identity_from(c.euid, c.uid, c.gid);
    ASSERT_EQ(identity.has_value(), c.expected.has_value()) << c.uid.value_or("<unset>");
    if (identity) {
      EXPECT_EQ(identity->uid, c.expected->first);
      EXPECT_EQ(identity->gid, c.expected->second);
    }
  }
}

TEST(Unelevated, ChildRunsAsTheGivenUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  ProcessSpec spec;
  spec.argv = {"id"};
  spec.run_as = UserIdentity{65534, 65534, {}};
  auto run = run_to_completion(spec, std::nullopt, 20s);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->stdout_bytes.rfind("uid=65534", 0), 0u) << run->stdout_bytes;
  EXPECT_EQ(run->stdout_bytes.find("groups=0"), std::string::npos) << "root's groups dropped";
}

}  // namespace
}  // namespace qel::platform
