// A manifest holding every table reads, validates, writes back and reads again equal.

#include <gtest/gtest.h>

#include "qel/runtime/tests/manifest_test_support.hpp"
#include "qel/runtime/manifest/model.hpp"

namespace qel::runtime::manifest {
namespace {

// Besides covering every table, the values sit on edges that a careless writer would lose: empty
// strings that must not turn into absent fields, repeated list entries, zeros, and names such as
// `zeta` placed before `alpha`. 9223372036854775807 is the largest integer TOML's signed 64-bit
// range holds, and 4294967295 the largest u32. A table added to the model should be added here
// too, and the text must keep passing `validate()`.
constexpr std::string_view kEveryTable = R"toml(
[adapter]
name = "demo"
kind = "shell"
version = "1.2.3"
min_qel_core_version = "0.9"
hostable_types = ["notes", "notes"]
shortcut_basename = ""
host_binaries = ["demo-host"]

[hooks.zeta]
fires = "after"
reads = ["log"]
can_inject = true

[hooks.alpha]
fires = "before"

[session]
commune_dir = "commune"
signoff_dir = ""
notif = { command = "notify {notif_body}" }

[session.self]
command = "demo run {id}"
cwd = "{home}/work"
recursion_guard_env = "DEMO_GUARD"
detach = true
env_remove = ["SECRET", "TOKEN"]
keys = ["id", "home"]

[session.resume]
command = "demo resume"

[session.psyche_init]
command = "a"
[session.psyche_resume]
command = "b"
[session.echo_commune]
command = "c"
[session.signoff]
command = "d"

[env.B]
direction = "read"
channel = "stdin"

[env.A]
direction = "inject"
value = ""

[history]
strategy = "locate_normalize"
locate_template = "{home}/log"
normalize_command = "norm"

[digest]
extractor = "extract"
window_turns = 9223372036854775807
arg_truncation = 0
sprint_collapse = false

[inject]
activity = ["pty", "pty", "http"]
idle = ["relay"]

[message-idle-translation-binary]
path = "bin/translate"

[identity]
session_id_source = "uuid_inject"
parent_ancestor_name = "parent"

[update]
avenue = "file_pull"
command = "up"
repo = "me/demo"
path_regex = ".*"
asset = "demo.zip"
signing_key = "key"
self_verifies = true
version_check = true
uninstall = "rm"

[shell]
spawn = "demo-shell {id} {adapter_name} {link_token}"
ephemeral = true
broadcast = "same-node"
command_receipt = "stdin"
pre_close = "bye"
close_timeout_ms = 0
persistent = true
wake_command = "wake"
can_shutdown = true
require_approval = "remembered"
max_instances_per_owner = 4294967295
over_cap = "approve"
sensory = { types = ["screen", "screen"] }
tunnel = { enable = true, protocol = "raw" }

[shell.capabilities.zeta]
args = ["-z"]
require_approval = "always"
class_key = "z"

[shell.capabilities.alpha]

[shell.drive]
types = ["keys"]

[profiles.fast]
shell = { require_approval = "always" }

[profiles.slow]
adapter = { version = "2" }

[strings]
greeting = "hi"
count = 3
ratio = 1.5
when = 1979-05-27T07:32:00Z
nested = { list = [1, "two"] }

[[hints]]
keywords = ["a", "a"]
text = "first"
regex = true

[[hints]]
text = "second"
)toml";

// Goes through both sources: file text in, a TOML value out, and that value back in through the
// merged reader. Equality shows that nothing was lost in writing, but a field that both readers
// dropped would still compare equal, which is why the next test checks values against the file.
TEST(ManifestRoundTrip, EveryTableReadsValidatesWritesAndReadsBackEqual) {
  auto manifest = Manifest::from_toml(kEveryTable);
  ASSERT_TRUE(manifest) << manifest.error().to_string();

  // Writing can fail, for instance on a number beyond TOML's range, so the result is checked
  // before it is dereferenced.
  auto written = manifest->to_toml_value();
  ASSERT_TRUE(written) << written.error();
  auto again = Manifest::from_toml_value(*written);
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(*again, *manifest);
  // Validation is a step separate from reading. Running it on the second copy also covers the
  // first, as the two have just been found equal.
  EXPECT_TRUE(again->validate());
}

// Compares fields with literals taken from the text above, so a change to `kEveryTable` has to be
// carried over here.
TEST(ManifestRoundTrip, EveryTableHoldsWhatTheFileSays) {
  auto m = Manifest::from_toml(kEveryTable);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->adapter.kind, AdapterKind::Shell);
  EXPECT_EQ(m->adapter.hostable_types, (TextList{"notes", "notes"}));
  // The field is optional, and a key set to an empty string must be held as present, which is
  // different from a key that is not there.
  EXPECT_EQ(m->adapter.shortcut_basename, "");
  // Maps are held in byte order of their names, whatever the file order.
  ASSERT_EQ(m->hooks.size(), 2u);
  EXPECT_EQ(m->hooks.begin()->first, "alpha");
  EXPECT_EQ(m->env.begin()->first, "A");
  EXPECT_EQ(m->env.at("A").value, "");
  EXPECT_EQ(m->shell->capabilities.begin()->first, "alpha");
  // A bare header is enough to create the entry: the capability exists under its name with every
  // field at its default.
  EXPECT_EQ(m->shell->capabilities.at("alpha"), ShellCapability{});
  EXPECT_EQ(m->shell->broadcast, Broadcast::SameNode);
  EXPECT_EQ(m->shell->close_timeout_ms, 0u);
  EXPECT_EQ(m->shell->max_instances_per_owner, 4294967295u);
  EXPECT_EQ(m->shell->sensory.types, (TextList{"screen", "screen"}));
  EXPECT_EQ(m->shell->tunnel, (Tunnel{true, "raw"}));
  // The field is unsigned and could hold twice as much, but the number comes from a signed TOML
  // integer, so this is the highest value a file can give.
  EXPECT_EQ(m->digest->window_turns, 9223372036854775807u);
  EXPECT_EQ(m->digest->sprint_collapse, false);
  EXPECT_EQ(m->inject->activity,
            (std::vector<InjectMethod>{InjectMethod::Pty, InjectMethod::Pty, InjectMethod::Http}));
  ASSERT_EQ(m->hints.size(), 2u);
  EXPECT_EQ(m->hints[0].text, "first");
  // The second `[[hints]]` block sets only its text, so keywords and regex must come out at their
  // defaults and not carry over from the block before.
  EXPECT_EQ(m->hints[1], (Hint{{}, "second", false}));
  // Values under `strings` are kept as TOML values of their own kind; the date-time is not turned
  // into text here, as it would be for a string field of a merged value.
  EXPECT_EQ(m->strings.at("when").kind(), TomlValue::Kind::DateTime);
  EXPECT_TRUE(m->profiles.at("fast").is_table());

