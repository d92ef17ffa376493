/*
 * Checks how daemon.json turns into a DaemonConfig. Tests plant a file, a link or a FIFO in a
 * scratch home that QEL_HOME names, load it through load_home_config and compare the result with a
 * default-built config or with single fields. The rule under test is that a file counts in full or
 * not at all, and that an oversized or blocking file costs neither time nor memory.
 */
#include "qel/daemon/lifecycle/daemon_config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "qel/store/data_home.hpp"
#include "testing/planted_fifo.hpp"
#include "testing/returns_within.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

// daemon.json of the home QEL_HOME names, and what it loads as.
std::filesystem::path home_config_path() {
  return daemon_config_path(store::DataHome::of_process().root());
}
DaemonConfig load_home_config() {
  return load_daemon_config_from(home_config_path());
}

using namespace std::chrono_literals;

// Starts from a default-built config, so a case states only the fields its file should change and
// the comparison still covers all the others.
DaemonConfig with(std::function<void(DaemonConfig&)> change) {
  DaemonConfig c;
  change(c);
  return c;
}

// Several rejected files also hold a good crash_grace_ms of 500. A loader that kept the good keys
// and dropped the bad one would return 500 ms there and fail against the defaults. The number past
// u64 is 2^64, one more than the type can hold.
TEST(DaemonConfig, TheFileResolvesAsAWholeOrNotAtAll) {
  const DaemonConfig defaults;
  const struct {
    const char* what;
    std::optional<std::string> text;  // none: no file
    DaemonConfig expected;
  } cases[] = {
      {"no file", std::nullopt, defaults},
      {"an empty object", "{}", defaults},
      {"every key",
       R"({"pulse_period_ms":1,"protection_window_ms":2,"crash_grace_ms":3,"full_auto_update":true,
           "relay":"disabled","peer_pump":false,"registry_pump_period_ms":4,
           "registry_evict_after_ms":5,"notif_pump_period_ms":6,"sync_pull_period_ms":7,
           "update_check_period_ms":8,"auto_suspend_after_ms":9,"resources_blurb":"gpu",
           "detached_subnets":["a","b"]})",
       with([](DaemonConfig& c) {
         // The numeric keys get the distinct values 1 to 9, so two fields swapped in the loader
         // cannot compare equal.
         c.pulse_period = 1ms;
         c.protection_window_ms = 2;
         c.crash_grace = 3ms;
         c.full_auto_update = true;
         c.relay_disabled = true;
         c.peer_pump = false;
         c.registry_pump_period = 4ms;
         c.registry_evict_after = 5ms;
         c.notif_pump_period = 6ms;
         c.sync_pull_period = 7ms;
         c.update_check_period = 8ms;
         c.auto_suspend_after_ms = 9;
         c.resources_blurb = "gpu";
         c.detached_subnets = {"a", "b"};
       })},
      {"relay Disabled with a capital keeps the relay", R"({"relay":"Disabled"})", defaults},
      {"null counts as absent", R"({"peer_pump":null,"detached_subnets":null})", defaults},
      {"zero is a zero duration", R"({"registry_pump_period_ms":0})",
       with([](DaemonConfig& c) { c.registry_pump_period = 0ms; })},
      {"an unknown key is ignored", R"({"crash_grace_ms":500,"colour":[1,{"x":2}]})",
       with([](DaemonConfig& c) { c.crash_grace = 500ms; })},
      {"digits in a string discard the file", R"({"crash_grace_ms":500,"sync_pull_period_ms":"7"})",
       defaults},
      {"a negative number", R"({"crash_grace_ms":500,"pulse_period_ms":-1})", defaults},
      {"a fractional number", R"({"crash_grace_ms":500,"pulse_period_ms":1.5})", defaults},
      {"a number past u64", R"({"crash_grace_ms":500,"pulse_period_ms":18446744073709551616})",
       defaults},
      {"a key given twice", R"({"crash_grace_ms":500,"crash_grace_ms":600})", defaults},
      {"a list holding a number", R"({"detached_subnets":["a",1]})", defaults},
      {"not JSON", "crash_grace_ms = 500", defaults},
      {"not an object", R"("crash_grace_ms")", defaults},
      {"the record's array form", R"([1,2,3,true,"disabled",false,4,5,6,7,8,9,"gpu",["a"]])",
       defaults},
      {"an array holding the object", R"([{"crash_grace_ms":500}])", defaults},
      {"not UTF-8", "{\"resources_blurb\":\"\xff\"}", defaults},
  };
  test_support::ScratchDir home;
  test_support::ScopedEnv home_env("QEL_HOME", home.path().c_str());
  EXPECT_EQ(home_config_path(), home.path() / "daemon.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left, so a case without text really runs without a file.
    // Removing a file that does not exist is no error.
    std::filesystem::remove(home_config_path());
    if (c.text) home.write("daemon.json", *c.text);
    EXPECT_EQ(load_home_config(), c.expected);
  }
}

