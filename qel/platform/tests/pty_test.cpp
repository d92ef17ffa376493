// Programs on a pseudo-terminal: output to the end, input, resize, kill, exit codes, start
// failures, and nothing left behind.

#include "qel/platform/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::platform {
namespace {

using test_support::ScopedEnv;

namespace fs = std::filesystem;

struct Running {
  PtyMaster master;
  PtyReader reader;
  PtyWriter writer;
  PtyChild child;
};

Running start(PtyCommand command, PtySize size = {24, 80, 0, 0}) {
  auto pair = open_pty(size);
  EXPECT_TRUE(pair.ok()) << pair.error().message;
  auto child = pair->slave.spawn(command);
  EXPECT_TRUE(child.ok()) << child.error().message;
  {
    // Only the program keeps the program side open, or output would never end.
    auto release = std::move(pair->slave);
  }
  auto reader = pair->master.clone_reader();
  auto writer = pair->master.clone_writer();
  return Running{std::move(pair->master), std::move(reader).value(), std::move(writer).value(),
                 std::move(child).value()};
}

PtyCommand command(std::string program, std::vector<std::string> args = {}) {
  PtyCommand c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

std::string read_to_end(PtyReader& reader) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = reader.read(buf, sizeof buf);
    EXPECT_TRUE(n.ok()) << n.error().message;
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Reads until `needle` has appeared; false when output ended first.
bool read_until(PtyReader& reader, std::string& seen, const std::string& needle) {
  char buf[8192];
  while (seen.find(needle) == std::string::npos) {
    auto n = reader.read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return false;
    seen.append(buf, *n);
  }
  return true;
}

std::set<std::string> open_fds(const std::string& dir = "/proc/self/fd") {
  std::set<std::string> fds;
  DIR* d = ::opendir(dir.c_str());
  const std::string own = std::to_string(::dirfd(d));
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name != own) fds.insert(name);
  }
  ::closedir(d);
  return fds;
}

TEST(Pty, OutputIsReadToTheEndAfterTheProgramExits) {
  auto run = start(command("/bin/echo", {"hi"}));
  EXPECT_EQ(read_to_end(run.reader), "hi\r\n");
  auto status = run.child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
  // A second read after the end still reports the end.
  char c;
  EXPECT_EQ(*run.reader.read(&c, 1), 0u);
}

TEST(Pty, InputReachesTheProgramAndItsAnswerComesBack) {
  auto run = start(command("cat"));
  ASSERT_TRUE(run.writer.write_all("round trip\n").ok());
  ASSERT_TRUE(run.writer.flush().ok());
  std::string seen;
  // The terminal echoes the line, then cat writes it back.
  ASSERT_TRUE(read_until(run.reader, seen, "round trip\r\nround trip\r\n")) << seen;
  ASSERT_TRUE(run.writer.write_all("\x04").ok());  // end of file at the start of a line
  read_to_end(run.reader);
  EXPECT_EQ(run.child.wait()->code(), 0u);
}

TEST(Pty, SizeIsSetAtStartAndChangedByResize) {
  auto run = start(command("/bin/sh", {"-c", "stty size; read line; stty size"}), {30, 100});
  std::string seen;
  ASSERT_TRUE(read_until(run.reader, seen, "30 100\r\n")) << seen;
  ASSERT_TRUE(run.master.resize({40, 132, 0, 0}).ok());
  EXPECT_EQ(run.master.size()->rows, 40);
  EXPECT_EQ(run.master.size()->cols, 132);
  ASSERT_TRUE(run.writer.write_all("\n").ok());
  ASSERT_TRUE(read_until(run.reader, seen, "40 132\r\n")) << seen;
  EXPECT_EQ(run.child.wait()->code(), 0u);
}

TEST(Pty, KillEndsTheProgramWhileAnotherThreadWaits) {
  auto run = start(command("sleep", {"30"}));
  auto killer = run.child.killer();
  IoResult<PtyExitStatus> status = Err{IoError::make(IoKind::Other, "not run")};
  std::thread waiter([&] { status = run.child.wait(); });
  ASSERT_TRUE(killer.kill().ok());
  waiter.join();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(status->code(), 128u + SIGKILL);
  // Killing what has ended (and been reaped) is quietly fine and signals nothing.
  EXPECT_TRUE(killer.kill().ok());
  EXPECT_EQ(read_to_end(run.reader), "");
}

