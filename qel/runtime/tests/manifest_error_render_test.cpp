// How a read error is rendered: the positioned form with the echoed line and caret line, the
// unpositioned form with the key path, and how values are described.

#include <gtest/gtest.h>

#include <cmath>

#include "qel/runtime/tests/manifest_test_support.hpp"
#include "qel/runtime/manifest/model.hpp"
#include "qel/runtime/manifest/read_error.hpp"

namespace qel::runtime::manifest {
namespace {

using testing::read_failure;

struct RenderCase {
  const char* name;
  std::string text;
  std::string expected;  // the whole display text of the manifest error
};

class PositionedRender : public ::testing::TestWithParam<RenderCase> {};

// Compares the whole text, so the gutter width, the caret padding and the final newline all count.
TEST_P(PositionedRender, IsExact) {
  EXPECT_EQ(read_failure(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PositionedRender,
    ::testing::Values(
        RenderCase{"value_marked_by_its_bytes", "[adapter]\nname = \"demo\"\nkind = \"Shell\"\n",
                   "manifest parse error: TOML parse error at line 3, column 8\n"
                   "  |\n"
                   "3 | kind = \"Shell\"\n"
                   "  |        ^^^^^^^\n"
                   "unknown variant `Shell`, expected `harness` or `shell`\n"},
        RenderCase{"missing_key_marks_the_table_header", "[adapter]\nname = \"x\"\n",
                   "manifest parse error: TOML parse error at line 1, column 1\n"
                   "  |\n"
                   "1 | [adapter]\n"
                   "  | ^^^^^^^^^\n"
                   "missing field `version`\n"},
        RenderCase{"root_error_has_no_position", "x = 1\n",
                   "manifest parse error: missing field `adapter`\n"},
        RenderCase{"wide_gutter_for_line_ten", std::string(9, '\n') + "adapter = 5\n",
                   "manifest parse error: TOML parse error at line 10, column 11\n"
                   "   |\n"
                   "10 | adapter = 5\n"
                   "   |           ^\n"
                   "invalid type: integer `5`, expected struct Adapter\n"},
        // Tab and C1 controls are escaped in the echoed line; the caret stays under the item.
        RenderCase{"control_characters_escaped",
                   "[adapter]\nname = \"demo\"\nkind =\t\"Sh\xc2\x85\"\n",
                   "manifest parse error: TOML parse error at line 3, column 8\n"
                   "  |\n"
                   "3 | kind =\\t\"Sh\\u{85}\"\n"
                   "  |         ^^^^^^\n"
                   "unknown variant `Sh\xc2\x85`, expected `harness` or `shell`\n"},
        // A syntax error of the TOML text is rendered the same way; DEL is escaped.
        RenderCase{"syntax_error_with_del", "[adapter]\nname = \"de\x7fmo\"\n",
                   "manifest parse error: TOML parse error at line 2, column 11\n"
                   "  |\n"
                   "2 | name = \"de\\u{7f}mo\"\n"
                   "  |           ^\n"
                   "Error while parsing string: unescaped control characters other than TAB "
                   "(U+0009) are explicitly prohibited\n"},
        RenderCase{"multi_byte_characters_counted_as_one_column",
                   "[adapter]\nname = \"\xc3\xa9\"\nkind = \"\xe2\x9c\x93\"\n",
                   "manifest parse error: TOML parse error at line 3, column 8\n"
                   "  |\n"
                   "3 | kind = \"\xe2\x9c\x93\"\n"
                   "  |        ^^^^^\n"
                   "unknown variant `\xe2\x9c\x93`, expected `harness` or `shell`\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A fresh ReadError has no position. The "in" line appears only when the key path has parts, which
// are joined with dots.
TEST(UnpositionedRender, MessageThenKeyPath) {
  ReadError e;
  e.message = "missing field `name`";
  EXPECT_EQ(e.render(), "missing field `name`\n");
  e.key_path = {"shell", "capabilities", "x"};
  EXPECT_EQ(e.render(), "missing field `name`\nin `shell.capabilities.x`\n");
}

struct FloatCase {
  double value;
  const char* expected;
};

class FloatDescription : public ::testing::TestWithParam<FloatCase> {};

// The text never uses an exponent, whatever the size of the number.
TEST_P(FloatDescription, PlainDecimal) {
  EXPECT_EQ(format_float(GetParam().value), GetParam().expected);
}

// Whole numbers get ".0" so that they still read as floats, and negative zero keeps its sign.
// Small values are written out in full: 1e-7 gives "0.0000001".
INSTANTIATE_TEST_SUITE_P(Cases, FloatDescription,
                         ::testing::Values(FloatCase{1.5, "1.5"}, FloatCase{100, "100.0"},
                                           FloatCase{8, "8.0"}, FloatCase{-0.0, "-0.0"},
                                           FloatCase{0.1, "0.1"}, FloatCase{1e-7, "0.0000001"},
                                           FloatCase{1.2345e20, "123450000000000000000.0"},
                                           FloatCase{-2.5e-3, "-0.0025"}));

// The double nearest to 1e300 is not exactly that power of ten. Expecting a 1 and 300 zeros
// requires the shortest digits that identify the value, padded with zeros, rather than its exact
// binary expansion.
TEST(FloatDescription, HugeAndSpecialValues) {
  EXPECT_EQ(format_float(1e300), "1" + std::string(300, '0') + ".0");
  EXPECT_EQ(format_float(INFINITY), "inf");
  EXPECT_EQ(format_float(-INFINITY), "-inf");
  EXPECT_EQ(format_float(NAN), "NaN");
}

// The source matters for a date: read from text it is described as a map, but from a merged value
// as a string.
TEST(ValueDescription, EachKindAndSource) {
  TomlDateTime dt;
  dt.date = TomlDateTime::Date{1979, 5, 27};
  EXPECT_EQ(describe_value(TomlValue(dt), ValueSource::Text), "map");
  EXPECT_EQ(describe_value(TomlValue(dt), ValueSource::Merged), "string \"1979-05-27\"");
  EXPECT_EQ(describe_value(TomlValue(TomlArray{}), ValueSource::Text), "sequence");
  EXPECT_EQ(describe_value(TomlValue(int64_t{-3}), ValueSource::Text), "integer `-3`");
  // The length 8 keeps the embedded NUL in the string. The last two bytes, C2 9F, are the UTF-8
  // form of the one character U+009F, so they give a single escape.
  EXPECT_EQ(describe_value(TomlValue(std::string("a\0b\r\n\x7f\xc2\x9f", 8)), ValueSource::Text),
            "string \"a\\0b\\r\\n\\u{7f}\\u{9f}\"");
}

}  // namespace
}  // namespace qel::runtime::manifest
