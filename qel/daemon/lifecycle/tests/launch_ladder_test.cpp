// Choosing and walking the launch ladder, and the launcher's decisions around it, with every
// outside effect stood in for.

#include "qel/daemon/lifecycle/launch_ladder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "qel/base/clock.hpp"
#include "qel/daemon/lifecycle/daemon_launcher.hpp"
#include "qel/daemon/lifecycle/detached_entry.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

using namespace std::chrono_literals;

// A known word fills all four places of the ladder with that one rung, so a forced rung is retried
// and never gives way to another. Anything else, even a word that is off by case or by a space,
// yields the default order. The last case carries a NUL inside its five bytes: a comparison that
// stopped at the NUL would take it for "wmi".
TEST(LaunchLadder, ForcedRungSelectionTable) {
  using R = LaunchRung;
  const LaunchLadder fallback = {R::Wmi, R::Schtasks, R::Breakaway, R::InJob};
  const std::vector<std::pair<std::optional<std::string>, LaunchLadder>> cases = {
      {std::nullopt, fallback},
      {"wmi", LaunchLadder(4, R::Wmi)},
      {"schtasks", LaunchLadder(4, R::Schtasks)},
      {"breakaway", LaunchLadder(4, R::Breakaway)},
      {"injob", LaunchLadder(4, R::InJob)},
      {"SCHTASKS", fallback},  // case-sensitive
      {"Schtasks", fallback},
      {" schtasks", fallback},  // no trimming
      {"schtasks ", fallback},
      {"", fallback},
      {"in_job", fallback},
      {"IN_JOB", fallback},  // a display name is not a word
      {std::string("wmi\0x", 5), fallback},
  };
  for (const auto& [setting, ladder] : cases) {
    EXPECT_EQ(launch_ladder_for(setting), ladder) << setting.value_or("<unset>");
  }
}

// The position in the table is also the numeric value each rung must have, so reordering the enum
// fails here. The word is what a setting may say, the display name what logs and the marker file
// show; for the last rung they differ by more than case.
TEST(LaunchLadder, WordsAndDisplayNames) {
  const std::vector<std::tuple<LaunchRung, std::string, std::string>> rungs = {
      {LaunchRung::Wmi, "wmi", "WMI"},
      {LaunchRung::Schtasks, "schtasks", "SCHTASKS"},
      {LaunchRung::Breakaway, "breakaway", "BREAKAWAY"},
      {LaunchRung::InJob, "injob", "IN_JOB"},
  };
  for (size_t code = 0; code < rungs.size(); ++code) {
    const auto& [rung, word, display] = rungs[code];
    EXPECT_EQ(static_cast<size_t>(rung), code);
    EXPECT_EQ(launch_rung_word(rung), word);
    EXPECT_EQ(launch_rung_display_name(rung), display);
  }
  const auto command = daemon_launch_command("/usr/bin/qel");
  EXPECT_EQ(command.program, "/usr/bin/qel");
  // The same three words in this order are what is_detached_daemon_entry recognises in the started
  // process, so the two have to change together.
  EXPECT_EQ(command.args, (std::vector<std::string>{"daemon", "run", "--detached"}));
}

// Fails the rungs it is told to, records every attempt.
class FakeMethods final : public LaunchMethods {
 public:
  // A rung in this set fails each time it is tried, which lets a forced ladder run out.
  std::set<LaunchRung> failing;
  std::vector<LaunchRung> tried;
  // Each rung has its own pid, so a test can tell from the number which one won. Zero for Schtasks
  // is a success without a known pid, not a failure.
  std::map<LaunchRung, uint32_t> pids = {{LaunchRung::Wmi, 11},
                                         {LaunchRung::Schtasks, 0},
                                         {LaunchRung::Breakaway, 33},
                                         {LaunchRung::InJob, 44}};
  IoResult<uint32_t> launch(LaunchRung rung, const LaunchCommand&) override {
    // Recorded before the failure check, so failed attempts appear in the list too and its size is
    // the number of the current attempt.
    tried.push_back(rung);
    if (failing.count(rung) != 0) {
      // The attempt number goes into the message, so a test can tell which of several failures was
      // reported.
      return Err{IoError::make(IoKind::Other, std::string(launch_rung_word(rung)) + " failed " +
                                                  std::to_string(tried.size()))};
    }
    return pids[rung];
  }
};

