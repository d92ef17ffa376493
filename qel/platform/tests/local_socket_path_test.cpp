// Socket names, socket paths and the private socket directory.

#include "qel/platform/local_socket_path.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "qel/platform/local_socket.hpp"
#include "qel/platform/local_socket_dir.hpp"
#include "qel/platform/process_settings.hpp"
#include "qel/platform/user_account.hpp"
#include "testing/scoped_env.hpp"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qel-lsp-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct NameCase {
  const char* label;
  std::string name;
  bool accepted;
};

TEST(LocalSocketName, RefusesNamesThatAreNotOneFileName) {
  const NameCase cases[] = {
      {"empty", "", false},
      {"dot", ".", false},
      {"dot dot", "..", false},
      {"slash inside", "a/b.sock", false},
      {"leading slash", "/tmp/x.sock", false},
      {"parent escape", "../x.sock", false},
      {"NUL inside", std::string("a\0b.sock", 8), false},
      {"leading NUL (abstract namespace)", std::string("\0abstract", 9), false},
      {"daemon name", "qel-daemon-broker-0123456789abcdef.sock", true},
      {"hidden file", ".x.sock", true},
      {"starts with dots", "..x", true},
      {"space and UTF-8", "a b \xc3\xa9.sock", true},
  };
  for (const auto& c : cases) {
    auto status = check_local_socket_name(c.name);
    EXPECT_EQ(status.ok(), c.accepted) << c.label;
    if (!status.ok()) {
      EXPECT_EQ(status.error().kind, IoKind::InvalidInput) << c.label;
    }
  }
}

TEST(LocalSocketName, PathKeepsTheNameWholeAndMustFitTheSocketAddress) {
  EXPECT_EQ(*local_socket_path("/run/user/1000/qel-core", "qel-daemon-broker-00.sock"),
            "/run/user/1000/qel-core/qel-daemon-broker-00.sock");
  EXPECT_EQ(*local_socket_path("/d/", "n"), "/d/n");

  const std::string dir = "/tmp/d";
  const std::string fits(kMaxLocalSocketPath - dir.size() - 1, 'n');
  EXPECT_EQ(local_socket_path(dir, fits)->size(), kMaxLocalSocketPath);
  auto too_long = local_socket_path(dir, fits + "n");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind, IoKind::InvalidInput);

  EXPECT_FALSE(local_socket_path("", "n").ok());
  EXPECT_FALSE(local_socket_path("/d", "a/b").ok());
}

TEST(LocalSocketName, TooLongNameIsRefusedByListenAndConnect) {
  TempDir tmp;
  const std::string name(kMaxLocalSocketPath, 'n');
  EXPECT_EQ(listen_local_in(tmp.sub("s"), name).error().kind, IoKind::InvalidInput);
  EXPECT_EQ(connect_local_in(tmp.sub("s"), name).error().kind, IoKind::InvalidInput);
  EXPECT_EQ(listen_local_in(tmp.sub("s"), "a/b").error().kind, IoKind::InvalidInput);
}

// Whether only `uid` or root could have made `path`: every folder above it belongs to one of
// them and lets nobody else write in it.
bool only_user_could_create(const std::string& path, uid_t uid) {
  for (fs::path above = fs::path(path).parent_path();; above = above.parent_path()) {
    struct stat st {};
    if (::stat(above.c_str(), &st) != 0) return false;
    if ((st.st_uid != uid && st.st_uid != 0) || (st.st_mode & 022) != 0) return false;
    if (above == above.root_path()) return true;
  }
}

