// Maps keyed by text: a repeated key follows the reader's duplicate rule, at whatever depth the
// map stands, just as a record's repeated field does.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"

namespace qel::json {
namespace {

using Counts = std::map<std::string, uint32_t>;

struct Holder {
  std::string name;
  Counts counts;
};

// The same map declared as one whose repeated key keeps its later value.
struct LaterHolder {
  Counts counts;
  std::optional<Counts> extra;
};

}  // namespace

template <>
struct Schema<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::tuple{
      required<&Holder::name>("name"),
      required<&Holder::counts>("counts"),
  };
};

template <>
struct Schema<LaterHolder> {
  static constexpr std::string_view name = "LaterHolder";
  static constexpr auto fields = std::tuple{
      required<&LaterHolder::counts, LaterValueWins<Counts>>("counts"),
      optional<&LaterHolder::extra, LaterValueWins<std::optional<Counts>>>("extra", Omit::IfNone),
  };
};

namespace {

enum class Shape { Map, InRecord, InArray, InMap };

// What was read, written back compactly, or the reader's error text.
template <class T>
std::string read_as(std::string_view text, Duplicates duplicates) {
  auto r = from_text<T>(text, {duplicates});
  return r.ok() ? to_text(*r) : r.error().message;
}

std::string read(Shape shape, std::string_view text, Duplicates duplicates) {
  switch (shape) {
    case Shape::Map:
      return read_as<Counts>(text, duplicates);
    case Shape::InRecord:
      return read_as<Holder>(text, duplicates);
    case Shape::InArray:
      return read_as<std::vector<Counts>>(text, duplicates);
    case Shape::InMap:
      return read_as<std::map<std::string, Counts>>(text, duplicates);
  }
  return "unknown shape";
}

TEST(JsonMap, ARepeatedKeyFollowsTheDuplicateRule) {
  constexpr Duplicates Refuse = Duplicates::Refuse;
  constexpr Duplicates LastWins = Duplicates::LastWins;
  struct Case {
    const char* what;
    Shape shape;
    const char* text;
    Duplicates duplicates;
    const char* expected;  // the map as read, written back; or the error
  };
  const Case cases[] = {
      {"distinct keys", Shape::Map, R"({"b":2,"a":1})", Refuse, R"({"a":1,"b":2})"},
      {"a key twice", Shape::Map, R"({"a":1,"a":2})", Refuse, "duplicate field `a`"},
      {"a key twice, apart", Shape::Map, R"({"a":1,"b":2,"a":3})", Refuse, "duplicate field `a`"},
      {"a key twice, once escaped", Shape::Map, R"({"a":1,"\u0061":2})", Refuse,
       "duplicate field `a`"},
      {"the empty key twice", Shape::Map, R"({"":1,"":2})", Refuse, "duplicate field ``"},
      {"a bad first value is found before the repeat", Shape::Map, R"({"a":"x","a":2})", Refuse,
       "invalid type: string \"x\", expected u32"},
      {"last wins", Shape::Map, R"({"b":1,"a":2,"b":3})", LastWins, R"({"a":2,"b":3})"},
      {"last wins without reading the earlier value", Shape::Map, R"({"a":"x","a":2})", LastWins,
       R"({"a":2})"},
      {"last wins, and the last value is read", Shape::Map, R"({"a":1,"a":"x"})", LastWins,
       "invalid type: string \"x\", expected u32"},

      {"in a record", Shape::InRecord, R"({"name":"n","counts":{"a":1,"a":2}})", Refuse,
       "duplicate field `a`"},
      {"in a record's array form", Shape::InRecord, R"(["n",{"a":1,"a":2}])", Refuse,
       "duplicate field `a`"},
      {"in a record, last wins", Shape::InRecord, R"({"name":"n","counts":{"a":1,"a":2}})",
       LastWins, R"({"name":"n","counts":{"a":2}})"},
      {"the record's own field twice", Shape::InRecord,
       R"({"name":"n","counts":{},"counts":{"a":1}})", Refuse, "duplicate field `counts`"},

      {"one key in two maps of an array", Shape::InArray, R"([{"a":1},{"a":2}])", Refuse,
       R"([{"a":1},{"a":2}])"},
      {"in the second map of an array", Shape::InArray, R"([{"a":1},{"b":2,"b":3}])", Refuse,
       "duplicate field `b`"},
      {"in an array, last wins", Shape::InArray, R"([{"a":1},{"b":2,"b":3}])", LastWins,
       R"([{"a":1},{"b":3}])"},

      {"in a map inside a map", Shape::InMap, R"({"o":{"a":1},"p":{"a":1,"a":2}})", Refuse,
       "duplicate field `a`"},
      {"an outer key twice", Shape::InMap, R"({"o":{"a":1},"o":{"b":2}})", Refuse,
       "duplicate field `o`"},
      {"inner and outer, last wins", Shape::InMap, R"({"o":{"a":1},"o":{"b":2,"b":3}})", LastWins,
       R"({"o":{"b":3}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.shape, c.text, c.duplicates), c.expected) << c.what;
}

// A reader that takes a value already parsed sees the repeats the text held, and applies the
// same rule to them.
TEST(JsonMap, AParsedValueKeepsItsRepeatsForTheReader) {
  auto value = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(value.ok());
  auto refused = from_value<Counts>(*value);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "duplicate field `a`");
  auto last = from_value<Counts>(*value, {Duplicates::LastWins});
  ASSERT_TRUE(last.ok()) << last.error().message;
  EXPECT_EQ(*last, (Counts{{"a", 2}}));
}

// A map declared with LaterValueWins keeps the later value of a repeated key under either rule
// for the record around it; each value is still read, and the record's own fields given twice
// are still refused.
TEST(JsonMap, AMapDeclaredLaterValueWinsKeepsTheLaterValueUnderEitherRule) {
  struct Case {
    const char* what;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"a key twice", R"({"counts":{"b":1,"a":2,"b":3}})", R"({"counts":{"a":2,"b":3}})"},
      {"a key twice in the optional map", R"({"counts":{},"extra":{"a":1,"a":2}})",
       R"({"counts":{},"extra":{"a":2}})"},
      {"the optional map null", R"({"counts":{},"extra":null})", R"({"counts":{}})"},
      {"a bad earlier value", R"({"counts":{"a":"x","a":2}})",
       "invalid type: string \"x\", expected u32"},
      {"a bad later value", R"({"counts":{"a":1,"a":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {"the array form", R"([{"a":1,"a":2}])", R"({"counts":{"a":2}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_as<LaterHolder>(c.text, Duplicates::Refuse), c.expected) << c.what;
    EXPECT_EQ(read_as<LaterHolder>(c.text, Duplicates::LastWins), c.expected) << c.what;
  }
  EXPECT_EQ(read_as<LaterHolder>(R"({"counts":{"a":1},"counts":{"a":2}})", Duplicates::Refuse),
            "duplicate field `counts`");
}

}  // namespace
}  // namespace qel::json