  // The roles come in a fixed order of the session's own and not in file order: `notif` is written
  // ahead of `[session.self]` in the text, yet it is last in the list.
  auto roles = m->session.roles();
  ASSERT_EQ(roles.size(), 7u);
  EXPECT_EQ(roles.front().first, "self");
  EXPECT_EQ(roles.back().first, "notif");
  EXPECT_EQ(roles.front().second->env_remove, (TextList{"SECRET", "TOKEN"}));
}

// Shows both directions of leaving things out: absent tables read as empty or unset, and the
// writer does not bring them back as empty tables.
TEST(ManifestRoundTrip, AdapterOnlyManifestHasEveryDefaultAndWritesOnlyTheAdapter) {
  auto m = Manifest::from_toml(testing::kAdapterTable);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->adapter.kind, AdapterKind::Harness);
  // The session is a plain member and not an optional one, so its absence shows as equality with a
  // default Session; `roles()` lists only roles that are set and is therefore empty.
  EXPECT_EQ(m->session, Session{});
  EXPECT_TRUE(m->session.roles().empty());
  EXPECT_FALSE(m->history || m->digest || m->inject || m->message_idle_translation_binary ||
               m->identity || m->update || m->shell);
  EXPECT_TRUE(m->hooks.empty() && m->env.empty() && m->profiles.empty() && m->strings.empty() &&
              m->hints.empty());

  auto written = m->to_toml_value();
  ASSERT_TRUE(written);
  const TomlTable& root = *written->as_table();
  // A single key at the root means that the default session was left out as well. The adapter's
  // four keys are name, kind, version and min_qel_core_version; `kind` is written even when it is
  // `harness`.
  ASSERT_EQ(root.size(), 1u);
  const TomlTable& adapter = *root.at("adapter").as_table();
  EXPECT_EQ(adapter.size(), 4u);
  EXPECT_EQ(adapter.at("kind"), TomlValue("harness"));
}