// A runtime directory a login made, or a home of the account's own: without either no place
// exists that only the account can create.
bool account_has_a_place_of_its_own(uid_t uid) {
  if (user_runtime_dir(uid)) return true;
  auto account = lookup_user(uid);
  struct stat st {};
  return account && ::stat(account->home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == uid && (st.st_mode & 022) == 0;
}

TEST(LocalSocketDir, AnAbsoluteRuntimeDirOfTheUsersHoldsIt) {
  TempDir tmp;
  const std::string runtime = tmp.sub("run");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
  EXPECT_EQ(default_local_socket_dir(), runtime + "/qel-core");
}

TEST(LocalSocketDir, GivenSettingsStandForTheEnvironment) {
  TempDir tmp;
  const std::string ours = tmp.sub("ours");
  const std::string given = tmp.sub("given");
  ASSERT_EQ(::mkdir(ours.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(given.c_str(), 0700), 0);
  ScopedEnv env("XDG_RUNTIME_DIR", ours.c_str());
  const auto settings = ProcessSettings::from_entries({"XDG_RUNTIME_DIR=" + given});
  EXPECT_EQ(default_local_socket_dir(settings), given + "/qel-core");
}

// Runs `body` in a child process with a mount namespace of its own, where it may mount what it
// likes without touching the machine's. The child's exit status: 77 when no such namespace can
// be made here.
int in_private_mounts(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);
    }
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A place that cannot hold the user's sockets is passed over for the next: a runtime directory
// that is a shared folder or another user's, a home the user may not write in. Taken on its
// word, each left every bind of the user refused.
class SocketPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(login_base_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(shared_.c_str(), 01777), 0);
  }

  // The places with a login runtime directory of `uid` made, whose qel-core comes next.
  LocalSocketPlaces with_login_dir(uid_t uid) {
    const std::string dir = login_base_ + "/" + std::to_string(uid);
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(::chown(dir.c_str(), uid, static_cast<gid_t>(-1)), 0);
    return places();
  }
  LocalSocketPlaces places() const {
    LocalSocketPlaces p;
    p.login_runtime_base = login_base_;
    p.shared = shared_;
    return p;
  }
  std::string login_dir(uid_t uid) const {
    return login_base_ + "/" + std::to_string(uid) + "/qel-core";
  }
  std::string shared_dir(uid_t uid) const { return shared_ + "/qel-core-" + std::to_string(uid); }
  std::string folder(const std::string& name, mode_t mode) {
    const std::string p = tmp_.sub(name);
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }

  const uid_t me_ = ::geteuid();
  TempDir tmp_;
  const std::string login_base_ = tmp_.sub("run-user");
  const std::string shared_ = tmp_.sub("shared");
};

TEST_F(SocketPlaces, ARuntimeDirThatIsASharedFolderIsPassedOver) {
  LocalSocketPlaces p = with_login_dir(me_);
  p.xdg_runtime_dir = "/tmp";
  EXPECT_EQ(local_socket_dir_among(p, me_), login_dir(me_));
}

TEST_F(SocketPlaces, ARuntimeDirOfAnotherUserIsPassedOver) {
  const std::string theirs = folder("theirs", 0700);
  // Given away when this is root; else the socket folder is wanted for a user who does not own
  // it, which is the same to the rule.
  uid_t user = me_;
  if (me_ == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  } else {
    user = me_ + 1;
  }
  // The other user's qel-core is there already, ready to refuse every bind.
  ASSERT_EQ(::mkdir((theirs + "/qel-core").c_str(), 0700), 0);
  LocalSocketPlaces p = me_ == 0 ? with_login_dir(me_) : places();
  p.xdg_runtime_dir = theirs;
  EXPECT_EQ(local_socket_dir_among(p, user), me_ == 0 ? login_dir(me_) : shared_dir(user));
}

TEST_F(SocketPlaces, AHomeTheUserCannotWriteInIsPassedOver) {
  LocalSocketPlaces p = places();
  p.account_home = folder("home", 0755);
  const auto in_home = home_socket_dir(*p.account_home, me_);
  ASSERT_TRUE(in_home);
  EXPECT_EQ(local_socket_dir_among(p, me_), *in_home) << "a home of the user's holds it";
  ASSERT_EQ(::chmod(p.account_home->c_str(), 0555), 0);
  EXPECT_EQ(local_socket_dir_among(p, me_), shared_dir(me_));
}

