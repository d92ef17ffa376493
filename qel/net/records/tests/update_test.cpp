// Release records: ten tagged shapes; status leaves out what it does not know.
#include "qel/net/records/update.hpp"

#include <gtest/gtest.h>

#include "qel/net/testing/record_cases.hpp"

namespace qel::net {
namespace {

using testing::ErrorCase;
using U = UpdRecord;

// Each variant is written and read back against its exact text, so renaming a key or reordering
// fields shows up here as a failure.
TEST(UpdateRecords, RoundTrip) {
  // The two queries take both ends of the version range. Zero is written like any other number,
  // and UINT64_MAX must keep all twenty digits.
  testing::expect_round_trip(
      U{U::Query{"upd-1", 0, "stable"}},
      R"({"kind":"query","upd_id":"upd-1","current_version":0,"channel":"stable"})");
  testing::expect_round_trip(
      U{U::Query{"upd-2", UINT64_MAX, "beta"}},
      R"({"kind":"query","upd_id":"upd-2","current_version":18446744073709551615,"channel":"beta"})");
  // The signed text travels byte for byte inside a JSON string.
  testing::expect_round_trip(
      U{U::Offer{"u", "{\"version\":3,\n\"x\":\"\\u00e9\"}", "ab"}},
      R"({"kind":"offer","upd_id":"u","metadata_json":"{\"version\":3,\n\"x\":\"\\u00e9\"}","signature_hex":"ab"})");
  testing::expect_round_trip(U{U::UpToDate{"u"}}, R"({"kind":"up_to_date","upd_id":"u"})");
  testing::expect_round_trip(U{U::Fetch{"u"}}, R"({"kind":"fetch","upd_id":"u"})");
  // The constant is a string_view, which does not convert to std::string implicitly, so the copy
  // is spelled out.
  testing::expect_round_trip(
      U{U::FetchArtifact{"u", std::string(kArtifactPlatform)}},
      R"({"kind":"fetch_artifact","upd_id":"u","platform":"x86_64-unknown-linux-gnu"})");
  testing::expect_round_trip(U{U::StatusQuery{"u"}}, R"({"kind":"status_query","upd_id":"u"})");
  // A staged version of 0 is a known value and must be written. Only an empty optional leaves its
  // key out, so a writer that tested for zero instead would fail here.
  testing::expect_round_trip(
      U{U::Status{"u", "stable", 0, UINT64_MAX, "staged"}},
      R"({"kind":"status","upd_id":"u","channel":"stable","staged_version":0,"applied_version":18446744073709551615,"last_outcome":"staged"})");
  // 65536 is the first offset that does not fit in 16 bits; narrowed to that width it would come
  // back as 0.
  testing::expect_round_trip(U{U::Chunk{"u", 65536, "AA=="}},
                             R"({"kind":"chunk","upd_id":"u","offset":65536,"data_b64":"AA=="})");
  testing::expect_round_trip(U{U::Done{"u", 65537}},
                             R"({"kind":"done","upd_id":"u","total":65537})");
  testing::expect_round_trip(
      U{U::Err{"u", "artifact unreadable: gone"}},
      R"({"kind":"err","upd_id":"u","message":"artifact unreadable: gone"})");
}

// With nothing but an id, none of the four optional keys may appear, not even as null.
TEST(UpdateRecords, StatusWritesOnlyWhatItHas) {
  testing::expect_round_trip(U{U::Status{"u"}}, R"({"kind":"status","upd_id":"u"})");
  U::Status applied_only{"u"};
  applied_only.applied_version = 4;
  // The array form cannot skip the fields before it, so only the object form is checked.
  testing::expect_round_trip(U{applied_only},
                             R"({"kind":"status","upd_id":"u","applied_version":4})", false);
  // A null channel is accepted and reads as empty, so it is written back without the key. After
  // reading, null and absent can't be told apart.
  auto null_channel = read_ndjson_line<U>(R"({"kind":"status","upd_id":"u","channel":null})");
  ASSERT_TRUE(null_channel.ok());
  EXPECT_EQ(encode_ndjson_line(*null_channel), "{\"kind\":\"status\",\"upd_id\":\"u\"}\n");
}

// Object form ignores keys the variant does not have, so a fetch with a `platform` is read. Keys
// are case-sensitive: `Kind` is just an unknown key, which leaves `kind` missing. A repeated known
// key is refused even when both values are the same.
TEST(UpdateRecords, ReaderCases) {
  // Numbers are judged by how they are written, not by their value: 1e2 is whole but is still
  // refused as the floating point 100.0. Array form is strict about extra elements, even null
  // ones: a status has 5 fields, so an id followed by five nulls gives length 6 and fails.
  // Trailing optional fields may be left off, which is why ["status","u"] is read.
  const ErrorCase cases[] = {
      {R"({"upd_id":"u","kind":"fetch"})", "ok"},
      {R"({"kind":"fetch","upd_id":"u","platform":"x"})", "ok"},
      {R"({"kind":"fetch","upd_id":"u","upd_id":"v"})", "duplicate field `upd_id`"},
      {R"({"kind":"fetch","kind":"fetch","upd_id":"u"})", "duplicate field `kind`"},
      {R"({"kind":"Fetch","upd_id":"u"})",
       "unknown variant `Fetch`, expected one of `query`, `offer`, `up_to_date`, `fetch`, "
       "`fetch_artifact`, `status_query`, `status`, `chunk`, `done`, `err`"},
      {R"({"kind":1,"upd_id":"u"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"Kind":"fetch","upd_id":"u"})", "missing field `kind`"},
      {R"({"kind":"query","upd_id":"u","current_version":1})", "missing field `channel`"},
      {R"({"kind":"query","upd_id":"u","current_version":-1,"channel":"c"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"query","upd_id":"u","current_version":1.5,"channel":"c"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"query","upd_id":"u","current_version":1e2,"channel":"c"})",
       "invalid type: floating point `100.0`, expected u64"},
      {R"({"kind":"query","upd_id":"u","current_version":"1","channel":"c"})",
       "invalid type: string \"1\", expected u64"},
      {R"({"kind":"done","upd_id":"u","total":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"(["fetch","u"])", "ok"},
      {R"(["status","u"])", "ok"},
      {R"(["fetch"])", "invalid length 0, expected struct variant UpdRecord::Fetch with 1 element"},
      {R"(["fetch","u","v"])", "invalid length 2, expected fewer elements in array"},
      {R"(["status","u",null,null,null,null,null])",
       "invalid length 6, expected fewer elements in array"},
      {R"("fetch")", "invalid type: string \"fetch\", expected internally tagged enum UpdRecord"},
      {R"(12)", "invalid type: integer `12`, expected internally tagged enum UpdRecord"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum UpdRecord"},
      {R"(null)", "invalid type: null, expected internally tagged enum UpdRecord"},
  };
  testing::expect_errors<UpdRecord>(cases);
  // Being accepted is not enough for the short array: the fields it leaves off must end up empty,
  // just as in a Status built from the id alone.
  auto status = read_ndjson_line<U>(R"(["status","u"])");
  EXPECT_EQ(*status, (U{U::Status{"u"}}));
}

// Changing the constant changes which artifacts a daemon asks for, so the exact text is pinned
// here.
TEST(UpdateRecords, ThisBuildAsksForItsOwnPlatform) {
  EXPECT_EQ(kArtifactPlatform, "x86_64-unknown-linux-gnu");
}

}  // namespace
}  // namespace qel::net
