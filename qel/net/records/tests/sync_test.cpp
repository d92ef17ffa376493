// Branch sync records: every field always written, tips in key order.
#include "qel/net/records/sync.hpp"

#include <gtest/gtest.h>

#include "qel/net/testing/record_cases.hpp"

namespace qel::net {
namespace {

using testing::ErrorCase;
using S = SyncRecord;

// The expected text pins the layout: `kind` first, then the fields of that variant in a fixed
// order. This first case has an empty list and an empty map, and both are still written, as [] and
// {}.
TEST(SyncRecords, RoundTrip) {
  testing::expect_round_trip(S{S::Request{"pull-1", {}, {}}},
                             R"({"kind":"request","sync_id":"pull-1","refs":[],"have_tips":{}})");
  // The branch p-x is listed twice and ahead of a-y. The list must come out in just that order
  // with the repeat kept, while the map, filled with p-x first, must come out with a-y first.
  S::Request req{"pull-2", {"p-x", "a-y", "p-x"}, {}};
  req.have_tips["p-x"] = "bb";
  req.have_tips["a-y"] = "aa";
  testing::expect_round_trip(
      S{req},
      R"({"kind":"request","sync_id":"pull-2","refs":["p-x","a-y","p-x"],"have_tips":{"a-y":"aa","p-x":"bb"}})");
  testing::expect_round_trip(
      S{S::Deny{"s", {"a-z"}, "refused: not synced/visible to this origin"}},
      R"({"kind":"deny","sync_id":"s","refs":["a-z"],"message":"refused: not synced/visible to this origin"})");
  // The largest 64-bit offset has to keep all its digits. Passing it through a double would round
  // 18446744073709551615 up to 18446744073709551616.
  testing::expect_round_trip(
      S{S::Chunk{"s", UINT64_MAX, "AQ=="}},
      R"({"kind":"chunk","sync_id":"s","offset":18446744073709551615,"data_b64":"AQ=="})");
  testing::expect_round_trip(S{S::Done{"s", 0, {}}},
                             R"({"kind":"done","sync_id":"s","total":0,"refs":[]})");
  testing::expect_round_trip(S{S::Err{"s", "bundle failed: x"}},
                             R"({"kind":"err","sync_id":"s","message":"bundle failed: x"})");
}

// Each pair holds an input line and the exact error text, or "ok" where the line must be read.
// `kind` may stand last, and a key that belongs to another variant, such as `offset` in a request,
// is ignored. An unknown `kind` is reported ahead of missing fields, as the "sync" line shows.
TEST(SyncRecords, ReaderCases) {
  // In the array form the tag is not counted: ["err","s"] has length 1 and ["err","s","m","x"] has
  // length 3, against the 2 fields of the variant. An offset of -1 is an integer out of range,
  // while 18446744073709551616, one past the largest u64, is reported as a floating point number.
  const ErrorCase cases[] = {
      {R"({"sync_id":"s","refs":[],"have_tips":{},"kind":"request"})", "ok"},
      {R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{},"offset":1})", "ok"},
      {R"({"kind":"Request","sync_id":"s","refs":[],"have_tips":{}})",
       "unknown variant `Request`, expected one of `request`, `deny`, `chunk`, `done`, `err`"},
      {R"({"kind":"sync","sync_id":"s"})",
       "unknown variant `sync`, expected one of `request`, `deny`, `chunk`, `done`, `err`"},
      {R"({"kind":"request","sync_id":"s","refs":[]})", "missing field `have_tips`"},
      {R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{"a":null}})",
       "invalid type: null, expected a string"},
      {R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      // One branch with two tips: the later one counts, but each must be a string.
      {R"({"kind":"request","sync_id":"s","refs":["a"],"have_tips":{"a":"1","b":"2","a":"3"}})",
       "ok"},
      {R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{"a":null,"a":"1"}})",
       "invalid type: null, expected a string"},
      {R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{},"have_tips":{}})",
       "duplicate field `have_tips`"},
      {R"({"kind":"request","sync_id":"s","refs":[null],"have_tips":{}})",
       "invalid type: null, expected a string"},
      {R"({"kind":"chunk","sync_id":"s","offset":-1,"data_b64":""})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"chunk","sync_id":"s","offset":1.5,"data_b64":""})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"chunk","sync_id":"s","offset":18446744073709551616,"data_b64":""})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"kind":"deny","sync_id":"s","refs":[],"message":"m","offset":3})", "ok"},
      {R"({"kind":"done","sync_id":"s","total":1,"refs":[],"refs":[]})", "duplicate field `refs`"},
      {R"(["err","s","m"])", "ok"},
      {R"(["err","s","m","x"])", "invalid length 3, expected fewer elements in array"},
      {R"(["err","s"])",
       "invalid length 1, expected struct variant SyncRecord::Err with 2 elements"},
      {R"([])", "invalid length 0, expected internally tagged enum SyncRecord"},
  };
  testing::expect_errors<SyncRecord>(cases);
  // The table only shows that a repeated branch is accepted. This reads the value back to show
  // which tip is kept: "1" and then "2" for branch a must leave "2".
  auto tips = read_ndjson_line<S>(
      R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{"a":"1","a":"2"}})");
  ASSERT_TRUE(tips.ok());
  EXPECT_EQ(std::get<S::Request>(tips->value).have_tips.at("a"), "2");
}

}  // namespace
}  // namespace qel::net
