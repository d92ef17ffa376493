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

}  // namespace
}  // namespace qel::daemon
