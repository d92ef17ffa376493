#include "qel/net/records/socket_addr.hpp"

#include <gtest/gtest.h>

namespace qel::net {
namespace {

// Peers on this host get datagrams as large as a loopback path carries; every other peer the
// path-MTU size, so an address that only looks local must not pass.
TEST(SocketAddr, APeerIsOnThisHostOnlyThroughALoopbackAddress) {
  struct Case {
    const char* text;
    bool loopback;
    bool on_this_host;
  };
  const Case cases[] = {
      {"127.0.0.1:5", true, true},
      {"127.200.3.4:5", true, true},
      {"[::1]:5", true, true},
      {"[::ffff:127.0.0.1]:5", false, true},
      {"[::ffff:10.0.0.1]:5", false, false},
      {"10.0.0.1:5", false, false},
      {"128.0.0.1:5", false, false},
      {"[::2]:5", false, false},
      {"[fe80::1%2]:5", false, false},
      {"[::7f00:1]:5", false, false},  // IPv4-compatible, not mapped
  };
  for (const Case& c : cases) {
    auto addr = SocketAddr::parse(c.text);
    ASSERT_TRUE(addr) << c.text;
    EXPECT_EQ(addr->is_loopback(), c.loopback) << c.text;
    EXPECT_EQ(addr->is_on_this_host(), c.on_this_host) << c.text;
  }
}

}  // namespace
}  // namespace qel::net