// Three ladders: one whose first two rungs fail, one that runs out, and one with no rungs. The
// walk has to stop at the first success, so InJob is absent from the first list of attempts.
TEST(LaunchLadder, FirstSuccessWinsAndOnlyTheLastErrorIsKept) {
  using R = LaunchRung;
  const LaunchCommand command = daemon_launch_command("/bin/qel");
  {
    FakeMethods methods;
    methods.failing = {R::Wmi, R::Schtasks};
    auto outcome = run_launch_ladder(default_launch_ladder(), command, methods);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->rung, R::Breakaway);
    EXPECT_EQ(outcome->pid, 33u);
    EXPECT_EQ(methods.tried, (LaunchLadder{R::Wmi, R::Schtasks, R::Breakaway}));
  }
  {
    // All four attempts fail with different texts, "schtasks failed 1" to "schtasks failed 4". The
    // last one must come back.
    FakeMethods methods;
    methods.failing = {R::Schtasks};
    auto outcome = run_launch_ladder(launch_ladder_for("schtasks"), command, methods);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(methods.tried, LaunchLadder(4, R::Schtasks));  // tried up to four times
    EXPECT_EQ(outcome.error().message, "schtasks failed 4");
  }
  {
    FakeMethods methods;
    // With no rung there is no last error to hand back, so the walk needs a message of its own,
    // and the launch methods must stay untouched.
    auto outcome = run_launch_ladder({}, command, methods);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, "empty launch ladder");
    EXPECT_EQ(outcome.error().kind, IoKind::Other);
    EXPECT_TRUE(methods.tried.empty());
  }
}

// Each launch leaves two traces, a log line and the display name in the marker file. The pid is
// printed even when it is 0, and a launch that ends on the InJob rung adds a warning line after
// the status line.
TEST(LaunchLadder, StatusLinesAndTheMarkerFile) {
  test_support::ScratchDir scratch;
  const auto marker = scratch.path() / "rung";
  struct Case {
    std::optional<std::string> forced;
    std::set<LaunchRung> failing;
    std::string display;
    uint32_t pid;
    bool in_job_warning;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, "WMI", 11, false},
      {"schtasks", {}, "SCHTASKS", 0, false},
      {std::nullopt,
       {LaunchRung::Wmi, LaunchRung::Schtasks, LaunchRung::Breakaway},
       "IN_JOB",
       44,
       true},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // the launch. It is longer than any display name: a marker overwritten without being cut short
    // would keep a tail of it.
    std::ofstream(marker) << "previous contents, longer than a name";
    LaunchSettings settings;
    settings.force_rung = c.forced;
    settings.rung_marker = marker.string();
    FakeMethods methods;
    methods.failing = c.failing;
    MemoryLogger logger;
    auto outcome = launch_via_ladder(daemon_launch_command("/bin/qel"), settings, methods, logger);
    ASSERT_TRUE(outcome.ok());
    std::ifstream in(marker);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.display);
    auto lines = logger.lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "DAEMON_LAUNCH_VIA_" + c.display + ": pid " + std::to_string(c.pid));
    EXPECT_EQ(lines.size(), c.in_job_warning ? 2u : 1u);
    if (c.in_job_warning) {
      // rfind with position 0 can only match at the start, so this tests a prefix and leaves the
      // rest of the wording free.
      EXPECT_EQ(lines[1].rfind("DETACH_IN_JOB: daemon launched IN", 0), 0u);
    }
  }
  // An unwritable marker changes nothing.
  LaunchSettings settings;
  // The parent directories do not exist, so the marker cannot be created. It is a report only, and
  // failing to write it must not turn a good launch into an error.
  settings.rung_marker = (scratch.path() / "missing" / "dir" / "rung").string();
  FakeMethods methods;
  MemoryLogger logger;
  EXPECT_TRUE(launch_via_ladder(daemon_launch_command("/bin/qel"), settings, methods, logger).ok());
}

