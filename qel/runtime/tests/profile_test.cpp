// Profiles: spec splitting, deep merge, and consent floors that may only tighten.

#include "qel/runtime/profile.hpp"

#include <gtest/gtest.h>

#include "qel/runtime/manifest/toml_parse.hpp"

namespace qel::runtime {
namespace {

using manifest::Manifest;
using manifest::TomlValue;

// Lays TOML overlays over parent manifests and checks either the merged manifest or the exact
// refusal. toml() and read() turn literals into values; on bad input they record a failure and
// return a default value, so the calling test carries on. The parameterized cases share
// kShellParent, whose shell settings are the floors to keep, and the single tests after them alter
// that parent in memory or use a harness parent. Spec splitting and the plain merge are checked on
// their own first.
TomlValue toml(std::string_view text) {
  auto v = manifest::parse_toml(text);
  EXPECT_TRUE(v) << v.error().description;
  return v ? *v : TomlValue();
}

Manifest read(std::string_view text) {
  auto m = Manifest::from_toml(text);
  // EXPECT and not ASSERT: a fatal assertion returns void and would not compile in a function that
  // returns a Manifest.
  EXPECT_TRUE(m) << m.error().to_string();
  return m ? *m : Manifest{};
}

// Each part serves some case. The approval "remembered" lies between none and always, so an
// overlay can tighten, equal or loosen it. over_cap is left out, which makes its default the
// floor. The capability starts at "always" so that it can be loosened, the two hints show that
// arrays are replaced, and the strict profile is the one applied by name.
const std::string kShellParent = R"(
[adapter]
name = "p"
kind = "shell"
version = "1"
min_qel_core_version = "0"
[shell]
spawn = "run"
require_approval = "remembered"
[shell.capabilities.cap]
require_approval = "always"
[env.A]
direction = "read"
[[hints]]
text = "one"
[[hints]]
text = "two"
[profiles.strict]
shell = { require_approval = "always" }
)";

// Only the first colon splits: "a:x:y" gives adapter "a" and profile "x:y". A trailing colon gives
// a profile that is present but empty, which differs from the absent profile of a plain "a".
TEST(ProfileSpec, SplitsAtTheFirstColon) {
  struct Case {
    const char* spec;
    const char* adapter;
    std::optional<std::string> profile;
  } cases[] = {{"a", "a", std::nullopt},
               {"a:strict", "a", "strict"},
               {"a:x:y", "a", "x:y"},
               {"a:", "a", ""}};
  for (const auto& c : cases) {
    ProfileSpec s = split_profile_spec(c.spec);
    EXPECT_EQ(s.adapter, c.adapter) << c.spec;
    EXPECT_EQ(s.profile, c.profile) << c.spec;
  }
}

// Both sides hold a table at `a`, so x stays, y goes from [1, 2] to [3] without joining the
// arrays, and z is added. At `b` and `c` only one side is a table, so the overlay's value wins
// outright in either direction.
TEST(MergeToml, TablesMergeDeeplyOtherValuesReplace) {
  TomlValue base = toml("a = { x = 1, y = [1, 2] }\nb = 1\nc = { d = 1 }\n");
  TomlValue overlay = toml("a = { y = [3], z = 2 }\nb = { n = 1 }\nc = 5\n");
  EXPECT_EQ(merge_toml(base, overlay),
            toml("a = { x = 1, y = [3], z = 2 }\nb = { n = 1 }\nc = 5\n"));
  // A non-table overlay replaces the whole base.
  EXPECT_EQ(merge_toml(base, TomlValue(3)), TomlValue(3));
}

struct ProfileCase {
  const char* name;
  std::string overlay;
  // Holds the full rendered text with its prefix, since the cases mix parse errors with validation
  // errors.
  std::string expected_error;  // empty: applies
};

class ProfileApplication : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileApplication, AppliesOrFailsWithText) {
  Manifest parent = read(kShellParent);
  // A copy to compare with afterwards, on the failing paths as well as the successful ones.
  Manifest before = parent;
  auto result = apply_profile(parent, toml(GetParam().overlay));
  EXPECT_EQ(parent, before) << "the parent must not change";
  if (GetParam().expected_error.empty()) {
    ASSERT_TRUE(result) << result.error().to_string();
    // The parent declares a strict profile, so an empty map shows that applying a profile drops
    // the parent's profiles from the result.
    EXPECT_TRUE(result->profiles.empty());
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), GetParam().expected_error);
  }
}

