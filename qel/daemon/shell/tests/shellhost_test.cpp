// Starting, closing and cascading hosted shells that run as real detached processes.

#include "qel/daemon/shell/shellhost.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "qel/base/clock.hpp"
#include "qel/daemon/shell/link_token.hpp"
#include "qel/daemon/shell/shell_process.hpp"
#include "qel/daemon/shell/tests/shell_test_support.hpp"
#include "qel/platform/process_info.hpp"
#include "qel/platform/spawn_detached.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/shellinfo.hpp"
#include "qel/store/spool.hpp"
#include "testing/child_subreaper.hpp"
#include "testing/eventually.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::manifest::CommandReceipt;
using shell_test::read_text;

// A killed child stays readable as a zombie until someone waits for it, so a zombie counts as not
// running.
bool running(uint32_t pid) {
  auto info = platform::read_process_info(static_cast<pid_t>(pid));
  return info && !info->is_zombie();
}

// Fixture for tests that start real processes under a fake clock. make_shell writes a shell's
// record, host() builds the object under test, and started_ collects the pids that TearDown ends.
// A test has to push each pid it starts there, right after the start, or the process may outlive
// the test.
class ShellHostTest : public testing::Test {
 protected:
  // Detached shells come back to this process once their starter exits, so the test can see
  // them end and leaves none behind.
  void SetUp() override { ASSERT_TRUE(subreaper_.ok()); }
  // Runs after a failed ASSERT as well, so an aborted test still ends the processes it has listed.
  void TearDown() override { EXPECT_TRUE(test_support::end_children(started_)); }

  // The config's callbacks capture the fixture, so a host must not outlive it. Hosts made by
  // separate calls share the same clock and the same daemon check counter.
  ShellHost host() {
    ShellHost::Config config;
    config.socket_dir = socket_dir_;
    config.sockets = HomeSocketNames::for_hash("0000000000000000");
    config.sockets.broker = "broker.sock";
    config.logger = std::make_shared<NullLogger>();
    // Fixed names let a test put a RecordingHub on the very socket the host will connect to.
    config.sockets.drive = "drive.sock";
    config.sockets.tunnel = "tunnel.sock";
    // Counts the calls, so a test can show that a refusal came before the daemon was even asked
    // for.
    config.ensure_daemon = [this] {
      ++daemon_checks_;
      return IoStatus{};
    };
    config.steady_now_ms = [this] { return clock_.now_ms(); };
    // Fake time, but a real pause too, so the processes under test get to run.
    config.sleep = [this](std::chrono::milliseconds d) {
      // The fake clock moves by the full request while the real pause is 1 ms, so a 50 ms step
      // costs about a millisecond. Timing checks read the fake clock.
      clock_.advance_ms(d.count());
      std::this_thread::sleep_for(1ms);
    };
    return ShellHost(std::move(config));
  }

