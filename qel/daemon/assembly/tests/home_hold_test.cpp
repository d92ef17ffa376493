// One daemon per data home, whatever the environments of its daemons say about their socket
// folders: the daemon of another process on the same home is refused at its start, naming the
// home, and a daemon that died by SIGKILL leaves nothing that holds its successor back.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/testing/loopback_setup.hpp"
#include "qel/store/data_home.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;

// A whole daemon of its own files under `root`, its state in `home` and its broker's socket in
// `socket_dir`.
IoResult<std::unique_ptr<Daemon>> start_daemon(const fs::path& root, const fs::path& home,
                                               const fs::path& socket_dir) {
  DaemonSetup setup = testing::loopback_setup(root);
  setup.logger = std::make_shared<NullLogger>();
  setup.home = store::DataHome::at(home);
  setup.broker.socket_dir = socket_dir.string();
  fs::create_directories(socket_dir);
  fs::permissions(socket_dir, fs::perms::owner_all);
  return Daemon::start(std::move(setup));
}

// A daemon in another process, as a second program of the user would start one. The child is
// made before this process starts anything (it then shares no lock of ours); it starts its
// daemon when told and keeps it until let go, killed, or this process ends.
class DaemonInChild {
 public:
  DaemonInChild(fs::path root, fs::path home, fs::path socket_dir) {
    int go[2], told[2];
    if (::pipe(go) != 0 || ::pipe(told) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(told[0]);
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) ::_exit(0);
      auto daemon = start_daemon(root, home, socket_dir);
      byte = daemon ? 'R' : 'E';
      (void)!::write(told[1], &byte, 1);
      // Until let go: the parent closes its end, or ends.
      while (::read(go[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(told[1]);
    go_ = go[1];
    told_ = told[0];
  }
  ~DaemonInChild() {
    let_go();
    ::close(told_);
  }

  // Tells the child to start its daemon; whether it started.
  bool start() {
    char byte = 'G';
    if (::write(go_, &byte, 1) != 1) return false;
    return ::read(told_, &byte, 1) == 1 && byte == 'R';
  }
  // Ends the child: its daemon stops as the process ends.
  void let_go() {
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    reap();
  }
  void kill_hard() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    reap();
  }

 private:
  void reap() {
    if (pid_ <= 0) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int go_ = -1;
  int told_ = -1;
};

class OneDaemonPerHome : public ::testing::Test {
 protected:
  void expect_refused_naming_the_home(const IoResult<std::unique_ptr<Daemon>>& started) {
    ASSERT_FALSE(started.ok()) << "a second daemon runs on " << home_;
    EXPECT_EQ(started.error().kind, IoKind::AlreadyExists) << started.error().message;
    EXPECT_NE(started.error().message.find("data home " + home_.string()), std::string::npos)
        << started.error().message;
  }

  test_support::ScratchDir scratch_;
  const fs::path home_ = scratch_ / "home";
};

// One started with XDG_RUNTIME_DIR and one without find their sockets in different folders.
TEST_F(OneDaemonPerHome, ASecondDaemonWithOtherSocketFoldersIsRefused) {
  DaemonInChild first(scratch_ / "first", home_, scratch_ / "first-sockets");
  ASSERT_TRUE(first.start());
  expect_refused_naming_the_home(
      start_daemon(scratch_ / "second", home_, scratch_ / "second-sockets"));
  // Once the first is gone, the home is free.
  first.let_go();
  auto after = start_daemon(scratch_ / "second", home_, scratch_ / "second-sockets");
  EXPECT_TRUE(after.ok()) << after.error().message;
}

// A logout or a cleaner of /tmp removes the socket folder, and the listener's lock with it.
TEST_F(OneDaemonPerHome, ASecondDaemonIsRefusedOnceTheFirstsSocketFolderIsGone) {
  const fs::path sockets = scratch_ / "sockets";
  DaemonInChild first(scratch_ / "first", home_, sockets);
  ASSERT_TRUE(first.start());
  fs::remove_all(sockets);
  expect_refused_naming_the_home(start_daemon(scratch_ / "second", home_, sockets));
}

TEST_F(OneDaemonPerHome, ASigkilledDaemonsSuccessorStartsAtOnce) {
  DaemonInChild first(scratch_ / "first", home_, scratch_ / "sockets");
  ASSERT_TRUE(first.start());
  first.kill_hard();
  auto successor = start_daemon(scratch_ / "second", home_, scratch_ / "sockets");
  EXPECT_TRUE(successor.ok()) << successor.error().message;
}

// The scenario driver and the two-daemon tests run daemons of one home side by side in one
// process: they share its hold, which ends with the last of them.
TEST_F(OneDaemonPerHome, DaemonsOfOneProcessShareTheHoldUntilTheLastIsGone) {
  DaemonInChild other(scratch_ / "other", home_, scratch_ / "other-sockets");
  auto a = start_daemon(scratch_ / "a", home_, scratch_ / "a-sockets");
  ASSERT_TRUE(a.ok()) << a.error().message;
  auto b = start_daemon(scratch_ / "b", home_, scratch_ / "b-sockets");
  ASSERT_TRUE(b.ok()) << b.error().message;
  a->reset();
  EXPECT_FALSE(other.start()) << "the home is still held by the second daemon";
  b->reset();
  DaemonInChild later(scratch_ / "later", home_, scratch_ / "later-sockets");
  EXPECT_TRUE(later.start());
}

// A home another user could have made first or can swap is refused before any part starts.
TEST_F(OneDaemonPerHome, AHomeInAFolderOthersCanWriteIsRefusedBeforeAnythingStarts) {
  const fs::path open = scratch_ / "open";
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const fs::path home = open / "home";
  auto started = start_daemon(scratch_ / "d", home, scratch_ / "sockets");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind, IoKind::PermissionDenied);
  EXPECT_NE(started.error().message.find("data home " + home.string()), std::string::npos)
      << started.error().message;
  EXPECT_NE(started.error().message.find("folder " + open.string()), std::string::npos)
      << started.error().message;
  EXPECT_FALSE(fs::exists(home));
  EXPECT_FALSE(fs::exists(scratch_ / "sockets" / "broker.sock")) << "the broker never bound";
}

}  // namespace
}  // namespace qel::daemon
