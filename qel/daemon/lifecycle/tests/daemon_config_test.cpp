#include "qel/daemon/lifecycle/daemon_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

using namespace std::chrono_literals;

DaemonConfig with(std::function<void(DaemonConfig&)> change) {
  DaemonConfig c;
  change(c);
  return c;
}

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
      {"not UTF-8", "{\"resources_blurb\":\"\xff\"}", defaults},
  };
  test_support::ScratchDir home;
  test_support::ScopedEnv home_env("QEL_HOME", home.path().c_str());
  EXPECT_EQ(daemon_config_path(), home.path() / "daemon.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(daemon_config_path());
    if (c.text) home.write("daemon.json", *c.text);
    EXPECT_EQ(load_daemon_config(), c.expected);
  }
}

}  // namespace
}  // namespace qel::daemon