  fs::path shell_dir(const std::string& name, const std::string& owner = "alice") const {
    return store::shell_dir(owlery_, owner, name);
  }
  // Loops call this again for the same name to put the status back to online after a close has set
  // it to offline. A failed ASSERT in here leaves only this helper, not the test that called it.
  void make_shell(const std::string& name, const std::string& status,
                  const std::string& adapter = "term-adapter", const std::string& owner = "alice") {
    ASSERT_TRUE(
        store::write_shell_info(shell_dir(name, owner),
                                store::ShellInfo{"Shell", owner, adapter, status, std::nullopt})
            .ok());
  }
  // An executable script in the scratch directory.
  std::string script(const std::string& name, const std::string& body) {
    auto path = scratch_.write(name, "#!/bin/sh\n" + body);
    // The host runs the script by its path, so the file needs its execute bit.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  // The spawn text is a template; placeholders such as {id} and {link_token} are filled in at
  // launch. Relay is set because a launch with the Http receipt is refused.
  ShellTable relay_table(const std::string& spawn) {
    ShellTable table;
    table.spawn = spawn;
    table.command_receipt = CommandReceipt::Relay;
    return table;
  }
  // A process that is not the shell, started before `record` was written... or after it.
  uint32_t start_sleeper() {
    platform::ProcessSpec spec;
    // Long enough to outlast a test, so the process disappears only if something kills it.
    spec.argv = {"sleep", "300"};
    auto pid = platform::spawn_detached(spec);
    EXPECT_TRUE(pid.ok());
    started_.push_back(static_cast<pid_t>(pid.value_or(0)));
    return pid.value_or(0);
  }
  // Makes a pid file look older than the process it names. Both the access time and the
  // modification time are moved back.
  static void set_mtime_seconds_ago(const fs::path& file, int seconds) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  static bool gone_eventually(uint32_t pid) {
    return test_support::eventually([&] {
      // Reaps every child that has ended, including orphans handed to this process as subreaper.
      // waitpid returns 0 while the remaining children still run and -1 when there are none, and
      // either ends the loop.
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      return !running(pid);
    });
  }
  // Returns the last text read, which may be empty or partial if the wait runs out.
  std::string await_file(const fs::path& path) {
    std::string text;
    (void)test_support::eventually([&] {
      text = read_text(path);
      // The redirect creates the file empty before echo writes to it, so a reader can come too
      // early. The closing newline shows that the line is complete.
      return !text.empty() && text.back() == '\n';
    });
    return text;
  }

  test_support::ScopedChildSubreaper subreaper_;
  test_support::ScratchDir scratch_;
  // Members are initialised in the order they are declared, so scratch_ has to stay above the
  // paths built from it.
  fs::path owlery_ = scratch_.path() / "owlery";
  std::string socket_dir_ = (scratch_.path() / "sock").string();
  FakeClock clock_;
  int daemon_checks_ = 0;
  std::vector<pid_t> started_;
};

// The refusal must come before any side effect, so the test looks for each trace a launch would
// leave.
TEST_F(ShellHostTest, HttpIsRefusedWithoutParkingATokenOrStartingAnything) {
  make_shell("term", "offline");
  ShellTable table = relay_table("/bin/true");
  table.command_receipt = CommandReceipt::Http;
  // A launch that goes through removes this marker, as the next test shows. Finding it still there
  // means the refusal came before that clean-up.
  scratch_.write("owlery/alice/shells/term/waker.gaveup", "");
  auto launched = host().launch_shell(owlery_, "alice", "term", "term-adapter", table);
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(),
            "command_receipt=http is not implemented yet — spawn refused (an unimplemented mode "
            "never falls back silently)");
  EXPECT_FALSE(fs::exists(shell_dir("term") / kLinkTokenFile));
  EXPECT_FALSE(fs::exists(shell_dir("term") / kShellPidFile));
  EXPECT_TRUE(fs::exists(shell_dir("term") / kWakerGaveUpFile));
  EXPECT_EQ(daemon_checks_, 0);
}

