/*
 * Checks that the hex form and the byte form of the node key test follow a shared table of cases,
 * and that generated keys pass both.
 */
#include "qel/base/node_public_key.hpp"

#include <gtest/gtest.h>

#include "qel/base/hex.hpp"
#include "qel/base/testing/node_public_key_cases.hpp"

namespace qel {
namespace {

TEST(NodePublicKeyRule, OneRuleForEveryNodeId) {
  for (const auto& c : test_support::node_public_key_cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(node_public_key_from_hex(c.hex).has_value(), c.text_names_node);
    // Text that does not decode to exactly 32 bytes has no byte form to test, so for it only the
    // text rule applies.
    if (auto bytes = from_hex_exact<32>(c.hex)) {
      EXPECT_EQ(is_node_public_key(*bytes), c.bytes_name_node);
    }
  }
}

TEST(NodePublicKeyRule, EveryKeyMadeFromASeedIsOne) {
  for (int i = 0; i < 50; ++i) {
    const auto key = Ed25519Secret::generate().public_key();
    EXPECT_TRUE(is_node_public_key(key));
    EXPECT_EQ(node_public_key_from_hex(to_hex(key)), key);
  }
}

}  // namespace
}  // namespace qel
