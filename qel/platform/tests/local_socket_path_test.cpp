// Socket names, socket paths and the private socket directory.

#include "qel/platform/local_socket_path.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "qel/platform/local_socket.hpp"
#include "qel/platform/local_socket_dir.hpp"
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

TEST(LocalSocketDir, DefaultIsTheRuntimeDirElseAPerUserTmpDir) {
  const std::string tmp_dir = "/tmp/qel-core-" + std::to_string(::geteuid());
  const struct {
    const char* runtime;
    std::string expected;
  } cases[] = {
      {"/run/user/1000", "/run/user/1000/qel-core"},
      {nullptr, tmp_dir},
      {"", tmp_dir},
      {"relative/dir", tmp_dir},
  };
  for (const auto& c : cases) {
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(default_local_socket_dir(), c.expected) << (c.runtime ? c.runtime : "(unset)");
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
