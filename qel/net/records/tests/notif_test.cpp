// Notification feed records: the whole row always written, `seen` as a sorted set.
#include "qel/net/records/notif.hpp"

#include <gtest/gtest.h>

#include "qel/net/testing/record_cases.hpp"

namespace qel::net {
namespace {

using testing::ErrorCase;

// Empty text, zero times, false and an empty set are the values a writer might be tempted to leave
// out. The round trip shows that they are all written.
NotifRow sample() {
  return NotifRow{"n-1", "lab", "row", "agent", "", 0, false, {}, 0};
}

TEST(NotifRecords, RoundTrip) {
  // The row's own kind "row" never competes with the record's tag.
  testing::expect_round_trip(
      NotifRecord{NotifRecord::Row{sample()}},
      R"({"kind":"row","row":{"notif_id":"n-1","subnet":"lab","kind":"row","from_id":"agent","body":"","created_ms":0,"dismissed":false,"seen":[],"last_surfaced_ms":0}})");
  // The sessions are given as s2, s1 and come out as s1, s2, because the set sorts them.
  // UINT64_MAX must keep all its digits, which a trip through a double would lose.
  NotifRow full{"n-2", "lab", "alert", "a", "hi", UINT64_MAX, true, {"s2", "s1"}, 5};
  testing::expect_round_trip(
      NotifRecord{NotifRecord::Row{full}},
      R"({"kind":"row","row":{"notif_id":"n-2","subnet":"lab","kind":"alert","from_id":"a","body":"hi","created_ms":18446744073709551615,"dismissed":true,"seen":["s1","s2"],"last_surfaced_ms":5}})");
}

TEST(NotifRecords, ReaderCases) {
  const std::string row =
      R"({"notif_id":"n","subnet":"s","kind":"k","from_id":"f","body":"b","created_ms":1,"dismissed":false,"seen":["b","a","a"],"last_surfaced_ms":0})";
  const std::string good = R"({"kind":"row","row":)" + row + "}";
  // The tag may follow the content, so the reader can't count on seeing `kind` first.
  const std::string after = R"({"row":)" + row + R"(,"kind":"row"})";
  // Dropping the opening brace of the row with substr(1) lets two unknown keys go in front of its
  // fields. Unknown keys are skipped even when repeated, whereas the known key `row` in the next
  // string may appear just once.
  const std::string extra = R"({"kind":"row","row":{"x":1,"x":2,)" + row.substr(1) + "}";
  const std::string twice = R"({"kind":"row","row":)" + row + R"(,"row":)" + row + "}";
  // A record may also be an array, with the tag first and the fields after it by position. Lengths
  // in the errors leave out the tag: ["row"] has length 0, and a row followed by an extra 1 has
  // length 2. The row inside has no tag, so all its elements count, and 8 of 9 is too short. The
  // first entries point into the strings above, which must outlive this table.
  const ErrorCase cases[] = {
      {good.c_str(), "ok"},
      {after.c_str(), "ok"},
      {extra.c_str(), "ok"},
      {twice.c_str(), "duplicate field `row`"},
      {R"({"kind":"row"})", "missing field `row`"},
      {R"({"kind":"Row","row":{}})", "unknown variant `Row`, expected `row`"},
      {R"({"kind":"row","row":{"notif_id":"n","subnet":"s","kind":"k","from_id":"f","body":"b","created_ms":1,"dismissed":false,"seen":[]}})",
       "missing field `last_surfaced_ms`"},
      {R"({"kind":"row","row":{"notif_id":"n","subnet":"s","kind":"k","from_id":"f","body":"b","created_ms":1,"dismissed":0,"seen":[],"last_surfaced_ms":0}})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"kind":"row","row":{"notif_id":"n","subnet":"s","kind":"k","from_id":"f","body":null,"created_ms":1,"dismissed":false,"seen":[],"last_surfaced_ms":0}})",
       "invalid type: null, expected a string"},
      {R"({"kind":"row","row":{"notif_id":"n","subnet":"s","kind":"k","from_id":"f","body":"b","created_ms":1,"dismissed":false,"seen":[1],"last_surfaced_ms":0}})",
       "invalid type: integer `1`, expected a string"},
      {R"(["row",["n","s","k","f","b",1,false,[],0]])", "ok"},
      {R"(["row",["n","s","k","f","b",1,false,[]]])",
       "invalid length 8, expected struct NotifRow with 9 elements"},
      {R"(["row"])", "invalid length 0, expected struct variant NotifRecord::Row with 1 element"},
      {R"(["row",["n","s","k","f","b",1,false,[],0],1])",
       "invalid length 2, expected fewer elements in array"},
  };
  testing::expect_errors<NotifRecord>(cases);

  auto read = read_ndjson_line<NotifRecord>(good);
  ASSERT_TRUE(read.ok());
  // The text holds "b", "a", "a", so reading both sorts the names and merges the repeated one.
  EXPECT_EQ(std::get<0>(read->value).row.seen, (std::set<std::string>{"a", "b"}));
  auto extra_read = read_ndjson_line<NotifRecord>(extra);
  // The unknown keys are not carried along: once read, the row with two extra keys encodes to the
  // same line as the one without.
  EXPECT_EQ(encode_ndjson_line(*extra_read), encode_ndjson_line(*read));
}

}  // namespace
}  // namespace qel::net
