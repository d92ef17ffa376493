/*
 * Checks that process settings are a snapshot: the environment is read once into named fields plus
 * a list of entries, and later changes do not reach it. The tests set variables through ScopedEnv,
 * then compare the fields, the entry list and the lookup by name. from_entries builds the same
 * structure from a given list, which needs no change to the real environment.
 */
#include "qel/platform/process_settings.hpp"

#include <gtest/gtest.h>

#include "testing/scoped_env.hpp"

namespace qel::platform {
namespace {

using test_support::ScopedEnv;

TEST(ProcessSettings, ReadsTheVariablesOfTheProcess) {
  ScopedEnv home("QEL_HOME", "/srv/qel-home");
  ScopedEnv depth("QEL_INPUT_QUEUE_DEPTH", "12");
  ScopedEnv deadline("QEL_INJECT_COMMIT_DEADLINE_MS", "250");
  ScopedEnv ntp("QEL_NTP_SERVER", "off");
  ScopedEnv busy("QEL_REGISTRY_BUSY_TIMEOUT_MS", "900");
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
  ScopedEnv computer("COMPUTERNAME", "build-box");
  ScopedEnv sudo_uid("SUDO_UID", "1000");
  // A null value stands for a variable that is not set; it must read back as none, not as an empty
  // string.
  ScopedEnv sudo_gid("SUDO_GID", nullptr);
  ScopedEnv pkexec("PKEXEC_UID", "1001");

  const ProcessSettings s = read_process_settings();
  EXPECT_EQ(s.home_variables.qel_home, "/srv/qel-home");
  EXPECT_EQ(s.input_queue_depth, "12");
  EXPECT_EQ(s.inject_commit_deadline_ms, "250");
  EXPECT_EQ(s.ntp_server, "off");
  EXPECT_EQ(s.registry_busy_timeout_ms, "900");
  EXPECT_EQ(s.xdg_runtime_dir, "/run/user/4242");
  EXPECT_EQ(s.computer_name, "build-box");
  EXPECT_EQ(s.sudo_uid, "1000");
  EXPECT_EQ(s.sudo_gid, std::nullopt);
  EXPECT_EQ(s.pkexec_uid, "1001");
  EXPECT_EQ(s.variable("QEL_HOME"), "/srv/qel-home");
}

TEST(ProcessSettings, SnapshotKeepsEveryEntryInOrder) {
  // The value itself holds '=', so the entry has to be split at its first one: "a=b" must come
  // back whole.
  ScopedEnv marker("QEL_SETTINGS_TEST_MARKER", "a=b");
  const ProcessSettings s = read_process_settings();
  size_t found = 0;
  for (const auto& entry : s.environment) {
    if (entry == "QEL_SETTINGS_TEST_MARKER=a=b") ++found;
  }
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(s.variable("QEL_SETTINGS_TEST_MARKER"), "a=b");
}

TEST(ProcessSettings, ALaterChangeIsNotSeenByAnEarlierRead) {
  // Held in an optional so that this override can end in mid-test, before the second one of the
  // same variable begins.
  std::optional<ScopedEnv> depth;
  depth.emplace("QEL_INPUT_QUEUE_DEPTH", "3");
  const ProcessSettings before = read_process_settings();
  depth.reset();
  ScopedEnv changed("QEL_INPUT_QUEUE_DEPTH", "9");
  // The environment says 9 by now; a field that looked the variable up on use would fail here.
  EXPECT_EQ(before.input_queue_depth, "3");
  EXPECT_EQ(read_process_settings().input_queue_depth, "9");
}

// Four entries go in and three are kept, because "broken" has no '='. "HOME=" does have one, so it
// stays as an empty value, which differs from none.
TEST(ProcessSettings, FromEntriesPassesOverEntriesWithoutAValue) {
  const auto s = ProcessSettings::from_entries(
      {"PATH=/usr/bin", "broken", "HOME=", "QEL_NTP_SERVER=pool.example"});
  EXPECT_EQ(s.path, "/usr/bin");
  EXPECT_EQ(s.home_variables.home, "");
  EXPECT_EQ(s.ntp_server, "pool.example");
  EXPECT_EQ(s.environment.size(), 3u);
  EXPECT_EQ(s.variable("broken"), std::nullopt);
  // Not among the entries, so it is none even if the test process itself has COMPUTERNAME set.
  EXPECT_EQ(s.computer_name, std::nullopt);
}

}  // namespace
}  // namespace qel::platform