// Follows one shell through its whole life: launch over the remains of an old waker, the process
// with its files, then the close and what it tells both hubs.
TEST_F(ShellHostTest, ARelayShellRunsDetachedWithItsTokenAndCloses) {
  make_shell("term", "online");
  const auto args = scratch_.path() / "args";
  // exec turns the script into sleep under the same pid, so the pid that launch_shell returned
  // names the long-running process and not a parent waiting for it.
  const std::string program =
      script("shell.sh", "echo \"$1 $2 $3\" > '" + args.string() + "'\nexec sleep 300\n");
  // A waker left from before: its pid is killed, its files go.
  const uint32_t waker = start_sleeper();
  // The file is written after the sleeper started, so the pid is accepted as the recorded waker.
  // The test on reused pids turns that order round.
  scratch_.write("owlery/alice/shells/term/waker.pid", std::to_string(waker));
  scratch_.write("owlery/alice/shells/term/waker.gaveup", "");
  // Both hubs have to listen before the close, which sends a clear to each of them.
  shell_test::RecordingHub drive(socket_dir_, "drive.sock");
  shell_test::RecordingHub tunnel(socket_dir_, "tunnel.sock");

  ShellHost shells = host();
  // The adapter name here is longer than the one in the record, and {adapter_name} must pass it on
  // unchanged.
  auto pid = shells.launch_shell(owlery_, "alice", "term", "term-adapter:wide",
                                 relay_table(program + " {id} {adapter_name} {link_token}"));
  ASSERT_TRUE(pid.ok()) << pid.error();
  started_.push_back(static_cast<pid_t>(*pid));
  EXPECT_EQ(read_text(shell_dir("term") / kShellPidFile), std::to_string(*pid));
  const auto token = read_link_token(shell_dir("term"));
  ASSERT_TRUE(token.has_value());
  // Proves that the process itself received the rendered arguments, and that the token it got is
  // the one parked in its directory.
  EXPECT_EQ(await_file(args), "term term-adapter:wide " + *token + "\n");
  auto info = platform::read_process_info(static_cast<pid_t>(*pid));
  ASSERT_TRUE(info.has_value());
  // A process whose pid equals its session id leads that session, so it is detached from the
  // session of its starter.
  EXPECT_EQ(info->session, static_cast<pid_t>(*pid)) << "a session of its own";
  EXPECT_EQ(info->group, static_cast<pid_t>(*pid)) << "a process group of its own";
  EXPECT_NE(info->session, ::getsid(0));
  EXPECT_TRUE(gone_eventually(waker));
  EXPECT_FALSE(fs::exists(shell_dir("term") / kWakerPidFile));
  EXPECT_FALSE(fs::exists(shell_dir("term") / kWakerGaveUpFile));

  // Closing without a table still has to kill the shell, remove its files, mark it offline and
  // clear both hubs.
  auto closed = shells.close_shell(owlery_, "alice", "term", nullptr);
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_TRUE(gone_eventually(*pid));
  EXPECT_FALSE(fs::exists(shell_dir("term") / kShellPidFile));
  EXPECT_FALSE(fs::exists(shell_dir("term") / kLinkTokenFile));
  EXPECT_EQ(store::read_shell_info(shell_dir("term"))->status, "offline");
  auto drive_frames = drive.await(2);
  auto tunnel_frames = tunnel.await(2);
  ASSERT_EQ(drive_frames.size(), 2u);
  ASSERT_EQ(tunnel_frames.size(), 2u);
  // Frame 0 is the hello that opens the connection, so the request itself is frame 1.
  EXPECT_EQ(drive_frames[1].kind, "drive_clear");
  EXPECT_EQ(tunnel_frames[1].kind, "tunnel_clear");
  EXPECT_EQ(json::to_text(tunnel_frames[1].payload), R"({"owner":"alice","shell_id":"term"})");
}

