// Registry feed records: two untagged shapes told apart by their keys.
#include "qel/net/records/replicate.hpp"

#include <gtest/gtest.h>

#include "qel/net/testing/record_cases.hpp"

namespace qel::net {
namespace {

using testing::ErrorCase;

// Shared by all lines that are valid JSON but fit neither shape. What was wrong with each shape
// does not come through.
const char* const kNoMatch = "data did not match any variant of untagged enum RegistryFeedRecord";

TEST(RegistryFeed, RoundTrips) {
  Instance row;
  row.node = "N";
  row.status = Status::Dormant;
  row.epoch = 4;
  testing::expect_round_trip(
      RegistryFeedRecord{RegistryUpdate{"lab", "agent-1", row}},
      R"({"subnet":"lab","endpoint_id":"agent-1","instance":{"node":"N","status":"Dormant","epoch":4}})");
  testing::expect_round_trip(
      RegistryFeedRecord{NodeLabelUpdate{"lab", "N", "desk", UINT64_MAX}},
      R"({"subnet":"lab","node":"N","label":"desk","epoch":18446744073709551615})");
}

// With no tag to go by, the order in which the shapes are tried matters: a line that fits both is
// read as an update.
TEST(RegistryFeed, WhichShapeReads) {
  struct Case {
    const char* line;
    const char* expected;  // "update", "label" or the error
  };
  const char* inst = R"({"node":"N","status":"Active","epoch":1})";
  const std::string both = std::string(R"({"subnet":"s","endpoint_id":"e","instance":)") + inst +
                           R"(,"node":"N","label":"l","epoch":2})";
  // The instance has no status or epoch, so the update shape fails. The line still reads as a
  // label, for which `endpoint_id` and `instance` are just unknown keys.
  const std::string bad_instance_good_label =
      R"({"subnet":"s","endpoint_id":"e","instance":{"node":"N"},"node":"N","label":"l","epoch":2})";
  const std::string extra =
      std::string(R"({"subnet":"s","endpoint_id":"e","instance":)") + inst + R"(,"x":1})";
  // Arrays are told apart by length and types. Three elements ending in an instance make an update
  // and four ending in a number make a label, but ["s","N","l"] is neither, since "l" is no
  // instance and a label needs its epoch. Cut-off JSON gives the parser's own error and not
  // kNoMatch.
  const Case cases[] = {
      {both.c_str(), "update"},
      {bad_instance_good_label.c_str(), "label"},
      {extra.c_str(), "update"},
      {R"(["s","e",{"node":"N","status":"Active","epoch":1}])", "update"},
      {R"(["s","N","l",3])", "label"},
      {R"({"subnet":"s","node":"N","label":"l"})", kNoMatch},
      {R"({"subnet":"s","endpoint_id":"e","instance":{"node":"N","epoch":1}})", kNoMatch},
      {R"({"subnet":"s","subnet":"t","node":"N","label":"l","epoch":1})", kNoMatch},
      {R"({"subnet":"s","node":"N","label":"l","epoch":-1})", kNoMatch},
      {R"(["s","N","l"])", kNoMatch},
      {R"(["s","N","l",3,4])", kNoMatch},
      {R"({"kind":"row"})", kNoMatch},
      {R"(null)", kNoMatch},
      {R"({"subnet":)", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    auto r = read_ndjson_line<RegistryFeedRecord>(c.line);
    // Index 0 is the RegistryUpdate alternative, so reordering the variant would swap these two
    // names.
    std::string got = !r.ok() ? r.error().message : r->value.index() == 0 ? "update" : "label";
    EXPECT_EQ(got, c.expected) << c.line;
  }
}

TEST(RegistryFeed, ExtraKeysAreNotKeptAndSubnetIsEitherShapes) {
  auto r = read_ndjson_line<RegistryFeedRecord>(
      R"({"x":1,"subnet":"s","endpoint_id":"e","instance":{"node":"N","status":"Active","epoch":1}})");
  ASSERT_TRUE(r.ok());
  // The unknown `x` was skipped on reading, so it is missing when the record is written again.
  EXPECT_EQ(
      encode_ndjson_line(*r),
      R"({"subnet":"s","endpoint_id":"e","instance":{"node":"N","status":"Active","epoch":1}})"
      "\n");
  EXPECT_EQ(r->subnet(), "s");
  RegistryFeedRecord label{NodeLabelUpdate{"t", "N", "l", 1}};
  // subnet() has to work for both alternatives, so callers need not find out which one they hold.
  EXPECT_EQ(label.subnet(), "t");
}

TEST(RegistryFeed, EachShapesOwnErrors) {
  // Read as its own type, a shape reports exactly what is wrong. A repeated `subnet` is reported
  // ahead of the missing fields, even though both values are the same.
  const ErrorCase updates[] = {
      {R"({"subnet":"s","endpoint_id":"e"})", "missing field `instance`"},
      {R"({"subnet":"s","subnet":"s"})", "duplicate field `subnet`"},
      {R"(["s","e"])", "invalid length 2, expected struct RegistryUpdate with 3 elements"},
      {R"(1)", "invalid type: integer `1`, expected struct RegistryUpdate"},
  };
  testing::expect_errors<RegistryUpdate>(updates);
  // The same ["s","N","l"] gives only kNoMatch when read as a feed record; here the error gives
  // its length, 3 of 4.
  const ErrorCase labels[] = {
      {R"({"subnet":"s","node":"N","label":"l"})", "missing field `epoch`"},
      {R"(["s","N","l"])", "invalid length 3, expected struct NodeLabelUpdate with 4 elements"},
  };
  testing::expect_errors<NodeLabelUpdate>(labels);
}

}  // namespace
}  // namespace qel::net