constexpr size_t k64KiB = 64 * 1024;

// A file is read only up to a bound: a bigger one is not the user's tuning, however it parses.
TEST(DaemonConfig, AFileOverItsBoundGivesTheDefaults) {
  // Builds a valid object of exactly the given size by filling the blurb with x. The head is 41
  // bytes and the tail 2, so 64 KiB takes 65493 of them. The size must be at least 43, or the
  // unsigned subtraction wraps round.
  auto padded_to = [](size_t size) {
    const std::string head = R"({"crash_grace_ms":500,"resources_blurb":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const DaemonConfig defaults;
  const struct {
    const char* what;
    size_t size;
    bool read;
  } cases[] = {
      {"exactly 64 KiB", k64KiB, true},
      {"one byte over", k64KiB + 1, false},
      {"half a megabyte and more", 512 * 1024 + 7, false},
  };
  // The sizes below are written against 64 KiB, so a changed bound fails here by name before the
  // cases fail.
  EXPECT_EQ(kMaxDaemonConfigBytes, k64KiB);
  test_support::ScratchDir home;
  test_support::ScopedEnv home_env("QEL_HOME", home.path().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    home.write("daemon.json", padded_to(c.size));
    // Confirms the padding, since one byte too many or too few would turn the edge cases into
    // different ones.
    ASSERT_EQ(std::filesystem::file_size(home_config_path()), c.size);
    const DaemonConfig config = load_home_config();
    // The grace of 500 ms is proof enough that the file was read; the long blurb is left out of
    // the comparison.
    if (c.read) {
      EXPECT_EQ(config.crash_grace, 500ms);
    } else {
      EXPECT_EQ(config, defaults);
    }
  }
}

TEST(DaemonConfig, AHugeFileIsNotReadWhole) {
  test_support::ScratchDir home;
  test_support::ScopedEnv home_env("QEL_HOME", home.path().c_str());
  home.write("daemon.json", R"({"crash_grace_ms":500})");
  // Half a gigabyte of holes after a good object: reading it whole would take seconds and as
  // much memory.
  std::filesystem::resize_file(home_config_path(), 512ull << 20);
  // Stays empty until a load has finished, and an empty optional is unequal to any config, so the
  // last check cannot pass without a result.
  std::optional<DaemonConfig> config;
  EXPECT_TRUE(test_support::returns_within(
      1s, [&] { config = load_home_config(); }, [] {}));
  EXPECT_EQ(config, DaemonConfig{});
}

// Opening a FIFO for reading normally blocks until a writer appears, and none comes here. A plain
// open in the loader would hang the start of the daemon, hence the one second limit.
TEST(DaemonConfig, AFifoGivesTheDefaultsAtOnce) {
  test_support::ScratchDir home;
  test_support::ScopedEnv home_env("QEL_HOME", home.path().c_str());
  test_support::PlantedFifo fifo(home_config_path());
  std::optional<DaemonConfig> config;
  EXPECT_TRUE(test_support::returns_within(
      1s, [&] { config = load_home_config(); }, [&] { fifo.release_waiters(); }));
  EXPECT_EQ(config, DaemonConfig{});
}

// The user may keep the file elsewhere (with the rest of their settings) and link it in.
TEST(DaemonConfig, ALinkToTheFileIsFollowed) {
  test_support::ScratchDir home;
  test_support::ScopedEnv home_env("QEL_HOME", home.path().c_str());
  // The content lives under dotfiles and only a link stands at the config path, so a loader that
  // refuses links would return the defaults.
  const auto kept = home.write("dotfiles/daemon.json", R"({"crash_grace_ms":500})");
  std::filesystem::create_symlink(kept, home_config_path());
  EXPECT_EQ(load_home_config().crash_grace, 500ms);
}

}  // namespace
}  // namespace qel::daemon
