// The folders a run makes in TMPDIR: a run killed outright leaves them to the next run, which
// removes them; a live run's are never taken, not even in the moment they are made; and removing
// never follows a link nor touches what is not this program's or this user's.
#include "qel/scenarios/run_folder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "qel/platform/child_process.hpp"
#include "qel/platform/run_to_completion.hpp"
#include "qel/scenarios/scenario_process.hpp"
#include "qel/scenarios/scenarios.hpp"
#include "testing/eventually.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::scenarios {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPrefixes[] = {"qel-core-home-", "qel-scenario-"};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// The driver running the black-holing scenario with its folders in `tmp`, once its pump runs:
// both of its folders are made and in use by then.
struct DriverRun {
  platform::ChildProcess child;

  static DriverRun start(const fs::path& tmp, const fs::path& run) {
    platform::ProcessSpec spec;
    spec.argv = {QEL_SCENARIO_DRIVER, std::string(kBlackHoleName)};
    spec.set_env("TMPDIR", tmp.string());
    spec.set_env("XDG_RUNTIME_DIR", run.string());
    spec.set_env("QEL_NTP_SERVER", "off");
    auto child = platform::ChildProcess::spawn(spec);
    if (!child) throw std::runtime_error(child.error().message);
    return DriverRun{std::move(*child)};
  }

  // Whether the pump's heartbeat is in a scenario folder of `tmp` while the driver still runs.
  bool pump_runs(const fs::path& tmp) {
    return test_support::eventually(
               [&] {
                 for (const auto& entry : fs::directory_iterator(tmp)) {
                   std::error_code ec;
                   if (fs::exists(entry.path() / "a" / "pump-heartbeat.json", ec)) return true;
                 }
                 return child.has_exited();
               },
               60s) &&
           !child.has_exited();
  }
};

class RunFolderTest : public ::testing::Test {
 protected:
  RunFolderTest() {
    fs::create_directories(tmp_);
    fs::create_directories(run_);
    fs::permissions(run_, fs::perms::owner_all, fs::perm_options::replace);
    scratch_.write("outside/keep", "not the driver's");
  }

  test_support::ScratchDir scratch_;
  const fs::path tmp_ = scratch_ / "tmp";
  const fs::path run_ = scratch_ / "run";
  const fs::path outside_ = scratch_ / "outside";
};

TEST_F(RunFolderTest, ARunKilledOutrightLeavesItsFoldersToTheNextRun) {
  DriverRun killed = DriverRun::start(tmp_, run_);
  ASSERT_TRUE(killed.pump_runs(tmp_));
  ASSERT_TRUE(killed.child.kill_group(0s).ok());  // SIGKILL: nothing of the driver runs after it

  const std::set<std::string> left = names_in(tmp_);
  ASSERT_EQ(left.size(), 2u);
  fs::path scenario_dir;
  for (const std::string& name : left) {
    EXPECT_TRUE(name.starts_with("qel-core-home-") || name.starts_with("qel-scenario-")) << name;
    if (name.starts_with("qel-scenario-")) scenario_dir = tmp_ / name;
  }
  // Links to what is not the driver's, inside a leftover and beside it under its naming.
  fs::create_directory_symlink(outside_, scenario_dir / "a" / "to-outside");
  fs::create_symlink(outside_ / "keep", scenario_dir / "keep-link");
  fs::create_directory_symlink(outside_, tmp_ / "qel-scenario-Linked");

  auto next = platform::run_to_completion(
      [&] {
        platform::ProcessSpec spec;
        spec.argv = {QEL_SCENARIO_DRIVER, std::string(kBlackHoleName)};
        spec.set_env("TMPDIR", tmp_.string());
        spec.set_env("XDG_RUNTIME_DIR", run_.string());
        spec.set_env("QEL_NTP_SERVER", "off");
        return spec;
      }(),
      std::nullopt, 120s);
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next->status.code, std::optional<int>(0)) << next->stdout_bytes << next->stderr_bytes;
  EXPECT_EQ(names_in(tmp_), std::set<std::string>{"qel-scenario-Linked"});
  EXPECT_TRUE(fs::is_symlink(tmp_ / "qel-scenario-Linked"));
  EXPECT_EQ(names_in(outside_), std::set<std::string>{"keep"});
}