// A launcher whose every dependency is a stand-in the test can steer and inspect.
class LauncherTest : public testing::Test {
 protected:
  // Counts starts and, when one succeeds, sets the flag the fixture's probe reads, as a real unit
  // would bring the daemon up. The pointer is null until launcher() fills it in, so start must not
  // be called before that.
  struct Service final : ServiceControl {
    bool installed = false;
    bool start_fails = false;
    int starts = 0;
    bool* up = nullptr;
    bool is_installed() override { return installed; }
    bool is_running() override { return false; }
    IoStatus start() override {
      // Counted before the failure check, so a refused start is still seen as an attempt.
      ++starts;
      if (start_fails) return Err{IoError::make(IoKind::Other, "unit failed")};
      *up = true;
      return {};
    }
    IoStatus stop() override { return {}; }
    std::string kind() override { return "fake"; }
    std::optional<std::string> logon_task() override { return std::nullopt; }
  };

  // Builds a launcher wired to the fixture's members. The functions capture this and read the
  // members when called, so a test may change elevated_, plan_ or deelevate_result_ later, but the
  // launcher must not outlive the fixture. settings_ is passed at construction and has to be set
  // first.
  DaemonLauncher launcher() {
    DaemonLauncherDeps deps;
    deps.logger = logger_;
    service_->up = &up_;
    deps.service = service_;
    deps.methods = methods_;
    // Answers for the daemon and notes which target was asked. Once any rung has been tried or a
    // de-elevated start made, even a failed one, the answer turns to yes and stays so. The first
    // probe of a fresh fixture therefore says no and the one after a launch yes.
    deps.probe = [this](const SeedProbeTarget& target) {
      probed_.push_back(target.name);
      // A launch brings the daemon up for the next probe.
      if (!methods_->tried.empty() || deelevated_ > 0) up_ = true;
      return up_;
    };
    // No real waiting: the sleep only moves the fake clock, so its reading afterwards is the sum
    // of all the sleeps asked for.
    deps.sleep = [this](std::chrono::milliseconds d) { clock_.advance_ms(d.count()); };
    deps.executable = [] { return IoResult<std::string>(std::string("/opt/qel/qel")); };
    deps.elevated = [this] { return elevated_; };
    deps.plan_deelevation = [this] { return plan_; };
    // The count is raised whatever the result, so a failed de-elevation is visible as an attempt.
    deps.deelevate = [this](const LaunchCommand& command, const DeelevatedDaemon&) {
      EXPECT_EQ(command.program, "/opt/qel/qel");
      ++deelevated_;
      return deelevate_result_;
    };
    // The name is the mark by which probed_ shows whether the caller's own daemon or the user's
    // was looked for.
    deps.own_target = [] {
      SeedProbeTarget t;
      t.name = "own";
      return t;
    };
    return DaemonLauncher(settings_, std::move(deps));
  }
  static DeelevatedDaemon user_plan() {
    DeelevatedDaemon plan;
    plan.probe.name = "user";
    return plan;
  }

  std::shared_ptr<MemoryLogger> logger_ = std::make_shared<MemoryLogger>();
  std::shared_ptr<Service> service_ = std::make_shared<Service>();
  std::shared_ptr<FakeMethods> methods_ = std::make_shared<FakeMethods>();
  FakeClock clock_;
  LaunchSettings settings_;
  bool up_ = false;
  bool elevated_ = false;
  // By default planning succeeds but finds no user to drop to. That is a different answer from an
  // error: the first lets the ladder run with a warning, the second refuses the start.
  IoResult<std::optional<DeelevatedDaemon>> plan_ = std::optional<DeelevatedDaemon>();
  IoResult<uint32_t> deelevate_result_ = uint32_t{77};
  int deelevated_ = 0;
  std::vector<std::string> probed_;
};

