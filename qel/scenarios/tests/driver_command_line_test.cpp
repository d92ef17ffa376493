// The built driver's answer to --help and --list when its output cannot be written: a failure,
// not the empty success a reader would take for the whole text.
#include <gtest/gtest.h>

#include <string>

#include "qel/platform/run_to_completion.hpp"

namespace qel::scenarios {
namespace {

using namespace std::chrono_literals;

TEST(DriverCommandLineTest, UsageOrListToAFullDeviceFails) {
  for (const std::string arg : {"--help", "--list"}) {
    platform::ProcessSpec spec;
    // The shell only points standard output at the full device; the driver gets `arg` alone.
    spec.argv = {"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", QEL_SCENARIO_DRIVER, arg};
    auto run = platform::run_to_completion(spec, std::nullopt, 60s);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->status.code, std::optional<int>(101)) << arg << run->stderr_bytes;
    EXPECT_NE(run->stderr_bytes.find("could not write"), std::string::npos) << arg;
  }
}

}  // namespace
}  // namespace qel::scenarios
