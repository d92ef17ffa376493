/*
 * Pins the JSON layer from text to records and back: strict parsing, exact error texts, number
 * limits, value equality, escaping and both output styles. Fixture records declare their fields in
 * Schema specializations, and from_text and to_text work from those declarations. Most tests are
 * tables of an input and the exact text expected, so rewording a message breaks them. The schemas
 * stand between the unnamed namespaces because each must come after its record and before the
 * first use that would instantiate its codec.
 */
#include "qel/base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace qel::json {
namespace {

// ---- fixtures: records declared the way the rest of the system declares them ----

enum class Mood { Calm, Busy };

// Between them the members cover each way a field may be absent: required, optional, and defaulted
// with its own rule for leaving it out.
struct Size {
  uint16_t rows = 0;
  uint16_t cols = 0;
  std::optional<std::string> who;
  bool flag = false;
  std::vector<uint32_t> ids;
};

struct Strict {
  std::string name;
  Mood mood = Mood::Calm;
};

}  // namespace

// The pairs map both ways: the writer looks up the text of a value, the reader the value of a
// text. Their order is also the order in which the unknown-variant message lists the names.
template <>
struct EnumSchema<Mood> {
  static constexpr std::string_view name = "Mood";
  static constexpr std::array<std::pair<Mood, std::string_view>, 2> variants{
      {{Mood::Calm, "calm"}, {Mood::Busy, "busy"}}};
};

template <>
struct Schema<Size> {
  // The name in messages comes from here and not from the C++ type, so errors speak of "struct
  // SizeEvent".
  static constexpr std::string_view name = "SizeEvent";
  // One list sets the order of written keys, the positions in the array form and the order in
  // which absences are reported: {} lacks both rows and cols, and rows is named. The Omit rules
  // act on writing only; a reader still accepts "flag":false.
  static constexpr auto fields = std::tuple{
      required<&Size::rows>("rows"),
      required<&Size::cols>("cols"),
      optional<&Size::who>("who", Omit::IfNone),
      defaulted<&Size::flag>("flag", Omit::IfFalse),
      defaulted<&Size::ids>("ids", Omit::IfEmpty),
  };
};

// The opposite of Size in two respects: unknown keys are errors and the array form is refused.
// Both settings are opt-in, as Size leaves them out and gets the lenient behaviour.
template <>
struct Schema<Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr bool deny_unknown = true;
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{
      required<&Strict::name>("name"),
      defaulted<&Strict::mood>("mood"),
  };
};

