// Connections over the local socket: echo, stale and live sockets, peer uid, stop, time-outs.

#include "qel/platform/local_socket.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "qel/platform/local_socket_path.hpp"
#include "testing/released_together.hpp"
#include "testing/scoped_env.hpp"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

class LocalSocketTest : public ::testing::Test {
 protected:
  LocalSocketTest() {
    char tmpl[] = "/tmp/qel-ls-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    dir_ = root_ + "/s";
  }
  ~LocalSocketTest() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  LocalListener listen(const std::string& name = "t.sock") {
    auto listener = listen_local_in(dir_, name);
    EXPECT_TRUE(listener.ok()) << listener.error().message;
    return std::move(listener).value();
  }
  LocalStream connect(const std::string& name = "t.sock") {
    auto stream = connect_local_in(dir_, name);
    EXPECT_TRUE(stream.ok()) << stream.error().message;
    return std::move(stream).value();
  }
  std::string socket_path(const std::string& name = "t.sock") const { return dir_ + "/" + name; }
  // What a listener that crashed leaves: its socket file, bound, with nobody listening.
  void leave_stale_socket(const std::string& name = "t.sock") {
    ::unlink(socket_path(name).c_str());
    int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path(name).c_str());
    ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(raw);
  }

  std::string root_;
  std::string dir_;
};

std::string read_n(const LocalStream& s, std::size_t n) {
  std::string out(n, '\0');
  auto r = s.read_exact(out.data(), n);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return out;
}

// A plain connect with no directory check; -1 on failure. Async-signal-safe.
int raw_connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool is_cloexec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST_F(LocalSocketTest, EchoesBothWaysAndKnowsThePeer) {
  auto listener = listen();
  auto client = connect();
  auto server = listener.accept();
  ASSERT_TRUE(server.ok()) << server.error().message;

  // The server answers through a second handle, as a reader thread plus writer would.
  auto server_writer = server->share();
  ASSERT_TRUE(client.write_all("ping").ok());
  EXPECT_EQ(read_n(*server, 4), "ping");
  ASSERT_TRUE(server_writer.write_all("pong!").ok());
  EXPECT_EQ(read_n(client, 5), "pong!");

  auto peer = server->peer_credentials();
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_TRUE(is_cloexec(client.native_handle()));
  EXPECT_TRUE(is_cloexec(server->native_handle()));

  struct stat st {};
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LocalSocketTest, PlainNamesLiveInTheRuntimeDirectory) {
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", root_);
  auto listener = listen_local("qel-daemon-broker-0123456789abcdef.sock");
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  EXPECT_EQ(listener->path(), root_ + "/qel-core/qel-daemon-broker-0123456789abcdef.sock");
  auto client = connect_local("qel-daemon-broker-0123456789abcdef.sock");
  ASSERT_TRUE(client.ok()) << client.error().message;
  EXPECT_TRUE(listener->accept().ok());
}

TEST_F(LocalSocketTest, ListenerRemovesItsSocketFileWhenClosed) {
  {
    auto listener = listen();
    EXPECT_TRUE(fs::exists(socket_path()));
  }
  EXPECT_FALSE(fs::exists(socket_path()));
  EXPECT_TRUE(fs::is_empty(dir_)) << "nothing of the listener is left beside it";
  auto gone = connect_local_in(dir_, "t.sock");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, IoKind::NotFound);
}

// A socket directory so deep that "<dir>/<name>" does not fit a socket address (a long home):
// the socket still lies there under its name, and listeners and clients reach it.
TEST_F(LocalSocketTest, ADirectoryTooDeepForASocketAddressStillHoldsTheSocket) {
  const std::string deep = root_ + "/" + std::string(60, 'd');
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  const std::string dir = deep + "/" + std::string(30, 's');
  const std::string name = "qel-daemon-broker-0123456789abcdef.sock";
  const std::string path = dir + "/" + name;
  ASSERT_GT(path.size(), kMaxLocalSocketPath);

  auto listener = listen_local_in(dir, name);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  EXPECT_EQ(listener->path(), path);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto client = connect_local_in(dir, name);
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto bounded = connect_local_bounded(dir, name, ::geteuid(),
                                       std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(bounded.ok()) << bounded.error().message;
  auto server = listener->accept();
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(client->write_all("deep").ok());
  EXPECT_EQ(read_n(*server, 4), "deep");

  // The name is guarded there as anywhere: a second listener is refused, and closing frees it.
  EXPECT_EQ(listen_local_in(dir, name).error().kind, IoKind::AddrInUse);
  listener->close();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(listen_local_in(dir, name).ok());
}

TEST_F(LocalSocketTest, ClosingFreesTheNameWhileTheListenerObjectLives) {
  auto first = listen();
  first.close();
  EXPECT_FALSE(fs::exists(socket_path()));
  EXPECT_EQ(first.accept().error().kind, IoKind::Interrupted);
  auto second = listen_local_in(dir_, "t.sock");
  ASSERT_TRUE(second.ok()) << second.error().message;
}

TEST_F(LocalSocketTest, StaleSocketFileOfADeadListenerIsReplaced) {
  { auto first = listen(); }
  leave_stale_socket();
  ASSERT_EQ(connect_local_in(dir_, "t.sock").error().kind, IoKind::ConnectionRefused);

  auto listener = listen();
  auto client = connect();
  auto server = listener.accept();
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(client.write_all("x").ok());
  EXPECT_EQ(read_n(*server, 1), "x");
}

TEST_F(LocalSocketTest, LiveListenerIsRefusedAndKeepsWorking) {
  auto first = listen();
  auto second = listen_local_in(dir_, "t.sock");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, IoKind::AddrInUse) << second.error().message;

  // The refused listener never reached the live one: the first connection it accepts is the
  // real client's.
  auto client = connect();
  ASSERT_TRUE(client.write_all("still here").ok());
  auto server = first.accept();
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(read_n(*server, 10), "still here");
}