// Each template fails at a different stage, yet all of them leave a parked token and no shell.pid.
TEST_F(ShellHostTest, SpawnAndTemplateFailures) {
  make_shell("term", "offline");
  ShellHost shells = host();
  struct Case {
    std::string spawn;
    std::string error_start;
  };
  // The first template renders, but its program does not exist, and the error names the program
  // without its arguments. The second has a placeholder nobody fills. The last two contain no
  // program at all.
  const std::vector<Case> cases = {
      {"/nonexistent/shell {id}", "spawn /nonexistent/shell: "},
      {"sh {unknown}", ""},  // the rendering error's own text
      {"", "empty spawn command"},
      {"  ", "empty spawn command"},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // Removes the token of the previous case, so the one found below was parked by this launch.
    fs::remove(shell_dir("term") / kLinkTokenFile, ignored);
    auto launched = shells.launch_shell(owlery_, "alice", "term", "a", relay_table(c.spawn));
    ASSERT_FALSE(launched.ok()) << c.spawn;
    // An empty error_start matches any text, so the row with the unknown placeholder is only shown
    // to fail here. Its message is checked after the loop.
    EXPECT_EQ(launched.error().rfind(c.error_start, 0), 0u) << launched.error();
    EXPECT_FALSE(fs::exists(shell_dir("term") / kShellPidFile)) << c.spawn;
    // The token is parked before the template is rendered.
    EXPECT_TRUE(fs::exists(shell_dir("term") / kLinkTokenFile)) << c.spawn;
  }
  auto missing = shells.launch_shell(owlery_, "alice", "term", "a", relay_table("sh {unknown}"));
  EXPECT_NE(missing.error().find("unknown"), std::string::npos) << missing.error();

  // Names that would leave the owlery are refused.
  for (auto [owner, shell] : {std::pair{"..", "x"}, std::pair{"alice", "../x"},
                              std::pair{"a/b", "x"}, std::pair{"alice", ""}}) {
    // The two dot-dot names would climb out of their directory, the slash would add a level, and
    // an empty shell name would point at the directory that holds all of the owner's shells.
    auto refused = shells.launch_shell(owlery_, owner, shell, "a", relay_table("/bin/true"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("invalid shell owner or name", 0), 0u) << refused.error();
    // A close builds its path from the same names, so it has to refuse them as well.
    EXPECT_FALSE(shells.close_shell(owlery_, owner, shell, nullptr).ok());
  }
}

// The close event and the grace are independent settings: the second case sends an event without
// waiting, the third waits without sending one.
TEST_F(ShellHostTest, GraceIsWaitedOnlyWhenSetAndTheCloseEventIsSignedWithTheToken) {
  ShellHost shells = host();
  struct Case {
    std::optional<uint64_t> close_timeout_ms;
    std::optional<std::string> pre_close;
    bool waits;
  };
  const std::vector<Case> cases = {
      {5000, "bye <now> & \"then\"", true},
      {std::nullopt, "bye", false},
      {5000, std::nullopt, true},  // no close event, still the grace
  };
  for (const auto& c : cases) {
    make_shell("term", "online");
    // This process never looks at its spool, so it lives through the grace and the full 5000 ms
    // have to pass on the fake clock.
    ShellTable table = relay_table("sleep 300");
    table.close_timeout_ms = c.close_timeout_ms;
    table.pre_close = c.pre_close;
    auto pid = shells.launch_shell(owlery_, "alice", "term", "a", table);
    ASSERT_TRUE(pid.ok()) << pid.error();
    started_.push_back(static_cast<pid_t>(*pid));
    // Read before the close, which deletes the file; the expected proof below needs the token.
    const std::string token = *read_link_token(shell_dir("term"));
    // The launch may have moved the clock. From zero, the reading after the close is the time the
    // close alone took.
    clock_.set_ms(0);

    ASSERT_TRUE(shells.close_shell(owlery_, "alice", "term", &table).ok());
    EXPECT_TRUE(gone_eventually(*pid));
    if (c.waits) {
      EXPECT_GE(clock_.now_ms(), *c.close_timeout_ms) << "the grace was waited out";
    } else {
      // Only the wait for the killed shell, which is bounded at 40 steps of 50 ms.
      EXPECT_LE(clock_.now_ms(), 2000u);
    }
    auto rows = store::spool_pending(shell_dir("term"));
    ASSERT_TRUE(rows.ok());
    if (c.pre_close) {
      ASSERT_EQ(rows->size(), 1u);
      const std::string event = shell_close_event("alice", *c.pre_close);
      // Rebuilds the whole line from the same token, so a proof made with another key or over
      // other text would differ.
      EXPECT_EQ((*rows)[0].body, shell_close_proof(link_key(token), event));
      // The shell's directory is used again by the next case. Without this the old event would
      // still be pending there and spoil its count.
      ASSERT_TRUE(store::spool_mark_delivered(shell_dir("term"), {(*rows)[0].id}).ok());
    } else {
      EXPECT_TRUE(rows->empty());
    }
  }
}

// The shell ends by itself as soon as it sees the close event, and the close must notice that
// instead of sitting out the grace.
TEST_F(ShellHostTest, AShellThatEndsDuringTheGraceIsNotWaitedForFurther) {
  make_shell("term", "online");
  const auto graceful = scratch_.path() / "graceful";
  // The script polls for the marker that spooling leaves in the directory passed as its first
  // argument, writes its answer and exits.
  const std::string program =
      script("polite.sh", "while [ ! -e \"$1/.has-messages\" ]; do sleep 0.01; done\necho yes > '" +
                              graceful.string() + "'\n");
  ShellTable table = relay_table(program + " " + shell_dir("term").string());
  table.pre_close = "please";
  // Ten minutes on the fake clock, far more than the script needs, so an early end is easy to tell
  // from a full wait.
  table.close_timeout_ms = 600000;
  ShellHost shells = host();
  auto pid = shells.launch_shell(owlery_, "alice", "term", "a", table);
  ASSERT_TRUE(pid.ok()) << pid.error();
  started_.push_back(static_cast<pid_t>(*pid));
  ASSERT_TRUE(shells.close_shell(owlery_, "alice", "term", &table).ok());
  // No polling is needed: the script writes the file before it exits, and the close has waited for
  // that exit.
  EXPECT_EQ(read_text(graceful), "yes\n");
  EXPECT_LT(clock_.now_ms(), 600000u);
}

// A shell.pid that names no process means there is nobody to warn or wait for, but the files, the
// status and the record still have to be dealt with.
TEST_F(ShellHostTest, ADeadOrUnparseablePidGetsNoCloseEventButTheCleanUp) {
  ShellHost shells = host();
  ShellTable table = relay_table("sleep 300");
  table.pre_close = "bye";
  table.close_timeout_ms = 5000;
  // Zero, nothing, trailing letters, a negative number and one beyond 32 bits (the limit is
  // 4294967295). Zero and negative values matter most, since kill() takes them as process groups
  // instead of single processes.
  for (std::string pid_text : {"0", "", "12x", "-5", "99999999999"}) {
    make_shell("term", "online");
    scratch_.write("owlery/alice/shells/term/shell.pid", pid_text);
    // With a token present, the missing close event can only be due to the pid.
    scratch_.write("owlery/alice/shells/term/link.token", "tok");
    clock_.set_ms(0);
    ASSERT_TRUE(shells.close_shell(owlery_, "alice", "term", &table).ok()) << pid_text;
    // The fake clock moves only when the host sleeps, so zero means it did not sleep at all.
    EXPECT_EQ(clock_.now_ms(), 0u) << "no grace for a shell that is not alive";
    EXPECT_TRUE(store::spool_pending(shell_dir("term"))->empty());
    EXPECT_FALSE(fs::exists(shell_dir("term") / kShellPidFile));
    EXPECT_FALSE(fs::exists(shell_dir("term") / kLinkTokenFile));
    EXPECT_EQ(store::read_shell_info(shell_dir("term"))->status, "offline");
  }
  // A missing record is the close's error, after the clean-up.
  fs::remove(shell_dir("term") / "info.json");
  auto closed = shells.close_shell(owlery_, "alice", "term", &table);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "term: shell record unreadable at close");
}