namespace {

// The text is read as a Size whatever the test is about, so this fits only cases written against
// that record.
std::string read_error(std::string_view text, Duplicates d = Duplicates::Refuse) {
  auto r = from_text<Size>(text, {d});
  return r.ok() ? std::string("ok") : r.error().message;
}

struct ErrorCase {
  const char* text;
  const char* expected;
};

TEST(JsonRecord, ReaderErrorTexts) {
  // Type and range are told apart. 65536 is an integer one past the u16 maximum, so it is an
  // invalid value, while 1e3 is a floating point number by its notation and so an invalid type,
  // though it equals 1000. In the array form [1,2] is enough because the other three fields may be
  // absent; six elements are one too many for five fields.
  const ErrorCase cases[] = {
      {R"({"rows":1,"cols":2})", "ok"},
      {R"({"cols":2})", "missing field `rows`"},
      {R"({})", "missing field `rows`"},
      {R"({"rows":1})", "missing field `cols`"},
      {R"({"rows":1,"rows":2,"cols":3})", "duplicate field `rows`"},
      {R"({"rows":"1","cols":2})", "invalid type: string \"1\", expected u16"},
      {R"({"rows":1.5,"cols":2})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"rows":1e3,"cols":2})", "invalid type: floating point `1000.0`, expected u16"},
      {R"({"rows":65536,"cols":2})", "invalid value: integer `65536`, expected u16"},
      {R"({"rows":-1,"cols":2})", "invalid value: integer `-1`, expected u16"},
      {R"({"rows":null,"cols":2})", "invalid type: null, expected u16"},
      {R"({"rows":true,"cols":2})", "invalid type: boolean `true`, expected u16"},
      {R"({"rows":[],"cols":2})", "invalid type: sequence, expected u16"},
      {R"({"rows":{},"cols":2})", "invalid type: map, expected u16"},
      {R"({"rows":1,"cols":2,"who":7})", "invalid type: integer `7`, expected a string"},
      {R"({"rows":1,"cols":2,"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"rows":1,"cols":2,"ids":[1,-2]})", "invalid value: integer `-2`, expected u32"},
      {R"({"rows":1,"cols":2,"ids":{}})", "invalid type: map, expected a sequence"},
      {R"(5)", "invalid type: integer `5`, expected struct SizeEvent"},
      {R"("x")", "invalid type: string \"x\", expected struct SizeEvent"},
      {R"([1])", "invalid length 1, expected struct SizeEvent with 5 elements"},
      {R"([])", "invalid length 0, expected struct SizeEvent with 5 elements"},
      {R"([1,2])", "ok"},
      {R"([1,2,null,true,[3]])", "ok"},
      {R"([1,2,null,true,[3],9])", "invalid length 6, expected fewer elements in array"},
      {R"({"rows":1,"cols":2,"extra":{"deep":[1,2,3]}})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.text;
}

// A defaulted field stands between two required ones, so an array can run out at a field that
// tolerates it and fail only at the next.
struct Gap {
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
};

}  // namespace

template <>
struct Schema<Gap> {
  static constexpr std::string_view name = "Gap";
  static constexpr auto fields = std::tuple{
      required<&Gap::a>("a"),
      defaulted<&Gap::b>("b"),
      required<&Gap::c>("c"),
  };
};

namespace {

TEST(JsonRecord, ShortArrayNamesTheNumberOfElementsGiven) {
  // With [1], b takes its default and c is the field that fails. The message must still say length
  // 1, the number of elements given, and not 2, the position of c.
  EXPECT_EQ(from_text<Gap>("[1]").error().message,
            "invalid length 1, expected struct Gap with 3 elements");
  EXPECT_EQ(from_text<Gap>("[]").error().message,
            "invalid length 0, expected struct Gap with 3 elements");
  EXPECT_EQ(from_text<Gap>("[1,2,3]")->c, 3u);
}

TEST(JsonRecord, DuplicatesLastWinsKeepsTheLastValue) {
  // The earlier "bad" is not even an error: only the last value of a repeated key has to fit the
  // field's type. The opposite order below fails, which shows that the reader does not fall back
  // to an earlier good value.
  auto r = from_text<Size>(R"({"rows":"bad","rows":3,"cols":4})", {Duplicates::LastWins});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->rows, 3);
  EXPECT_EQ(read_error(R"({"rows":3,"rows":"bad","cols":4})", Duplicates::LastWins),
            "invalid type: string \"bad\", expected u16");
}

TEST(JsonRecord, WritesKeysInFieldOrderAndOmitsAsDeclared) {
  Size s;
  s.rows = 24;
  s.cols = 80;
  // who, flag and ids are all at the values their Omit rules name (none, false, empty), so just
  // the two required keys remain.
  EXPECT_EQ(to_text(s), R"({"rows":24,"cols":80})");
  s.who = "me";
  s.flag = true;
  s.ids = {1, 2};
  EXPECT_EQ(to_text(s), R"({"rows":24,"cols":80,"who":"me","flag":true,"ids":[1,2]})");
  // Two spaces per level, one array element to a line, and no line feed at the end.
  EXPECT_EQ(to_text(s, Style::Pretty),
            "{\n  \"rows\": 24,\n  \"cols\": 80,\n  \"who\": \"me\",\n  \"flag\": true,\n"
            "  \"ids\": [\n    1,\n    2\n  ]\n}");
  auto back = from_text<Size>(to_text(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ids, s.ids);
  EXPECT_EQ(back->who, s.who);
  // The direct route to a Value and the route through text must give equal trees.
  EXPECT_EQ(to_value(s), *parse(to_text(s)));
}

TEST(JsonRecord, EnumsAndUnknownFields) {
  // A variant may also be written as a map with the name as key and null as value. Names are
  // matched with case, so "Busy" is unknown, and a key outside the schema is refused with the list
  // of known ones.
  const ErrorCase cases[] = {
      {R"({"name":"a","mood":"busy"})", "ok"},
      {R"({"name":"a","mood":{"busy":null}})", "ok"},
      {R"({"name":"a","mood":"Busy"})", "unknown variant `Busy`, expected `calm` or `busy`"},
      {R"({"name":"a","mood":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"name":"a","other":1})", "unknown field `other`, expected `name` or `mood`"},
      {R"(["a"])", "invalid type: sequence, expected struct Strict"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Strict>(c.text);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().message, c.expected) << c.text;
  }
  // The value busy shows that the writer uses the plain string form, though the reader takes the
  // map form as well.
  Strict s{"n", Mood::Busy};
  EXPECT_EQ(to_text(s), R"({"name":"n","mood":"busy"})");
}

TEST(JsonRecord, FullIntegerRangesRoundTrip) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The largest and smallest 64-bit values must pass unchanged. A detour through double would
  // spoil this one: 2^64-1 has 64 significant bits and a double holds 53.
  EXPECT_EQ(*from_text<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(to_text(uint64_t{UINT64_MAX}), "18446744073709551615");
  EXPECT_EQ(*from_text<int64_t>("-9223372036854775808"), INT64_MIN);
  // One more than the u64 maximum no longer fits an integer, so it is held as a double and refused
  // for its type, not its range. The i32 case differs: 2147483648 still fits a 64-bit integer, so
  // there it is the range that fails.
  EXPECT_EQ(from_text<uint64_t>("18446744073709551616").error().message,
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  EXPECT_EQ(from_text<int32_t>("2147483648").error().message,
            "invalid value: integer `2147483648`, expected i32");
  // An integer has no negative zero, so "-0" is kept as the float -0.0 and an integer field
  // refuses it.
  EXPECT_EQ(from_text<uint32_t>("-0").error().message,
            "invalid type: floating point `-0.0`, expected u32");
}

// ---- the parser ----

TEST(JsonParse, RefusesWhatIsNotStrictJson) {
  // Text that stops too early and text that is wrong get different messages: "nul" is an end of
  // input, "nulx" an unexpected letter. The bytes c0 af are an overlong form of "/", which UTF-8
  // forbids, so they are refused like the stray ff. Comments and trailing commas are not accepted
  // as extensions.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value"},
      {"  ", "EOF while parsing a value"},
      {"{", "EOF while parsing an object"},
      {"[1,]", "trailing comma"},
      {"{\"a\":1,}", "trailing comma"},
      {"01", "invalid number"},
      {"1.", "invalid number"},
      {"-", "EOF while parsing a value"},
      {"1 2", "trailing characters"},
      {"{a:1}", "key must be a string"},
      {"{\"a\" 1}", "expected `:`"},
      {"[1 2]", "expected `,` or `]`"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\\x\"", "invalid escape"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape"},
      {"\"\\ud800\"", "unexpected end of hex escape"},
      {"\"\xff\"", "invalid unicode code point"},
      {"\"\xc0\xaf\"", "invalid unicode code point"},
      {"\"abc", "EOF while parsing a string"},
      {"nul", "EOF while parsing a value"},
      {"nulx", "expected ident"},
      {"1e999", "number out of range"},
      {"// c\n1", "expected value"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_FALSE(r.ok()) << c.text;
    // The guard matters because EXPECT_FALSE does not stop the test, and a result that parsed has
    // no error to read.
    if (!r.ok()) EXPECT_EQ(r.error().message, c.expected) << c.text;
  }
}

TEST(JsonParse, ReportsLineAndColumnOfSyntaxErrors) {
  // The second line is `  "a": tru }`. Counting from 1, the t is column 8 and the u column 10, so
  // column 11 is the space found where the final e was due.
  auto r = parse("{\n  \"a\": tru }");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_EQ(r.error().column, 11u);
}

TEST(JsonParse, RecursionIsBounded) {
  // The brackets are balanced, so depth is the only reason to refuse. The two depths bracket the
  // limit without fixing it: 200 must fail and 100 must pass.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(parse(deep).error().message, "recursion limit exceeded");
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(parse(ok).ok());
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
  auto r = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é")");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->as_string(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
}

TEST(JsonParse, KeepsMemberOrderAndDuplicatesUntilAskedToDedupe) {
  auto raw = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw->as_object().size(), 3u);
  // Lookup agrees with last-wins reading: with two members called "b" it returns the later one, 3.
  EXPECT_EQ(raw->find("b")->as_uint(), 3u);
  auto deduped = parse(R"({"b":1,"a":2,"b":3})", {.dedupe_keys = true});
  ASSERT_EQ(deduped->as_object().size(), 2u);
  // Removing repeats keeps the place of the first "b" and the value of the last, so b stays ahead
  // of a and holds 3.
  EXPECT_EQ(deduped->as_object()[0].first, "b");
  EXPECT_EQ(deduped->as_object()[0].second.as_uint(), 3u);
}

TEST(JsonValue, ObjectsCompareRegardlessOfMemberOrder) {
  EXPECT_EQ(*parse(R"({"a":1,"b":[1,{"c":2,"d":3}]})"), *parse(R"({"b":[1,{"d":3,"c":2}],"a":1})"));
  // An integer and a float are different values even when they are numerically equal.
  EXPECT_FALSE(*parse(R"({"a":1})") == *parse(R"({"a":1.0})"));
  EXPECT_FALSE(*parse(R"([1,2])") == *parse(R"([2,1])"));
}

// Repeated keys: an object compares as the map a last-wins reader sees, and equality holds or
// fails the same way whichever side is on the left.
TEST(JsonValue, EqualityIsSymmetricWhenAKeyRepeats) {
  // Comparing member counts and then looking up keys from one side is not enough. In the first row
  // both objects have two members and each "a" on the left finds an "a" on the right, yet as maps
  // they are {a:2} and {a:2,b:3}. Each pair is therefore compared in both directions.
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2,"b":3})", false},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {R"({"a":1,"a":2})", R"({"a":1})", false},
      {R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})", true},
      {R"({"a":1,"a":1})", R"({"a":1,"b":1})", false},
      {R"({})", R"({"a":1})", false},
  };
  for (const auto& c : cases) {
    const Value a = *parse(c.a);
    const Value b = *parse(c.b);
    EXPECT_EQ(a == b, c.equal) << c.a << " == " << c.b;
    EXPECT_EQ(b == a, c.equal) << c.b << " == " << c.a;
  }
}

