// Request-and-reply families: rest, serve probe and shell link.
#include "qel/net/records/rest.hpp"

#include <gtest/gtest.h>

#include "qel/net/records/serve_probe.hpp"
#include "qel/net/records/shell_link.hpp"
#include "qel/net/testing/record_cases.hpp"

namespace qel::net {
namespace {

using testing::ErrorCase;

TEST(RestRecords, RoundTripAndReaderCases) {
  testing::expect_round_trip(
      RestRecord{RestRecord::Request{"agent", "suspend", "op-1"}},
      R"({"kind":"request","endpoint":"agent","event":"suspend","op_id":"op-1"})");
  // An empty detail is written out, as the reader requires the reply to have both fields.
  testing::expect_round_trip(RestRecord{RestRecord::Reply{"no_edge", ""}},
                             R"({"kind":"reply","outcome":"no_edge","detail":""})");
  // The reader checks shape and types but not meaning: the event "nap" and an empty op_id both
  // read. `detail` belongs to a reply, so in a request it is skipped as an unknown key. Tags must
  // match exactly, so "Request" is refused, and a repeated `kind` is an error even when both
  // agree. Array lengths leave out the tag, which makes ["request","e","wake"] 2 long where 3 are
  // needed.
  const ErrorCase cases[] = {
      {R"({"kind":"request","endpoint":"e","event":"nap","op_id":""})", "ok"},
      {R"({"kind":"request","endpoint":"e","event":"wake","op_id":"1","detail":"x"})", "ok"},
      {R"({"kind":"request","endpoint":"e","event":"wake","op_id":7})",
       "invalid type: integer `7`, expected a string"},
      {R"({"kind":"request","endpoint":"e","event":"wake"})", "missing field `op_id`"},
      {R"({"kind":"request","kind":"request","endpoint":"e","event":"wake","op_id":"1"})",
       "duplicate field `kind`"},
      {R"({"kind":"Request","endpoint":"e","event":"wake","op_id":"1"})",
       "unknown variant `Request`, expected `request` or `reply`"},
      {R"(["request","e","wake"])",
       "invalid length 2, expected struct variant RestRecord::Request with 3 elements"},
      {R"(["reply","ok"])",
       "invalid length 1, expected struct variant RestRecord::Reply with 2 elements"},
      {R"(["reply","edge","Active->Suspended"])", "ok"},
      {R"(1)", "invalid type: integer `1`, expected internally tagged enum RestRecord"},
  };
  testing::expect_errors<RestRecord>(cases);
}

TEST(ServeProbeRecords, RoundTripAndReaderCases) {
  testing::expect_round_trip(ServeProbeRecord{ServeProbeRecord::Request{"lab"}},
                             R"({"kind":"request","serve_probe":"lab"})");
  // A false answer is written in full, since a reply without `serving` is refused as a missing
  // field and not taken as false.
  testing::expect_round_trip(ServeProbeRecord{ServeProbeRecord::Reply{false}},
                             R"({"kind":"reply","serving":false})");
  // A request has one field, so after the tag an array may hold exactly one element: none is too
  // short and two are too long. A reply that also carries the request's `serve_probe` still reads,
  // because the tag alone picks the variant.
  const ErrorCase cases[] = {
      {R"(["reply",true])", "ok"},
      {R"(["request"])",
       "invalid length 0, expected struct variant ServeProbeRecord::Request with 1 element"},
      {R"(["request","a","b"])", "invalid length 2, expected fewer elements in array"},
      {R"({"kind":"reply","serving":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"kind":"reply"})", "missing field `serving`"},
      {R"({"kind":"reply","serving":true,"serve_probe":"x"})", "ok"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum ServeProbeRecord"},
  };
  testing::expect_errors<ServeProbeRecord>(cases);
}

TEST(ShellLinkRecords, RoundTripAndReaderCases) {
  using L = ShellLinkRecord;
  // No arguments is written as an empty list and not left out, because the reader insists on
  // `args`.
  testing::expect_round_trip(
      L{L::Request{"agent", "sh", "cmd", {}, "op"}},
      R"({"kind":"request","owner":"agent","shell_ref":"sh","action":"cmd","args":[],"op_id":"op"})");
  // The order of `args` must survive the trip, as they are a list by position and not a set.
  testing::expect_round_trip(
      L{L::Request{"a", "s", "drive", {"keys", "x", "y"}, "o"}},
      R"({"kind":"request","owner":"a","shell_ref":"s","action":"drive","args":["keys","x","y"],"op_id":"o"})");
  testing::expect_round_trip(L{L::Reply{"no_shell", ""}},
                             R"({"kind":"reply","outcome":"no_shell","detail":""})");
  // `args` must be there and be a sequence of strings. Missing, null and a bare string are all
  // refused, so nothing but [] means no arguments. The action is free text to the reader, and even
  // "RELINK" passes. In the array form the whole of `args` counts as one element, so leaving out
  // the op_id gives length 4 of 5. The first element has to be the tag, which is why [5] is
  // faulted for its type and not its length.
  const ErrorCase cases[] = {
      {R"({"kind":"request","owner":"a","shell_ref":"s","action":"RELINK","args":[],"op_id":"o"})",
       "ok"},
      {R"({"kind":"request","owner":"a","shell_ref":"s","action":"cmd","op_id":"o"})",
       "missing field `args`"},
      {R"({"kind":"request","owner":"a","shell_ref":"s","action":"cmd","args":"x","op_id":"o"})",
       "invalid type: string \"x\", expected a sequence"},
      {R"({"kind":"request","owner":"a","shell_ref":"s","action":"cmd","args":null,"op_id":"o"})",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"request","owner":"a","shell_ref":"s","action":"cmd","args":[1],"op_id":"o"})",
       "invalid type: integer `1`, expected a string"},
      {R"(["request","a","s","cmd",["x"],"o"])", "ok"},
      {R"(["request","a","s","cmd",["x"]])",
       "invalid length 4, expected struct variant ShellLinkRecord::Request with 5 elements"},
      {R"(["reply","ok"])",
       "invalid length 1, expected struct variant ShellLinkRecord::Reply with 2 elements"},
      {R"([5])", "invalid type: integer `5`, expected variant identifier"},
  };
  testing::expect_errors<ShellLinkRecord>(cases);
}

}  // namespace
}  // namespace qel::net
