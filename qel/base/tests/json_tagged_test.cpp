// Unions of records: tagged families, tagged bare variants carried inside another record, and
// untagged unions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "qel/base/json.hpp"

namespace qel::json {
namespace {

// Shapes live outside their family: a nested struct with member initializers is not yet
// default-constructible while the family's variant member is being declared.
struct Cat {
  // The name is required in both forms: an object without it is refused, and in the array form it
  // is the first element after the tag.
  std::string name;
  // 9 is what a cat keeps when its text gives no lives, so ["cat","tom"] reads as Cat{"tom", 9}.
  // The writer puts the field out in any case, since its schema entry names no Omit rule.
  uint32_t lives = 9;
  bool operator==(const Cat&) const = default;
};
struct Dog {
  std::string name;
  bool operator==(const Dog&) const = default;
};
// A shape without members is its tag and nothing more. As an object it ignores whatever else is
// there, but as an array it must hold the tag alone, so ["fish",1] is refused with length 1.
struct Fish {
  bool operator==(const Fish&) const = default;
};
struct Pet {
  // The order of the alternatives is a contract with the tag list of TaggedSchema<Pet>: index 0
  // goes with "cat", 1 with "dog", 2 with "fish". Reordering one without the other changes which
  // shape a tag selects.
  std::variant<Cat, Dog, Fish> value;
  bool operator==(const Pet&) const = default;
};

// A bare variant whose members sit among those of the record that carries it.
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Busy {
  std::string by;
  bool operator==(const Busy&) const = default;
};
using Role = std::variant<Idle, Busy>;
// The id and the role's own members share one JSON object, which the plain field list cannot
// express, so this record has a hand-written codec below.
struct Seat {
  uint32_t id = 0;
  Role role;
  bool operator==(const Seat&) const = default;
};

struct Square {
  uint32_t side = 0;
  bool operator==(const Square&) const = default;
};
struct Rect {
  uint32_t w = 0;
  uint32_t h = 0;
  bool operator==(const Rect&) const = default;
};
// Here the order of alternatives decides the result. Rect is tried before Square, so a text that
// carries the members of both becomes a Rect.
struct Shape {
  std::variant<Rect, Square> value;
  bool operator==(const Shape&) const = default;
};

}  // namespace

// The schema sits outside the unnamed namespace because a specialization has to be declared in a
// namespace that encloses its primary template, which is qel::json here.
template <>
struct TaggedSchema<Pet> {
  static constexpr std::string_view name = "Pet";
  // The reader finds this key at any position among the members, while the writer puts it first.
  static constexpr std::string_view tag_key = "kind";
  // Matched to the variant's alternatives by position and compared with case: "Dog" is an unknown
  // variant. The list is also printed in that error, in this order.
  static constexpr std::array<std::string_view, 3> tags{"cat", "dog", "fish"};
};
template <>
struct Schema<Cat> {
  // This text goes into the reader's messages as it stands: the one for Dog appears as "expected
  // struct variant Pet::Dog with 1 element".
  static constexpr std::string_view name = "variant Pet::Cat";
  // The order here is the order of the written members and of the array elements after the tag, so
  // ["cat","tom",3] gives name "tom" and lives 3.
  static constexpr auto fields =
      std::tuple{required<&Cat::name>("name"), defaulted<&Cat::lives>("lives")};
};
template <>
struct Schema<Dog> {
  static constexpr std::string_view name = "variant Pet::Dog";
  static constexpr auto fields = std::tuple{required<&Dog::name>("name")};
};

// Specialized for the variant itself and not for a record around it, so the same codec serves a
// Role standing alone and one whose members are merged into a Seat.
template <>
struct TaggedSchema<Role> {
  static constexpr std::string_view name = "Role";
  static constexpr std::string_view tag_key = "role";
  static constexpr std::array<std::string_view, 2> tags{"idle", "busy"};
  // Turns off the tag-first array form: ["busy","x"] is an invalid type for a Role, whereas
  // ["dog","a"] is accepted for a Pet.
  static constexpr bool allow_array = false;
};
template <>
struct Schema<Busy> {
  static constexpr std::string_view name = "Role::Busy";
  static constexpr auto fields = std::tuple{required<&Busy::by>("by")};
};

// Written as {"id":N,"role":...,<the role's fields>}.
template <>
struct Codec<Seat> {
  static std::string expected() { return "struct Seat"; }
  // Reads the id by hand and then gives the role codec the same object. On an error, out may
  // already hold the new id, so a caller must not use it after a failure.
  static ReadStatus read(const Value& v, Seat& out, const ReadOptions& opts) {
    if (!v.is_object()) return Err{invalid_type(v, expected())};
    // A null pointer means the key is absent. It is turned into the missing-field error before the
    // pointer is dereferenced.
    const Value* id = v.find("id");
    if (!id) return Err{missing_field("id")};
    auto r = Codec<uint32_t>::read(*id, out.id, opts);
    if (!r) return r;
    // The whole object is passed, not a member of it, because the tag and the role's fields lie
    // beside "id". This works only while the role ignores members it does not know, "id" among
    // them.
    return Codec<Role>::read(v, out.role, opts);
  }
  template <class W>
  static void write(W& w, const Seat& s) {
    // The carrier opens and closes the object, and write_members adds only the tag and the fields.
    // Calling the role's full writer here would be wrong, as a second object cannot start where a
    // key is due.
    w.begin_object();
    w.key("id");
    w.u64(s.id);
    Codec<Role>::write_members(w, s.role);
    w.end_object();
  }
};

// No tag and no list of keys: the name serves the one message given when no shape reads.
template <>
struct UntaggedSchema<Shape> {
  static constexpr std::string_view name = "Shape";
};
template <>
struct Schema<Square> {
  static constexpr std::string_view name = "Square";
  static constexpr auto fields = std::tuple{required<&Square::side>("side")};
};
// Both sides are required, which is what lets {"w":2,"side":4} fail as a Rect and go on to Square.
template <>
struct Schema<Rect> {
  static constexpr std::string_view name = "Rect";
  static constexpr auto fields = std::tuple{required<&Rect::w>("w"), required<&Rect::h>("h")};
};

namespace {

struct ErrorCase {
  const char* text;
  const char* expected;  // "ok" or the reader's error text
};

// Folds success and failure into one string so that a table can state either outcome. A successful
// read yields "ok" and drops the value, so tests that care about the value call from_text
// themselves.
template <class T>
std::string read_error(std::string_view text, Duplicates d = Duplicates::Refuse) {
  auto r = from_text<T>(text, {d});
  return r.ok() ? std::string("ok") : r.error().message;
}

// Taking the array by reference lets N be deduced, so a table can grow without a count to keep in
// step.
template <class T, size_t N>
void expect_errors(const ErrorCase (&cases)[N], Duplicates d = Duplicates::Refuse) {
  for (const ErrorCase& c : cases) EXPECT_EQ(read_error<T>(c.text, d), c.expected) << c.text;
}

// Writes the value, compares the text and reads it back as an equal value.
template <class T>
void expect_round_trip(const T& value, std::string_view text) {
  // The text is compared first, so a writer and reader that are wrong in the same way cannot
  // cancel each other out.
  std::string written = to_text(value);
  EXPECT_EQ(written, text);
  auto back = from_text<T>(written);
  // A failed ASSERT leaves only this helper, which is enough to keep the dereference below from
  // running on an error.
  ASSERT_TRUE(back.ok()) << back.error().message << " in " << written;
  EXPECT_TRUE(*back == value) << written;
  // Building a Value directly has to give the same tree as writing text and parsing it.
  EXPECT_EQ(to_value(value), *parse(written));
}

TEST(JsonTagged, WritesTagFirstThenFields) {
  expect_round_trip(Pet{Cat{"tom", 3}}, R"({"kind":"cat","name":"tom","lives":3})");
  expect_round_trip(Pet{Dog{"rex"}}, R"({"kind":"dog","name":"rex"})");
  expect_round_trip(Pet{Fish{}}, R"({"kind":"fish"})");
}

// The second case stops before lives and gets the default 9; the third has only the tag, which is
// the full form of a fish.
TEST(JsonTagged, ReadsTheArrayFormAsTagThenFieldsInOrder) {
  EXPECT_EQ(*from_text<Pet>(R"(["cat","tom",3])"), (Pet{Cat{"tom", 3}}));
  EXPECT_EQ(*from_text<Pet>(R"(["cat","tom"])"), (Pet{Cat{"tom", 9}}));
  EXPECT_EQ(*from_text<Pet>(R"(["fish"])"), Pet{Fish{}});
}

TEST(JsonTagged, ReaderErrors) {
  // Once the tag has chosen a shape, only that shape's fields are checked: a dog may carry
  // "lives":"x" or repeat "other", but not repeat "name". In the array form the tag is left out of
  // the count, so ["dog"] has length 0 and ["dog","a","b"] has length 2.
  const ErrorCase cases[] = {
      {R"({"name":"a","kind":"dog"})", "ok"},
      {R"({"kind":"dog","name":"a","lives":"x","other":[1]})", "ok"},
      {R"({"kind":"dog","name":"a","other":1,"other":2})", "ok"},
      {R"({"kind":"fish","name":"a"})", "ok"},
      {R"({"name":"a"})", "missing field `kind`"},
      {R"({"kind":"dog","kind":"dog","name":"a"})", "duplicate field `kind`"},
      {R"({"kind":"dog","name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"kind":"dog"})", "missing field `name`"},
      {R"({"kind":"Dog","name":"a"})",
       "unknown variant `Dog`, expected one of `cat`, `dog`, `fish`"},
      {R"({"kind":7,"name":"a"})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"kind":null,"name":"a"})", "invalid type: null, expected variant identifier"},
      {R"({"kind":"cat","name":"a","lives":-1})", "invalid value: integer `-1`, expected u32"},
      {R"("cat")", "invalid type: string \"cat\", expected internally tagged enum Pet"},
      {R"(null)", "invalid type: null, expected internally tagged enum Pet"},
      {R"([])", "invalid length 0, expected internally tagged enum Pet"},
      {R"(["dog"])", "invalid length 0, expected struct variant Pet::Dog with 1 element"},
      {R"(["dog","a"])", "ok"},
      {R"(["dog","a","b"])", "invalid length 2, expected fewer elements in array"},
      {R"(["fish",1])", "invalid length 1, expected fewer elements in array"},
      {R"(["bird","a"])", "unknown variant `bird`, expected one of `cat`, `dog`, `fish`"},
      {R"([7,"a"])", "invalid type: integer `7`, expected variant identifier"},
  };
  expect_errors<Pet>(cases);
}

TEST(JsonTagged, RepeatedTagFollowsTheDuplicatesOption) {
  EXPECT_EQ(read_error<Pet>(R"({"kind":"cat","name":"a","kind":"dog"})", Duplicates::Refuse),
            "duplicate field `kind`");
  // The later tag decides the shape, and the name given before it is still used: the object
  // becomes a dog named "a".
  auto last = from_text<Pet>(R"({"kind":"cat","name":"a","kind":"dog"})", {Duplicates::LastWins});
  ASSERT_TRUE(last.ok()) << last.error().message;
  EXPECT_EQ(*last, Pet{Dog{"a"}});
}

TEST(JsonTagged, BareVariantSitsAmongTheMembersOfItsCarrier) {
  expect_round_trip(Seat{3, Idle{}}, R"({"id":3,"role":"idle"})");
  expect_round_trip(Seat{3, Busy{"x"}}, R"({"id":3,"role":"busy","by":"x"})");
  expect_round_trip(Role{Busy{"x"}}, R"({"role":"busy","by":"x"})");

  // The members may come in any order, and an idle role ignores a stray "by". A missing tag is
  // reported like a missing field, and with only two tags the message reads "`idle` or `busy`"
  // instead of "one of".
  const ErrorCase seats[] = {
      {R"({"role":"busy","extra":[1],"by":"a","id":3})", "ok"},
      {R"({"id":3,"role":"idle","by":"x"})", "ok"},
      {R"({"id":3})", "missing field `role`"},
      {R"({"id":3,"role":"busy"})", "missing field `by`"},
      {R"({"id":3,"role":"owner"})", "unknown variant `owner`, expected `idle` or `busy`"},
      {R"({"id":3,"role":1})", "invalid type: integer `1`, expected variant identifier"},
  };
  expect_errors<Seat>(seats);

  const ErrorCase roles[] = {
      {R"(["busy","x"])", "invalid type: sequence, expected internally tagged enum Role"},
      {R"("idle")", "invalid type: string \"idle\", expected internally tagged enum Role"},
  };
  expect_errors<Role>(roles);
}

TEST(JsonUntagged, TakesTheFirstShapeThatReads) {
  expect_round_trip(Shape{Square{4}}, R"({"side":4})");
  expect_round_trip(Shape{Rect{2, 3}}, R"({"w":2,"h":3})");
  // Both shapes fit: the first declared wins.
  auto both = from_text<Shape>(R"({"side":4,"w":2,"h":3})");
  ASSERT_TRUE(both.ok());
  // Index 0 is Rect. Square would read as well, since "side" is there, but it is not reached.
  EXPECT_EQ(both->value.index(), 0u);
  // A failed first attempt leaves nothing behind in the second.
  auto second = from_text<Shape>(R"({"w":2,"side":4})");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, Shape{Square{4}});

  // The reason each shape failed is lost: a missing "h", a string for "side" and a bare number all
  // give the same text. Broken JSON differs, because parsing fails before a shape is tried and its
  // own error comes through.
  const ErrorCase cases[] = {
      {R"({"w":2})", "data did not match any variant of untagged enum Shape"},
      {R"({"side":"4"})", "data did not match any variant of untagged enum Shape"},
      {R"(7)", "data did not match any variant of untagged enum Shape"},
      {R"({"side":1)", "EOF while parsing an object"},
  };
  expect_errors<Shape>(cases);
}

}  // namespace
}  // namespace qel::json