// What is there already at a place decides as much as the place: a qel-core folder open to
// others, or a runtime directory the user cannot make one in.
TEST_F(SocketPlaces, APlaceWhoseSocketFolderCannotBeTheUsersIsPassedOver) {
  const struct {
    const char* label;
    mode_t runtime_mode;
    std::optional<mode_t> qel_core_mode;  // none: not made yet
  } cases[] = {
      {"qel-core open to others", 0700, 0755},
      {"qel-core the user cannot write in", 0700, 0500},
      {"a runtime dir the user cannot write in", 0500, std::nullopt},
  };
  LocalSocketPlaces p = with_login_dir(me_);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string runtime = folder("run-" + std::to_string(n++), 0700);
    if (c.qel_core_mode) {
      ASSERT_EQ(::mkdir((runtime + "/qel-core").c_str(), 0700), 0);
      ASSERT_EQ(::chmod((runtime + "/qel-core").c_str(), *c.qel_core_mode), 0);
    }
    ASSERT_EQ(::chmod(runtime.c_str(), c.runtime_mode), 0);
    p.xdg_runtime_dir = runtime;
    EXPECT_EQ(local_socket_dir_among(p, me_), login_dir(me_));
  }
}

TEST_F(SocketPlaces, APlaceOnAReadOnlyMountIsPassedOver) {
  if (me_ != 0) GTEST_SKIP() << "needs root to mount";
  LocalSocketPlaces p = with_login_dir(me_);
  const std::string runtime = folder("ro-run", 0700);
  p.xdg_runtime_dir = runtime;
  const std::string expected = login_dir(me_);
  const int status = in_private_mounts([&]() -> int {
    if (::mount("tmpfs", runtime.c_str(), "tmpfs", MS_RDONLY, "mode=0700") != 0) return 77;
    return local_socket_dir_among(p, me_) == expected ? 0 : 1;
  });
  if (status == 77) GTEST_SKIP() << "no read-only mount can be made here";
  EXPECT_EQ(status, 0);
}

// Without a usable XDG_RUNTIME_DIR the directory must still lie where no other user can make
// it first: a place in a shared folder such as /tmp would let anyone stop this user's daemon.
TEST(LocalSocketDir, WithoutARuntimeDirItLiesWhereOnlyTheUserCanCreateIt) {
  if (!account_has_a_place_of_its_own(::geteuid())) {
    GTEST_SKIP() << "this account has neither a runtime directory nor a home of its own";
  }
  for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    const std::string dir = default_local_socket_dir();
    EXPECT_TRUE(dir.starts_with("/")) << dir;
    EXPECT_TRUE(only_user_could_create(dir, ::geteuid()))
        << (runtime ? runtime : "(unset)") << ": " << dir;
  }
}