// Approval rises from none through remembered to always, and an equal level passes. When both
// floors are loosened, approval is the one reported. The floors cover the two [shell] settings
// only: a capability may drop from always to none. The merged result is then validated like any
// manifest, so a blank version is refused under the parent's name 'p'.
INSTANTIATE_TEST_SUITE_P(
    Floors, ProfileApplication,
    ::testing::Values(
        ProfileCase{"tighten_approval", "shell = { require_approval = \"always\" }", ""},
        ProfileCase{"equal_approval_passes", "shell = { require_approval = \"remembered\" }", ""},
        ProfileCase{"loosen_approval", "shell = { require_approval = \"none\" }",
                    "manifest invalid: profile loosens a consent floor: require_approval None is "
                    "laxer than parent Remembered (tighten-only)"},
        ProfileCase{"loosen_over_cap", "shell = { over_cap = \"approve\" }",
                    "manifest invalid: profile loosens a consent floor: over_cap Approve is laxer "
                    "than parent Reject (tighten-only)"},
        ProfileCase{"loosen_both_reports_approval",
                    "shell = { require_approval = \"none\", over_cap = \"approve\" }",
                    "manifest invalid: profile loosens a consent floor: require_approval None is "
                    "laxer than parent Remembered (tighten-only)"},
        ProfileCase{"capability_may_loosen",
                    "[shell.capabilities.cap]\nrequire_approval = \"none\"\n", ""},
        ProfileCase{"shell_as_string_is_a_parse_error", "shell = \"x\"",
                    "manifest parse error: invalid type: string \"x\", expected struct Shell\nin "
                    "`shell`\n"},
        ProfileCase{"validation_runs_on_the_result", "adapter = { version = \" \" }",
                    "manifest invalid: adapter 'p': version must not be empty"},
        ProfileCase{"unknown_keys_have_no_effect", "nonsense = { x = 1 }", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The one-element hints array replaces the parent's two, while the env tables merge: A from the
// parent and B from the overlay make 2. Approval stays Remembered because the overlay does not
// mention it.
TEST(ProfileApplication, OverlayValuesMergeIntoTheParent) {
  Manifest parent = read(kShellParent);
  auto m =
      apply_profile(parent, toml("hints = [{ text = \"only\" }]\n[env.B]\ndirection = \"read\"\n"));
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_EQ(m->hints.size(), 1u);
  EXPECT_EQ(m->hints[0].text, "only");
  EXPECT_EQ(m->env.size(), 2u);
  EXPECT_EQ(m->shell->require_approval, manifest::ShellApproval::Remembered);
}

// A parent without [shell] sets no floor, so the over_cap "approve" that kShellParent would refuse
// is accepted. The overlay must set kind and shell together, because validation rejects either one
// without the other.
TEST(ProfileApplication, HarnessParentGainingAShellIsJudgedByValidationAlone) {
  Manifest parent =
      read("[adapter]\nname = \"h\"\nversion = \"1\"\nmin_qel_core_version = \"0\"\n");
  auto m = apply_profile(parent, toml("adapter = { kind = \"shell\" }\nshell = { spawn = \"s\", "
                                      "over_cap = \"approve\" }\n"));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->shell->over_cap, manifest::OverCap::Approve);
}

// kShellParent never writes over_cap, so the Reject in the message is the default. Lowering the
// parent's approval to None shows that this floor holds even when no approval is required.
TEST(ProfileApplication, OverCapDefaultIsAFloorToo) {
  Manifest parent = read(kShellParent);
  parent.shell->require_approval = manifest::ShellApproval::None;
  auto m = apply_profile(parent, toml("shell = { over_cap = \"approve\" }"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().detail,
            "profile loosens a consent floor: over_cap Approve is laxer than parent Reject "
            "(tighten-only)");
}

// An overlay that is not a table replaces the whole base, so reading the result fails at the top
// level and the message has no "in `key`" line.
TEST(ProfileApplication, NonTableProfileValues) {
  Manifest parent = read(kShellParent);
  auto integer = apply_profile(parent, TomlValue(3));
  ASSERT_FALSE(integer);
  EXPECT_EQ(integer.error().to_string(),
            "manifest parse error: invalid type: integer `3`, expected struct Manifest\n");
}

// TOML integers are signed 64-bit, up to 9223372036854775807, so this value cannot be written out.
// The overlay is empty, so the failure can only come from turning the parent into TOML for the
// merge.
TEST(ProfileApplication, UnwritableBaseIsReported) {
  Manifest parent = read(kShellParent);
  parent.shell->close_timeout_ms = UINT64_MAX;
  auto m = apply_profile(parent, toml(""));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(),
            "manifest invalid: profile base serialize failed: u64 value was too large");
}

// The lookup is case-sensitive: "strict" raises the approval from Remembered to Always, and
// "Strict" is unknown.
TEST(ShippedProfile, AppliedByExactNameElseUnknown) {
  Manifest parent = read(kShellParent);
  auto strict = apply_shipped_profile(parent, "strict");
  ASSERT_TRUE(strict) << strict.error().to_string();
  EXPECT_EQ(strict->shell->require_approval, manifest::ShellApproval::Always);
  EXPECT_TRUE(strict->profiles.empty());
  auto missing = apply_shipped_profile(parent, "Strict");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "unknown adapter profile 'Strict'");
}

}  // namespace
}  // namespace qel::runtime
