// Command templates: words first, then keys, so a value stays one argument.

#include "qel/runtime/command_template.hpp"

#include <gtest/gtest.h>

namespace qel::runtime {
namespace {

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct TokenCase {
  const char* name;
  std::string text;
  std::vector<std::string> tokens;
};

class Tokenize : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokenize, Words) {
  EXPECT_EQ(tokenize_command_template(GetParam().text), GetParam().tokens);
}

// A quoted empty pair is an argument when it stands alone but vanishes inside a word. An open
// quote runs to the end of the text without an error, and a backslash doesn't escape the blank
// after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tokenize,
    ::testing::Values(TokenCase{"empty", "", {}}, TokenCase{"blanks_only", " \t\n ", {}},
                      TokenCase{"two_blanks", "a  b", {"a", "b"}},
                      TokenCase{"trailing_empty_quotes", "a \"\"", {"a", ""}},
                      TokenCase{"quotes_join", "a\"\"b", {"ab"}},
                      TokenCase{"quoted_blank", "\"a b\"c", {"a bc"}},
                      TokenCase{"open_quote_at_end", "x \"a b", {"x", "a b"}},
                      TokenCase{"backslash_is_plain", "a\\ b", {"a\\", "b"}},
                      TokenCase{"unicode_space_separates", "a\u3000b\u00a0c", {"a", "b", "c"}}),
    [](const auto& info) { return std::string(info.param.name); });

// No key x is given, so success also shows that braces inside an inserted value are not looked up.
TEST(RenderCommand, ValueWithBlanksAndQuotesStaysOneArgument) {
  Vars vars{{"body", "hi \"there\"; rm -rf / {x}"}, {"from", "peer"}};
  auto words = render_command("notify --from={from} {body}", vars);
  ASSERT_TRUE(words);
  EXPECT_EQ(*words,
            (std::vector<std::string>{"notify", "--from=peer", "hi \"there\"; rm -rf / {x}"}));
}

struct KeyErrorCase {
  const char* name;
  std::string text;
  std::string expected;
};

class RenderErrors : public ::testing::TestWithParam<KeyErrorCase> {};

// The error quotes the whole template, not just the word that failed.
TEST_P(RenderErrors, MissingKeyText) {
  Vars vars{{"a", "1"}};
  auto words = render_command(GetParam().text, vars);
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().to_string(), GetParam().expected);
}

// The unclosed key has twenty letters, a to t, and is reported by its first sixteen, a to p. The
// template after it is quoted uncut.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderErrors,
    ::testing::Values(
        KeyErrorCase{"unclosed_brace_cut_at_sixteen", "run {abcdefghijklmnopqrst",
                     "no value for substitution key {abcdefghijklmnop} in command: run "
                     "{abcdefghijklmnopqrst"},
        KeyErrorCase{"absent_key_in_tenth_word", "1 2 3 4 5 6 7 8 9 {zz}",
                     "no value for substitution key {zz} in command: 1 2 3 4 5 6 7 8 9 {zz}"},
        KeyErrorCase{"empty_key", "x {}", "no value for substitution key {} in command: x {}"}),
    [](const auto& info) { return std::string(info.param.name); });

// The value of a is the text "{a}", so the result equals the template. A second scan of inserted
// text would find the same key again.
TEST(SubstituteKeys, LoneClosingBraceKeptAndValuesNotRescanned) {
  Vars vars{{"a", "{a}"}};
  EXPECT_EQ(*substitute_keys("x} {a}{a}", vars), "x} {a}{a}");
}

}  // namespace
}  // namespace qel::runtime