TEST(LocalSocketDir, AHomeHoldsItOnlyWhenItIsTheUsersOwn) {
  TempDir tmp;
  const uid_t me = ::geteuid();
  const std::string home = tmp.sub("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  const auto dir = home_socket_dir(home, me);
  ASSERT_TRUE(dir.has_value());
  // Named for this machine: 12 hex digits after the prefix.
  const std::string prefix = home + "/.qel-core-run-";
  ASSERT_TRUE(dir->starts_with(prefix)) << *dir;
  const std::string tag = dir->substr(prefix.size());
  EXPECT_EQ(tag.size(), 12u) << *dir;
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << *dir;
  EXPECT_EQ(home_socket_dir(home + "/", me), dir);

  EXPECT_FALSE(home_socket_dir("relative/home", me));
  EXPECT_FALSE(home_socket_dir("", me));
  EXPECT_FALSE(home_socket_dir(tmp.sub("missing"), me));
  EXPECT_FALSE(home_socket_dir(home, me + 1)) << "someone else's home";
  const struct {
    const char* label;
    mode_t mode;
  } open_homes[] = {{"group writable", 0775}, {"world writable", 0777}, {"sticky", 01777}};
  for (const auto& c : open_homes) {
    ASSERT_EQ(::chmod(home.c_str(), c.mode), 0);
    EXPECT_FALSE(home_socket_dir(home, me)) << c.label;
  }
}

// An account without a home of its own has its sockets in a shared folder: names that others
// took first (or that are not a private directory of the account) are passed over, and the
// account's own directory, once made, stays the one every process of it finds.
TEST(LocalSocketDir, InASharedFolderNamesTakenByOthersArePassedOver) {
  TempDir shared;
  const uid_t me = ::geteuid();
  const std::string base = shared.path() + "/qel-core-" + std::to_string(me);
  auto nth = [&](int n) { return n == 0 ? base : base + "-" + std::to_string(n); };
  EXPECT_EQ(shared_socket_dir(shared.path(), me), base) << "free";

  const struct {
    const char* label;
    std::function<bool(const std::string&)> take;
    bool root_only;
  } takes[] = {
      {"a link", [](const std::string& p) { return ::symlink("/", p.c_str()) == 0; }, false},
      {"a file",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         return fd >= 0 && ::close(fd) == 0;
       },
       false},
      {"a directory open to others",
       [](const std::string& p) {
         return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0755) == 0;
       },
       false},
      {"another user's directory",
       [](const std::string& p) {
         return ::mkdir(p.c_str(), 0700) == 0 && ::chown(p.c_str(), 65534, 65534) == 0;
       },
       true},
  };
  int taken = 0;
  for (const auto& t : takes) {
    if (t.root_only && me != 0) continue;
    ASSERT_TRUE(t.take(nth(taken))) << t.label;
    ++taken;
    EXPECT_EQ(shared_socket_dir(shared.path(), me), nth(taken)) << "after " << t.label;
  }
  // The account's own directory is found again; names taken after it change nothing, and
  // names freed before it do not move the account back.
  ASSERT_TRUE(prepare_local_socket_dir(nth(taken)).ok());
  ASSERT_EQ(::symlink("/", nth(taken + 1).c_str()), 0);
  EXPECT_EQ(shared_socket_dir(shared.path(), me), nth(taken));
  ASSERT_EQ(::unlink(nth(0).c_str()), 0);
  EXPECT_EQ(shared_socket_dir(shared.path(), me), nth(taken));
}

// Runs `body` in a child process with a private, empty /tmp of its own, so a test can fill /tmp
// as another user would without touching the machine's. The child's exit status: 77 when no
// private /tmp can be made here.
int in_private_tmp(const std::function<int()>& body) {
  return in_private_mounts([&]() -> int {
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return 77;
    return body();
  });
}

// What another user may leave at a name in /tmp before this user's first daemon starts.
enum class Squat { Folder, Link, File };

bool squat(const std::string& path, Squat kind, uid_t squatter) {
  switch (kind) {
    case Squat::Folder:
      return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), squatter, squatter) == 0;
    case Squat::Link:
      return ::symlink("/", path.c_str()) == 0 && ::lchown(path.c_str(), squatter, squatter) == 0;
    case Squat::File: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      ::close(fd);
      return ::chown(path.c_str(), squatter, squatter) == 0;
    }
  }
  return false;
}

// Listens on a fresh name in this process's socket directory and reaches itself through it:
// 0 when all of it works.
int listen_and_connect_by_name() {
  const std::string name = "squat-test-" + std::to_string(::getpid()) + ".sock";
  auto listener = listen_local(name);
  if (!listener.ok()) return 2;
  auto client = connect_local(name);
  if (!client.ok()) return 3;
  if (!listener->accept().ok()) return 4;
  return 0;
}

