// The data home and every directory the stores make under it are the user's alone, whichever
// store writes first; the identity files are owner-only.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "qel/base/json.hpp"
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

}  // namespace
}  // namespace qel::store
