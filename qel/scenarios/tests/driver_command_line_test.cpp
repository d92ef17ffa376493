// The built driver's answer when its output cannot be written: a failure, not the empty success
// a reader would take for the whole text; and a run whose results cannot be written runs nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qel/platform/run_to_completion.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::scenarios {
namespace {

using namespace std::chrono_literals;

TEST(DriverCommandLineTest, OutputToAFullDeviceFails) {
  const struct {
    std::vector<std::string> args;
    const char* what;
  } cases[] = {
      {{"--help"}, "could not write the usage"},
      {{"--list"}, "could not write the scenario list"},
      {{}, "could not write the results"},
  };
  for (const auto& c : cases) {
    test_support::ScratchDir tmp;
    platform::ProcessSpec spec;
    // The shell only points standard output at the full device; the driver gets `args` alone.
    spec.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", QEL_SCENARIO_DRIVER};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    spec.set_env("TMPDIR", tmp.path().string());
    spec.set_env("QEL_NTP_SERVER", "off");
    auto run = platform::run_to_completion(spec, std::nullopt, 60s);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->status.code, std::optional<int>(101)) << c.what << run->stderr_bytes;
    EXPECT_NE(run->stderr_bytes.find(c.what), std::string::npos) << c.what << run->stderr_bytes;
    // No scenario ran: nothing was made for one.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << c.what;
  }
}

}  // namespace
}  // namespace qel::scenarios