// Daemons of one home started together after a crash: each finds the socket file the crashed
// one left, and exactly one of them may end up listening on the name, round after round. A
// winner holds its listener until every contender has answered, then lets go of it as a crash
// would, which leaves the next round a stale socket again.
TEST_F(LocalSocketTest, ListenersStartedTogetherOnAStaleSocketBindItExactlyOnce) {
  constexpr int kRounds = 50;
  constexpr int kContenders = 4;
  { auto make_dir = listen(); }
  leave_stale_socket();
  test_support::ReleasedTogether contenders(kContenders, [this]() -> char {
    auto listener = LocalListener::bind(dir_, "t.sock");
    if (listener.ok()) {
      // Never closed: only its descriptors go, when the round ends.
      new LocalListener(std::move(listener).value());
      return 'W';
    }
    return listener.error().kind == IoKind::AddrInUse ? 'L' : 'E';
  });
  ASSERT_EQ(contenders.started(), kContenders);
  for (int round = 0; round < kRounds; ++round) {
    const std::string outcomes = contenders.round();
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kContenders)) << "round " << round;
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 'W'), 1)
        << "round " << round << ": " << outcomes;
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 'E'), 0)
        << "round " << round << ": " << outcomes;
    if (HasFailure()) break;
  }
}

TEST_F(LocalSocketTest, AFileThatIsNotASocketIsLeftAlone) {
  { auto make_dir = listen("other.sock"); }
  {
    std::FILE* f = std::fopen(socket_path().c_str(), "w");
    std::fputs("data", f);
    std::fclose(f);
  }
  auto listener = listen_local_in(dir_, "t.sock");
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().kind, IoKind::AlreadyExists);
  EXPECT_EQ(fs::file_size(socket_path()), 4u);
}

TEST_F(LocalSocketTest, StopWakesABlockedAccept) {
  auto listener = listen();
  IoResult<LocalStream> result = Err{IoError::make(IoKind::Other, "not run")};
  std::thread acceptor([&] { result = listener.accept(); });
  listener.stopper().stop();
  acceptor.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, IoKind::Interrupted);
  EXPECT_EQ(result.error().message, "local listener stopped");
  EXPECT_TRUE(listener.stopped());
  // Connections queued after the stop are not handed out either.
  auto late = connect();
  EXPECT_FALSE(listener.accept().ok());
}

TEST_F(LocalSocketTest, ReadsAndWritesReportTheEndOfTheConnection) {
  auto listener = listen();
  auto client = connect();
  auto server = std::move(listener.accept()).value();

  ASSERT_TRUE(client.write_all("abc").ok());
  ASSERT_TRUE(client.shutdown(ShutdownHow::Write).ok());
  char buf[8];
  auto cut = server.read_exact(buf, 8);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, IoKind::UnexpectedEof);
  EXPECT_EQ(*server.read_some(buf, 8), 0u);

  // Writing to a closed peer is an error value, not a SIGPIPE that kills the process.
  { auto drop = std::move(client); }
  std::string big(1 << 20, 'x');
  IoStatus write = server.write_all(big);
  for (int i = 0; i < 4 && write.ok(); ++i) write = server.write_all(big);
  ASSERT_FALSE(write.ok());
  EXPECT_TRUE(write.error().kind == IoKind::BrokenPipe ||
              write.error().kind == IoKind::ConnectionReset)
      << write.error().message;
}

