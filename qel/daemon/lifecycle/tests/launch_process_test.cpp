// Launches that really start something: the stand-in daemon (a program that serves the seed
// socket of its home) through the detached rungs and de-elevated as root, and the service-manager
// rungs through a stand-in systemd-run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qel/daemon/lifecycle/daemon_launcher.hpp"
#include "qel/daemon/lifecycle/launch_ladder.hpp"
#include "qel/platform/process_info.hpp"
#include "qel/platform/process_probe.hpp"
#include "qel/store/data_home.hpp"
#include "testing/eventually.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that does not exist or cannot be opened reads as empty text, so a caller can poll for it
// without checking first.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits (bounded, never a timing assertion) until the file has content.
std::string await_text(const fs::path& path) {
  // Any content ends the wait, even a half-written file, so a writer with more than a short line
  // should move the finished file into place. If the time runs out the empty text is returned and
  // the caller's own checks fail.
  std::string text;
  (void)test_support::eventually([&] {
    text = read_text(path);
    return !text.empty();
  });
  return text;
}

// Ends a stand-in daemon when the test does, however it ends.
struct Reaper {
  // Zero means nothing to end. The check in the destructor matters, since kill with pid 0 signals
  // the whole process group of the caller, here the test itself.
  pid_t pid = 0;
  ~Reaper() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

class DetachedLaunchTest : public testing::Test {
 protected:
  // Takes the real dependencies and replaces only what the tests must steer: the systemd-run
  // program, the executable to start, and the two questions about elevation. Probing, sleeping and
  // launching stay real.
  DaemonLauncher launcher(std::optional<std::string> forced, std::string systemd_run) {
    // Read here and not earlier, because the fixture's environment variables have to be in place
    // for the settings to name the scratch home.
    LaunchSettings settings = LaunchSettings::from_environment();
    settings.force_rung = std::move(forced);
    settings.rung_marker = marker_.string();
    DaemonLauncherDeps deps =
        DaemonLauncher::system_deps(settings, logger_, store::DataHome::of_process());
    deps.methods = std::make_shared<SystemLaunchMethods>(
        SystemLaunchMethods::Config{.systemd_run = std::move(systemd_run), .timeout = 20s});
    deps.executable = [] { return IoResult<std::string>(std::string(QEL_TEST_SEED_SERVER)); };
    // Tests may run as root. Answering no keeps the start on the ladder, which is what these tests
    // are about.
    deps.elevated = [] { return false; };
    deps.plan_deelevation = [] {
      return IoResult<std::optional<DeelevatedDaemon>>(std::optional<DeelevatedDaemon>());
    };
    return DaemonLauncher(std::move(settings), std::move(deps));
  }

  // The stand-in's pid and process information, from its report.
  platform::ProcessInfo started_server() {
    // The report begins with the pid. Without a report the number reads as 0, so the expectation
    // below fails and the reaper has nothing to kill. Call it once the daemon is up, and even when
    // the result is not needed, because it is what hands the pid to the reaper.
    std::istringstream fields(await_text(report_));
    pid_t pid = 0;
    fields >> pid;
    reaper_.pid = pid;
    auto info = platform::read_process_info(pid);
    EXPECT_TRUE(info.has_value());
    return info.value_or(platform::ProcessInfo{});
  }

