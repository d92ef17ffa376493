// Folders trusted with a user's secrets: the user's or root's, and nobody else can write in
// them, from the folder up to the user's home or a sticky folder of root's.

#include "qel/platform/trusted_folder.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "qel/platform/user_account.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

GroupMembersLookup members_are(std::optional<std::vector<uid_t>> members) {
  return [members](gid_t) { return members; };
}

// A usual umask, which would leave folders made with the default mode open to reading.
class TrustedFolders : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // The user, whose home is the scratch folder, so the walk never looks above it.
  FolderTrust trust() const {
    FolderTrust t;
    t.uid = ::geteuid();
    t.user_home = scratch_.path();
    t.group_members = members_are(std::vector<uid_t>{::geteuid()});
    return t;
  }

  fs::path folder(const std::string& name, mode_t mode) const {
    const fs::path p = scratch_ / name;
    fs::create_directories(p);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }

  // Makes `p` another user's: given away when this is root, else judged for a user who is not
  // its owner (any uid but ours and root's), which is the same to the check.
  FolderTrust another_users(const fs::path& p) const {
    FolderTrust t = trust();
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    } else {
      t.uid = ::geteuid() + 1;
    }
    return t;
  }

  test_support::ScratchDir scratch_;
  mode_t old_umask_ = 0;
};

TEST_F(TrustedFolders, MissingFoldersAreMadeForTheUserAlone) {
  const fs::path home = scratch_ / "a" / "b" / "qel-core";
  ASSERT_TRUE(make_trusted_dirs(home, trust()).ok());
  for (const fs::path& p : {scratch_ / "a", scratch_ / "a" / "b", home}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  // Once made, the same folders pass again and are left as they are.
  ASSERT_EQ(::chmod(home.c_str(), 0750), 0);
  EXPECT_TRUE(make_trusted_dirs(home, trust()).ok());
  EXPECT_EQ(mode_of(home), 0750u);
}

// What another user, or a careless program of the user's, can leave on the way to the home.
TEST_F(TrustedFolders, FoldersOthersControlAreRefusedNamingFolderAndOwner) {
  const struct Case {
    const char* label;
    std::function<FolderTrust(const fs::path&)> make;  // makes the folder, says whom for
  } cases[] = {
      {"another user's",
       [&](const fs::path& p) {
         fs::create_directories(p);
         ::chmod(p.c_str(), 0700);
         return another_users(p);
       }},
      {"world writable",
       [&](const fs::path& p) {
         folder(p.filename(), 0777);
         return trust();
       }},
      {"sticky but not root's",
       [&](const fs::path& p) { return another_users(folder(p.filename(), 01777)); }},
      {"group writable, the group has other members",
       [&](const fs::path& p) {
         folder(p.filename(), 0770);
         FolderTrust t = trust();
         t.group_members = members_are(std::vector<uid_t>{::geteuid(), ::geteuid() + 1});
         return t;
       }},
      {"group writable, no members (a set-group-id program's)",
       [&](const fs::path& p) {
         folder(p.filename(), 0770);
         FolderTrust t = trust();
         t.group_members = members_are(std::vector<uid_t>{});
         return t;
       }},
      {"group writable, members unknown",
       [&](const fs::path& p) {
         folder(p.filename(), 0770);
         FolderTrust t = trust();
         t.group_members = members_are(std::nullopt);
         return t;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path above = scratch_ / ("above-" + std::to_string(n++));
    const FolderTrust t = c.make(above);
    for (const fs::path& home : {above / "qel-core", above}) {
      auto status = make_trusted_dirs(home, t);
      ASSERT_FALSE(status.ok()) << home;
      EXPECT_EQ(status.error().kind, IoKind::PermissionDenied);
      const std::string& message = status.error().message;
      EXPECT_NE(message.find("folder " + above.string() + " (owner uid "), std::string::npos)
          << message;
    }
    EXPECT_FALSE(fs::exists(above / "qel-core")) << "nothing is made in a refused folder";
  }
}

TEST_F(TrustedFolders, AGroupOfTheUserAloneMayWrite) {
  const fs::path above = folder("own-group", 0770);
  EXPECT_TRUE(make_trusted_dirs(above / "qel-core", trust()).ok());
}

// A link is judged by the folder it leads to.
TEST_F(TrustedFolders, ALinkLeadsToTheFolderThatIsJudged) {
  const fs::path open = folder("open", 0777);
  fs::create_directories(open / "home");
  ASSERT_EQ(::chmod((open / "home").c_str(), 0700), 0);
  fs::create_symlink(open / "home", scratch_ / "link");
  auto status = make_trusted_dirs(scratch_ / "link" / "qel-core", trust());
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message.find("folder " + open.string() + " "), std::string::npos)
      << status.error().message;
}

// Nobody can move or replace another's folder in a sticky folder of root's: a home below /tmp
// (the scenario driver's) is the user's, while /tmp itself is never one.
TEST_F(TrustedFolders, TheWalkEndsAtAStickyFolderOfRoots) {
  struct stat tmp {};
  if (::stat("/tmp", &tmp) != 0 || tmp.st_uid != 0 || (tmp.st_mode & S_ISVTX) == 0) {
    GTEST_SKIP() << "/tmp is no sticky folder of root's here";
  }
  char pattern[] = "/tmp/qel-trust-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path below(pattern);
  FolderTrust t = trust();
  t.user_home.reset();
  EXPECT_TRUE(make_trusted_dirs(below / "qel-core", t).ok());
  EXPECT_EQ(mode_of(below / "qel-core"), 0700u);
  std::error_code ignored;
  fs::remove_all(below, ignored);

  auto home_is_tmp = make_trusted_dirs("/tmp", t);
  ASSERT_FALSE(home_is_tmp.ok());
  EXPECT_NE(home_is_tmp.error().message.find("folder /tmp "), std::string::npos);
}

// The walk ends at the user's home: what lies above it is the system's business.
TEST_F(TrustedFolders, TheWalkEndsAtTheUsersHome) {
  const fs::path open = folder("open", 0777);
  const fs::path home = open / "user";
  fs::create_directories(home);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  FolderTrust t = trust();
  t.user_home = home;
  EXPECT_TRUE(make_trusted_dirs(home / ".local" / "share" / "qel-core", t).ok());
  t.user_home = scratch_.path();
  EXPECT_FALSE(make_trusted_dirs(home / ".local" / "share" / "qel-core", t).ok());
}

TEST_F(TrustedFolders, AFileOnTheWayIsNoFolder) {
  scratch_.write("file", "x");
  auto status = make_trusted_dirs(scratch_ / "file" / "qel-core", trust());
  ASSERT_FALSE(status.ok());
}

TEST(GroupMembers, TheUsersPrimaryGroupHasTheUser) {
  const auto account = lookup_user(::geteuid());
  if (!account) GTEST_SKIP() << "this user has no entry in the user database";
  const auto members = lookup_group_members(account->gid);
  if (!members) GTEST_SKIP() << "the user's primary group has no entry";
  EXPECT_NE(std::find(members->begin(), members->end(), ::geteuid()), members->end());
}

}  // namespace
}  // namespace qel::platform
