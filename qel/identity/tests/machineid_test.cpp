/*
 * Checks how a machine id is obtained: a system id is used if there is one, else a value kept in a
 * file that is created on demand. Either source is trimmed and hashed with a prefix, so the raw
 * value is not what callers of machine_id_from get. The file tests cover its permissions, the
 * replacement of unusable content, and several threads creating it at once.
 */
#include "qel/identity/machineid.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "qel/base/crypto.hpp"
#include "qel/base/read_file.hpp"
#include "qel/store/data_home.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::identity {
namespace {

namespace fs = std::filesystem;

// home_ is initialised from scratch_, so scratch_ must stay declared before it. file() only names
// a path; neither it nor its directory exists at the start of a test.
class MachineId : public ::testing::Test {
 protected:
  fs::path file() const { return home_ / "identity" / "machine-id"; }
  test_support::ScratchDir scratch_;
  fs::path home_ = scratch_.path();
};

TEST_F(MachineId, DerivationTrimsAndHashesWithThePrefix) {
  EXPECT_EQ(derive_machine_id("  abc \n"), derive_machine_id("abc"));
  EXPECT_EQ(derive_machine_id("abc"), qel::sha256_hex(std::string("qel-machine-id:abc")));
  EXPECT_EQ(derive_machine_id("abc").size(), 64u);
}

TEST_F(MachineId, SystemIdWinsAndTheFileIsNotTouched) {
  EXPECT_EQ(machine_id_from(std::string("guid-1"), file()), derive_machine_id("guid-1"));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(MachineId, WithoutASystemIdAFileValueIsCreatedOnceAndHashed) {
  auto first = machine_id_from(std::nullopt, file());
  ASSERT_TRUE(first.has_value());
  const std::string stored = read_whole_file(file()).value_or("");
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*first, derive_machine_id(stored));  // the hash, not the value itself
  EXPECT_NE(*first, stored);
  // The second call must read the stored value back; a newly drawn one would give another hash.
  EXPECT_EQ(machine_id_from(std::nullopt, file()), first);
}

TEST_F(MachineId, CreatedFileIsTheUsersAloneAndSoAreTheDirectoriesMadeForIt) {
  // Under umask 022 default creation modes would give 0755 and 0644, so the 0700 and 0600 below
  // must come from the code under test. The umask belongs to the whole process, so it is put back
  // before an assertion can leave the test.
  const mode_t old_umask = ::umask(022);
  const fs::path home = home_ / "fresh-home";
  const fs::path path = home / "identity" / "machine-id";
  const auto value = read_or_create_machine_id_file(path);
  ::umask(old_umask);
  ASSERT_TRUE(value.has_value());
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    // A failed stat yields 0, which matches none of the expected modes.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(mode(home), 0700u);
  EXPECT_EQ(mode(home / "identity"), 0700u);
  EXPECT_EQ(mode(path), 0600u);
}

TEST_F(MachineId, FileContentTable) {
  // In the kept row the file retains its newline while the returned value is trimmed. In the
  // replaced rows the new 64-character value is both stored and returned.
  const struct {
    const char* what;
    std::string content;
    bool replaced;
  } cases[] = {
      {"any text is kept", "my-machine\n", false},
      {"only white space", " \n\t", true},
      {"empty", "", true},
      {"not UTF-8", "\xff\xfe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(file().parent_path());
    // The temporary stream closes at the end of this statement, so the content is on file before
    // it is read.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << c.content;
    auto value = read_or_create_machine_id_file(file());
    ASSERT_TRUE(value.has_value());
    const std::string stored = read_whole_file(file()).value_or("");
    if (c.replaced) {
      EXPECT_EQ(stored.size(), 64u);
      EXPECT_EQ(*value, stored);
    } else {
      EXPECT_EQ(stored, c.content);
      EXPECT_EQ(*value, "my-machine");
    }
  }
}

TEST_F(MachineId, UnwritableLocationGivesNone) {
  // A regular file stands where a directory is needed, so creation fails whatever the user's
  // permissions.
  std::ofstream(home_ / "blocker") << "x";
  EXPECT_FALSE(machine_id_from(std::nullopt, home_ / "blocker" / "machine-id").has_value());
}

TEST_F(MachineId, RacingCreatorsAgree) {
  // Sized up front so that each thread writes its own element and no lock is needed. A failed call
  // leaves "none", which cannot equal the stored value, not even the "" of a missing file.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back(
        [&, i] { seen[i] = read_or_create_machine_id_file(file()).value_or("none"); });
  }
  for (auto& t : threads) t.join();
  const std::string stored = read_whole_file(file()).value_or("");
  for (const auto& s : seen) EXPECT_EQ(s, stored);
}

TEST_F(MachineId, DefaultFileLiesInTheIdentityDirectoryOfTheHome) {
  // The variable must be set before of_process() is called, or the path would not lie under the
  // scratch home.
  test_support::ScopedEnv home("QEL_HOME", home_.c_str());
  auto value = read_or_create_machine_id_file(store::DataHome::of_process().machine_id_path());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(read_whole_file(file()).value_or(""), *value);
}

}  // namespace
}  // namespace qel::identity