// Signalling only the shell's process group would miss this grandchild, so the close has to find
// it by other means.
TEST_F(ShellHostTest, AGrandchildThatLeftTheShellsGroupIsKilledToo) {
  make_shell("term", "online");
  const auto pids = scratch_.path() / "pids";
  // The Python child moves itself into a process group of its own, and $! gives the script its
  // pid. exec then keeps the shell's pid alive as sleep, still the parent of that child.
  const std::string program = script(
      "forks.sh", "python3 -c 'import os,time; os.setpgid(0,0); time.sleep(300)' &\necho $! > '" +
                      pids.string() + "'\nexec sleep 300\n");
  ShellHost shells = host();
  auto pid = shells.launch_shell(owlery_, "alice", "term", "a", relay_table(program));
  ASSERT_TRUE(pid.ok()) << pid.error();
  started_.push_back(static_cast<pid_t>(*pid));
  const pid_t grandchild = std::stoi(await_file(pids));
  // Listed at once, so TearDown ends the grandchild even if the close does not reach it.
  started_.push_back(grandchild);
  // The child needs a moment to change its group. Closing earlier would catch it still in the
  // shell's group and prove nothing.
  ASSERT_TRUE(test_support::eventually([&] {
    auto info = platform::read_process_info(grandchild);
    return info && info->group == grandchild;
  })) << "left the group";

  ASSERT_TRUE(shells.close_shell(owlery_, "alice", "term", nullptr).ok());
  EXPECT_TRUE(gone_eventually(*pid));
  // Once its parent is dead the grandchild is handed to this process as subreaper, which is what
  // lets gone_eventually reap it.
  EXPECT_TRUE(gone_eventually(static_cast<uint32_t>(grandchild)));
}

