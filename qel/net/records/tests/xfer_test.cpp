// Transfer records: endpoint reads as empty when absent and is always written.
#include "qel/net/records/xfer.hpp"

#include <gtest/gtest.h>

#include "qel/net/testing/record_cases.hpp"

namespace qel::net {
namespace {

using testing::ErrorCase;
using X = XferRecord;

// The defaulted `endpoint` is written in both fetch cases, with a value and when empty, so these
// lines have the same keys whatever it holds.
TEST(XferRecords, RoundTrip) {
  testing::expect_round_trip(
      X{X::Fetch{"a/b.txt", "x1", "agent"}},
      R"({"kind":"fetch","path":"a/b.txt","xfer_id":"x1","endpoint":"agent"})");
  testing::expect_round_trip(X{X::Fetch{"p", "x", ""}},
                             R"({"kind":"fetch","path":"p","xfer_id":"x","endpoint":""})");
  testing::expect_round_trip(
      X{X::Push{"p", 0, "x", "e"}},
      R"({"kind":"push","path":"p","total":0,"xfer_id":"x","endpoint":"e"})");
  // An empty `data_b64` is still written, and 131072 is too large for 16 bits.
  testing::expect_round_trip(X{X::Chunk{"x", 131072, ""}},
                             R"({"kind":"chunk","xfer_id":"x","offset":131072,"data_b64":""})");
  testing::expect_round_trip(X{X::Done{"x", UINT64_MAX}},
                             R"({"kind":"done","xfer_id":"x","total":18446744073709551615})");
  testing::expect_round_trip(X{X::Err{"x", "no"}},
                             R"({"kind":"err","xfer_id":"x","message":"no"})");
}

// Leaving `endpoint` out is accepted, but an explicit null is not: the default stands in for a
// missing key, never for a value of the wrong type. Unknown keys may even repeat, as `zz` does,
// and a known key of another variant, such as `offset` in a fetch, is not type-checked. A number
// in quotes and 1.0 are both refused as u64.
TEST(XferRecords, ReaderCases) {
  const ErrorCase cases[] = {
      {R"({"kind":"fetch","path":"p","xfer_id":"x"})", "ok"},
      {R"({"path":"p","xfer_id":"x","endpoint":"e","kind":"fetch"})", "ok"},
      {R"({"kind":"fetch","path":"p","xfer_id":"x","offset":"z","zz":1,"zz":2})", "ok"},
      {R"({"kind":"fetch","path":"p","xfer_id":"x","endpoint":null})",
       "invalid type: null, expected a string"},
      {R"({"kind":"fetch","path":"p","path":"q","xfer_id":"x"})", "duplicate field `path`"},
      {R"({"kind":"FETCH","path":"p","xfer_id":"x"})",
       "unknown variant `FETCH`, expected one of `fetch`, `push`, `chunk`, `done`, `err`"},
      {R"({"kind":"push","path":"p","xfer_id":"x"})", "missing field `total`"},
      {R"({"kind":"chunk","xfer_id":"x","offset":"1","data_b64":""})",
       "invalid type: string \"1\", expected u64"},
      {R"({"kind":"chunk","xfer_id":"x","offset":1.0,"data_b64":""})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"(["done","x",5])", "ok"},
      {R"(["err","x"])",
       "invalid length 1, expected struct variant XferRecord::Err with 2 elements"},
      {R"(["fetch","p","x"])", "ok"},
      {R"(["done","x",5,6])", "invalid length 3, expected fewer elements in array"},
  };
  testing::expect_errors<XferRecord>(cases);
  // The array stops after the two required fields, so the missing third position must become an
  // empty endpoint.
  auto fetch = read_ndjson_line<X>(R"(["fetch","p","x"])");
  EXPECT_EQ(*fetch, (X{X::Fetch{"p", "x", ""}}));
  // Writing the record back adds the key that was absent, so the output is longer than the input.
  // Text from a peer is therefore not always reproduced exactly.
  auto no_endpoint = read_ndjson_line<X>(R"({"kind":"fetch","path":"p","xfer_id":"x"})");
  EXPECT_EQ(encode_ndjson_line(*no_endpoint),
            "{\"kind\":\"fetch\",\"path\":\"p\",\"xfer_id\":\"x\",\"endpoint\":\"\"}\n");
}

}  // namespace
}  // namespace qel::net