  // Declared first because the paths and variables below are built from it. Members are destroyed
  // in reverse, so the reaper at the end kills the daemon before the environment and the directory
  // it uses go away.
  test_support::ScratchDir scratch_;
  fs::path report_ = scratch_.path() / "server-report";
  fs::path marker_ = scratch_.path() / "rung-marker";
  test_support::ScopedEnv home_{"QEL_HOME", (scratch_.path() / "home").c_str()};
  test_support::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", scratch_.path().c_str()};
  test_support::ScopedEnv report_env_{"QEL_TEST_SEED_SERVER_REPORT", report_.c_str()};
  test_support::ScopedEnv lifetime_env_{"QEL_TEST_SEED_SERVER_LIFETIME_MS", "60000"};
  std::shared_ptr<MemoryLogger> logger_ = std::make_shared<MemoryLogger>();
  Reaper reaper_;
};

TEST_F(DetachedLaunchTest, BreakawayStartsADaemonInASessionOfItsOwn) {
  auto result = launcher("breakaway", "systemd-run").ensure_daemon_running();
  ASSERT_TRUE(result.ok()) << result.error().message;
  const auto server = started_server();
  EXPECT_EQ(read_text(marker_), "BREAKAWAY");
  // Another session means the terminal's hangup does not reach the daemon; a group equal to its
  // pid means it leads that group.
  EXPECT_NE(server.session, ::getsid(0));
  EXPECT_EQ(server.group, server.pid) << "its own process group";
  EXPECT_TRUE(logger_->contains("DAEMON_LAUNCH_VIA_BREAKAWAY: pid " + std::to_string(server.pid)));

  // Up now: a second call starts nothing.
  auto lines = logger_->lines().size();
  // A new launcher shares only the home and the logger with the first, so it can learn of the
  // daemon only by probing. An unchanged line count shows that no rung ran.
  EXPECT_TRUE(launcher("breakaway", "systemd-run").ensure_daemon_running().ok());
  EXPECT_EQ(logger_->lines().size(), lines);
}

// The counterpart of the breakaway test: the daemon still leads its own process group but shares
// the caller's session, and the log has to warn about it.
TEST_F(DetachedLaunchTest, InJobStaysInTheCallersSessionAndSaysSo) {
  auto result = launcher("injob", "systemd-run").ensure_daemon_running();
  ASSERT_TRUE(result.ok()) << result.error().message;
  const auto server = started_server();
  EXPECT_EQ(read_text(marker_), "IN_JOB");
  EXPECT_EQ(server.session, ::getsid(0));
  EXPECT_EQ(server.group, server.pid);
  EXPECT_TRUE(logger_->contains("DETACH_IN_JOB: daemon launched IN the terminal's Job Object"));
}

// No rung is forced, so the default order applies. The first two both need systemd-run, which does
// not exist at this path, and the third starts the daemon without it.
TEST_F(DetachedLaunchTest, ServiceManagerRungsThatCannotWorkHereGiveWayToTheNext) {
  auto result = launcher(std::nullopt, "/nonexistent/systemd-run").ensure_daemon_running();
  ASSERT_TRUE(result.ok()) << result.error().message;
  started_server();
  EXPECT_EQ(read_text(marker_), "BREAKAWAY");

  // Asks the rung directly, since the ladder drops this error once a later rung succeeds.
  SystemLaunchMethods methods({.systemd_run = "/nonexistent/systemd-run"});
  auto failed = methods.launch(LaunchRung::Wmi, daemon_launch_command("/bin/true"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.rfind("transient service launch: ", 0), 0u)
      << failed.error().message;
}

TEST(ServiceManagerRungs, ArgumentsCarryTheVariablesAndNothingGoesThroughAShell) {
  test_support::ScratchDir scratch;
  const fs::path args = scratch.path() / "args";
  const fs::path program = scratch.path() / "systemd-run";
  // A script in place of systemd-run. It writes each argument on its own line, so an argument
  // split or expanded on the way would show, and with FAIL set it complains on stderr and exits
  // with 4. The stream is a temporary and closes here, before the script is run.
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                         << args.string() << "'\n"
                         << "[ -n \"$FAIL\" ] && { echo ' no bus here ' >&2; exit 4; }\nexit 0\n";
  fs::permissions(program, fs::perms::owner_all);

  // The values hold a space, a quote and a command substitution. A shell in between would split or
  // run them; they must arrive letter for letter.
  SystemLaunchMethods methods({.systemd_run = program.string(),
                               .variables = {{"QEL_HOME", "/h o/m\"e"}, {"QEL_X", "$(id)"}}});
  const LaunchCommand command{"/opt/q el/qel", {"daemon", "run", "--detached"}};
  auto service = methods.launch(LaunchRung::Wmi, command);
  ASSERT_TRUE(service.ok()) << service.error().message;
  // The service manager starts the process, not the caller, so there is no pid to report and 0
  // stands for that.
  EXPECT_EQ(*service, 0u);
  EXPECT_EQ(read_text(args),
            "--user\n--quiet\n--collect\n--setenv=QEL_HOME=/h o/m\"e\n--setenv=QEL_X=$(id)\n--\n"
            "/opt/q el/qel\ndaemon\nrun\n--detached\n");

  // The timer form differs by two options placed before the variables. systemd groups timers
  // within a minute by default, so the 1 ms accuracy is needed for a start that is really
  // immediate.
  ASSERT_TRUE(methods.launch(LaunchRung::Schtasks, command).ok());
  EXPECT_EQ(read_text(args),
            "--user\n--quiet\n--collect\n--on-active=1ms\n--timer-property=AccuracySec=1ms\n"
            "--setenv=QEL_HOME=/h o/m\"e\n--setenv=QEL_X=$(id)\n--\n/opt/q el/qel\ndaemon\nrun\n"
            "--detached\n");

  // The inner scope limits FAIL to this one launch, so the timer launch at the end succeeds again.
  // The expected message has the exit status and the stderr text with its outer spaces trimmed.
  auto failed = [&] {
    test_support::ScopedEnv fail("FAIL", "1");
    return methods.launch(LaunchRung::Wmi, command);
  }();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "transient service launch: " + program.string() + " exited Some(4): no bus here");
  auto timer = methods.launch(LaunchRung::Schtasks, command);
  EXPECT_TRUE(timer.ok());
}

class DeelevateTest : public testing::Test {
 protected:
  // Skipping here keeps the test body from running at all, so the bodies can rely on being root.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    // The user must be able to reach the output directory.
    fs::permissions(scratch_.path(), fs::perms(0711));
    fs::create_directory(out_dir_);
    // Set after creation because the umask can narrow the mode a new directory gets. The other
    // user has to create files in here.
    fs::permissions(out_dir_, fs::perms(0777));
  }
  test_support::ScratchDir scratch_;
  fs::path out_dir_ = scratch_.path() / "out";
  // User and group 65534, the usual unprivileged account. The account names expected below rest on
  // the system's user database.
  platform::UserIdentity nobody_{65534, 65534, {}};
};

