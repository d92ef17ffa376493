// The home hash: the byte stream of a path, the digits, and which homes share a name.

#include "qel/daemon/lifecycle/home_hash.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qel/base/siphash.hpp"
#include "qel/daemon/lifecycle/seedmap.hpp"

namespace qel::daemon {
namespace {

// Lowest byte first, always eight bytes: 5 becomes 05 followed by seven zero bytes. The cast keeps
// the low eight bits of each shifted value.
std::string u64le(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// A text behind its length, as the stream writes the names inside a prefix. The length keeps the
// border between two names visible: part("srv") is eleven bytes, and "ab" with "c" differs from
// "a" with "bc".
std::string part(std::string_view text) {
  return u64le(text.size()) + std::string(text);
}

// The leading 5 marks the drive prefix, whose letter follows. The closing 27 is the byte count of
// the components alone: 5 + 2 + 7 + 5 + 8, without the drive letter or any separator.
TEST(HomeHash, WorkedExampleStream) {
  const std::string expected =
      u64le(5) + "C" + "Users" + "u1" + "AppData" + "Local" + "qel-core" + u64le(27);
  EXPECT_EQ(home_hash_stream("C:\\Users\\u1\\AppData\\Local\\qel-core"), expected);
}

// A prefixed path starts with the number of its kind, 0 to 5; one without a prefix starts straight
// with its components. The last number counts component bytes only, so server, share and device
// names stay out of it: "a/b", "." and "c" give 5. Components carry no length of their own, which
// is why the total closes the stream. An empty path is that total alone, zero.
TEST(HomeHash, StreamOfEachPrefixKind) {
  struct Case {
    std::string path;
    std::string stream;
  };
  const std::vector<Case> cases = {
      // Verbatim: only "\" separates, and "." stays a component.
      {"\\\\?\\name\\a/b\\.\\c", u64le(0) + part("name") + "a/b" + "." + "c" + u64le(5)},
      {"\\\\?\\UNC\\srv\\share\\d", u64le(1) + part("srv") + part("share") + "d" + u64le(1)},
      {"\\\\?\\c:\\x\\y", u64le(2) + "C" + "x" + "y" + u64le(2)},
      {"\\\\.\\pipe\\x\\.\\y", u64le(3) + part("pipe") + "x" + "y" + u64le(2)},
      {"\\\\srv\\share\\d\\.\\e", u64le(4) + part("srv") + part("share") + "d" + "e" + u64le(2)},
      {"//srv/share/d", u64le(4) + part("srv") + part("share") + "d" + u64le(1)},
      {"d:rel\\x", u64le(5) + "D" + "rel" + "x" + u64le(4)},
      // No prefix: a Linux home.
      {"/root/.local/share/qel-core", std::string("root.localshareqel-core") + u64le(23)},
      {"", u64le(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(home_hash_stream(c.path), c.stream) << c.path;
}

// Equal hashes mean equal socket names, so two spellings in the first list would meet the same
// daemon and those in the second would not.
TEST(HomeHash, HomesThatShareOrSplitANameTable) {
  const std::string base = "C:\\Users\\u1\\AppData\\Local\\qel-core";
  const std::vector<std::string> same = {
      "c:\\Users\\u1\\AppData\\Local\\qel-core",      // drive letter case
      "C:/Users/u1/AppData/Local/qel-core",           // "/" for "\"
      "c:/Users\\u1/AppData\\Local/qel-core",         // both mixed
      "C:\\Users\\u1\\.\\AppData\\Local\\qel-core",   // a "." component
      "C:\\Users\\u1\\AppData\\Local\\qel-core\\",    // trailing separator
      "C:\\Users\\u1\\AppData\\Local\\qel-core\\.",   // trailing "."
      "C:\\\\Users\\u1\\AppData\\Local\\\\qel-core",  // doubled separators
  };
  const std::vector<std::string> different = {
      "C:\\users\\u1\\AppData\\Local\\qel-core",         // case outside the drive letter
      "D:\\Users\\u1\\AppData\\Local\\qel-core",         // another drive
      "C:\\Users\\u2\\AppData\\Local\\qel-core",         // another byte
      "\\\\?\\C:\\Users\\u1\\AppData\\Local\\qel-core",  // verbatim is another prefix kind
      "C:\\Users\\u1\\..\\AppData\\Local\\qel-core",     // ".." is a component
  };
  const std::string hash = home_socket_hash(base);
  for (const auto& path : same) EXPECT_EQ(home_socket_hash(path), hash) << path;
  for (const auto& path : different) EXPECT_NE(home_socket_hash(path), hash) << path;
  // And so the four names.
  EXPECT_EQ(HomeSocketNames::for_home(same[1]).broker, HomeSocketNames::for_home(base).broker);
  EXPECT_NE(HomeSocketNames::for_home(different[0]).seed, HomeSocketNames::for_home(base).seed);
}

TEST(HomeHash, DigitsAreSixteenLowerCaseWithLeadingZerosKept) {
  // Search a path whose hash is below 2^60 (one in sixteen are), deterministically.
  for (int i = 0; i < 1000; ++i) {
    const std::string path = "/home/u" + std::to_string(i);
    // A new hasher for each path, as writes add up in it. Hashing the same stream here gives the
    // number the digits must spell.
    SipHasher hasher = siphash13();
    hasher.write(home_hash_stream(path));
    const uint64_t value = hasher.finish();
    const std::string digits = home_socket_hash(path);
    ASSERT_EQ(digits.size(), 16u);
    for (char c : digits) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << digits;
    ASSERT_EQ(std::stoull(digits, nullptr, 16), value);
    // Sixteen hex digits hold 64 bits, so a value below 2^60 has a zero as its first digit.
    // Printing without padding would lose it. The first such path ends the search.
    if (value < (uint64_t{1} << 60)) {
      EXPECT_EQ(digits[0], '0') << path;
      return;
    }
  }
  FAIL() << "no small hash found";
}

TEST(HomeHash, SocketNamesCarryTheHash) {
  // A hash with leading zeros shows that the text goes into the names unchanged.
  const auto names = HomeSocketNames::for_hash("00ab00ab00ab00ab");
  EXPECT_EQ(names.seed, "qel-daemon-seed-00ab00ab00ab00ab.sock");
  EXPECT_EQ(names.drive, "qel-daemon-drive-00ab00ab00ab00ab.sock");
  EXPECT_EQ(names.broker, "qel-daemon-broker-00ab00ab00ab00ab.sock");
  EXPECT_EQ(names.tunnel, "qel-daemon-tunnel-00ab00ab00ab00ab.sock");
}

}  // namespace
}  // namespace qel::daemon
