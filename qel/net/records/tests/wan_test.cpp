// WAN messages: four required texts, no tag, keys in any order.
#include "qel/net/records/wan.hpp"

#include <gtest/gtest.h>

#include "qel/net/testing/record_cases.hpp"

namespace qel::net {
namespace {

using testing::ErrorCase;

// There is no tag to skip, so array lengths count all the elements: three give length 3 where 4
// are expected. When several fields are missing, the first in declared order is named, here `from`
// ahead of `body`. A repeated unknown key such as `kind` is ignored, but a repeated known one is
// refused. Empty texts are fine, null is not.
TEST(WanMessages, ReaderCases) {
  const ErrorCase cases[] = {
      {R"({"target":"t","from":"f","body":"<EVENT type=\"x\">b</EVENT>","op_id":"7"})", "ok"},
      {R"({"op_id":"7","body":"","from":"","target":""})", "ok"},
      {R"({"target":"t","from":"f","body":"b","op_id":"7","kind":"x","kind":"y"})", "ok"},
      {R"({"target":"t","from":"f","body":"b","op_id":7})",
       "invalid type: integer `7`, expected a string"},
      {R"({"target":"t","op_id":"7"})", "missing field `from`"},
      {R"({"target":"t","target":"u","from":"f","body":"b","op_id":"7"})",
       "duplicate field `target`"},
      {R"({"target":"t","from":"f","body":null,"op_id":"7"})",
       "invalid type: null, expected a string"},
      {R"(["t","f","b","7"])", "ok"},
      {R"(["t","f","b","7","x"])", "invalid length 5, expected fewer elements in array"},
      {R"(["t","f","b"])", "invalid length 3, expected struct WanMessage with 4 elements"},
      {R"("t")", "invalid type: string \"t\", expected struct WanMessage"},
  };
  testing::expect_errors<WanMessage>(cases);
  // The keys come in reverse of the declared order, so matching values by position would put "7"
  // in the target.
  auto reordered =
      read_ndjson_line<WanMessage>(R"({"op_id":"7","body":"b","from":"f","target":"t"})");
  EXPECT_EQ(*reordered, (WanMessage{"t", "f", "b", "7"}));
}

}  // namespace
}  // namespace qel::net