// A writer blocked on a full terminal (the program never reads) is released when the program
// is killed: the write fails instead of waiting for ever, so its thread can be joined.
TEST(Pty, AWriterWaitingOnAFullTerminalEndsWhenTheProgramDoes) {
  auto run = start(command("sleep", {"30"}));
  std::string lines;
  while (lines.size() < (1u << 20)) lines += std::string(63, 'w') + "\n";
  std::promise<IoStatus> written;
  auto result = written.get_future();
  std::thread writer([&] { written.set_value(run.writer.write_all(lines)); });
  // Full lines are kept for the reader that never comes: the writer ends up waiting.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(run.child.killer().kill().ok());
  (void)run.child.wait();
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the writer is still blocked after the program ended";
    std::abort();  // its thread cannot be joined
  }
  writer.join();
  const IoStatus status = result.get();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message.rfind("writing pty input", 0), 0u) << status.error().message;
}

TEST(Pty, TheTerminalControlsTheProgramLikeALoginTerminal) {
  // ^C typed into the terminal interrupts the foreground program: the pty is its controlling
  // terminal, its group is in the foreground, and SIGINT is at its default.
  auto run = start(command("/bin/sh", {"-c", "echo ready; exec sleep 30"}));
  std::string seen;
  ASSERT_TRUE(read_until(run.reader, seen, "ready"));
  ASSERT_TRUE(run.writer.write_all("\x03").ok());
  read_to_end(run.reader);
  EXPECT_EQ(run.child.wait()->code(), 128u + SIGINT);
}

TEST(Pty, KillReachesTheProgramsWholeProcessGroup) {
  // The shell's background child stays in the program's group and holds the terminal open:
  // output only ends when it is gone too.
  auto run = start(command("/bin/sh", {"-c", "sleep 30 & echo started; wait"}));
  std::string seen;
  ASSERT_TRUE(read_until(run.reader, seen, "started"));
  ASSERT_TRUE(run.child.killer().kill().ok());
  read_to_end(run.reader);
  EXPECT_EQ(run.child.wait()->signal, SIGKILL);
}

TEST(Pty, ExitStatusIsTheCodeOr128PlusTheSignal) {
  const struct {
    const char* script;
    std::uint32_t code;
    int signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
  };
  for (const auto& c : cases) {
    auto run = start(command("/bin/sh", {"-c", c.script}));
    read_to_end(run.reader);
    auto status = run.child.wait();
    ASSERT_TRUE(status.ok()) << c.script;
    EXPECT_EQ(status->code(), c.code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
    // Waiting again gives the same answer instead of an error.
    EXPECT_EQ(run.child.wait()->code(), c.code) << c.script;
  }
}

class PtyDir : public ::testing::Test {
 protected:
  std::string write_file(const std::string& name, const std::string& text, fs::perms perms) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path) << text;
    fs::permissions(path, perms);
    return path;
  }
  test_support::ScratchDir scratch_;
  std::string root_ = scratch_.path().string();
};

TEST_F(PtyDir, AProgramThatCannotStartIsASpawnError) {
  const std::string not_exec = write_file("data", "x", fs::perms::owner_read);
  const std::string no_shebang = write_file("noshebang", "echo hi\n", fs::perms::owner_all);
  const struct {
    const char* label;
    std::string program;
    IoKind kind;
  } cases[] = {
      {"missing path", root_ + "/missing", IoKind::NotFound},
      {"missing bare name", "qel-no-such-program", IoKind::NotFound},
      {"not executable", not_exec, IoKind::PermissionDenied},
      {"script without #! is never handed to a shell", no_shebang, IoKind::Other},
      {"a directory", root_, IoKind::PermissionDenied},
      {"a name holding NUL never runs the part before it", std::string("/bin/tr\0ue", 11),
       IoKind::InvalidInput},
      {"a bare name holding NUL", std::string("tr\0ue", 6), IoKind::InvalidInput},
  };
  const auto fds_before = open_fds();
  for (const auto& c : cases) {
    auto pair = open_pty({24, 80, 0, 0});
    ASSERT_TRUE(pair.ok());
    auto child = pair->slave.spawn(command(c.program));
    ASSERT_FALSE(child.ok()) << c.label;
    EXPECT_EQ(child.error().kind, c.kind) << c.label << ": " << child.error().message;
  }
  // The failed child was reaped and nothing of it stayed open.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(open_fds(), fds_before);
}