// Which keys the writer leaves out and which it keeps at their default.
TEST(ManifestWriting, LeavesOutOnlyAbsentEmptyAndListedDefaults) {
  Manifest m;
  // Positional initialisation, so the values must follow the member order: name, kind, version,
  // min_qel_core_version, hostable_types, shortcut_basename, host_binaries.
  m.adapter = {"n", AdapterKind::Shell, "1", "0", {}, std::nullopt, {}};
  Shell shell;
  shell.spawn = "s";
  shell.tunnel.enable = true;
  // An entry with nothing but defaults, to see whether its name survives the write.
  shell.capabilities["c"] = ShellCapability{};
  m.shell = shell;
  m.session.notif = SessionRole{"x", {}, {}, false, {}, {}};
  // The second value is a source that is set but empty, in contrast to the `{}` after it, which
  // leaves fields unset.
  m.digest = Digest{"", std::string(), {}, {}, {}};

  auto written = m.to_toml_value();
  ASSERT_TRUE(written);
  const TomlTable& root = *written->as_table();
  const TomlTable& sh = *root.at("shell").as_table();
  // These four disappear for two reasons: `require_approval` and `over_cap` stand at their
  // defaults, while `sensory` and `drive` have nothing in them. `ephemeral` is at its default too
  // but is written, so a default value alone does not cause a key to be dropped.
  EXPECT_EQ(sh.count("require_approval"), 0u);
  EXPECT_EQ(sh.count("over_cap"), 0u);
  EXPECT_EQ(sh.count("sensory"), 0u);
  EXPECT_EQ(sh.count("drive"), 0u);
  EXPECT_EQ(sh.at("ephemeral"), TomlValue(false));
  EXPECT_EQ(*sh.at("tunnel").as_table(), (TomlTable{{"enable", TomlValue(true)}}));
  // The capability is kept as an empty table, since dropping it would lose the fact that it was
  // declared.
  EXPECT_EQ(*sh.at("capabilities").as_table(), (TomlTable{{"c", TomlValue(TomlTable{})}}));
  // Of the role's six fields only the command and `detach` are written; `detach` is kept even when
  // false, like `ephemeral` above.
  EXPECT_EQ(*root.at("session").as_table(),
            (TomlTable{{"notif", TomlValue(TomlTable{{"command", TomlValue("x")},
                                                     {"detach", TomlValue(false)}})}}));
  EXPECT_EQ(root.at("digest").as_table()->at("source"), TomlValue(""));
}

// 9223372036854775808 is one more than a signed 64-bit integer can hold. It fits the u64 field, so
// code can set it, and the write must then fail as a whole instead of wrapping to a negative
// number.
TEST(ManifestWriting, U64BeyondTheTomlRangeFailsTheWrite) {
  Manifest m;
  m.adapter = {"n", AdapterKind::Shell, "1", "0", {}, std::nullopt, {}};
  m.shell = Shell{};
  m.shell->close_timeout_ms = 9223372036854775808u;
  auto written = m.to_toml_value();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "u64 value was too large");
}

}  // namespace
}  // namespace qel::runtime::manifest
