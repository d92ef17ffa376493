// Each validation rule, in order, as a table of manifests and the first message they break.

#include <gtest/gtest.h>

#include "qel/runtime/manifest/model.hpp"

namespace qel::runtime::manifest {
namespace {

// Reads TOML texts with Manifest::from_toml and pins the first rule that each one breaks. A
// RuleCase holds a whole manifest, usually adapter() or kShell with further tables appended, and
// one parameterized body compares the rendered error with the expected text or, when that is
// empty, demands success. Some cases break two rules at once to fix which one is reported. A
// separate test at the end checks the order in which session roles are listed.
struct RuleCase {
  const char* name;
  std::string text;
  std::string expected;  // the Invalid message, or empty when the manifest is valid
};

// Pastes the values between TOML quotes without escaping them, so a quote or backslash in an
// argument would change the text's meaning. The kind is written out even for harness; a case that
// needs the default must spell out its own [adapter] table. The closing newline lets a case append
// a table header directly.
std::string adapter(std::string name, std::string version = "1", std::string kind = "harness") {
  return "[adapter]\nname = \"" + name + "\"\nversion = \"" + version + "\"\nkind = \"" + kind +
         "\"\nmin_qel_core_version = \"0\"\n";
}
// Ends with the [shell] table still open, so an appended `tunnel = ...` line becomes a key of
// [shell]. Such keys must come before any further table header, which would close the table.
const std::string kShell = adapter("s", "1", "shell") + "[shell]\nspawn = \"x\"\n";

class ValidationRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ValidationRules, FirstBrokenRuleIsReported) {
  auto m = Manifest::from_toml(GetParam().text);
  if (GetParam().expected.empty()) {
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a manifest that was read successfully.
    EXPECT_TRUE(m) << m.error().to_string();
    return;
  }
  // Has to stop the test on failure, because the lines below read the error.
  ASSERT_FALSE(m);
  // Tells a broken rule from a text that could not be parsed, so a slip in a case's TOML cannot
  // pass for the rule under test.
  EXPECT_EQ(m.error().kind, ManifestError::Kind::Invalid);
  EXPECT_EQ(m.error().to_string(), "manifest invalid: " + GetParam().expected);
}

// Order matters in several cases: a blank name is reported before a bad tunnel, a missing `repo`
// before a missing `signing_key`, and capabilities and env entries go by name, so [env.A] is
// reported although [env.Z] is written first. An empty string counts as present for `fetcher`, an
// inject `value` and `command`, while a blank `extractor` or `path` is refused. For
// `window_turns`, 0 fails and 1 passes. The case name becomes the test name, so it must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidationRules,
    ::testing::Values(
        RuleCase{"name_of_spaces", adapter(" \t\u3000"), "adapter.name must not be empty"},
        RuleCase{
            "name_blank_wins_over_bad_tunnel",
            adapter(" ", "1", "shell") + "[shell]\nspawn = \"x\"\ntunnel = { protocol = \"p\" }\n",
            "adapter.name must not be empty"},
        RuleCase{"version_blank_names_untrimmed", adapter(" a ", ""),
                 "adapter ' a ': version must not be empty"},
        RuleCase{"shell_kind_without_shell", adapter("s", "1", "shell"),
                 "shell adapter 's' is missing its [shell] section"},
        RuleCase{"harness_with_shell", adapter("h") + "[shell]\nspawn = \"x\"\n",
                 "harness adapter 'h' must not declare a [shell] section (set kind = \"shell\")"},
        RuleCase{"default_kind_with_shell",
                 "[adapter]\nname = \"d\"\nversion = \"1\"\nmin_qel_core_version = \"0\"\n[shell]\n"
                 "spawn = \"x\"\n",
                 "harness adapter 'd' must not declare a [shell] section (set kind = \"shell\")"},
        RuleCase{"default_kind_without_shell", adapter("d"), ""},
        RuleCase{"tunnel_protocol_without_enable", kShell + "tunnel = { protocol = \"p\" }\n",
                 "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only "
                 "describes an enabled tunnel's opaque wire"},
        RuleCase{"tunnel_disabled_without_protocol", kShell + "tunnel = { enable = false }\n", ""},
        RuleCase{"tunnel_enabled_with_protocol",
                 kShell + "tunnel = { enable = true, protocol = \"p\" }\n", ""},
        RuleCase{"class_key_first_capability_by_name",
                 kShell + "[shell.capabilities.b]\nclass_key = \"k\"\n[shell.capabilities.a]\n"
                          "class_key = \"k\"\n",
                 "[shell.capabilities.a]: `class_key` needs a gated `require_approval` "
                 "(remembered|always) \u2014 a class key only scopes a grant"},
        RuleCase{"class_key_gated",
                 kShell + "[shell.capabilities.a]\nclass_key = \"k\"\nrequire_approval = "
                          "\"remembered\"\n[shell.capabilities.b]\nclass_key = \"k\"\n"
                          "require_approval = \"always\"\n",
                 ""},
        RuleCase{"history_fetcher_without_fetcher",
                 adapter("a") + "[history]\nstrategy = \"fetcher\"\n",
                 "[history] strategy = \"fetcher\" requires `fetcher`"},
        RuleCase{"history_fetcher_empty_text_passes",
                 adapter("a") + "[history]\nstrategy = \"fetcher\"\nfetcher = \"\"\n", ""},
        RuleCase{
            "history_locate_normalize_half",
            adapter("a") + "[history]\nstrategy = \"locate_normalize\"\nlocate_template = \"t\"\n",
            "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
            "`normalize_command`"},
        RuleCase{"history_native_alone", adapter("a") + "[history]\nstrategy = \"native\"\n", ""},
        RuleCase{"digest_blank_extractor",
                 adapter("a") + "[digest]\nextractor = \"  \"\nsource = \"s\"\n",
                 "[digest] requires a non-empty `extractor` command"},
        RuleCase{
            "digest_without_source_or_history", adapter("a") + "[digest]\nextractor = \"e\"\n",
            "[digest] needs `source` (own-source) or a [history] `locate_template` to read from "
            "(a log-less adapter pushes via `api digest-entry` and declares no [digest])"},
        RuleCase{"digest_reads_from_history_template",
                 adapter("a") + "[history]\nstrategy = \"native\"\nlocate_template = \"t\"\n"
                                "[digest]\nextractor = \"e\"\n",
                 ""},
        RuleCase{"digest_zero_window",
                 adapter("a") + "[digest]\nextractor = \"e\"\nsource = \"s\"\nwindow_turns = 0\n",
                 "[digest] `window_turns` must be greater than 0"},
        RuleCase{"digest_window_one",
                 adapter("a") + "[digest]\nextractor = \"e\"\nsource = \"s\"\nwindow_turns = 1\n"
                                "arg_truncation = 0\n",
                 ""},
        RuleCase{"binary_path_blank",
                 adapter("a") + "[message-idle-translation-binary]\npath = \" \"\n",
                 "[message-idle-translation-binary] `path` must be non-empty (omit the table "
                 "entirely for no translation binary)"},
        RuleCase{
            "env_inject_first_by_name",
            adapter("a") + "[env.Z]\ndirection = \"inject\"\n[env.A]\ndirection = \"inject\"\n",
            "[env.A] direction = \"inject\" requires a `value`"},
        RuleCase{"env_read_without_value", adapter("a") + "[env.R]\ndirection = \"read\"\n", ""},
        RuleCase{"env_inject_empty_value",
                 adapter("a") + "[env.I]\ndirection = \"inject\"\nvalue = \"\"\n", ""},
        RuleCase{"update_delegated_without_command",
                 adapter("a") + "[update]\navenue = \"delegated\"\n",
                 "[update] avenue = \"delegated\" requires `command`"},
        RuleCase{"update_delegated_empty_command",
                 adapter("a") + "[update]\navenue = \"delegated\"\ncommand = \"\"\n", ""},
        RuleCase{"update_file_pull_reports_repo_first",
                 adapter("a") + "[update]\navenue = \"file_pull\"\n",
                 "[update] avenue = \"file_pull\" requires `repo`"},
        RuleCase{
            "update_file_pull_without_key",
            adapter("a") + "[update]\navenue = \"file_pull\"\nrepo = \"r\"\n",
            "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
        RuleCase{"update_gh_release_without_repo",
                 adapter("a") + "[update]\navenue = \"gh_release\"\n",
                 "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub "
                 "releases ship updates)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text declares notif, self and other in that order, but the list must hold self and then
// notif: the position comes from the role, not from the file. The [session.other] table is
// accepted and adds no entry.
TEST(SessionRoles, SetRolesInFixedOrder) {
  auto m = Manifest::from_toml(adapter("a") +
                               "[session.notif]\ncommand = \"n\"\n[session.self]\ncommand = \"s\"\n"
                               "[session.other]\ncommand = \"o\"\n");
  ASSERT_TRUE(m) << m.error().to_string();
  auto roles = m->session.roles();
  // Stops here on any other size, since the checks below index entries 0 and 1.
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].first, "self");
  EXPECT_EQ(roles[1].first, "notif");
  EXPECT_EQ(roles[1].second->command, "n");
}

}  // namespace
}  // namespace qel::runtime::manifest