TEST_F(PtyDir, RunsInTheGivenDirectoryWithTheGivenEnvironment) {
  write_file("qel-tool", "#!/bin/sh\necho \"tool in $(pwd) FOO=$FOO GONE=${GONE-unset}\"\n",
             fs::perms::owner_all);
  ScopedEnv gone("GONE", "inherited");
  PtyCommand c = command("qel-tool");  // found through the child's PATH, run by its #! line
  c.cwd = "/";
  c.set_env("PATH", root_);
  c.set_env("FOO", "bar");
  c.remove_env("GONE");
  auto run = start(c);
  EXPECT_EQ(read_to_end(run.reader), "tool in / FOO=bar GONE=unset\r\n");
  EXPECT_EQ(run.child.wait()->code(), 0u);

  // A working directory that does not exist falls back to the child's HOME.
  PtyCommand home = command("/bin/pwd");
  home.cwd = root_ + "/missing";
  home.set_env("HOME", root_);
  auto in_home = start(home);
  EXPECT_EQ(read_to_end(in_home.reader), root_ + "\r\n");
  EXPECT_TRUE(in_home.child.wait().ok());
}

TEST(Pty, TheProgramInheritsOnlyTheTerminalAndLeavesNothingOpenHere) {
  const auto before = open_fds();
  // Opened without close-on-exec, as a careless library might: still not inherited.
  const int careless = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(careless, 0);
  {
    // ls lists its own descriptors: the terminal on 0-2 and the directory it reads on 3.
    auto run = start(command("/bin/ls", {"-1", "/proc/self/fd"}));
    EXPECT_EQ(read_to_end(run.reader), "0\r\n1\r\n2\r\n3\r\n");
    EXPECT_EQ(run.child.wait()->code(), 0u);
  }
  ::close(careless);
  EXPECT_EQ(open_fds(), before);
}

TEST(Pty, IgnoredSignalsAreNotPassedOnToTheProgram) {
  ::signal(SIGPIPE, SIG_IGN);
  auto run = start(command("/bin/sh", {"-c", "grep SigIgn /proc/self/status"}));
  const std::string out = read_to_end(run.reader);
  ::signal(SIGPIPE, SIG_DFL);
  EXPECT_TRUE(run.child.wait().ok());
  // SigIgn is a hex mask; SIGPIPE is bit 13 (0x1000). The shell itself ignores nothing here.
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
}

TEST(Pty, NoZombieIsLeftWhetherOrNotTheOwnerWaits) {
  pid_t waited_pid;
  {
    auto run = start(command("/bin/true"));
    read_to_end(run.reader);
    EXPECT_TRUE(run.child.wait().ok());
    waited_pid = run.child.pid();
  }
  EXPECT_EQ(::kill(waited_pid, 0), -1);

  // Dropped without a wait while still running: not killed, but reaped by a thread of the
  // owner's group once it ends.
  pid_t dropped_pid;
  auto group = std::make_shared<ThreadGroup>();
  {
    auto run = start(command("/bin/sh", {"-c", "read line"}));
    dropped_pid = run.child.pid();
    run.child.reap_in(group);
    auto killer = run.child.killer();
    { auto drop = std::move(run.child); }
    EXPECT_EQ(::kill(dropped_pid, 0), 0) << "still running after the drop";
    EXPECT_EQ(group->size(), 1u);
    EXPECT_TRUE(killer.kill().ok());
  }
  group->join_all();  // returns once the reap is done
  EXPECT_EQ(::kill(dropped_pid, 0), -1) << "pid " << dropped_pid << " still exists";
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);

  // Dropped with no group to reap it later: ended and reaped before the drop returns.
  {
    auto run = start(command("/bin/sh", {"-c", "read line"}));
    dropped_pid = run.child.pid();
    { auto drop = std::move(run.child); }
  }
  EXPECT_EQ(::kill(dropped_pid, 0), -1) << "pid " << dropped_pid << " still exists";
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace qel::platform