TEST_F(LocalSocketTest, DeadlinesEndReadsAndWritesThatCannotProceed) {
  auto listener = listen();
  auto client = connect();
  auto server = std::move(listener.accept()).value();
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);

  char buf[4];
  auto read = server.read_exact(buf, 4, past);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, IoKind::TimedOut);

  // A peer that never reads: the write stops at the deadline instead of blocking forever.
  std::string big(8 << 20, 'x');
  auto write =
      client.write_all(big, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().kind, IoKind::TimedOut);

  // Bytes already waiting are read even with a deadline.
  ASSERT_TRUE(server.share().write_all("ok").ok());
  char two[2];
  ASSERT_TRUE(
      client.read_exact(two, 2, std::chrono::steady_clock::now() + std::chrono::seconds(30)).ok());
  EXPECT_EQ(std::string(two, 2), "ok");

  // A reader that comes late, after its deadline, still takes bytes that arrived in time.
  ASSERT_TRUE(server.share().write_all("late").ok());
  char four[4];
  auto late = client.read_exact(four, 4, past);
  ASSERT_TRUE(late.ok()) << late.error().message;
  EXPECT_EQ(std::string(four, 4), "late");
}

// Parts of every size, empty ones and ones past a socket's buffer among them, arrive as one
// stream in order, with and without a deadline.
TEST_F(LocalSocketTest, PartsAreWrittenAsOneStreamInOrder) {
  auto listener = listen();
  auto client = connect();
  auto server = std::move(listener.accept()).value();
  std::vector<std::string> parts;
  for (std::size_t size : {0, 1, 4096, 0, 3 << 20, 7, 70000})
    parts.push_back(std::string(size, static_cast<char>('a' + parts.size())));
  for (int i = 0; i < 100; ++i) parts.push_back(std::to_string(i));
  std::string whole;
  for (const auto& p : parts) whole += p;
  std::vector<std::string_view> views(parts.begin(), parts.end());
  for (bool with_deadline : {false, true}) {
    Deadline deadline;
    if (with_deadline) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::thread writer([&] { ASSERT_TRUE(client.write_all(views, deadline).ok()); });
    EXPECT_EQ(read_n(server, whole.size()), whole) << with_deadline;
    writer.join();
  }
}

TEST_F(LocalSocketTest, AcceptRidesOutDescriptorExhaustionUntilStopped) {
  auto listener = listen();
  auto client = connect();
  // The acceptor thread runs only its accept while the descriptors are exhausted: starting and
  // ending a thread (and the sanitizers' checks there, which need descriptors of their own)
  // happen while there are descriptors to spare.
  IoResult<LocalStream> result = Err{IoError::make(IoKind::Other, "not run")};
  std::latch running(1), exhausted(1), accepted(1), restored(1);
  std::thread acceptor([&] {
    running.count_down();
    exhausted.wait();
    result = listener.accept();
    accepted.count_down();
    restored.wait();
  });
  running.wait();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Fill every descriptor below a lowered limit so accept4 fails with EMFILE.
  std::vector<int> filler;
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  exhausted.count_down();
  listener.stop();
  accepted.wait();
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  restored.count_down();
  acceptor.join();

  // EMFILE is never handed to the caller: the only way out was the stop.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "local listener stopped");
}

TEST_F(LocalSocketTest, AcceptDropsConnectionsOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  auto listener = listen();
  // Let the other user reach the socket at all, as a misconfigured directory would.
  ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_path().c_str(), 0666), 0);

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const std::string path = socket_path();
  // Reaped on every way out, so a failed assertion leaves no process behind.
  struct Reaper {
    pid_t pid = -1;
    ~Reaper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child != 0) reaper.pid = child;
  if (child == 0) {
    // Only raw system calls from here: the child of a test process. It keeps nothing of the
    // parent's but its pipe end, or its copy of the listener would keep its own connection
    // queued and alive.
    ::close_range(3, ready[1] - 1, 0);
    ::close_range(ready[1] + 1, ~0u, 0);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = raw_connect(path);
    if (fd < 0) ::_exit(3);
    if (::write(fd, "evil", 4) != 4) ::_exit(4);
    char c = 'c';
    if (::write(ready[1], &c, 1) != 1) ::_exit(5);
    // The listener must close us without a word.
    char buf[16];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 6);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  // Queued behind the other user's connection; raw, as the directory is no longer private.
  LocalStream mine(raw_connect(path));
  ASSERT_TRUE(mine.write_all("mine").ok());
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;
  EXPECT_EQ(accepted->peer_credentials()->uid, 0u);
  EXPECT_EQ(read_n(*accepted, 4), "mine");

  int status = 0;
  ASSERT_EQ(::waitpid(std::exchange(reaper.pid, -1), &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's client was not closed";
}

}  // namespace
}  // namespace qel::platform