// The window is counted in probes, not read from a clock. Two hundred probes and 5000 ms make 25
// ms a round, so a sleep follows the last failed probe as well. When the third probe succeeds only
// two sleeps have passed, 50 ms.
TEST_F(LauncherTest, WaitMakesExactlyItsProbesCountedInSleeps) {
  auto l = launcher();
  SeedProbeTarget target;
  target.name = "t";
  auto result = l.wait_daemon_up(target);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, IoKind::TimedOut);
  EXPECT_EQ(result.error().message, "daemon did not come up within the start window");
  EXPECT_EQ(probed_.size(), 200u);
  EXPECT_EQ(clock_.now_ms(), 5000u);

  // Up at the third probe: two sleeps.
  probed_.clear();
  clock_.set_ms(0);
  // Waiting uses only the probe and the sleep here, so the other dependencies can stay unset.
  DaemonLauncherDeps deps;
  int probes = 0;
  deps.probe = [&](const SeedProbeTarget&) { return ++probes == 3; };
  deps.sleep = [&](std::chrono::milliseconds d) { clock_.advance_ms(d.count()); };
  DaemonLauncher third(settings_, std::move(deps));
  EXPECT_TRUE(third.wait_daemon_up(target).ok());
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(clock_.now_ms(), 50u);
}

TEST_F(LauncherTest, ADaemonThatAnswersStartsNothingAndPrintsNothing) {
  up_ = true;
  EXPECT_TRUE(launcher().ensure_daemon_running().ok());
  EXPECT_TRUE(methods_->tried.empty());
  EXPECT_EQ(deelevated_, 0);
  EXPECT_EQ(service_->starts, 0);
  EXPECT_TRUE(logger_->lines().empty());
  // A single look at the caller's own target, with no second one, since there was nothing to wait
  // for.
  EXPECT_EQ(probed_, (std::vector<std::string>{"own"}));
}

TEST_F(LauncherTest, AnUnelevatedCallerRunsTheLadderWithoutTheElevatedWarning) {
  EXPECT_TRUE(launcher().ensure_daemon_running().ok());
  // With no forced rung the default ladder applies and its first rung succeeds, so one attempt is
  // all there is.
  EXPECT_EQ(methods_->tried, (LaunchLadder{LaunchRung::Wmi}));
  EXPECT_EQ(deelevated_, 0);
  EXPECT_EQ(logger_->lines(), (std::vector<std::string>{"DAEMON_LAUNCH_VIA_WMI: pid 11"}));
}

TEST_F(LauncherTest, AnElevatedCallerWithAUserStartsTheDaemonAsThatUserOnly) {
  elevated_ = true;
  plan_ = std::optional<DeelevatedDaemon>(user_plan());
  EXPECT_TRUE(launcher().ensure_daemon_running().ok());
  EXPECT_EQ(deelevated_, 1);
  EXPECT_TRUE(methods_->tried.empty());
  EXPECT_TRUE(logger_->lines().empty()) << "no DAEMON_LAUNCH_VIA line";
  // Probed where the user's daemon answers, before and after the start.
  EXPECT_EQ(probed_, (std::vector<std::string>{"user", "user"}));
}

TEST_F(LauncherTest, AnElevatedCallerWithoutAUserWarnsAndUsesTheLadder) {
  elevated_ = true;
  // plan_ still holds its default, a success without a user. The warning has to come before the
  // launch line, as it explains what the launch is about to do.
  EXPECT_TRUE(launcher().ensure_daemon_running().ok());
  auto lines = logger_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "ELEVATED_DAEMON: no unelevated identity to drop to — daemon inherits the elevated "
            "token");
  EXPECT_EQ(lines[1], "DAEMON_LAUNCH_VIA_WMI: pid 11");
}

TEST_F(LauncherTest, AFailedDeelevationNeverFallsBackToAnElevatedLaunch) {
  elevated_ = true;
  plan_ = std::optional<DeelevatedDaemon>(user_plan());
  deelevate_result_ = Err{IoError::make(IoKind::PermissionDenied, "setuid refused")};
  auto result = launcher().ensure_daemon_running();
  ASSERT_FALSE(result.ok());
  // The refusal is a new error of kind Other; of the original only the text survives, not
  // PermissionDenied.
  EXPECT_EQ(result.error().kind, IoKind::Other);
  EXPECT_EQ(result.error().message,
            "DEELEVATE_FAIL: setuid refused — refusing to start an ELEVATED daemon (it would "
            "deny unelevated clients); run qel from an unelevated shell");
  // The ladder would start the daemon with the caller's own rights, so an empty list here is the
  // point of the test.
  EXPECT_TRUE(methods_->tried.empty());

  // A user without an account entry is the same refusal.
  plan_ = Err{IoError::make(IoKind::NotFound, "no user database entry for uid 4242")};
  // The count feeds the probe, which would report a running daemon while it is above zero.
  deelevated_ = 0;
  auto unknown = launcher().launch_detached_daemon();
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message.rfind("DEELEVATE_FAIL: no user database entry", 0), 0u);
  EXPECT_TRUE(methods_->tried.empty());
}

