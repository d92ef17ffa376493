// What the scenarios of one run share: where their directories go, and the stop that a signal
// brings.
#include "qel/scenarios/scenario_process.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::scenarios {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::ScratchDir;

// Both ways of getting a directory are tried, the one for a scenario and the shared home, since
// each must refuse the variable by itself.
TEST(ScenarioProcessTest, ARelativeTmpdirIsRefusedNamingThePathAndTheVariable) {
  ScopedEnv tmpdir("TMPDIR", "relative/tmp");
  ScenarioProcess process;
  auto dir = process.make_scenario_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().find("TMPDIR"), std::string::npos) << dir.error();
  EXPECT_NE(dir.error().find("\"relative/tmp\""), std::string::npos) << dir.error();
  auto home = process.ensure_shared_home();
  ASSERT_FALSE(home.ok());
  EXPECT_NE(home.error().find("TMPDIR"), std::string::npos) << home.error();
}

// This path is absolute, so it is refused because nothing exists there and not for being relative.
TEST(ScenarioProcessTest, ATmpdirThatIsNoDirectoryIsRefusedNamingThePathAndTheVariable) {
  ScratchDir scratch;
  const std::string missing = (scratch / "missing").string();
  ScopedEnv tmpdir("TMPDIR", missing);
  ScenarioProcess process;
  auto dir = process.make_scenario_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().find("TMPDIR"), std::string::npos) << dir.error();
  EXPECT_NE(dir.error().find(missing), std::string::npos) << dir.error();
}

TEST(ScenarioProcessTest, ScenarioDirectoriesGoUnderTmpdirAndWithTheWindDown) {
  ScratchDir scratch;
  ScopedEnv tmpdir("TMPDIR", scratch.path().string());
  ScenarioProcess process;
  auto dir = process.make_scenario_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(dir->parent_path(), scratch.path());
  // Winding down removes the scenario's directory but leaves TMPDIR itself, so the scratch
  // directory is still there to be found empty.
  EXPECT_TRUE(process.wind_down(5s));
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

// A pause returns true when its time ran out and false once the run is stopped. The stop lasts: it
// ends a pause already begun, and any later pause returns at once. The loop therefore ends whether
// the other thread interrupts before or during the pause.
TEST(ScenarioProcessTest, AStopEndsAPauseAndTheFirstSignalIsKept) {
  ScenarioProcess process;
  EXPECT_FALSE(process.interruption());
  EXPECT_TRUE(process.pause(1ms));
  std::thread stopper([&] { process.interrupt(15); });
  // Ends on the stop, long before its hour.
  while (process.pause(1h)) {
  }
  stopper.join();
  // A second signal does not replace the first, so the run keeps reporting 15.
  process.interrupt(2);
  EXPECT_EQ(process.interruption(), std::optional<int>(15));
  EXPECT_FALSE(process.pause(1h));
}

}  // namespace
}  // namespace qel::scenarios
