/*
 * Tests how the node's secret key is kept in a file as 64 hex digits.
 * load_or_create_node_secret_at returns the stored key or makes one if the file is missing, and
 * reports Malformed or Io when a file is there but unusable; load_node_secret_at and load_node_id
 * only read. An unusable file must stay as it is, because a new key would also change the node id,
 * which is the public key in hex. The last test lets several processes create the key at once.
 */
#include "qel/store/node_secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "qel/base/hex.hpp"
#include "qel/base/read_file.hpp"
#include "qel/store/data_home.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::store {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

// Has letters among its digits, so the upper-case row really differs from it.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The mask keeps the set-id and sticky bits, so a stray one fails the exact comparisons. If stat
// fails, the zeroed struct gives 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

void write_raw(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(NodeSecret, CreatesOnceWithOwnerOnlyPermissionsAndReloadsTheSameKey) {
  ScratchDir home;
  const auto path = home / "identity" / "node.key";
  auto first = load_or_create_node_secret_at(path);
  ASSERT_TRUE(first.ok());
  const auto text = read_whole_file(path).value_or("");
  // Exactly 64 bytes, so the key is written without a line end.
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text, node_secret_hex(first->seed()));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(home / "identity"), 0700u);

  auto second = load_or_create_node_secret_at(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->seed(), first->seed());
  EXPECT_EQ(second->public_key(), first->public_key());
  // A temporary left behind could hold a second copy of the secret.
  EXPECT_FALSE(fs::exists(home / "identity" / "node.key.tmp"));
}

TEST(NodeSecret, DefaultPathFollowsTheDataHome) {
  ScratchDir home;
  // Has to be set before DataHome::of_process() is called, which takes the location from it.
  test_support::ScopedEnv home_env("QEL_HOME", home.path().c_str());
  const DataHome data_home = DataHome::of_process();
  EXPECT_FALSE(load_node_secret_at(data_home.node_secret_path()).has_value());  // never creates
  EXPECT_FALSE(load_node_id(data_home.node_secret_path()).has_value());
  EXPECT_FALSE(fs::exists(home / "identity" / "node.key"));
  auto made = load_or_create_node_secret_at(data_home.node_secret_path());
  ASSERT_TRUE(made.ok());
  auto loaded = load_node_secret_at(data_home.node_secret_path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->seed(), made->seed());
  EXPECT_EQ(load_node_id(data_home.node_secret_path()), to_hex(made->public_key()));
}

// Blanks around the digits are ignored, Unicode ones included. The row with 2000 line ends is 2064
// bytes long and so stays under the 4096-byte limit. In the non-ASCII row a two-byte character
// replaces two digits, so the file still has 64 bytes and a count of bytes alone would not refuse
// it.
TEST(NodeSecret, StoredTextTable) {
  std::string upper = kHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const struct {
    const char* what;
    std::string content;
    bool loads;
  } cases[] = {
      {"exact", kHex, true},
      {"line end", kHex + "\n", true},
      {"spaces around", "  " + kHex + " \t", true},
      {"many blank lines after", kHex + std::string(2000, '\n'), true},
      {"non-breaking space around", "\u00a0" + kHex + "\u3000", true},
      {"upper case", upper, true},
      {"63 digits", kHex.substr(1), false},
      {"65 digits", kHex + "0", false},
      {"letter outside a-f", "g" + kHex.substr(1), false},
      {"non-ASCII inside", "\u00e9" + kHex.substr(2), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir home;
    const auto path = home / "node.key";
    write_raw(path, c.content);
    auto key = load_or_create_node_secret_at(path);
    EXPECT_EQ(key.ok(), c.loads);
    if (c.loads) {
      // node_secret_hex writes lower case, so the upper-case row is compared with kHex as well.
      EXPECT_EQ(node_secret_hex(key->seed()), kHex);
    } else {
      EXPECT_EQ(key.error().kind, NodeSecretError::Kind::Malformed);
    }
    EXPECT_EQ(read_whole_file(path).value_or("?"), c.content);  // never rewritten
  }
}

// A directory in the key's place exists but cannot be read as a file. Taking that for a missing
// key would lead to making a new one.
TEST(NodeSecret, UnreadableKeyIsAnIoErrorNotANewKey) {
  ScratchDir home;
  fs::create_directories(home / "node.key");
  auto key = load_or_create_node_secret_at(home / "node.key");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().kind, NodeSecretError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(home / "node.key"));

  // The first digit becomes the byte ff: the length is still 64, but the text is not UTF-8, which
  // counts as Io and not as Malformed.
  write_raw(home / "latin1.key", "\xff" + kHex.substr(1));
  auto latin = load_or_create_node_secret_at(home / "latin1.key");
  ASSERT_FALSE(latin.ok());
  EXPECT_EQ(latin.error().kind, NodeSecretError::Kind::Io);
}

