// The built driver, stopped by SIGINT, SIGTERM or SIGHUP at several moments of its run: it ends
// with 128 + the signal number and leaves nothing in its temporary folder or its lookup folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>

#include "qel/platform/child_process.hpp"
#include "testing/eventually.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::scenarios {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether any path below `root` (relative, as a string) satisfies `match`; folders may come and
// go while it looks.
bool any_below(const fs::path& root, const std::function<bool(const fs::path&)>& match) {
  // The error_code overloads keep a folder that vanishes mid-walk from throwing. The error ends
  // this walk, and unless something matched before, the answer is false; a caller that polls
  // simply looks again.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (match(fs::relative(it->path(), root, ec))) return true;
  }
  return false;
}

// Compares the first component only, so "qel-scenario-x/a/b.sock" matches "qel-scenario-" but
// "a/qel-scenario-x" does not. The emptiness check guards the dereference of begin().
bool starts_with(const fs::path& path, std::string_view prefix) {
  return path.begin() != path.end() && path.begin()->string().starts_with(prefix);
}

struct Moment {
  const char* test_name;
  const char* name;
  int signal;
  std::function<bool(const fs::path&)> reached;  // a path below the driver's TMPDIR
};

// The parameter is an index into kMoments.
class DriverStopTest : public ::testing::TestWithParam<int> {};

const Moment kMoments[] = {
    {"SigintOnceTheHomeIsMade", "the shared home made", SIGINT,
     [](const fs::path& p) { return starts_with(p, "qel-core-home-"); }},
    {"SigtermOnceADaemonListens", "a daemon's socket bound", SIGTERM,
     [](const fs::path& p) { return starts_with(p, "qel-scenario-") && p.extension() == ".sock"; }},
    {"SighupOnceAPumpRuns", "A's pump running", SIGHUP,
     [](const fs::path& p) {
       return starts_with(p, "qel-scenario-") && p.filename() == "pump-heartbeat.json";
     }},
};

TEST_P(DriverStopTest, EndsWithTheSignalAndLeavesNothing) {
  const Moment& moment = kMoments[GetParam()];
  test_support::ScratchDir scratch;
  const fs::path tmp = scratch / "tmp";
  const fs::path run = scratch / "run";
  fs::create_directories(tmp);
  fs::create_directories(run);
  // The XDG base directory specification requires the runtime folder to be accessible by its owner
  // alone.
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);

  platform::ProcessSpec spec;
  spec.argv = {QEL_SCENARIO_DRIVER};
  spec.set_env("TMPDIR", tmp.string());
  spec.set_env("XDG_RUNTIME_DIR", run.string());
  spec.set_env("QEL_NTP_SERVER", "off");
  auto child = platform::ChildProcess::spawn(spec);
  ASSERT_TRUE(child.ok()) << child.error().message;

  // An early exit also ends the wait, so a driver that fails at startup is reported by the check
  // below instead of after 60 seconds.
  const bool reached = test_support::eventually(
      [&] { return any_below(tmp, moment.reached) || child->has_exited(); }, 60s);
  ASSERT_TRUE(reached) << moment.name;
  ASSERT_FALSE(child->has_exited()) << "the driver ended before " << moment.name;
  ASSERT_TRUE(child->signal(moment.signal).ok());

  auto ended = child->wait_for(30s);
  ASSERT_TRUE(ended.ok());
  // An empty optional means the driver was still running after 30 seconds; its whole process group
  // is then killed, so that the daemons it started do not linger after the failed test.
  if (!ended->has_value()) {
    (void)child->kill_group(0s);
    FAIL() << "the driver did not end after the signal, at " << moment.name;
  }
  // SIGHUP gives 129, SIGINT 130 and SIGTERM 143. The driver has to exit with this code itself:
  // death by the signal would leave its cleanup undone, which is why no terminating signal may be
  // reported.
  EXPECT_EQ((*ended)->code, std::optional<int>(128 + moment.signal)) << moment.name;
  EXPECT_FALSE((*ended)->signal) << moment.name;
  EXPECT_TRUE(fs::is_empty(tmp)) << moment.name;
  // Only address files count here; other entries may remain in the lookup folder.
  EXPECT_FALSE(any_below(run, [](const fs::path& p) { return p.extension() == ".addr"; }))
      << moment.name;
}

// These indices must cover kMoments: an entry added there runs only once its index is listed here.
INSTANTIATE_TEST_SUITE_P(Moments, DriverStopTest, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, hence a
                           // test_name apart from the readable name.
                           return std::string(kMoments[info.param].test_name);
                         });

}  // namespace
}  // namespace qel::scenarios
