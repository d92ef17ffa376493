#pragma once
// Node ids that every reader must judge alike (qel/base/node_public_key.hpp): each layer's reader
// is tested against this one table.

#include <string>
#include <vector>

namespace qel::test_support {

struct NodePublicKeyCase {
  const char* what;
  std::string hex;
  bool text_names_node;  // as 64 hex digits, and (where the text is hex) as the 32 bytes it spells
  bool bytes_name_node;
};

inline const std::string kRfc8032Key =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

inline std::vector<NodePublicKeyCase> node_public_key_cases() {
  std::string upper = kRfc8032Key;
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return {
      {"RFC 8032 public key", kRfc8032Key, true, true},
      {"the same key in upper case", upper, false, true},
      {"neutral point (order 1)",
       "0100000000000000000000000000000000000000000000000000000000000000", false, false},
      {"y = -1 (order 2)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       false, false},
      {"y = 0 (order 4)", "0000000000000000000000000000000000000000000000000000000000000000", false,
       false},
      {"a point of order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
       false, false},
      {"the RFC key plus that point (mixed order)",
       "3b5b475c4b82dd1572799fc546f4c6c03e478c6654aa4c7f945b347ea32af60d", false, false},
      {"y = p, not canonical", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       false, false},
      {"y = 2, not on the curve",
       "0200000000000000000000000000000000000000000000000000000000000000", false, false},
      {"62 digits", kRfc8032Key.substr(0, 62), false, false},
      {"66 digits", kRfc8032Key + "00", false, false},
      {"not hex", "zz" + kRfc8032Key.substr(2), false, false},
  };
}

}  // namespace qel::test_support
