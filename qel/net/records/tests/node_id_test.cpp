// Node ids are read by the one rule of qel/base/node_public_key.hpp, as text, as bytes and inside
// an address record.

#include "qel/net/records/node_id.hpp"

#include <gtest/gtest.h>

#include "qel/base/hex.hpp"
#include "qel/base/testing/node_public_key_cases.hpp"
#include "qel/net/records/net_addr.hpp"

namespace qel::net {
namespace {

TEST(NodeId, EveryReaderFollowsTheNodeKeyRule) {
  for (const auto& c : test_support::node_public_key_cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(node_id_from_hex(c.hex).has_value(), c.text_names_node);
    EXPECT_EQ(net_addr_from_json(R"({"id":")" + c.hex + R"(","addrs":[]})").ok(),
              c.text_names_node);
    if (auto bytes = from_hex_exact<32>(c.hex)) {
      EXPECT_EQ(is_valid_node_id(*bytes), c.bytes_name_node);
    }
  }
}

}  // namespace
}  // namespace qel::net
