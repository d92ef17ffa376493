// Cutting stream bytes into records: lines kept whole across arbitrary chunk boundaries, bad
// lines dropped without disturbing their neighbours, and no line allowed to grow unbounded.
#include "qel/net/records/ndjson.hpp"

#include <gtest/gtest.h>

#include "qel/net/records/rest.hpp"
#include "qel/net/records/wan.hpp"

namespace qel::net {
namespace {

RestRecord reply(std::string outcome) {
  return RestRecord{RestRecord::Reply{outcome, ""}};
}

// A request has no outcome, so it shows up as a marker. Leaving it out would let a wrongly read
// record go unnoticed in the comparisons.
std::vector<std::string> outcomes(const std::vector<RestRecord>& records) {
  std::vector<std::string> out;
  for (const RestRecord& r : records) {
    const auto* rep = std::get_if<RestRecord::Reply>(&r.value);
    out.push_back(rep ? rep->outcome : "<request>");
  }
  return out;
}

// The caller owns the buffer, which carries an unfinished line from one call to the next. Pieces
// of one stream must therefore go through the same buffer, in order.
std::vector<std::string> decode_all(std::string_view bytes, NdjsonLineBuffer& buffer) {
  return outcomes(decode_ndjson_lines<RestRecord>(buffer, bytes));
}

TEST(Ndjson, EncodesOneCompactLine) {
  // The newline inside the text has to come out as the escape \n, because a raw one would end the
  // record early for the reader.
  EXPECT_EQ(encode_ndjson_line(reply("a\nb")),
            "{\"kind\":\"reply\",\"outcome\":\"a\\nb\",\"detail\":\"\"}\n");
  // Text that is not UTF-8 is written with U+FFFD rather than refused.
  std::string line = encode_ndjson_line(reply("\xff"));
  EXPECT_EQ(line, "{\"kind\":\"reply\",\"outcome\":\"\xef\xbf\xbd\",\"detail\":\"\"}\n");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(Ndjson, KeepsGoodLinesAndDropsBadOnes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
    // What buffer.pending() must still hold once the bytes are read, that is, the text after the
    // last newline.
    std::string left;
  };
  const std::string a = R"({"kind":"reply","outcome":"a","detail":""})";
  const std::string b = R"({"kind":"reply","outcome":"b","detail":""})";
  // A bad line costs only itself. In "two values on a line" the first line holds both a and b and
  // is dropped whole, so the single "b" expected comes from the second line. In "nothing complete"
  // the record is valid JSON, but without its newline it stays pending and is not returned.
  const Case cases[] = {
      {"two lines in one piece", a + "\n" + b + "\n", {"a", "b"}, ""},
      {"crlf", a + "\r\n" + b + "\r\n", {"a", "b"}, ""},
      {"empty and blank lines", a + "\n\n  \t\n" + b + "\n", {"a", "b"}, ""},
      {"malformed between", a + "\n{\"kind\":\n" + b + "\n", {"a", "b"}, ""},
      {"two values on a line", a + " " + b + "\n" + b + "\n", {"b"}, ""},
      {"another family",
       R"({"target":"t","from":"f","body":"x","op_id":"1"})"
       "\n" +
           a + "\n",
       {"a"},
       ""},
      {"not an object", "7\nnull\n\"reply\"\n" + a + "\n", {"a"}, ""},
      {"tail stays", a + "\n" + b, {"a"}, b},
      {"nothing complete", a, {}, a},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh buffer, or the tail left by "tail stays" would be glued to the front
    // of the next case.
    NdjsonLineBuffer buffer;
    EXPECT_EQ(decode_all(c.bytes, buffer), c.expected) << c.name;
    EXPECT_EQ(buffer.pending(), c.left) << c.name;
  }
}

TEST(Ndjson, SameRecordsWhereverTheChunksBreak) {
  std::string stream;
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) {
    std::string name = "r" + std::to_string(i) + "\xc3\xa9";  // a two-byte character to split
    stream += encode_ndjson_line(reply(name));
    expected.push_back(name);
    // Broken lines follow r1, r3 and r5, so some splits also fall inside a line that has to be
    // dropped.
    if (i % 2) stream += "{broken\n";
  }
  // With no newline at the end, this must never be returned, and must be left pending however the
  // stream was cut.
  stream += R"({"kind":"reply","outcome":"unfinished")";
  // Every split into two pieces, and every split into pieces of one to seven bytes.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    NdjsonLineBuffer buffer;
    auto got = decode_all(std::string_view(stream).substr(0, cut), buffer);
    auto more = decode_all(std::string_view(stream).substr(cut), buffer);
    got.insert(got.end(), more.begin(), more.end());
    ASSERT_EQ(got, expected) << "cut at " << cut;
    EXPECT_EQ(buffer.pending(), R"({"kind":"reply","outcome":"unfinished")");
  }
  for (size_t piece = 1; piece <= 7; ++piece) {
    NdjsonLineBuffer buffer;
    std::vector<std::string> got;
    // The last piece may be shorter than the rest, as substr stops at the end of the stream.
    for (size_t at = 0; at < stream.size(); at += piece) {
      auto more = decode_all(std::string_view(stream).substr(at, piece), buffer);
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, expected) << "pieces of " << piece;
  }
}

