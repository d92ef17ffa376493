// What the scenarios of one run share: the stop that a signal brings.
#include "qel/scenarios/scenario_process.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qel::scenarios {
namespace {

using namespace std::chrono_literals;

TEST(ScenarioProcessTest, AStopEndsAPauseAndTheFirstSignalIsKept) {
  ScenarioProcess process;
  EXPECT_FALSE(process.interruption());
  EXPECT_TRUE(process.pause(1ms));
  std::thread stopper([&] { process.interrupt(15); });
  // Ends on the stop, long before its hour.
  while (process.pause(1h)) {
  }
  stopper.join();
  process.interrupt(2);
  EXPECT_EQ(process.interruption(), std::optional<int>(15));
  EXPECT_FALSE(process.pause(1h));
}

}  // namespace
}  // namespace qel::scenarios