// Another user creates, before this user's first daemon, the name in /tmp that the socket
// directory once fell back to, as a folder, a link or a file: listeners and clients of this
// user go on working. Also for an account without a home of its own (nobody), whose directory
// does lie in /tmp.
TEST(LocalSocketDir, AnotherUsersSquatInTmpStopsNoListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  struct Victim {
    const char* label;
    uid_t uid;
    uid_t squatter;
  };
  for (const Victim victim :
       {Victim{"this user", ::geteuid(), 65534}, Victim{"nobody", 65534, 65533}}) {
    for (const Squat kind : {Squat::Folder, Squat::Link, Squat::File}) {
      const int status = in_private_tmp([&]() -> int {
        if (!squat("/tmp/qel-core-" + std::to_string(victim.uid), kind, victim.squatter)) {
          return 1;
        }
        if (victim.uid != ::geteuid() && (::setgroups(0, nullptr) != 0 ||
                                          ::setgid(victim.uid) != 0 || ::setuid(victim.uid) != 0)) {
          return 1;
        }
        ::unsetenv("XDG_RUNTIME_DIR");
        return listen_and_connect_by_name();
      });
      if (status == 77) GTEST_SKIP() << "no private /tmp can be mounted here";
      EXPECT_EQ(status, 0) << victim.label << ", squat " << static_cast<int>(kind)
                           << " (1: set-up, 2: listen, 3: connect, 4: accept)";
    }
  }
}

TEST(LocalSocketDir, ListenCreatesTheDirectoryPrivate) {
  TempDir tmp;
  const std::string dir = tmp.sub("sockets");
  auto listener = listen_local_in(dir, "a.sock");
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(LocalSocketDir, RefusesDirectoriesOthersCanReachOrControl) {
  TempDir tmp;
  const std::string real = tmp.sub("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string link = tmp.sub("link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string file = tmp.sub("file");
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }

  const struct {
    const char* label;
    std::string dir;
    mode_t mode;  // 0: leave as it is
    IoKind kind;
  } cases[] = {
      {"world readable", tmp.sub("w"), 0755, IoKind::PermissionDenied},
      {"group searchable", tmp.sub("g"), 0710, IoKind::PermissionDenied},
      {"world writable sticky", tmp.sub("t"), 01777, IoKind::PermissionDenied},
      {"symlink to a private dir", link, 0, IoKind::PermissionDenied},
      {"a regular file", file, 0, IoKind::PermissionDenied},
  };
  for (const auto& c : cases) {
    if (c.mode != 0) {
      ASSERT_EQ(::mkdir(c.dir.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(c.dir.c_str(), c.mode), 0);
    }
    auto listen = listen_local_in(c.dir, "x.sock");
    ASSERT_FALSE(listen.ok()) << c.label;
    EXPECT_EQ(listen.error().kind, c.kind) << c.label << ": " << listen.error().message;
    auto connect = connect_local_in(c.dir, "x.sock");
    ASSERT_FALSE(connect.ok()) << c.label;
    EXPECT_EQ(connect.error().kind, c.kind) << c.label << ": " << connect.error().message;
  }
  // Refused directories are never repaired behind the user's back.
  struct stat st {};
  ASSERT_EQ(::stat(tmp.sub("w").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(LocalSocketDir, RefusesADirectoryOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  TempDir tmp;
  const std::string dir = tmp.sub("theirs");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto listen = listen_local_in(dir, "x.sock");
  ASSERT_FALSE(listen.ok());
  EXPECT_EQ(listen.error().kind, IoKind::PermissionDenied) << listen.error().message;
  EXPECT_EQ(connect_local_in(dir, "x.sock").error().kind, IoKind::PermissionDenied);
}

TEST(LocalSocketDir, ConnectNeverCreatesTheDirectory) {
  TempDir tmp;
  auto connect = connect_local_in(tmp.sub("missing"), "x.sock");
  ASSERT_FALSE(connect.ok());
  EXPECT_EQ(connect.error().kind, IoKind::NotFound);
  EXPECT_FALSE(fs::exists(tmp.sub("missing")));
}

}  // namespace
}  // namespace qel::platform
