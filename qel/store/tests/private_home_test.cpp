// The data home and every directory the stores make under it are the user's alone, whichever
// store writes first; the identity files are owner-only.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "qel/base/json.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/peeraddrs.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/visibility.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::store {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A usual umask, which leaves directories made with the default mode readable by others.
class PrivateHome : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  test_support::ScratchDir scratch_;
  fs::path home_ = scratch_.path() / "home" / "qel-core";  // neither exists yet
  fs::path identity_ = home_ / "identity";
  mode_t old_umask_ = 0;
};

TEST_F(PrivateHome, FirstWriterOfEachIdentityStoreMakesPrivateDirectoriesAndFiles) {
  const struct {
    const char* file;
    std::function<bool(const fs::path&)> write;
  } cases[] = {
      {"roster.json", [](const fs::path& p) { return RosterStore{}.save(p).ok(); }},
      {"roster.json",
       [](const fs::path& p) {
         return RosterStore::update(p, [](RosterStore&) { return true; }).ok();
       }},
      {"visibility.json", [](const fs::path& p) { return VisibilityStore{}.save(p).ok(); }},
      {"visibility.json",
       [](const fs::path& p) {
         return VisibilityStore::update(p, [](VisibilityStore&) { return true; }).ok();
       }},
      {"peer-addrs.json",
       [](const fs::path& p) {
         return PeerAddrStore::update_file(p, "node", json::Value("127.0.0.1:9")).ok();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::error_code ignored;
    fs::remove_all(scratch_.path() / "home", ignored);
    const fs::path file = identity_ / c.file;
    ASSERT_TRUE(c.write(file));
    EXPECT_EQ(mode_of(scratch_.path() / "home"), 0700u);
    EXPECT_EQ(mode_of(home_), 0700u);
    EXPECT_EQ(mode_of(identity_), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
  }
}

TEST_F(PrivateHome, DirectoriesThatAlreadyExistAreLeftAsTheyAre) {
  fs::create_directories(identity_);
  ::chmod(home_.c_str(), 0750);
  ASSERT_TRUE(RosterStore{}.save(identity_ / "roster.json").ok());
  EXPECT_EQ(mode_of(home_), 0750u);
  EXPECT_EQ(mode_of(identity_ / "roster.json"), 0600u);
}

// The data home as the environment names it, judged for this user, whose home in the user
// database is the scratch folder.
class OpenedHome : public PrivateHome {
 protected:
  DataHome home_in(const fs::path& home_variable) const {
    std::map<std::string, std::string> vars = {{"HOME", home_variable.string()}};
    return DataHome::from_env([vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
  }
  platform::FolderTrust trust() const {
    platform::FolderTrust t;
    t.uid = ::geteuid();
    t.user_home = scratch_.path();
    t.group_members = [](gid_t) { return std::optional<std::vector<uid_t>>(); };
    return t;
  }
};

TEST_F(OpenedHome, AHomeOfTheUsersOwnIsMadeForTheUserAlone) {
  const fs::path user = scratch_.path() / "user";
  auto opened = open_data_home(home_in(user), trust());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(*opened, user / ".local" / "share" / "qel-core");
  for (const fs::path& p : {user, user / ".local", user / ".local" / "share", *opened}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
}

// HOME lies in a folder others can write in. Another user who makes .local/share/qel-core there
// first would be handed the node key and roster, and could swap identity/ at will.
TEST_F(OpenedHome, AHomeOthersCouldMakeOrReplaceIsRefusedNamingTheFolderAndItsOwner) {
  const fs::path shared = scratch_.path() / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const DataHome home = home_in(shared);
  const fs::path root = shared / ".local" / "share" / "qel-core";

  auto before_anyone = open_data_home(home, trust());
  ASSERT_FALSE(before_anyone.ok());
  EXPECT_EQ(before_anyone.error().kind, IoKind::PermissionDenied);
  EXPECT_NE(before_anyone.error().message.find("data home " + root.string()), std::string::npos)
      << before_anyone.error().message;
  EXPECT_NE(before_anyone.error().message.find("folder " + shared.string() + " (owner uid "),
            std::string::npos)
      << before_anyone.error().message;
  EXPECT_FALSE(fs::exists(shared / ".local")) << "nothing is made in a refused folder";

  // The other user's home, made first: given away when this is root, else judged for a user
  // who is not its owner, which is the same to the check.
  fs::create_directories(root / "identity");
  platform::FolderTrust judged = trust();
  if (::geteuid() == 0) {
    for (const fs::path& p : {shared / ".local", shared / ".local" / "share", root})
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  } else {
    judged.uid = ::geteuid() + 1;
  }
  auto made_by_another = open_data_home(home, judged);
  ASSERT_FALSE(made_by_another.ok());
  EXPECT_NE(made_by_another.error().message.find("folder " + root.string() + " (owner uid "),
            std::string::npos)
      << made_by_another.error().message;
}

}  // namespace
}  // namespace qel::store
