/*
 * Feeds handmade bundle headers, and one bundle made by git itself, to read_bundle_heads and
 * compares the id and refname pairs that come back. The fixture puts each header text into a new
 * scratch file and reads it by path, so real file input is exercised. Malformed headers must give
 * InvalidData, while a file that does not exist must give NotFound.
 */
#include "qel/store/bundle_heads.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "qel/store/gitrun.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::store {
namespace {

const std::string kA(40, 'a');
const std::string kB = std::string(39, 'b') + "c";

class BundleHeads : public ::testing::Test {
 protected:
  // The counter gives each call its own file, b1.bundle and then b2.bundle, so one test can try
  // several headers. The temporary stream closes at the end of its statement, which flushes the
  // bytes before the path is handed out; binary mode keeps \r and \n as given.
  std::filesystem::path write(const std::string& bytes) {
    const auto path = dir_ / ("b" + std::to_string(++count_) + ".bundle");
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  IoResult<std::vector<BundleHead>> read(const std::string& bytes) {
    return read_bundle_heads(write(bytes));
  }
  // A failed ASSERT leaves just this helper, so the calls after it in the test still run.
  void expect_refused(const std::string& bytes) {
    auto heads = read(bytes);
    ASSERT_FALSE(heads) << bytes;
    EXPECT_EQ(heads.error().kind, IoKind::InvalidData) << bytes;
  }

  test_support::ScratchDir dir_;
  int count_ = 0;
};

TEST_F(BundleHeads, ReadsTheHeadsOfAHeaderInOrderAndLeavesPrerequisitesOut) {
  // The line starting with "-" is a prerequisite and gives no head. A space or a tab may part id
  // from name, and nothing after the blank line is parsed.
  auto heads = read("# v2 git bundle\n-" + kB + " a subject\n" + kA + " refs/heads/a-x\n" + kB +
                    "\trefs/tags/t\n\nPACK...");
  ASSERT_TRUE(heads) << heads.error().message;
  EXPECT_EQ(*heads, (std::vector<BundleHead>{{kA, "refs/heads/a-x"}, {kB, "refs/tags/t"}}));
}

TEST_F(BundleHeads, IdsComeOutInLowerCaseAndNamesLoseOnlyGitsTrailingWhiteSpace) {
  std::string upper = kB;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The trailing space and \r go, but the no-break space (bytes c2 a0) is part of the name and
  // stays.
  auto heads = read("# v2 git bundle\n" + upper + " refs/heads/a-x\xc2\xa0 \r\n\n");
  ASSERT_TRUE(heads) << heads.error().message;
  EXPECT_EQ(*heads, (std::vector<BundleHead>{{kB, "refs/heads/a-x\xc2\xa0"}}));
}

TEST_F(BundleHeads, AV3HeaderSaysItsObjectFormat) {
  const std::string long_id(64, 'd');
  // With sha256 declared an id has 64 digits instead of 40; the filter capability is accepted and
  // does not change the heads.
  auto heads = read("# v3 git bundle\n@object-format=sha256\n@filter=blob:none\n" + long_id +
                    " refs/heads/p-y\n\n");
  ASSERT_TRUE(heads) << heads.error().message;
  EXPECT_EQ(*heads, (std::vector<BundleHead>{{long_id, "refs/heads/p-y"}}));
  expect_refused("# v3 git bundle\n@object-format=md5\n\n");
  expect_refused("# v3 git bundle\n@unknown\n\n");
  // Capabilities are a v3 matter.
  expect_refused("# v2 git bundle\n@object-format=sha1\n\n");
}

TEST_F(BundleHeads, RefusesWhatGitRefuses) {
  expect_refused("");
  expect_refused("# v4 git bundle\n\n");
  expect_refused("PACK");
  expect_refused("# v2 git bundle\n" + kA + "\n\n");                  // a head without a name
  expect_refused("# v2 git bundle\n" + kA + "x refs/heads/a-x\n\n");  // an id too long
  // One digit short: 39 instead of 40.
  expect_refused("# v2 git bundle\n" + kA.substr(1) + " refs/heads/a-x\n\n");
  // A line holding one space is not the blank line that ends the header, so it is refused as a
  // malformed head.
  expect_refused("# v2 git bundle\n \n\n");
  auto missing = read_bundle_heads(dir_ / "none.bundle");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST_F(BundleHeads, AHeaderWithoutItsBlankLineIsReadToTheEnd) {
  auto heads = read("# v2 git bundle\n" + kA + " refs/heads/a-x");
  ASSERT_TRUE(heads) << heads.error().message;
  EXPECT_EQ(*heads, (std::vector<BundleHead>{{kA, "refs/heads/a-x"}}));
}

// A line is never held whole past the limit: a head that long is left out, the lines after it
// are read as usual.
TEST_F(BundleHeads, AnOverlongLineIsReadPastNotHeld) {
  // The prefix alone pushes this name past the limit, so its head is dropped without an error. The
  // prerequisite before it is over three times the limit, and reading must still resume at the
  // next newline.
  const std::string name = "refs/heads/a-" + std::string(kMaxBundleHeaderLine, 'n');
  auto heads = read("# v2 git bundle\n-" + kB + " " + std::string(3 * kMaxBundleHeaderLine, 's') +
                    "\n" + kA + " " + name + "\n" + kB + " refs/heads/a-after\n\n");
  ASSERT_TRUE(heads) << heads.error().message;
  EXPECT_EQ(*heads, (std::vector<BundleHead>{{kB, "refs/heads/a-after"}}));
}

// The same heads as git's own reading of a bundle it made.
TEST_F(BundleHeads, AgreesWithGitOnABundleGitMade) {
  const auto repo = dir_ / "r";
  ASSERT_TRUE(run_git_checked({"init", "--quiet", "--", repo.string()}, std::nullopt));
  ASSERT_TRUE(run_git_checked(
      {"-C", repo.string(), "commit", "--quiet", "--allow-empty", "-m", "one"}, std::nullopt));
  ASSERT_TRUE(run_git_checked({"-C", repo.string(), "branch", "a-two"}, std::nullopt));
  const auto bundle = dir_ / "made.bundle";
  ASSERT_TRUE(run_git_checked(
      {"-C", repo.string(), "bundle", "create", "--quiet", bundle.string(), "--branches"},
      std::nullopt));
  auto listed = run_git_checked({"bundle", "list-heads", bundle.string()}, std::nullopt);
  ASSERT_TRUE(listed);
  std::string ours;
  auto heads = read_bundle_heads(bundle);
  ASSERT_TRUE(heads) << heads.error().message;
  // Rebuilds the "id refname" lines that list-heads prints, so the comparison covers order as well
  // as content.
  for (const BundleHead& h : *heads) ours += h.id + " " + h.refname + "\n";
  EXPECT_EQ(ours, listed->stdout_bytes);
}

}  // namespace
}  // namespace qel::store
