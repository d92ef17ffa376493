// Every reader's error texts, as tables of cases over both sources: manifest file text and a
// merged TOML value.

#include <gtest/gtest.h>

#include "qel/runtime/tests/manifest_test_support.hpp"
#include "qel/runtime/manifest/model.hpp"
#include "qel/runtime/manifest/toml_parse.hpp"

namespace qel::runtime::manifest {
namespace {

using testing::kAdapterTable;
using testing::message_line;
using testing::read_failure;

// One failing manifest and the message it must give. The text under test is assembled by `compose`
// from the two fragments, so a case states only what matters to it. `with_adapter` comes last and
// has a default, which lets the brace lists below leave it out when the shared adapter table is
// wanted.
struct TextCase {
  // Becomes the test's name suffix through the lambda at the end of each suite, so it must be
  // unique within its suite and hold only letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // Bare keys have to come first: in TOML a key that follows a `[table]` header belongs to that
  // table, so `hooks = 5` placed after `[adapter]` would be an adapter key instead of a top-level
  // one.
  std::string before;  // top-level keys, written before [adapter]
  std::string after;   // tables written after [adapter]
  std::string expected;
  // Set to false when the case writes its own adapter table or tests its absence. Leaving it true
  // there would either define `adapter` twice or supply the table that should be missing.
  bool with_adapter = true;
};

// Joins the fragments in the order TOML needs. The added newline ends the last top-level line, so
// `before` can be written without one: "hooks_integer" becomes `hooks = 5`, a line break, then the
// shared adapter table. With an empty `before` the text merely starts with a blank line.
std::string compose(const TextCase& c) {
  return c.before + "\n" + (c.with_adapter ? std::string(kAdapterTable) : "") + c.after;
}

// The fixture has no state of its own; it exists so that the suites below can share one test body
// while grouping their cases by manifest table.
class TextSourceErrors : public ::testing::TestWithParam<TextCase> {};

// Runs one case through the text source. An empty failure text means the read went through, and
// the ASSERT stops there so that `message_line` is not asked to pick a line from nothing. Only the
// message line is compared, because the rest of the failure text depends on where the fault sits;
// the full text is printed on a mismatch.
TEST_P(TextSourceErrors, MessageLineIsExact) {
  const TextCase& c = GetParam();
  std::string failure = read_failure(compose(c));
  ASSERT_FALSE(failure.empty()) << "expected a failure";
  EXPECT_EQ(message_line(failure), c.expected) << failure;
}

// An adapter of kind `shell` with the three required fields `name`, `version` and
// `min_qel_core_version` filled in, so that the fault a shell case reports comes from its
// `[shell]` table and not from the adapter. The final newline matters, since a table header is
// appended directly to it.
const std::string kShellAdapter =
    "[adapter]\nname = \"s\"\nkind = \"shell\"\nversion = \"1\"\nmin_qel_core_version = \"0\"\n";

// Builds a case whose body lands inside `[shell]`. The whole text goes into `after`, and
// `with_adapter` is false because `kShellAdapter` already defines `[adapter]`. The body may open
// subtables of its own, as the capability cases do with `[shell.capabilities.c]`, but plain shell
// keys must precede them.
TextCase shell_case(const char* name, std::string shell_body, std::string expected) {
  return {name, "", kShellAdapter + "[shell]\n" + shell_body, std::move(expected), false};
}

// Wrong shapes at the top level. Records are named as `struct X`, name-keyed tables as `a map` and
// lists as `a sequence`. Floats are reprinted, so `1e2` shows as `100.0`. A wrong value is
// reported while the document is walked, a missing field only afterwards, hence `ephemeral = 1`
// wins over the absent adapter. Date-times depend on the target: for `history` one acts as a table
// without known keys and `strategy` is missing, for `hooks` its text is tried as a Hook entry, and
// for a plain string or list it is reported as a map.
INSTANTIATE_TEST_SUITE_P(
    Document, TextSourceErrors,
    ::testing::Values(
        TextCase{"empty", "", "", "missing field `adapter`", false},
        TextCase{"capitalised_table", "", "[Adapter]\nname = \"x\"\n", "missing field `adapter`",
                 false},
        TextCase{"adapter_integer", "adapter = 5", "",
                 "invalid type: integer `5`, expected struct Adapter", false},
        TextCase{"adapter_string_escaped", R"(adapter = "a\"b\\c\td\u0001")", "",
                 R"(invalid type: string "a\"b\\c\td\u{1}", expected struct Adapter)", false},
        TextCase{"hooks_integer", "hooks = 5", "", "invalid type: integer `5`, expected a map"},
        TextCase{"env_array", "env = []", "", "invalid type: sequence, expected a map"},
        TextCase{"hints_table", "hints = {}", "", "invalid type: map, expected a sequence"},
        TextCase{"shell_bool", "shell = true", "",
                 "invalid type: boolean `true`, expected struct Shell"},
        TextCase{"history_float", "history = 1.5", "",
                 "invalid type: floating point `1.5`, expected struct History"},
        TextCase{"history_float_exponent", "history = 1e2", "",
                 "invalid type: floating point `100.0`, expected struct History"},
        TextCase{"history_inf", "history = -inf", "",
                 "invalid type: floating point `-inf`, expected struct History"},
        TextCase{"history_nan", "history = nan", "",
                 "invalid type: floating point `NaN`, expected struct History"},
        TextCase{"shell_error_before_missing_adapter", "", "[shell]\nephemeral = 1\n",
                 "invalid type: integer `1`, expected a boolean", false},
        TextCase{"history_date_time_is_a_table_of_no_known_key", "history = 1979-05-27T07:32:00Z",
                 "", "missing field `strategy`"},
        TextCase{"strings_date_time_refused", "strings = 1979-05-27T07:32:00Z", "",
                 "invalid type: string \"1979-05-27T07:32:00Z\", expected a map"},
        TextCase{"profiles_date_refused", "profiles = 1979-05-27", "",
                 "invalid type: string \"1979-05-27\", expected a map"},
        TextCase{"hooks_date_time_entry", "hooks = 1979-05-27T07:32:00.5+01:30", "",
                 "invalid type: string \"1979-05-27T07:32:00.5+01:30\", expected struct Hook"},
        TextCase{"text_date_time", "", "[history]\nstrategy = \"native\"\nfetcher = 07:32:00\n",
                 "invalid type: map, expected a string"},
        TextCase{"list_date_time", "", "[hooks.x]\nfires = \"f\"\nreads = 1979-05-27\n",
                 "invalid type: map, expected a sequence"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case writes its own adapter, so `with_adapter` is false throughout. Missing fields are
// reported in the order name, version, min_qel_core_version, whichever others are absent too. In
// the sequence form the reported length is the position of the first required element that is
// absent, not the number given: `["x"]` fills name at 0, kind at 1 can be left out, and version at
// 2 cannot, so the text says length 2. An empty array already fails at name, giving 0.
INSTANTIATE_TEST_SUITE_P(
    AdapterTable, TextSourceErrors,
    ::testing::Values(
        TextCase{"no_min_version", "adapter = { name = \"x\", version = \"1\" }", "",
                 "missing field `min_qel_core_version`", false},
        TextCase{"nothing_required", "adapter = { kind = \"shell\" }", "", "missing field `name`",
                 false},
        TextCase{"only_name", "adapter = { name = \"x\" }", "", "missing field `version`", false},
        TextCase{"kind_capitalised",
                 "adapter = { name = \"x\", version = \"1\", min_qel_core_version = \"0\", "
                 "kind = \"Shell\" }",
                 "", "unknown variant `Shell`, expected `harness` or `shell`", false},
        TextCase{"kind_empty",
                 "adapter = { name = \"x\", version = \"1\", min_qel_core_version = \"0\", "
                 "kind = \"\" }",
                 "", "unknown variant ``, expected `harness` or `shell`", false},
        TextCase{"hostable_types_text",
                 "adapter = { name = \"x\", version = \"1\", min_qel_core_version = \"0\", "
                 "hostable_types = \"t\" }",
                 "", "invalid type: string \"t\", expected a sequence", false},
        TextCase{"sequence_of_one", "adapter = [\"x\"]", "",
                 "invalid length 2, expected struct Adapter with 7 elements", false},
        TextCase{"empty_sequence", "adapter = []", "",
                 "invalid length 0, expected struct Adapter with 7 elements", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A hint's elements are keywords, text, regex, and only text is required. Both `[[]]` and
// `[[["k"]]]` therefore report length 1: the first lacks keywords as well, but that position may
// be absent. A hook starts with the required `fires`, so its empty array reports 0. The `regex =
// "x"` case holds two faults, and the bad value is reported ahead of the missing text. `[[hints]]`
// with nothing below it still creates one hint, which then lacks its text.
INSTANTIATE_TEST_SUITE_P(
    HintsAndHooks, TextSourceErrors,
    ::testing::Values(
        TextCase{"hint_without_keys", "", "[[hints]]\n", "missing field `text`"},
        TextCase{"hint_without_text", "", "[[hints]]\nkeywords = [\"k\"]\nregex = true\n",
                 "missing field `text`"},
        TextCase{"hint_bad_regex_before_missing_text", "", "[[hints]]\nregex = \"x\"\n",
                 "invalid type: string \"x\", expected a boolean"},
        TextCase{"hint_keywords_text", "", "[[hints]]\ntext = \"t\"\nkeywords = \"k\"\n",
                 "invalid type: string \"k\", expected a sequence"},
        TextCase{"hint_empty_sequence", "hints = [[]]", "",
                 "invalid length 1, expected struct Hint with 3 elements"},
        TextCase{"hint_keywords_only_sequence", "hints = [[[\"k\"]]]", "",
                 "invalid length 1, expected struct Hint with 3 elements"},
        TextCase{"hint_string", "hints = [\"s\"]", "",
                 "invalid type: string \"s\", expected struct Hint"},
        TextCase{"hook_without_fires", "", "[hooks.x]\nreads = []\n", "missing field `fires`"},
        TextCase{"hook_can_inject_text", "", "[hooks.x]\nfires = \"f\"\ncan_inject = \"true\"\n",
                 "invalid type: string \"true\", expected a boolean"},
        TextCase{"hook_empty_sequence", "hooks = { x = [] }", "",
                 "invalid length 0, expected struct Hook with 3 elements"},
        TextCase{"hook_integer", "hooks = { x = 5 }", "",
                 "invalid type: integer `5`, expected struct Hook"}),
    [](const auto& info) { return std::string(info.param.name); });

// `session` can also be given as an array, read by position. Its first element is a string field,
// so a table in that place is refused as a map where a string is expected and is not tried as a
// role. Within a role only `command` is required; it is also the first of the six elements, which
// is why `self = []` reports length 0. A bad `detach` is again reported before the missing
// command.
INSTANTIATE_TEST_SUITE_P(
    SessionTables, TextSourceErrors,
    ::testing::Values(TextCase{"signoff_dir_number", "", "[session]\nsignoff_dir = 1\n",
                               "invalid type: integer `1`, expected a string"},
                      TextCase{"role_string", "", "[session]\nself = \"cmd\"\n",
                               "invalid type: string \"cmd\", expected struct SessionRole"},
                      TextCase{"sequence_starts_with_table", "session = [{ command = \"x\" }]", "",
                               "invalid type: map, expected a string"},
                      TextCase{"role_without_command", "", "[session.self]\ncwd = \"x\"\n",
                               "missing field `command`"},
                      TextCase{"role_bad_detach_before_missing_command", "",
                               "[session.self]\ndetach = \"no\"\n",
                               "invalid type: string \"no\", expected a boolean"},
                      TextCase{"role_empty_sequence", "session = { self = [] }", "",
                               "invalid length 0, expected struct SessionRole with 6 elements"},
                      TextCase{"role_env_remove_text", "",
                               "[session.notif]\ncommand = \"c\"\nenv_remove = \"X\"\n",
                               "invalid type: string \"X\", expected a sequence"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two wordings for bad numbers are kept apart here. An integer outside the field's range is an
// invalid value (`-1` for a u64), while a value of another kind is an invalid type, and that
// includes the whole float `8.0` and the digit string `"5"`: neither is converted. Variant names
// match by exact case. With two variants the message joins them with `or`; with three or more it
// says `one of` and lists them. The unknown key `other` in a digest is passed over, so the missing
// extractor is what gets reported.
INSTANTIATE_TEST_SUITE_P(
    EnvHistoryDigestInject, TextSourceErrors,
    ::testing::Values(
        TextCase{"env_empty", "", "[env.X]\n", "missing field `direction`"},
        TextCase{"env_value_number_before_missing_direction", "", "[env.X]\nvalue = 1\n",
                 "invalid type: integer `1`, expected a string"},
        TextCase{"env_direction_capitalised", "", "[env.X]\ndirection = \"Inject\"\n",
                 "unknown variant `Inject`, expected `inject` or `read`"},
        TextCase{"env_empty_sequence", "env = { X = [] }", "",
                 "invalid length 0, expected struct EnvVar with 3 elements"},
        TextCase{"history_empty", "", "[history]\n", "missing field `strategy`"},
        TextCase{"history_strategy_capitalised", "", "[history]\nstrategy = \"Native\"\n",
                 "unknown variant `Native`, expected one of `fetcher`, `locate_normalize`, "
                 "`native`"},
        TextCase{"history_fetcher_number", "", "[history]\nfetcher = 1\n",
                 "invalid type: integer `1`, expected a string"},
        TextCase{"history_empty_sequence", "history = []", "",
                 "invalid length 0, expected struct History with 4 elements"},
        TextCase{"digest_without_extractor", "", "[digest]\nsource = \"s\"\nother = 1\n",
                 "missing field `extractor`"},
        TextCase{"digest_window_text", "", "[digest]\nwindow_turns = \"5\"\n",
                 "invalid type: string \"5\", expected u64"},
        TextCase{"digest_window_negative", "", "[digest]\nextractor = \"e\"\nwindow_turns = -1\n",
                 "invalid value: integer `-1`, expected u64"},
        TextCase{"digest_window_whole_float", "",
                 "[digest]\nextractor = \"e\"\nwindow_turns = 8.0\n",
                 "invalid type: floating point `8.0`, expected u64"},
        TextCase{"digest_empty_sequence", "digest = []", "",
                 "invalid length 0, expected struct Digest with 5 elements"},
        TextCase{"digest_integer", "digest = 3", "",
                 "invalid type: integer `3`, expected struct Digest"},
        TextCase{"inject_activity_text", "", "[inject]\nactivity = \"pty\"\n",
                 "invalid type: string \"pty\", expected a sequence"},
        TextCase{"inject_unknown_method", "", "[inject]\nactivity = [\"pty\", \"ssh\"]\n",
                 "unknown variant `ssh`, expected one of `pty`, `hook`, `relay`, `http`"},
        TextCase{"inject_integer", "inject = 1", "",
                 "invalid type: integer `1`, expected struct Inject"}),
    [](const auto& info) { return std::string(info.param.name); });

// Key names are matched exactly: `Path` counts as an unknown key and is skipped, which leaves
// `path` missing instead of producing a complaint about the spelling. The binary record has a
// single field, so its length message ends in the singular `1 element`. In the cases
// `parent_ancestor_name = 1` and `self_verifies = "true"` a required field is absent as well, but
// the wrong type is found first.
INSTANTIATE_TEST_SUITE_P(
    IdentityUpdateBinary, TextSourceErrors,
    ::testing::Values(
        TextCase{"binary_empty", "", "[message-idle-translation-binary]\n", "missing field `path`"},
        TextCase{"binary_capital_path", "", "[message-idle-translation-binary]\nPath = \"p\"\n",
                 "missing field `path`"},
        TextCase{"binary_path_bool", "", "[message-idle-translation-binary]\npath = true\n",
                 "invalid type: boolean `true`, expected a string"},
        TextCase{"binary_empty_sequence", "message-idle-translation-binary = []", "",
                 "invalid length 0, expected struct IdleTranslationBinary with 1 element"},
        TextCase{"identity_empty", "", "[identity]\n", "missing field `session_id_source`"},
        TextCase{"identity_case", "", "[identity]\nsession_id_source = \"Post_Spawn\"\n",
                 "unknown variant `Post_Spawn`, expected `post_spawn` or `uuid_inject`"},
        TextCase{"identity_parent_number", "", "[identity]\nparent_ancestor_name = 1\n",
                 "invalid type: integer `1`, expected a string"},
        TextCase{"identity_empty_sequence", "identity = []", "",
                 "invalid length 0, expected struct Identity with 2 elements"},
        TextCase{"update_empty", "", "[update]\n", "missing field `avenue`"},
        TextCase{"update_flag_text", "", "[update]\nself_verifies = \"true\"\n",
                 "invalid type: string \"true\", expected a boolean"},
        TextCase{"update_empty_sequence", "update = []", "",
                 "invalid length 0, expected struct Update with 9 elements"}),
    [](const auto& info) { return std::string(info.param.name); });

// The upper limit of a u32 is tested one past its end: 4294967296 is refused here, while the
// round-trip manifest reads 4294967295. Variant spelling is exact down to the hyphen, so
// `same_node` does not stand for `same-node`. `sensory = ["a"]` is taken as the sequence form of
// the sensory record, whose first element is its list of types; the string "a" thus sits where a
// sequence is expected. `close_timeout_ms = -1` is reported although `spawn` is missing too.
INSTANTIATE_TEST_SUITE_P(
    ShellTables, TextSourceErrors,
    ::testing::Values(
        shell_case("no_spawn", "ephemeral = true\n", "missing field `spawn`"),
        shell_case("negative_timeout_before_missing_spawn", "close_timeout_ms = -1\n",
                   "invalid value: integer `-1`, expected u64"),
        shell_case("capital_spawn", "Spawn = \"x\"\n", "missing field `spawn`"),
        shell_case("broadcast_capital_none", "spawn = \"s\"\nbroadcast = \"None\"\n",
                   "unknown variant `None`, expected one of `subnet`, `same-node`, `none`"),
        shell_case("broadcast_underscore", "spawn = \"s\"\nbroadcast = \"same_node\"\n",
                   "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`"),
        shell_case("timeout_float", "spawn = \"s\"\nclose_timeout_ms = 1.0\n",
                   "invalid type: floating point `1.0`, expected u64"),
        shell_case("timeout_digits", "spawn = \"s\"\nclose_timeout_ms = \"5\"\n",
                   "invalid type: string \"5\", expected u64"),
        shell_case("max_instances_too_large",
                   "spawn = \"s\"\nmax_instances_per_owner = 4294967296\n",
                   "invalid value: integer `4294967296`, expected u32"),
        shell_case("max_instances_negative", "spawn = \"s\"\nmax_instances_per_owner = -1\n",
                   "invalid value: integer `-1`, expected u32"),
        shell_case("ephemeral_text", "spawn = \"s\"\nephemeral = \"true\"\n",
                   "invalid type: string \"true\", expected a boolean"),
        shell_case("capabilities_array", "spawn = \"s\"\ncapabilities = []\n",
                   "invalid type: sequence, expected a map"),
        shell_case("over_cap_capitalised", "spawn = \"s\"\nover_cap = \"Approve\"\n",
                   "unknown variant `Approve`, expected `reject` or `approve`"),
        shell_case("drive_text", "spawn = \"s\"\ndrive = \"x\"\n",
                   "invalid type: string \"x\", expected struct Drive"),
        shell_case("drive_types_text", "spawn = \"s\"\ndrive = { types = \"x\" }\n",
                   "invalid type: string \"x\", expected a sequence"),
        shell_case("drive_types_number", "spawn = \"s\"\ndrive = { types = [\"a\", 1] }\n",
                   "invalid type: integer `1`, expected a string"),
        shell_case("sensory_texts_not_wrapped", "spawn = \"s\"\nsensory = [\"a\"]\n",
                   "invalid type: string \"a\", expected a sequence"),
        shell_case("tunnel_enable_text", "spawn = \"s\"\ntunnel = { enable = \"true\" }\n",
                   "invalid type: string \"true\", expected a boolean"),
        shell_case("tunnel_protocol_number", "spawn = \"s\"\ntunnel = { protocol = 1 }\n",
                   "invalid type: integer `1`, expected a string"),
        shell_case("capability_approval_capitalised",
                   "spawn = \"s\"\n[shell.capabilities.c]\nrequire_approval = \"Always\"\n",
                   "unknown variant `Always`, expected one of `none`, `remembered`, `always`"),
        shell_case("capability_args_number",
                   "spawn = \"s\"\n[shell.capabilities.c]\nargs = [\"a\", 1]\n",
                   "invalid type: integer `1`, expected a string"),
        TextCase{"shell_empty_sequence", "shell = []", "",
                 "invalid length 0, expected struct Shell with 16 elements"},
        TextCase{"shell_integer", "shell = 1", "",
                 "invalid type: integer `1`, expected struct Shell"}),
    [](const auto& info) { return std::string(info.param.name); });

// An enumeration may be a string or a table with exactly one key, the variant's name, whose value
// is an empty table or an empty array. The name is checked before the value: `{ maybe = [1] }` has
// both an unknown name and a non-empty array, and the name is reported. A string of digits is
// treated as a name, not as the variant's index, so "1" is an unknown variant. Any change to the
// accepted forms should be matched in the reading cases further down.
INSTANTIATE_TEST_SUITE_P(
    EnumerationForms, TextSourceErrors,
    ::testing::Values(
        shell_case("no_key", "spawn = \"s\"\nover_cap = {}\n",
                   "wanted exactly 1 element, found 0 elements"),
        shell_case("two_keys", "spawn = \"s\"\nover_cap = { reject = {}, approve = {} }\n",
                   "wanted exactly 1 element, more than 1 element"),
        shell_case("value_bool", "spawn = \"s\"\nover_cap = { approve = true }\n",
                   "expected table, found boolean"),
        shell_case("value_date_time", "spawn = \"s\"\nover_cap = { approve = 1979-05-27 }\n",
                   "expected table, found datetime"),
        shell_case("value_non_empty_table", "spawn = \"s\"\nover_cap = { approve = { x = 1 } }\n",
                   "expected empty table"),
        shell_case("value_non_empty_array", "spawn = \"s\"\nover_cap = { approve = [1] }\n",
                   "expected empty array"),
        shell_case("unknown_key_reported_first", "spawn = \"s\"\nover_cap = { maybe = [1] }\n",
                   "unknown variant `maybe`, expected `reject` or `approve`"),
        shell_case("integer", "spawn = \"s\"\nover_cap = 1\n", "wanted string or table"),
        shell_case("digit_string", "spawn = \"s\"\nover_cap = \"1\"\n",
                   "unknown variant `1`, expected `reject` or `approve`")),
    [](const auto& info) { return std::string(info.param.name); });

// Forms that read: enumerations as one-key tables, sequence forms, skipped keys.
struct ReadsCase {
  const char* name;
  // The complete manifest text; unlike a TextCase, nothing is added to it.
  std::string text;
};

class TextSourceReads : public ::testing::TestWithParam<ReadsCase> {};

// Asserts acceptance only, not the values that result. The streamed message calls `error()` on the
// result, which is sound because GoogleTest evaluates the stream only when the check has failed.
TEST_P(TextSourceReads, Reads) {
  auto m = Manifest::from_toml(GetParam().text);
  EXPECT_TRUE(m) << m.error().to_string();
}

// The sequence forms may stop early once the required fields are covered: the adapter gives four
// of its seven elements and the shell only `spawn`. Surplus elements are ignored by this source,
// so three identity elements pass although the record has two; the merged source refuses the same
// line below. In the last case `message_idle_translation_binary` with underscores is an unknown
// key, since the real one is written with hyphens, so its lack of a `path` does no harm.
// `min_core_version = 1` follows the adapter table and therefore belongs to it.
INSTANTIATE_TEST_SUITE_P(
    Forms, TextSourceReads,
    ::testing::Values(
        ReadsCase{"enum_one_key_table",
                  kShellAdapter + "[shell]\nspawn = \"s\"\nover_cap = { approve = {} }\n"},
        ReadsCase{"enum_one_key_empty_array",
                  kShellAdapter + "[shell]\nspawn = \"s\"\nover_cap = { approve = [] }\n"},
        ReadsCase{"enum_table_header",
                  kShellAdapter + "[shell]\nspawn = \"s\"\n[shell.over_cap]\napprove = {}\n"},
        ReadsCase{"adapter_sequence",
                  "adapter = [\"x\", \"shell\", \"1\", \"0\"]\nshell = [\"s\"]\n"},
        ReadsCase{"identity_surplus_ignored",
                  "identity = [\"post_spawn\", \"a\", \"b\"]\n" + std::string(kAdapterTable)},
        ReadsCase{"unknown_keys_everywhere",
                  "foo = 1\nmessage_idle_translation_binary = { x = 1 }\n" +
                      std::string(kAdapterTable) +
                      "min_core_version = 1\n[extra.y.z]\n[[more]]\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The merged source: key order, no positions, the key path shown, surplus elements refused,
// date-times presented as strings.
struct MergedCase {
  const char* name;
  std::string text;  // parsed, then read as a merged value
  std::string expected;
};

// Kept apart from the text fixture because the expected string here is the entire rendered error
// and not a single line of it.
class MergedSourceErrors : public ::testing::TestWithParam<MergedCase> {};

// Parses first and reads the resulting tree, so a text that is not valid TOML fails the ASSERT as
// a broken case instead of passing for a reader error. The comparison covers the path line and the
// final newline, which means a change in how errors are rendered shows up in every case of this
// suite.
TEST_P(MergedSourceErrors, RenderedTextIsExact) {
  auto tree = parse_toml(GetParam().text);
  ASSERT_TRUE(tree);
  auto m = Manifest::from_toml_value(*tree);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().render(), GetParam().expected);
}

// A wrong value is located by its own path, such as `hooks.x`, but a missing field by the table
// that lacks it, so a missing name gives `adapter`. At the root there is no path, and the `in`
// line is left out: empty text parses to an empty table and gives just the message. Some wording
// differs from the text source for equal input: a date-time for `history` is an invalid string
// here, not a table without `strategy`, and `over_cap = 1` yields the unit variant text instead of
// `wanted string or table`.
INSTANTIATE_TEST_SUITE_P(
    Merged, MergedSourceErrors,
    ::testing::Values(
        MergedCase{"missing_name_with_path",
                   "[adapter]\nversion = \"1\"\nmin_qel_core_version = \"0\"\n",
                   "missing field `name`\nin `adapter`\n"},
        MergedCase{"surplus_elements",
                   "identity = [\"post_spawn\", \"a\", \"b\"]\n" + std::string(kAdapterTable),
                   "invalid length 3, expected fewer elements in array\nin `identity`\n"},
        MergedCase{"date_time_for_record",
                   "history = 1979-05-27T07:32:00Z\n" + std::string(kAdapterTable),
                   "invalid type: string \"1979-05-27T07:32:00Z\", expected struct History\nin "
                   "`history`\n"},
        MergedCase{"date_time_for_map", "strings = 1979-05-27\n" + std::string(kAdapterTable),
                   "invalid type: string \"1979-05-27\", expected a map\nin `strings`\n"},
        MergedCase{"date_time_for_hook",
                   "hooks = { x = 1979-05-27 }\n" + std::string(kAdapterTable),
                   "invalid type: string \"1979-05-27\", expected struct Hook\nin `hooks.x`\n"},
        MergedCase{"enum_integer", kShellAdapter + "[shell]\nspawn = \"s\"\nover_cap = 1\n",
                   "invalid type: unit variant, expected string only\nin `shell.over_cap`\n"},
        MergedCase{"root_not_table_has_no_path", "", "missing field `adapter`\n"},
        // The same two faults as in the text test below: key order reports `kind` first.
        MergedCase{
            "key_order_first_fault",
            "[adapter]\nversion = 1\nkind = \"x\"\nname = \"n\"\nmin_qel_core_version = \"0\"\n",
            "unknown variant `x`, expected `harness` or `shell`\nin `adapter.kind`\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The root itself follows the same rules as any record. An integer is refused by naming `struct
// Manifest`, with no path line; an array is read by position, with the adapter as its first
// element and the remaining tables allowed to be absent.
TEST(MergedSource, NonTableRootsAreReadAsAWhole) {
  EXPECT_EQ(Manifest::from_toml_value(TomlValue(3)).error().render(),
            "invalid type: integer `3`, expected struct Manifest\n");
  auto adapter = parse_toml(kAdapterTable);
  // The parsed tree is the whole document, so the adapter's value has to be taken from under its
  // key before it can serve as the array's first element.
  TomlValue as_array(TomlArray{adapter->as_table()->at("adapter")});
  auto m = Manifest::from_toml_value(as_array);
  ASSERT_TRUE(m) << m.error().render();
  EXPECT_EQ(m->adapter.name, "demo");
}

// A date-time is accepted for a string field in a merged value, whereas the text source refuses it
// there with `invalid type: map, expected a string`.
TEST(MergedSource, DateTimeWhereTextIsExpectedIsItsText) {
  auto tree = parse_toml(
      "[adapter]\nname = 1979-05-27T07:32:00.120-07:00\nversion = \"1\"\nmin_qel_core_version = "
      "\"0\"\n");
  auto m = Manifest::from_toml_value(*tree);
  ASSERT_TRUE(m) << m.error().render();
  // The text is produced anew from the parsed value and not copied from the file: the fraction
  // `.120` loses its trailing zero and becomes `.12`, while the offset `-07:00` stays as written.
  EXPECT_EQ(m->adapter.name, "1979-05-27T07:32:00.12-07:00");
}

// toml++ hands tables over in key order; the text source must walk them in document order.
TEST(TextSource, FirstFaultInDocumentOrderIsReported) {
  // Two faults whose order tells the walks apart: `version = 1` comes first in the file, but
  // `kind` comes first by name. The merged suite reads the same text and reports `kind`.
  std::string text =
      "[adapter]\nversion = 1\nkind = \"x\"\nname = \"n\"\nmin_qel_core_version = \"0\"\n";
  EXPECT_EQ(message_line(read_failure(text)), "invalid type: integer `1`, expected a string");
  // Inline tables need the same document order, and they carry no header line of their own to
  // order by. The required fields missing here do not surface, because the bad value is met before
  // they are checked.
  std::string inline_table = "adapter = { version = 1, kind = \"x\" }\n";
  EXPECT_EQ(message_line(read_failure(inline_table)),
            "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace qel::runtime::manifest