// ---- numbers beyond the double range ----

// A number whose value lies beyond the double range is refused when it is large and reads as
// zero when it is tiny, judged by its value and not by the sign of its written exponent.
TEST(JsonParse, OutOfRangeNumbersAreJudgedByTheirValue) {
  // The digits alone make 1e400 and the exponent takes off just one power of ten, so the negative
  // sign says nothing about the size. The largest double is about 1.8e308.
  const std::string huge_with_negative_exponent = "1" + std::string(400, '0') + "e-1";   // 1e399
  // The 1 stands at decimal place 331, well under the smallest double above zero, about 4.9e-324,
  // though no exponent is written.
  const std::string tiny_without_exponent = "0." + std::string(330, '0') + "1";          // 1e-331
  const std::string tiny_with_positive_exponent = "0." + std::string(400, '0') + "1e5";  // 1e-396
  const std::string huge_fraction = "1" + std::string(320, '0') + ".5";                  // 1e320
  // The rows whose exponent has 23 digits overflow any built-in integer type, so the exponent
  // itself must be handled without wrapping round: the first is still too large and the second
  // still zero.
  const struct {
    std::string text;
    bool refused;
  } cases[] = {
      {huge_with_negative_exponent, true},
      {"-" + huge_with_negative_exponent, true},
      {huge_fraction, true},
      {"1e999", true},
      {"1e99999999999999999999999", true},
      {tiny_without_exponent, false},
      {"-" + tiny_without_exponent, false},
      {tiny_with_positive_exponent, false},
      {"1e-400", false},
      {"1e-99999999999999999999999", false},
      {"0." + std::string(400, '0') + "1e400", false},  // 0.1: in range
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // Shortens the long inputs in failure output to their first 20 and last 10 characters, which
    // keeps the sign and the exponent visible.
    SCOPED_TRACE(c.text.size() > 40
                     ? c.text.substr(0, 20) + "..." + c.text.substr(c.text.size() - 10)
                     : c.text);
    if (c.refused) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "number out of range");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      ASSERT_EQ(r->type(), Type::Float);
      EXPECT_LT(std::abs(r->as_float()), 1.0);
      // Leaves out the last row, the only text that contains "e400": 400 zeros after the point and
      // a 1 make 1e-401, and e400 brings that to 0.1. The row "1e-400" does not match, as the
      // minus sign splits the pattern, and is still expected to be zero.
      if (c.text.find("e400") == std::string::npos) EXPECT_EQ(r->as_float(), 0.0);
      // A tiny negative number has to become -0.0. Comparing with 0.0 cannot show this, because
      // the two zeros are equal.
      EXPECT_EQ(std::signbit(r->as_float()), c.text[0] == '-');
    }
  }
}