// The lists are compared with their order: account variables first, then the runtime directory if
// given, and QEL_HOME last. An empty QEL_HOME counts as unset and is left out, not passed on as an
// empty variable.
TEST(DeelevateEnvironment, BuiltFromTheAccountWithQelHomeOnlyWhenSet) {
  platform::UserAccount account{1000, 1000, "ann", "/home/ann", "/bin/zsh"};
  const std::vector<std::pair<std::string, std::string>> base = {
      {"HOME", "/home/ann"},
      {"USER", "ann"},
      {"LOGNAME", "ann"},
      {"SHELL", "/bin/zsh"},
      {"PATH", platform::kUserDefaultPath}};
  auto with_home = base;
  with_home.emplace_back("QEL_HOME", "/data/q");
  const std::vector<std::pair<std::optional<std::string>, decltype(base)>> cases = {
      {std::nullopt, base},
      {"", base},
      {"/data/q", with_home},
  };
  for (const auto& [qel_home, expected] : cases) {
    EXPECT_EQ(platform::user_environment(account, qel_home), expected);
  }
  auto with_runtime = base;
  with_runtime.emplace_back("XDG_RUNTIME_DIR", "/run/user/1000");
  with_runtime.emplace_back("QEL_HOME", "/data/q");
  EXPECT_EQ(platform::user_environment(account, "/data/q", "/run/user/1000"), with_runtime);
}

TEST_F(DeelevateTest, TheUsersRuntimeDirectoryPlacesTheDaemonsSockets) {
  // Made here as a login would make it: owned by the user, closed to others. A user of its own
  // (the system's "backup" account), so no other test sees this directory come and go.
  auto account = platform::lookup_user(34);
  if (!account) GTEST_SKIP() << "no account with uid 34";
  const platform::UserIdentity user{34, account->gid, {}};
  const std::string dir = "/run/user/34";
  if (fs::exists(dir)) GTEST_SKIP() << dir << " exists already: not ours to change";
  std::error_code ec;
  // Returns false when the directory already existed. Only one made here may be changed or, in the
  // cleanup, deleted with its contents, so anything else skips the test.
  const bool made = fs::create_directories(dir, ec);
  if (ec || !made) GTEST_SKIP() << "cannot make " << dir << ": " << ec.message();
  struct Cleanup {
    bool made;
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      if (made) fs::remove_all(dir, ignored);
    }
  } cleanup{made, dir};
  // Owner and mode are both set explicitly, as root made the directory and the umask shaped its
  // mode.
  ASSERT_EQ(::chown(dir.c_str(), 34, account->gid), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  auto plan = deelevated_daemon_for(user, LaunchSettings{});
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  EXPECT_EQ(plan->probe.socket_dir, dir + "/qel-core");
  EXPECT_NE(std::find(plan->environment.begin(), plan->environment.end(),
                      std::pair<std::string, std::string>("XDG_RUNTIME_DIR", dir)),
            plan->environment.end());
  // Open to others: not taken for the user's own.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // The same directory with mode 0755 is passed over, and the sockets move to a directory under
  // /tmp that carries the uid.
  EXPECT_EQ(deelevated_daemon_for(user, LaunchSettings{})->probe.socket_dir, "/tmp/qel-core-34");
}