// A pid file is trusted only if its process can be the one it was written for. These cases break
// that by age and by user.
TEST_F(ShellHostTest, APidThatNoLongerNamesTheStartedProcessIsNeverSignalled) {
  ShellHost shells = host();
  ShellTable table = relay_table("sleep 300");
  table.pre_close = "bye";
  table.close_timeout_ms = 5000;
  // Written before the process that now has the number existed: a reused pid.
  const uint32_t stranger = start_sleeper();
  make_shell("term", "online");
  // The same pid goes into both records, so a signal sent on the strength of either one would end
  // the sleeper.
  scratch_.write("owlery/alice/shells/term/shell.pid", std::to_string(stranger));
  scratch_.write("owlery/alice/shells/term/waker.pid", std::to_string(stranger));
  scratch_.write("owlery/alice/shells/term/link.token", "tok");
  // The sleeper started just now and the record is an hour old, so the process it was written for
  // must have been another one.
  set_mtime_seconds_ago(shell_dir("term") / kShellPidFile, 3600);
  set_mtime_seconds_ago(shell_dir("term") / kWakerPidFile, 3600);
  clock_.set_ms(0);
  ASSERT_TRUE(shells.close_shell(owlery_, "alice", "term", &table).ok());
  EXPECT_TRUE(running(stranger));
  EXPECT_EQ(clock_.now_ms(), 0u) << "not taken for a live shell";
  EXPECT_TRUE(store::spool_pending(shell_dir("term"))->empty()) << "no close event";
  // The stale waker record is removed although its process is left alone.
  EXPECT_FALSE(fs::exists(shell_dir("term") / kWakerPidFile));
  EXPECT_EQ(store::read_shell_info(shell_dir("term"))->status, "offline");

  // Another user's process is not ours to kill either, however fresh the record.
  if (::geteuid() == 0) {
    // Only root can start a process as another user. As root a kill would also succeed, so this
    // process survives only if the close compares users itself.
    platform::ProcessSpec spec;
    spec.argv = {"sleep", "300"};
    spec.run_as = platform::UserIdentity{65534, 65534, {}};
    spec.cwd = "/";
    auto other = platform::spawn_detached(spec);
    ASSERT_TRUE(other.ok()) << other.error().message;
    started_.push_back(static_cast<pid_t>(*other));
    make_shell("term", "online");
    scratch_.write("owlery/alice/shells/term/shell.pid", std::to_string(*other));
    ASSERT_TRUE(shells.close_shell(owlery_, "alice", "term", &table).ok());
    EXPECT_TRUE(running(*other));
  }
}

// An ephemeral close removes the shell's whole directory; otherwise the directory stays, with the
// record offline and the token gone.
TEST_F(ShellHostTest, EphemeralShellsLeaveNothingAndKeptOnesStayOffline) {
  ShellHost shells = host();
  // The first pass ends with the directory gone, so make_shell has to create it afresh for the
  // second.
  for (bool ephemeral : {true, false}) {
    make_shell("term", "online");
    ShellTable table = relay_table("sleep 300");
    table.ephemeral = ephemeral;
    auto pid = shells.launch_shell(owlery_, "alice", "term", "a", table);
    ASSERT_TRUE(pid.ok()) << pid.error();
    started_.push_back(static_cast<pid_t>(*pid));
    ASSERT_TRUE(shells.close_shell(owlery_, "alice", "term", &table).ok());
    EXPECT_TRUE(gone_eventually(*pid));
    EXPECT_EQ(fs::exists(shell_dir("term")), !ephemeral);
    if (!ephemeral) {
      EXPECT_EQ(store::read_shell_info(shell_dir("term"))->status, "offline");
      EXPECT_FALSE(fs::exists(shell_dir("term") / kLinkTokenFile));
    }
  }
}