// ---- the writer ----

TEST(JsonWriter, EscapesLikeTheReaderExpects) {
  const ErrorCase cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"\xc3\xa9/", "\"\xc3\xa9/\""},
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_escaped(out, c.text);
    EXPECT_EQ(out, c.expected) << c.text;
    // Whatever bytes went in, the parser, which refuses bad UTF-8, must accept the result.
    EXPECT_TRUE(parse(out).ok()) << out;
  }
}

TEST(JsonWriter, FloatsKeepAFractionOrExponent) {
  // The text column is an input for stod here, not JSON. 1 becomes "1.0" so that it reads back as
  // a float and not as an integer; 1e20 needs no ".0" because its exponent already marks it.
  const ErrorCase cases[] = {{"1", "1.0"},     {"0.1", "0.1"},   {"1e20", "1e20"},
                             {"-2.5", "-2.5"}, {"1e-7", "1e-7"}, {"123456.0", "123456.0"}};
  for (const auto& c : cases) EXPECT_EQ(format_float(std::stod(c.text)), c.expected);
  // JSON has no notation for infinity, so the writer falls back to null. This value does not
  // survive a round trip.
  EXPECT_EQ(to_text(Value::real(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWriter, PrettyEmptyContainers) {
  // Empty containers stay on one line even when nested, while the array that holds an empty object
  // is still opened over several lines.
  auto v = parse(R"({"a":{},"b":[],"c":[{}]})");
  EXPECT_EQ(to_text(*v, Style::Pretty),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    {}\n  ]\n}");
}

}  // namespace
}  // namespace qel::json

namespace qel::json {
namespace {

TEST(JsonCodec, SetsWriteSortedAndCollapseRepeats) {
  // Repeats in the input are not an error for a set. Its ordering also makes the output
  // independent of the input's: b, a, b comes back as a, b.
  auto r = from_text<std::set<std::string>>(R"(["b","a","b"])");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_text(*r), R"(["a","b"])");
  EXPECT_EQ(from_text<std::set<std::string>>("{}").error().message,
            "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace qel::json
