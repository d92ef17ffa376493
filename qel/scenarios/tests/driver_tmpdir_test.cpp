// The built driver under a temporary folder as long as deep CI folders get: the scenarios' socket
// names stay within what a socket address holds, and nothing is left in the folder; and under one
// it cannot write in, an error that names the folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "qel/platform/run_to_completion.hpp"
#include "qel/scenarios/scenarios.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::scenarios {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DriverTmpdirTest, A200ByteTmpdirStillRunsTheScenario) {
  test_support::ScratchDir scratch;
  const std::string base = scratch.path().string() + "/";
  ASSERT_LT(base.size(), 200u);
  const fs::path tmp = base + std::string(200 - base.size(), 't');
  ASSERT_EQ(tmp.string().size(), 200u);
  fs::create_directories(tmp);

  platform::ProcessSpec spec;
  // The scenario that binds both daemons' sockets in its own folder and starts no git work.
  spec.argv = {QEL_SCENARIO_DRIVER, std::string(kBlackHoleName)};
  spec.set_env("TMPDIR", tmp.string());
  spec.set_env("QEL_NTP_SERVER", "off");
  auto run = platform::run_to_completion(spec, std::nullopt, 120s);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->status.code, std::optional<int>(0)) << run->stdout_bytes << run->stderr_bytes;
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST(DriverTmpdirTest, AnUnwritableTmpdirIsNamedInTheError) {
  test_support::ScratchDir scratch;
  const fs::path tmp = scratch / "read-only";
  fs::create_directories(tmp);
  fs::permissions(tmp,
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);

  platform::ProcessSpec spec;
  spec.argv = {QEL_SCENARIO_DRIVER, std::string(kBlackHoleName)};
  if (::geteuid() == 0) {
    // Root writes anywhere: the driver runs as nobody, who reaches the folder and cannot write
    // in it.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root without setpriv";
    fs::permissions(scratch.path(), fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    spec.argv.insert(spec.argv.begin(),
                     {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  spec.set_env("TMPDIR", tmp.string());
  spec.set_env("QEL_NTP_SERVER", "off");
  auto run = platform::run_to_completion(spec, std::nullopt, 60s);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->status.code, std::optional<int>(101)) << run->stdout_bytes << run->stderr_bytes;
  EXPECT_NE(run->stdout_bytes.find("temp dir: cannot make a folder in \"" + tmp.string() +
                                   "\": Permission denied"),
            std::string::npos)
      << run->stdout_bytes;
}

}  // namespace
}  // namespace qel::scenarios
