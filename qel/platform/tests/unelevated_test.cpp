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
  // Ids are accepted as plain decimal digits: an empty text, a sign or a trailing letter voids the
  // pair. 99999999999 does not fit in a 32-bit uid and must be rejected, not wrapped to some other
  // user.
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
    // Stops the test on a mismatch, so that expected is known to hold a value when it is
    // dereferenced below.
    ASSERT_EQ(identity.has_value(), c.expected.has_value()) << c.uid.value_or("<unset>");
    if (identity) {
      EXPECT_EQ(identity->uid, c.expected->first);
      EXPECT_EQ(identity->gid, c.expected->second);
    }
  }
}

TEST(Unelevated, SudoThenPkexecThenTheDataHomesOwner) {
  struct Case {
    const char* what;
    ElevationFacts facts;
    std::optional<std::pair<uid_t, gid_t>> expected;
  };
  auto facts = [](uid_t euid, std::optional<std::string> sudo_uid,
                  std::optional<std::string> sudo_gid, std::optional<std::string> pkexec,
                  std::optional<uid_t> owner) {
    ElevationFacts f;
    f.effective_uid = euid;
    f.sudo_uid = std::move(sudo_uid);
    f.sudo_gid = std::move(sudo_gid);
    f.pkexec_uid = std::move(pkexec);
    f.data_home_owner = owner;
    // 4444 differs from the primary groups used below, so a result shows where its group came
    // from. Owner 3000 has an account and yields 3003, while owner 5000 has none and falls back to
    // 4444.
    f.data_home_group = owner ? std::optional<gid_t>(4444) : std::nullopt;
    return f;
  };
  using Ids = std::pair<uid_t, gid_t>;
  // The sources are tried in order. In the first case all three name a user and sudo's pair is
  // taken whole: 1000 has no entry in primary_group, so 1001 can come from sudo_gid alone. A
  // pkexec uid without a known group ends in no identity.
  const Case cases[] = {
      {"sudo wins", facts(0, "1000", "1001", "2000", 3000), Ids{1000, 1001}},
      {"pkexec next, with its primary group", facts(0, std::nullopt, std::nullopt, "2000", 3000),
       Ids{2000, 2002}},
      {"a broken sudo pair is passed over", facts(0, "1000", std::nullopt, "2000", std::nullopt),
       Ids{2000, 2002}},
      {"the home's owner last", facts(0, std::nullopt, std::nullopt, std::nullopt, 3000),
       Ids{3000, 3003}},
      {"an owner without an account keeps the home's group",
       facts(0, std::nullopt, std::nullopt, std::nullopt, 5000), Ids{5000, 4444}},
      {"pkexec by an unknown user names nobody", facts(0, std::nullopt, std::nullopt, "5000", 0),
       std::nullopt},
      {"pkexec root", facts(0, std::nullopt, std::nullopt, "0", std::nullopt), std::nullopt},
      {"pkexec not decimal", facts(0, std::nullopt, std::nullopt, "20x0", std::nullopt),
       std::nullopt},
      {"a home owned by root", facts(0, std::nullopt, std::nullopt, std::nullopt, 0), std::nullopt},
      {"not elevated", facts(1000, "1000", "1000", "2000", 3000), std::nullopt},
      {"nothing names a user", facts(0, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       std::nullopt},
  };
  // Users 2000 and 3000 have accounts with primary groups 2002 and 3003; 5000 has none.
  auto primary_group = [](uid_t uid) -> std::optional<gid_t> {
    if (uid == 2000) return 2002;
    if (uid == 3000) return 3003;
    return std::nullopt;
  };
  for (const auto& c : cases) {
    auto identity = unelevated_identity_from(c.facts, primary_group);
    ASSERT_EQ(identity.has_value(), c.expected.has_value()) << c.what;
    if (identity) {
      EXPECT_EQ(identity->uid, c.expected->first) << c.what;
      EXPECT_EQ(identity->gid, c.expected->second) << c.what;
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
  // Searching backwards from position 0 can match at the very start alone, so this tests a prefix.
  EXPECT_EQ(run->stdout_bytes.rfind("uid=65534", 0), 0u) << run->stdout_bytes;
  // Changing the uid does not by itself drop supplementary groups, so a child could still hold
  // root's group; id would then list it first.
  EXPECT_EQ(run->stdout_bytes.find("groups=0"), std::string::npos) << "root's groups dropped";
}

}  // namespace
}  // namespace qel::platform
