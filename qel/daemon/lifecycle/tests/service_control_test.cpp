// The service controller over a stand-in systemctl: absent, without the unit, with it.

#include "qel/daemon/lifecycle/service_control.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;

// A shell script named systemctl in a scratch directory, which appends its arguments to a log so
// that a test can check what was run. `scratch` has to stay the first member, because `dir`,
// `program` and `log` are initialised from it in declaration order.
struct FakeSystemctl {
  test_support::ScratchDir scratch;
  fs::path dir = scratch.path();
  fs::path program = dir / "systemctl";
  fs::path log = dir / "calls";
  // `enabled`: whether is-enabled and is-active succeed.
  explicit FakeSystemctl(bool enabled) {
    // The temporary stream closes at the end of this statement, so the script is whole on disk and
    // no longer open for writing when it is run. The verb is taken from "$2" because the scope
    // comes before it: `--user start x` selects start. A verb in neither list ends in exit 3.
    std::ofstream(program)
        << "#!/bin/sh\necho \"$@\" >> '" << log.string() << "'\n"
        << "case \"$2\" in show-environment|start|stop|daemon-reload|enable) exit 0;;\n"
        << "is-enabled|is-active) exit " << (enabled ? 0 : 1) << ";;\nesac\nexit 3\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  std::string calls() const {
    // When nothing has been logged yet the file does not exist, and the result is an empty string.
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  platform::Systemctl systemctl() const {
    return platform::Systemctl{program.string(), std::chrono::seconds(10)};
  }
};

TEST(ServiceControl, WithoutSystemdItIsManualAndRefusesWithTheFixedText) {
  SystemdServiceControl control(
      platform::Systemctl{"/nonexistent/systemctl", std::chrono::seconds(5)});
  EXPECT_FALSE(control.is_installed());
  EXPECT_FALSE(control.is_running());
  EXPECT_EQ(control.kind(), "manual");
  EXPECT_FALSE(control.logon_task());
  for (auto result : {control.start(), control.stop()}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, kNoControllableService);
    EXPECT_EQ(result.error().kind, IoKind::Other);
  }
}

TEST(ServiceControl, AnUnregisteredUnitIsNoLogonTask) {
  // The script still answers start with 0 here, so a start() that merely ran the command would
  // succeed; the refusal has to come from the failing is-enabled or is-active.
  FakeSystemctl fake(false);
  SystemdServiceControl control(fake.systemctl());
  EXPECT_FALSE(control.logon_task());
  EXPECT_FALSE(control.is_installed());
  EXPECT_FALSE(control.start().ok());
}

TEST(ServiceControl, AnEnabledUnitIsReportedAndDriven) {
  FakeSystemctl fake(true);
  SystemdServiceControl control(fake.systemctl());
  EXPECT_EQ(control.logon_task(), std::string(kLogonTaskRegistered));
  EXPECT_TRUE(control.is_installed());
  EXPECT_TRUE(control.is_running());
  EXPECT_EQ(control.kind(), "systemd-user");
  EXPECT_TRUE(control.start().ok());
  EXPECT_NE(fake.calls().find("--user start qel-core-daemon.service"), std::string::npos);
}

TEST(ServiceControl, RegisteringWritesTheUnitAndEnablesIt) {
  FakeSystemctl fake(true);
  fs::path units = fake.dir / "units";
  // The space in the program's path tests the quoting: without quotes systemd would split
  // ExecStart there and take "/opt/qel" as the program. The test does not create `units`, so
  // registration has to.
  ASSERT_TRUE(platform::register_logon_unit(fake.systemctl(), units, "/opt/qel core/qel").ok());
  std::ifstream in(units / platform::kDaemonUnit);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("ExecStart=\"/opt/qel core/qel\" daemon run --detached"), std::string::npos);
  EXPECT_NE(fake.calls().find("--user enable qel-core-daemon.service"), std::string::npos);
}

}  // namespace
}  // namespace qel::daemon