// First the service brings the daemon up silently and the ladder stays unused. Then its start
// fails: the reason is logged and the ladder runs, so a broken unit does not keep the user without
// a daemon.
TEST_F(LauncherTest, AnInstalledServiceIsStartedAndAFailedStartFallsBack) {
  service_->installed = true;
  EXPECT_TRUE(launcher().ensure_daemon_running().ok());
  EXPECT_EQ(service_->starts, 1);
  EXPECT_TRUE(methods_->tried.empty());
  EXPECT_TRUE(logger_->lines().empty());

  // The successful start above set this flag; without the reset the next call would find a daemon
  // and start nothing.
  up_ = false;
  service_->start_fails = true;
  EXPECT_TRUE(launcher().ensure_daemon_running().ok());
  auto lines = logger_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "DAEMON_SERVICE_START_FALLBACK: unit failed — starting a manual daemon");
  EXPECT_EQ(lines[1], "DAEMON_LAUNCH_VIA_WMI: pid 11");
}

// The service is installed and would succeed, yet a home set in the settings sends the start down
// the ladder.
TEST_F(LauncherTest, TheServiceIsNotAskedForAnotherHome) {
  service_->installed = true;
  settings_.qel_home = "/srv/other-home";
  EXPECT_TRUE(launcher().ensure_daemon_running().ok());
  EXPECT_EQ(service_->starts, 0);
  EXPECT_EQ(methods_->tried, (LaunchLadder{LaunchRung::Wmi}));
}

TEST_F(LauncherTest, ADaemonThatNeverAnswersEndsInTheTimeOut) {
  // Uses its own dependencies because the fixture's probe says yes after any launch, while this
  // one must keep saying no.
  DaemonLauncherDeps deps;
  int probes = 0;
  deps.logger = logger_;
  deps.service = service_;
  deps.methods = methods_;
  deps.probe = [&](const SeedProbeTarget&) {
    ++probes;
    return false;
  };
  deps.sleep = [&](std::chrono::milliseconds d) { clock_.advance_ms(d.count()); };
  deps.executable = [] { return IoResult<std::string>(std::string("/opt/qel/qel")); };
  deps.elevated = [] { return false; };
  deps.plan_deelevation = [] {
    return IoResult<std::optional<DeelevatedDaemon>>(std::optional<DeelevatedDaemon>());
  };
  deps.own_target = [] { return SeedProbeTarget{}; };
  auto result = DaemonLauncher(settings_, std::move(deps)).ensure_daemon_running();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, IoKind::TimedOut);
  EXPECT_EQ(probes, 201);  // the first look, then the start window's 200
}

// The three words count only as the first three arguments and in this order. More may follow, but
// nothing may come before, so a command that merely passes them along is not taken for the daemon.
TEST(DetachedEntry, RecognisesTheDaemonsOwnArguments) {
  const std::vector<std::pair<std::vector<std::string_view>, bool>> cases = {
      {{"daemon", "run", "--detached"}, true},
      {{"daemon", "run", "--detached", "--verbose"}, true},
      {{}, false},
      {{"daemon", "run"}, false},
      {{"daemon", "--detached", "run"}, false},
      {{"Daemon", "run", "--detached"}, false},
      {{"scenario", "daemon", "run", "--detached"}, false},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(is_detached_daemon_entry(args), expected) << args.size();
  }
  const char* argv[] = {"/bin/qel", "daemon", "run", "--detached"};
  // The form with a count skips argv[0], the program path. A count of 1 therefore leaves no
  // arguments, whatever the array holds beyond.
  EXPECT_TRUE(is_detached_daemon_entry(4, argv));
  EXPECT_FALSE(is_detached_daemon_entry(1, argv));
  // A refused entry must not end with status 0, which a parent process reads as success.
  EXPECT_NE(kDetachedEntryRefusedStatus, 0);
}

}  // namespace
}  // namespace qel::daemon
