// Attach records: seven tagged shapes, a defaulted intent and an exit code that is null when
// there is none.
#include "qel/net/records/attach.hpp"

#include <gtest/gtest.h>

#include "qel/net/testing/record_cases.hpp"

namespace qel::net {
namespace {

using testing::ErrorCase;

// The expected texts put kind first, then the fields in the order the records are built.
TEST(AttachRecords, RoundTrip) {
  using A = AttachRecord;
  testing::expect_round_trip(A{A::Request{7, 0, AttachIntent::Viewer}},
                             R"({"kind":"request","session_id":7,"from_seq":0,"intent":"viewer"})");
  // The largest uint64 must keep all its digits; passing through a double would round it to
  // 18446744073709551616.
  testing::expect_round_trip(
      A{A::Request{UINT64_MAX, 3, AttachIntent::Take}},
      R"({"kind":"request","session_id":18446744073709551615,"from_seq":3,"intent":"take"})");
  // Empty output keeps its data_b64 key with an empty string.
  testing::expect_round_trip(A{A::Output{5, ""}}, R"({"kind":"output","seq":5,"data_b64":""})");
  testing::expect_round_trip(A{A::Input{"aGk=", 9}},
                             R"({"kind":"input","data_b64":"aGk=","op_id":9})");
  // Covers both ends of the u16 range, so zero columns is a valid size to the reader.
  testing::expect_round_trip(A{A::Resize{65535, 0}}, R"({"kind":"resize","rows":65535,"cols":0})");
  testing::expect_round_trip(A{A::Size{24, 80}}, R"({"kind":"size","rows":24,"cols":80})");
  testing::expect_round_trip(A{A::Exit{-1}}, R"({"kind":"exit","code":-1})");
  // An exit without a code is written as null, not left out, though the reader cases below accept
  // a missing code as well.
  testing::expect_round_trip(A{A::Exit{}}, R"({"kind":"exit","code":null})");
  testing::expect_round_trip(A{A::Displaced{"desk"}}, R"({"kind":"displaced","by":"desk"})");
}

// Each entry pairs a line with the error it must give, or "ok" when it is accepted. Objects may
// put kind anywhere and carry unknown keys, but a repeated known key is an error. The array form
// is positional after the tag and stricter: ["size",1,2,3] fails for its extra element, and
// ["exit"] fails although {"kind":"exit"} is accepted.
TEST(AttachRecords, ReaderCases) {
  // An absent intent is fine but null is not, and names are case-sensitive. The map form must hold
  // one variant whose content is null or an empty map. Number limits are tried on both sides:
  // -2147483648 fits an i32 while 2147483648 does not. Text that is not base64 is accepted, so
  // decoding errors surface only later.
  const ErrorCase cases[] = {
      {R"({"kind":"request","session_id":1,"from_seq":0})", "ok"},
      {R"({"session_id":1,"from_seq":0,"kind":"request"})", "ok"},
      {R"({"kind":"request","session_id":1,"from_seq":0,"intent":{"take":null}})", "ok"},
      {R"({"kind":"request","session_id":1,"from_seq":0,"intent":{"take":{}}})", "ok"},
      {R"({"kind":"request","session_id":1,"from_seq":0,"intent":null})",
       "invalid type: null, expected string or map"},
      {R"({"kind":"request","session_id":1,"from_seq":0,"intent":"Control"})",
       "unknown variant `Control`, expected one of `viewer`, `control`, `take`"},
      {R"({"kind":"request","session_id":1,"from_seq":0,"intent":{"take":1}})",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"kind":"request","session_id":1,"from_seq":0,"intent":{"take":null,"view":null}})",
       "invalid type: map, expected string or map"},
      {R"({"kind":"request","session_id":1,"from_seq":0,"intent":3})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"kind":"request","from_seq":0})", "missing field `session_id`"},
      {R"({"kind":"output","seq":1,"seq":2,"data_b64":""})", "duplicate field `seq`"},
      {R"({"kind":"size","kind":"size","rows":1,"cols":1})", "duplicate field `kind`"},
      {R"({"kind":"Size","rows":1,"cols":1})",
       "unknown variant `Size`, expected one of `request`, `output`, `input`, `resize`, `size`, "
       "`exit`, `displaced`"},
      {R"({"kind":"size","rows":1,"cols":1,"code":5,"nope":[]})", "ok"},
      {R"({"kind":"resize","rows":65536,"cols":80})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"resize","rows":-1,"cols":80})", "invalid value: integer `-1`, expected u16"},
      {R"({"kind":"exit"})", "ok"},
      {R"({"kind":"exit","code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"kind":"exit","code":-2147483648})", "ok"},
      {R"({"kind":"input","data_b64":"not base64!","op_id":1})", "ok"},
      {R"({"kind":"displaced","by":null})", "invalid type: null, expected a string"},
      {R"(["resize",24,80])", "ok"},
      {R"(["request",7,0])", "ok"},
      {R"(["exit"])",
       "invalid length 0, expected struct variant AttachRecord::Exit with 1 element"},
      {R"(["exit",null])", "ok"},
      {R"(["size",1,2,3])", "invalid length 3, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected internally tagged enum AttachRecord"},
      {R"("exit")", "invalid type: string \"exit\", expected internally tagged enum AttachRecord"},
  };
  testing::expect_errors<AttachRecord>(cases);

  // The table shows only that these lines are accepted, so the values are checked here. The two
  // numbers fill session_id and from_seq, and the missing intent becomes Control.
  auto request = read_ndjson_line<AttachRecord>(R"(["request",7,0])");
  EXPECT_EQ(*request, (AttachRecord{AttachRecord::Request{7, 0, AttachIntent::Control}}));
  // Pins the positional order: rows come first, then columns.
  auto resize = read_ndjson_line<AttachRecord>(R"(["resize",24,80])");
  EXPECT_EQ(*resize, (AttachRecord{AttachRecord::Resize{24, 80}}));
}

// Checks the intent outside a record: the default that fills a missing field, and the lower-case
// names used in JSON.
TEST(AttachRecords, IntentOnItsOwn) {
  EXPECT_EQ(default_attach_intent(), AttachIntent::Control);
  // The quotes are part of the expected text, since a bare intent is written as a JSON string.
  EXPECT_EQ(json::to_text(AttachIntent::Viewer), R"("viewer")");
  EXPECT_EQ(*json::from_text<AttachIntent>(R"("take")"), AttachIntent::Take);
}

}  // namespace
}  // namespace qel::net
