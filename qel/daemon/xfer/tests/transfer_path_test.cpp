// Which peer-named paths stay beneath the transfer root, and the components they become.

#include "qel/daemon/xfer/transfer_path.hpp"

#include <gtest/gtest.h>

namespace qel::daemon {
namespace {

TEST(TransferPath, Table) {
  const std::string not_relative = ": must be root-relative";
  const struct {
    std::string path;
    std::string expected;  // the components joined by '|', or the refusal
  } cases[] = {
      {"a.txt", "a.txt"},
      {"./a/./b", "a|b"},
      {"docs/a.txt", "docs|a.txt"},
      {"docs\\a.txt", "docs|a.txt"},
      {"a//b/", "a|b"},
      {"x/C:", "x|C:"},  // a drive prefix only counts first
      {"...", "..."},
      {"a/../b", "refused path a/../b" + not_relative},
      {"..", "refused path .." + not_relative},
      {"a/..", "refused path a/.." + not_relative},
      {"C:\\x", "refused path C:\\x" + not_relative},
      {"C:x", "refused path C:x" + not_relative},
      {"c:", "refused path c:" + not_relative},
      {"\\x", "refused path \\x" + not_relative},
      {"/x", "refused path /x" + not_relative},
      {"\\\\server\\share\\x", "refused path \\\\server\\share\\x" + not_relative},
      {std::string("a\0b", 3), "refused path " + std::string("a\0b", 3) + not_relative},
      {"", "refused empty path"},
      {".", "refused empty path"},
      {"././/", "refused empty path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = resolve_transfer_path(c.path);
    std::string got;
    if (resolved) {
      for (const auto& dir : resolved->dirs) got += dir + "|";
      got += resolved->leaf;
    } else {
      got = resolved.error();
    }
    EXPECT_EQ(got, c.expected);
  }
}

// "d/d/…/f" with `depth` components in all.
std::string path_of_depth(size_t depth, std::string_view separator = "/") {
  std::string path;
  for (size_t i = 1; i < depth; ++i) (path += "d") += separator;
  return path + "f";
}

TEST(TransferPath, DepthIsBounded) {
  const std::string too_deep =
      ": more than " + std::to_string(kMaxTransferPathDepth) + " components";
  const size_t limit = kMaxTransferPathDepth;
  const struct {
    std::string path;
    bool accepted;
  } cases[] = {
      {path_of_depth(limit), true},
      {path_of_depth(limit, "\\"), true},
      {"./" + path_of_depth(limit) + "/.//", true},  // skipped components do not count
      {std::string(10000, '/').insert(0, "a") + "b", true},
      {path_of_depth(limit + 1), false},
      {path_of_depth(limit + 1, "\\"), false},
      {path_of_depth(3000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    auto resolved = resolve_transfer_path(c.path);
    if (c.accepted) {
      ASSERT_TRUE(resolved.ok()) << resolved.error();
      EXPECT_LE(resolved->dirs.size() + 1, limit);
    } else {
      ASSERT_FALSE(resolved.ok());
      EXPECT_EQ(resolved.error(), "refused path " + c.path + too_deep);
    }
  }
  // A ".." beyond the bound is still refused for what it is.
  EXPECT_EQ(resolve_transfer_path(path_of_depth(limit + 1) + "/..").error(),
            "refused path " + path_of_depth(limit + 1) + "/..: must be root-relative");
}

}  // namespace
}  // namespace qel::daemon