TEST_F(RunFolderTest, AConcurrentRunNeverTakesTheFoldersOfALiveOne) {
  DriverRun live = DriverRun::start(tmp_, run_);
  ASSERT_TRUE(live.pump_runs(tmp_));
  const std::set<std::string> in_use = names_in(tmp_);
  ASSERT_EQ(in_use.size(), 2u);
  {
    // A second run starts meanwhile in the same TMPDIR, reclaiming as every run does.
    test_support::ScopedEnv tmpdir("TMPDIR", tmp_.string());
    ScenarioProcess second;
    auto home = second.ensure_shared_home();
    ASSERT_TRUE(home.ok()) << home.error();
    for (const std::string& name : in_use) EXPECT_TRUE(fs::is_directory(tmp_ / name)) << name;
    EXPECT_TRUE(second.wind_down(5s));
  }
  auto ended = live.child.wait_for(120s);
  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(ended->has_value()) << "the live run did not end";
  EXPECT_EQ((*ended)->code, std::optional<int>(0));
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// A maker locks its folder the moment after making it: a run reclaiming in that moment may
// remove the still empty folder, and the maker then makes another, but never loses one it holds.
TEST_F(RunFolderTest, AFolderIsNeverTakenWhileItIsBeingMade) {
  std::atomic<bool> done{false};
  std::atomic<size_t> reclaimed{0};
  std::thread reclaimer([&] {
    while (!done) reclaimed += reclaim_abandoned_folders(tmp_, kPrefixes);
  });
  int lost = 0;
  for (int i = 0; i < 300; ++i) {
    auto folder = RunFolder::make(tmp_, "qel-scenario-");
    ASSERT_TRUE(folder.ok()) << folder.error();
    std::ofstream(folder->path() / "work") << i;
    if (!fs::exists(folder->path() / "work")) ++lost;
    ASSERT_TRUE(remove_tree(folder->path()).ok());
  }
  done = true;
  reclaimer.join();
  EXPECT_EQ(lost, 0);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(RunFolderTest, OnlyUnlockedFoldersOfItsNamingAndItsUserGoAndNoLinkIsFollowed) {
  // Abandoned: no lock held, this program's naming, this user's.
  const fs::path abandoned = tmp_ / "qel-scenario-a1B2c3";
  scratch_.write("tmp/qel-scenario-a1B2c3/sub/deep/file", "x");
  fs::create_directory_symlink(outside_, abandoned / "sub" / "to-outside");
  fs::create_symlink(outside_ / "keep", abandoned / "keep-link");
  fs::permissions(abandoned / "sub" / "deep" / "file", fs::perms::owner_read);
  fs::create_directory(tmp_ / "qel-core-home-zzzzzz");
  // Held by a live run.
  auto live = RunFolder::make(tmp_, "qel-core-home-");
  ASSERT_TRUE(live.ok()) << live.error();
  // Not this program's, or not a folder.
  fs::create_directory_symlink(outside_, tmp_ / "qel-scenario-Linked");
  for (const char* other :
       {"qel-scenario-toolong1", "qel-scenario-ab.cde", "other-abcdef", "qel-scenario-"})
    fs::create_directory(tmp_ / other);
  scratch_.write("tmp/qel-scenario-file00", "a file");
  std::set<std::string> kept = {live->path().filename(), "qel-scenario-Linked",
                                "qel-scenario-toolong1", "qel-scenario-ab.cde",
                                "other-abcdef",          "qel-scenario-",
                                "qel-scenario-file00"};
  // Another user's, where this test may make one.
  if (::geteuid() == 0) {
    fs::create_directory(tmp_ / "qel-scenario-nobody");
    ASSERT_EQ(::chown((tmp_ / "qel-scenario-nobody").c_str(), 65534, 65534), 0);
    kept.insert("qel-scenario-nobody");
  }

  EXPECT_EQ(reclaim_abandoned_folders(tmp_, kPrefixes), 2u);
  EXPECT_EQ(names_in(tmp_), kept);
  EXPECT_EQ(names_in(outside_), std::set<std::string>{"keep"});

  // Removing a run's own folder follows no link either, the folder's own name included.
  scratch_.write("tmp/mine/file", "x");
  fs::create_directory_symlink(outside_, tmp_ / "mine" / "to-outside");
  fs::create_directory_symlink(outside_, tmp_ / "link-to-outside");
  EXPECT_TRUE(remove_tree(tmp_ / "mine").ok());
  EXPECT_TRUE(remove_tree(tmp_ / "link-to-outside").ok());
  EXPECT_FALSE(fs::exists(tmp_ / "mine"));
  EXPECT_FALSE(fs::is_symlink(tmp_ / "link-to-outside"));
  EXPECT_EQ(names_in(outside_), std::set<std::string>{"keep"});
  EXPECT_TRUE(remove_tree(tmp_ / "absent").ok());
}

}  // namespace
}  // namespace qel::scenarios