// A gigabyte of holes under the key's name is refused from its size, at once and with the file
// named, instead of being read into memory whole; it is no key and is left as it is.
TEST(NodeSecret, AHugeKeyFileIsRefusedFromItsSize) {
  ScratchDir home;
  const auto path = home / "identity" / "node.key";
  fs::create_directories(path.parent_path());
  // The file starts with a valid key, so a reader that looked only at the beginning would wrongly
  // accept it.
  write_raw(path, kHex);
  fs::resize_file(path, 1ull << 30);
  auto key = load_or_create_node_secret_at(path);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().kind, NodeSecretError::Kind::Io);
  EXPECT_EQ(key.error().io_message, "read " + path.string() + ": larger than 4096 bytes");
  EXPECT_FALSE(load_node_secret_at(path).has_value());
  EXPECT_FALSE(load_node_id(path).has_value());
  EXPECT_EQ(fs::file_size(path), 1ull << 30) << "never rewritten";
}

// A regular file cannot have a directory below it, so this fails for root too, which missing
// permissions would not ensure.
TEST(NodeSecret, ParentThatCannotBeCreatedIsAnIoError) {
  ScratchDir home;
  write_raw(home / "file", "x");
  auto key = load_or_create_node_secret_at(home / "file" / "identity" / "node.key");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().kind, NodeSecretError::Kind::Io);
}

// Several processes, each with two threads, find the key missing at once: every one of them
// must come away with the key that stays stored.
TEST(NodeSecret, RacingCreatorsAllEndWithTheStoredKey) {
  // Each round starts without a key; one round could go well by chance.
  for (int round = 0; round < 5; ++round) {
    ScratchDir home;
    const auto path = home / "identity" / "node.key";
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(pipe_fds[0]);
        std::string got[2];
        std::thread other([&] {
          auto k = load_or_create_node_secret_at(path);
          // A failure is sent as 64 marks that are not hex digits, which keeps the length fixed
          // and cannot equal a stored key.
          got[1] = k.ok() ? node_secret_hex(k->seed()) : std::string(64, '!');
        });
        auto k = load_or_create_node_secret_at(path);
        got[0] = k.ok() ? node_secret_hex(k->seed()) : std::string(64, '!');
        other.join();
        // Both keys go out in one write of 128 bytes. POSIX keeps pipe writes of up to 512 bytes
        // whole, so the children's keys cannot mix.
        const std::string both = got[0] + got[1];
        ::_exit(::write(pipe_fds[1], both.data(), both.size()) == 128 ? 0 : 1);
      }
      children.push_back(child);
    }
    ::close(pipe_fds[1]);
    // The children can be awaited before anything is read, because their 4 * 128 = 512 bytes fit
    // in the pipe and no write blocks.
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::string all;
    char buf[512];
    // read gives 0 only once every write end is closed, which is why the parent closes its own
    // before this loop; otherwise it would wait forever.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) all.append(buf, n);
    ::close(pipe_fds[0]);
    ASSERT_EQ(all.size(), 8u * 64);
    const std::string stored = read_whole_file(path).value_or("");
    // Four children with two threads each give eight keys, compared one by one with the file.
    for (size_t at = 0; at < all.size(); at += 64) EXPECT_EQ(all.substr(at, 64), stored);
  }
}

}  // namespace
}  // namespace qel::store
