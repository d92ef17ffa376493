// The generic reader and writer of record families, on a small family of its own.
#include "qel/net/net/tagged_union.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace qel::net {
namespace {

// Shapes live outside their family: a nested struct with member initializers is not yet
// default-constructible while the family's variant member is being declared.
struct Cat {
  std::string name;
  // The schema marks this field as defaulted, so a cat may arrive without it, unlike its name.
  uint32_t lives = 9;
  bool operator==(const Cat&) const = default;
};
struct Dog {
  std::string name;
  bool operator==(const Dog&) const = default;
};
struct Pet {
  using Cat = net::Cat;
  using Dog = net::Dog;

  // The order of the alternatives must match the order of the tags in TaggedSchema<Pet>.
  std::variant<Cat, Dog> value;
  bool operator==(const Pet&) const = default;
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
struct Shape {
  using Square = net::Square;
  using Rect = net::Rect;

  // Rect stands before Square, and the untagged reader tries them in this order, so swapping them
  // would change which shape wins when both fit.
  std::variant<Rect, Square> value;
  bool operator==(const Shape&) const = default;
};

}  // namespace

template <>
struct TaggedSchema<Pet> {
  static constexpr std::string_view name = "Pet";
  static constexpr std::string_view tag_key = "kind";
  // The codec uses a tag's position as the variant index: "dog" is at 1, which selects Dog. A tag
  // count that differs from the number of alternatives fails to compile.
  static constexpr std::array<std::string_view, 2> tags{"cat", "dog"};
};
// Having a name but no tags selects the untagged codec, which puts this name in its mismatch
// error.
template <>
struct UntaggedSchema<Shape> {
  static constexpr std::string_view name = "Shape";
};

}  // namespace qel::net

namespace qel::json {
template <>
struct Schema<qel::net::Pet::Cat> {
  using C = qel::net::Pet::Cat;
  static constexpr std::string_view name = "variant Pet::Cat";
  static constexpr auto fields =
      std::tuple{required<&C::name>("name"), defaulted<&C::lives>("lives")};
};
template <>
struct Schema<qel::net::Pet::Dog> {
  using D = qel::net::Pet::Dog;
  // The "variant " prefix is what makes the length error below read "struct variant Pet::Dog".
  static constexpr std::string_view name = "variant Pet::Dog";
  static constexpr auto fields = std::tuple{required<&D::name>("name")};
};
template <>
struct Schema<qel::net::Shape::Square> {
  using S = qel::net::Shape::Square;
  static constexpr std::string_view name = "Square";
  static constexpr auto fields = std::tuple{required<&S::side>("side")};
};
template <>
struct Schema<qel::net::Shape::Rect> {
  using R = qel::net::Shape::Rect;
  static constexpr std::string_view name = "Rect";
  static constexpr auto fields = std::tuple{required<&R::w>("w"), required<&R::h>("h")};
};
}  // namespace qel::json

namespace qel::net {
namespace {

using testing::ErrorCase;
using testing::expect_errors;
using testing::expect_round_trip;

TEST(TaggedUnion, WritesTagFirstThenFieldsAndReadsBothForms) {
  expect_round_trip(Pet{Pet::Cat{"tom", 3}}, R"({"kind":"cat","name":"tom","lives":3})");
  expect_round_trip(Pet{Pet::Dog{"rex"}}, R"({"kind":"dog","name":"rex"})");
}

TEST(TaggedUnion, ReaderErrors) {
  // Each input is paired with its expected error text, or "ok" when it must read. Keys the chosen
  // shape does not know are skipped, even when repeated or of the wrong type for another shape,
  // such as "lives" on a dog. For arrays the codec strips the tag first, so lengths count only
  // what follows it: ["dog"] leaves 0 elements, and ["dog","a","b"] leaves 2 where Dog takes 1.
  const ErrorCase cases[] = {
      {R"({"name":"a","kind":"dog"})", "ok"},
      {R"({"kind":"dog","name":"a","lives":"x","other":[1]})", "ok"},
      {R"({"kind":"dog","name":"a","other":1,"other":2})", "ok"},
      {R"({"name":"a"})", "missing field `kind`"},
      {R"({"kind":"dog","kind":"dog","name":"a"})", "duplicate field `kind`"},
      {R"({"kind":"dog","name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"kind":"dog"})", "missing field `name`"},
      {R"({"kind":"Dog","name":"a"})", "unknown variant `Dog`, expected `cat` or `dog`"},
      {R"({"kind":7,"name":"a"})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"kind":null,"name":"a"})", "invalid type: null, expected variant identifier"},
      {R"({"kind":"cat","name":"a","lives":-1})", "invalid value: integer `-1`, expected u32"},
      {R"("cat")", "invalid type: string \"cat\", expected internally tagged enum Pet"},
      {R"(null)", "invalid type: null, expected internally tagged enum Pet"},
      {R"([])", "invalid length 0, expected internally tagged enum Pet"},
      {R"(["dog"])", "invalid length 0, expected struct variant Pet::Dog with 1 element"},
      {R"(["dog","a"])", "ok"},
      {R"(["dog","a","b"])", "invalid length 2, expected fewer elements in array"},
      {R"(["cat","a"])", "ok"},
      {R"(["bird","a"])", "unknown variant `bird`, expected `cat` or `dog`"},
  };
  expect_errors<Pet>(cases);
}

TEST(UntaggedUnion, TakesTheFirstShapeThatReads) {
  // Rect is tried first and fails because "w" and "h" are missing, so the reader goes on to
  // Square.
  expect_round_trip(Shape{Shape::Square{4}}, R"({"side":4})");
  expect_round_trip(Shape{Shape::Rect{2, 3}}, R"({"w":2,"h":3})");
  // Both shapes fit: the first declared wins.
  auto both = read_ndjson_line<Shape>(R"({"side":4,"w":2,"h":3})");
  // An assertion that ends the test here keeps the next line from dereferencing a failed result.
  ASSERT_TRUE(both.ok());
  // Index 0 is Rect; the extra "side" key does not stop it from reading.
  EXPECT_EQ(both->value.index(), 0u);
  // A failed first attempt leaves nothing behind in the second.
  auto second = read_ndjson_line<Shape>(R"({"w":2,"side":4})");
  ASSERT_TRUE(second.ok());
  // Rect fails here for want of "h". Each attempt fills a local shape that is moved into the
  // variant only on success, so the 2 read for "w" is dropped with it.
  EXPECT_EQ(*second, Shape{Shape::Square{4}});

  // The first three inputs are complete JSON that fits neither shape, and they share one message
  // because the reasons of each shape are discarded. The last is cut off, so it fails as JSON text
  // before any shape is tried.
  const ErrorCase cases[] = {
      {R"({"w":2})", "data did not match any variant of untagged enum Shape"},
      {R"({"side":"4"})", "data did not match any variant of untagged enum Shape"},
      {R"(7)", "data did not match any variant of untagged enum Shape"},
      {R"({"side":1)", "EOF while parsing an object"},
  };
  expect_errors<Shape>(cases);
}

}  // namespace
}  // namespace qel::net