// Checks the plan, then lets a shell started from it report its ids, working directory and
// environment. The variable set first exists only in the caller; if the environment were inherited
// it would appear in the output and break the comparison.
TEST_F(DeelevateTest, TheProgramRunsAsTheUserWithOnlyTheAccountsEnvironment) {
  test_support::ScopedEnv secret("QEL_SECRET_OF_ROOT", "x");
  LaunchSettings settings;
  settings.qel_home = "/srv/qel home";
  auto plan = deelevated_daemon_for(nobody_, settings);
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  EXPECT_EQ(plan->probe.socket_dir, "/tmp/qel-core-65534");
  EXPECT_EQ(plan->probe.dir_owner, 65534u);
  EXPECT_EQ(plan->probe.name, HomeSocketNames::for_home("/srv/qel home").seed);

  const fs::path out = out_dir_ / "ids";
  // With -c, the first argument after the script becomes $0, so the output path needs no quoting
  // inside the text. The output goes to a .part file and is then renamed, so the reader sees
  // either nothing or the whole.
  const LaunchCommand command{
      "/bin/sh",
      {"-c", "{ id -u; id -g; id -G; pwd; env | sort; } > \"$0.part\" && mv \"$0.part\" \"$0\"",
       out.string()}};
  auto pid = spawn_deelevated(command, *plan);
  ASSERT_TRUE(pid.ok()) << pid.error().message;
  const std::string text = await_text(out);
  // User, group, the full group list and the directory. A single number in the third line shows
  // that none of root's further groups were kept, and the process must start in the root
  // directory.
  std::string expected = "65534\n65534\n65534\n/\n";
  // In alphabetical order, because the script pipes env through sort.
  std::vector<std::string> env = {"HOME=/nonexistent",
                                  "LOGNAME=nobody",
                                  "PATH=" + std::string(platform::kUserDefaultPath),
                                  "QEL_HOME=/srv/qel home",
                                  "SHELL=/usr/sbin/nologin",
                                  "USER=nobody"};
  // The shell adds its own PWD (and may add SHLVL or _); everything else came from the plan.
  for (const auto& line : env) expected += line + "\n";
  std::istringstream lines(text);
  std::string got;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("PWD=", 0) == 0 || line.rfind("SHLVL=", 0) == 0 || line.rfind("_=", 0) == 0) {
      continue;
    }
    got += line + "\n";
  }
  EXPECT_EQ(got, expected);
}

// The whole path with a real process: the launcher probes the user's target, spawns the daemon as
// that user, and finds it answering there although the caller is root.
TEST_F(DeelevateTest, AnElevatedCallerStartsTheUsersDaemonAndFindsItAnswering) {
  LaunchSettings settings;
  settings.qel_home = (scratch_.path() / "home of the user").string();
  MemoryLogger* lines = nullptr;
  auto logger = std::make_shared<MemoryLogger>();
  lines = logger.get();
  DaemonLauncherDeps deps =
      DaemonLauncher::system_deps(settings, logger, store::DataHome::of_process());
  // Ends the daemon even when an assertion returns early. It is declared before the function that
  // captures it by reference.
  Reaper reaper;
  deps.executable = [] { return IoResult<std::string>(std::string(QEL_TEST_SEED_SERVER)); };
  deps.elevated = [] { return true; };
  deps.plan_deelevation = [&] {
    auto plan = deelevated_daemon_for(nobody_, settings);
    if (!plan.ok()) return IoResult<std::optional<DeelevatedDaemon>>(Err{plan.error()});
    return IoResult<std::optional<DeelevatedDaemon>>(std::optional<DeelevatedDaemon>(*plan));
  };
  deps.deelevate = [&](const LaunchCommand& command, const DeelevatedDaemon& plan) {
    auto pid = spawn_deelevated(command, plan);
    // Noted as soon as the spawn succeeds, so a daemon that starts but never answers is ended too.
    if (pid.ok()) reaper.pid = static_cast<pid_t>(*pid);
    return pid;
  };
  DaemonLauncher launcher(settings, std::move(deps));
  auto result = launcher.ensure_daemon_running();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_TRUE(lines->lines().empty()) << "no ladder, no warning";
  auto info = platform::read_process_info(reaper.pid);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->uid, 65534u);
  // A session of its own keeps the daemon apart from the root caller's terminal.
  EXPECT_NE(info->session, ::getsid(0));

  // Planned again only to learn where the socket lies. The exchange below sets the reaper's pid to
  // 0, so its destructor does not signal a number that may have been reused.
  const auto plan = deelevated_daemon_for(nobody_, settings);
  ::kill(std::exchange(reaper.pid, 0), SIGKILL);
  std::error_code ignored;
  // SIGKILL gives the daemon no chance to remove its socket, and the socket directory is not part
  // of the scratch directory, so the file would stay behind.
  fs::remove(fs::path(plan->probe.socket_dir) / plan->probe.name, ignored);
}

}  // namespace
}  // namespace qel::daemon