// Runs one set of shells through the four combinations of close and relaunch, and checks the
// warnings, the processes started and the final statuses.
TEST_F(ShellHostTest, CascadeTable) {
  // Adapters: a persistent shell, a non-persistent shell, a harness, and an http shell.
  auto adapter = [](std::string name, runtime::manifest::AdapterKind kind,
                    std::optional<ShellTable> table) {
    runtime::LoadedAdapter loaded;
    loaded.record.name = name;
    loaded.record.kind = kind;
    loaded.record.active = true;
    loaded.manifest.adapter.kind = kind;
    loaded.manifest.shell = std::move(table);
    return loaded;
  };
  using Kind = runtime::manifest::AdapterKind;
  ShellTable persistent = relay_table("sleep 300");
  persistent.persistent = true;
  ShellTable transient = relay_table("sleep 300");
  ShellTable http = persistent;
  // Copied from the persistent table, so this shell qualifies for a relaunch and reaches the
  // refusal, which comes back as a warning. Otherwise it would be passed over silently.
  http.command_receipt = CommandReceipt::Http;
  const std::vector<runtime::LoadedAdapter> adapters = {
      adapter("keep", Kind::Shell, persistent), adapter("once", Kind::Shell, transient),
      adapter("agent", Kind::Harness, persistent), adapter("web", Kind::Shell, http),
      adapter("bare", Kind::Shell, std::nullopt)};

  struct Row {
    std::string shell, adapter, status;
  };
  // Only b-offline is both eligible and startable. The others are already online, not persistent,
  // of a harness adapter, without a known adapter, refused for http, without a shell table, or in
  // a status other than offline.
  const std::vector<Row> shells = {
      {"a-online", "keep", "online"},   {"b-offline", "keep", "offline"},
      {"c-once", "once", "offline"},    {"d-harness", "agent", "offline"},
      {"e-unknown", "gone", "offline"}, {"f-web", "web", "offline"},
      {"g-bare", "bare", "offline"},    {"h-busy", "keep", "starting"},
  };
  struct Case {
    bool close, relaunch;
    std::vector<std::string> started;  // shells that got a shell.pid
    std::vector<std::string> offline_after;
    std::vector<std::string> warnings;
  };
  // In the last case a-online is closed but not started again: a relaunch does not pick up a shell
  // that the same call has just closed.
  const std::vector<Case> cases = {
      {false, false, {}, {}, {}},
      {true, false, {}, {"a-online"}, {}},
      {false,
       true,
       {"b-offline"},
       {},
       {"f-web: relaunch: command_receipt=http is not implemented yet — spawn refused (an "
        "unimplemented mode never falls back silently)"}},
      {true,
       true,
       {"b-offline"},
       {"a-online"},
       {"f-web: relaunch: command_receipt=http is not implemented yet — spawn refused (an "
        "unimplemented mode never falls back silently)"}},
  };
  ShellHost host_ = host();
  for (const auto& c : cases) {
    std::error_code ignored;
    // Pid files and statuses left by the previous case would be counted in this one, so the whole
    // tree is built anew.
    fs::remove_all(owlery_, ignored);
    for (const auto& row : shells) make_shell(row.shell, row.status, row.adapter);
    auto warnings = host_.cascade_shells(owlery_, "alice", adapters, scratch_.path() / "adapters",
                                         c.close, c.relaunch);
    // One refused shell does not stop the cascade, and shells that are merely passed over give no
    // warning.
    EXPECT_EQ(warnings, c.warnings) << c.close << c.relaunch;
    for (const auto& row : shells) {
      const bool started = fs::exists(shell_dir(row.shell) / kShellPidFile);
      const bool expect_started =
          std::find(c.started.begin(), c.started.end(), row.shell) != c.started.end();
      EXPECT_EQ(started, expect_started) << row.shell;
      if (started) {
        // The cascade returns warnings and no pids, so the pid for TearDown has to come from the
        // file.
        auto pid = read_pid_file(shell_dir(row.shell) / kShellPidFile, true);
        if (pid) started_.push_back(static_cast<pid_t>(pid->pid));
      }
      const auto status = store::read_shell_info(shell_dir(row.shell))->status;
      const bool flipped = std::find(c.offline_after.begin(), c.offline_after.end(), row.shell) !=
                           c.offline_after.end();
      // Shells not listed keep the status they began with. That includes b-offline after its
      // relaunch, so starting a process does not by itself mark the record online.
      EXPECT_EQ(status, flipped ? "offline" : row.status) << row.shell;
    }
  }
}

}  // namespace
}  // namespace qel::daemon
