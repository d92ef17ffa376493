// A scenario's workers end before its directory goes, and one that will not end in time keeps
// the directory until the run winds down.
#include "qel/scenarios/scenario_workers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "testing/eventually.hpp"

namespace qel::scenarios {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ScenarioWorkersTest, AWorkerFinishingItsTurnStillFindsTheDirectory) {
  ScenarioProcess process;
  fs::path where;
  auto wrote = std::make_shared<std::atomic<bool>>(false);
  {
    ScenarioDir dir = *ScenarioDir::make(process);
    where = dir.path();
    ScenarioWorkers workers(process, dir);
    ASSERT_TRUE(workers.start("test-pump", [stop = workers.stop_flag(), where, wrote] {
      (void)test_support::eventually([&] { return stop->load(); });
      // The rest of a pass, after the flag was set: it writes into the scenario's home.
      std::this_thread::sleep_for(20ms);
      std::ofstream out(where / "heartbeat");
      out << "1";
      out.close();
      wrote->store(static_cast<bool>(out));
    }));
  }  // the scenario ends: a failed check returns early, with nothing set by hand
  EXPECT_TRUE(wrote->load());
  EXPECT_FALSE(fs::exists(where));
  EXPECT_TRUE(process.wind_down(5s));
}

TEST(ScenarioWorkersTest, AWorkerPastTheBoundLeavesTheDirectoryToWindDown) {
  ScenarioProcess process;
  fs::path where;
  auto release = std::make_shared<std::atomic<bool>>(false);
  {
    ScenarioDir dir = *ScenarioDir::make(process);
    where = dir.path();
    ScenarioWorkers workers(process, dir, 30ms);
    ASSERT_TRUE(workers.start("test-stuck", [release] { release->wait(false); }));
  }
  EXPECT_TRUE(fs::exists(where));  // still in use
  release->store(true);
  release->notify_all();
  EXPECT_TRUE(process.wind_down(5s));
  EXPECT_FALSE(fs::exists(where));
}

}  // namespace
}  // namespace qel::scenarios
