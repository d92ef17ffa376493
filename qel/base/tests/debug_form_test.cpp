/*
 * Checks the text that values take in debug output: strings quoted and escaped, lists in brackets,
 * options as Some or None, and named records built field by field. The builders gather parts
 * through chained calls and give the text at finish, formatting each part by the same rules as a
 * lone value. That is why nesting works to any depth tried here.
 */
#include "qel/base/debug_form.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qel {
namespace {

// An outcome with a debug form of its own, nested inside builders, lists and options.
struct Sent {
  uint64_t bytes = 0;
  // A member of this name is what lets the formatter take the type inside lists, options and
  // builders.
  std::string debug_form() const { return DebugStruct("Sent").field("bytes", bytes).finish(); }
};

TEST(DebugForm, Values) {
  const std::vector<std::string> two{"a", "b\"c"};
  const std::vector<std::string> none_listed;
  EXPECT_EQ(debug_form(std::string("x\ny")), R"("x\ny")");
  EXPECT_EQ(debug_form(true), "true");
  // The largest uint64_t; a detour through a signed type would print -1.
  EXPECT_EQ(debug_form(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(debug_form(int32_t{-3}), "-3");
  EXPECT_EQ(debug_form(two), R"(["a", "b\"c"])");
  EXPECT_EQ(debug_form(none_listed), "[]");
  EXPECT_EQ(debug_form(std::optional<std::string>("v")), R"(Some("v"))");
  EXPECT_EQ(debug_form(std::optional<uint64_t>()), "None");
  EXPECT_EQ(debug_form(std::optional<std::vector<std::string>>(two)), R"(Some(["a", "b\"c"]))");
}

TEST(DebugForm, VariantShapes) {
  // With no items the parentheses are left out, as the braces are for a record without fields.
  EXPECT_EQ(DebugTuple("Refused").finish(), "Refused");
  EXPECT_EQ(DebugTuple("Failed").item(std::string("open a: gone")).finish(),
            R"(Failed("open a: gone"))");
  EXPECT_EQ(DebugTuple("Pair").item(uint64_t{1}).item(std::string("b")).finish(),
            R"(Pair(1, "b"))");
  EXPECT_EQ(DebugStruct("Detached").finish(), "Detached");
  EXPECT_EQ(
      DebugStruct("Answered").field("subnet", std::string("home")).field("serving", true).finish(),
      R"(Answered { subnet: "home", serving: true })");
  EXPECT_EQ(DebugStruct("Staged")
                .field("version", uint64_t{7})
                .field("from", std::optional<std::string>())
                .field("notes", std::vector<std::string>{"x"})
                .finish(),
            R"(Staged { version: 7, from: None, notes: ["x"] })");
}

TEST(DebugForm, NestedRecordsUseTheirOwnForm) {
  EXPECT_EQ(debug_form(Sent{42}), "Sent { bytes: 42 }");
  EXPECT_EQ(DebugTuple("Ok").item(Sent{1}).finish(), "Ok(Sent { bytes: 1 })");
  EXPECT_EQ(debug_form(std::vector<Sent>{{1}, {2}}), "[Sent { bytes: 1 }, Sent { bytes: 2 }]");
  EXPECT_EQ(debug_form(std::optional<Sent>(Sent{3})), "Some(Sent { bytes: 3 })");
  // field_form puts its text in as it stands, where field would have quoted the string.
  EXPECT_EQ(DebugStruct("Wrap").field_form("raw", "Already").finish(), "Wrap { raw: Already }");
}

}  // namespace
}  // namespace qel
