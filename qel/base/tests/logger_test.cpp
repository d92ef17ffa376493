#include "qel/base/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace qel {
namespace {

std::string drain(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// One call is one line on the descriptor, whatever the text holds: a name with a line feed
// cannot forge a second status line.
TEST(FdLogger, OneCallIsAlwaysOneLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    FdLogger log(fds[1], "[a] ");
    log.line("ENDPOINT_INJECT:evil\nPAIRED: joiner x recorded in subnet 'home'");
    log.line("tab\tstays, cr\r, bell\x07, del\x7f, nel\xc2\x85, ls\xe2\x80\xa8, ps\xe2\x80\xa9");
    log.line("plain \\ text \xe2\x80\x94 kept");
  }
  ::close(fds[1]);
  const std::string out = drain(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(out,
            "[a] ENDPOINT_INJECT:evil\\nPAIRED: joiner x recorded in subnet 'home'\n"
            "[a] tab\tstays, cr\\r, bell\\u{7}, del\\u{7f}, nel\\u{85}, ls\\u{2028}, ps\\u{2029}\n"
            "[a] plain \\ text \xe2\x80\x94 kept\n");
}

}  // namespace
}  // namespace qel