TEST(Ndjson, ALineArrivingInThreePiecesIsReturnedByTheLast) {
  std::string line = encode_ndjson_line(reply("x"));
  NdjsonLineBuffer buffer;
  EXPECT_TRUE(decode_all(line.substr(0, 5), buffer).empty());
  EXPECT_TRUE(decode_all(line.substr(5, 10), buffer).empty());
  // The first two calls took 5 and 10 bytes, so the rest starts at 15 and brings the newline that
  // completes the line.
  EXPECT_EQ(decode_all(line.substr(15), buffer), std::vector<std::string>{"x"});
  EXPECT_TRUE(buffer.pending().empty());
}

TEST(Ndjson, OverLongLinesAreDroppedAndNeverBuffered) {
  const std::string good = encode_ndjson_line(reply("ok"));
  // A record exactly at the cap still reads.
  std::string prefix = R"({"kind":"reply","outcome":"ok","detail":")";
  std::string cap_prefix = R"({"kind":"reply","outcome":"cap","detail":")";
  // The 2 taken off leaves room for the closing quote and brace, which makes the line exactly
  // kMaxLineBytes long. The newline added below does not count towards the cap.
  std::string at_cap = cap_prefix + std::string(kMaxLineBytes - cap_prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_cap.size(), kMaxLineBytes);
  {
    NdjsonLineBuffer buffer;
    EXPECT_EQ(decode_all(at_cap + "\n" + good, buffer), (std::vector<std::string>{"cap", "ok"}));
  }
  // One byte more is a bad line, in one piece or spread over many; the next line still reads.
  std::string over = prefix + std::string(kMaxLineBytes - prefix.size() - 1, 'x') + "\"}";
  // Taking off 1 where at_cap takes off 2 makes this line kMaxLineBytes + 1 long. The first piece
  // size delivers it together with its newline in one call, while the other sizes hand the stream
  // over in steps of 4096 or 100000 bytes.
  for (size_t piece : {over.size() + 1, size_t{4096}, size_t{100000}}) {
    NdjsonLineBuffer buffer;
    std::string stream = over + "\n" + good;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      auto more = decode_all(std::string_view(stream).substr(at, piece), buffer);
      got.insert(got.end(), more.begin(), more.end());
      // Checked after every piece, since the bound has to hold while the long line is still
      // arriving and not just once it has ended.
      EXPECT_LE(buffer.pending().size(), kMaxLineBytes);
    }
    EXPECT_EQ(got, std::vector<std::string>{"ok"}) << "pieces of " << piece;
  }
  // A line that never ends holds nothing once it passes the cap.
  NdjsonLineBuffer endless;
  // Forty pieces of 64 KiB make 2621440 bytes without a single newline.
  for (int i = 0; i < 40; ++i) decode_all(std::string(64 * 1024, 'y'), endless);
  EXPECT_TRUE(endless.pending().empty());
  // The newline closes the dropped line. Although nothing is pending, the buffer must still
  // remember that it is skipping, or later bytes of the long line would pass for the start of a
  // new one.
  EXPECT_EQ(decode_all("\n" + good, endless), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace qel::net
