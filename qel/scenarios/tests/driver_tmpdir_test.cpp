// The built driver under a temporary folder as long as deep CI folders get: the scenarios' socket
// names stay within what a socket address holds, and nothing is left in the folder.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qel::scenarios
