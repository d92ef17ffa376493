// The adapter catalog: listing with ADAPTER_SKIP, loading by spec in copy and pointer modes,
// profiles from the manifest and from local files, and names that must not become paths.

#include "qel/runtime/adapter_catalog.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/scratch_dir.hpp"

namespace qel::runtime {
namespace {

using test_support::ScratchDir;

// Builds the text of a record.toml. The arguments are pasted in unescaped, so a quote or backslash
// in one would change the TOML.
std::string record(std::string_view name, std::string_view mode = "copy",
                   std::string_view source_dir = "/nowhere", bool active = true,
                   std::string_view kind = "shell") {
  return "name = \"" + std::string(name) + "\"\nkind = \"" + std::string(kind) + "\"\nmode = \"" +
         std::string(mode) + "\"\nsource_dir = \"" + std::string(source_dir) +
         "\"\nregistered_at_ms = 1700000000000\nactive = " + (active ? "true" : "false") + "\n";
}

// The "fast" profile only tightens the consent settings, so applying it stays within the parent's
// floors.
std::string shell_manifest(std::string_view name) {
  return "[adapter]\nname = \"" + std::string(name) +
         "\"\nkind = \"shell\"\nversion = \"1\"\nmin_qel_core_version = \"0\"\n[shell]\nspawn = "
         "\"run\"\n[profiles.fast]\nshell = { require_approval = \"always\" }\n";
}

class AdapterCatalog : public ::testing::Test {
 protected:
  // The record goes under the directory name but the manifest under the record name. Pass two
  // different names to tell the two lookups apart.
  void add_copy(std::string_view dir, std::string_view name, bool active = true) {
    tmp_.write(std::string(dir) + "/record.toml", record(name, "copy", "/nowhere", active));
    tmp_.write(std::string(name) + "/manifest.toml", shell_manifest(name));
  }
  // Keeps the order of the listing. Each logged line is added to the status with a newline, so an
  // empty status means that nothing was logged.
  std::vector<std::string> listed_names(std::string* status = nullptr) {
    MemoryLogger out;
    std::vector<std::string> names;
    for (const auto& a : list_adapters(tmp_.path(), out)) names.push_back(a.record.name);
    if (status) {
      status->clear();
      for (const auto& line : out.lines()) *status += line + "\n";
    }
    return names;
  }
  // An empty result means that the adapter loaded.
  std::string load_error(std::string_view spec) {
    auto loaded = load_adapter(tmp_.path(), spec);
    return loaded ? std::string() : loaded.error().to_string();
  }

  ScratchDir tmp_;
};

TEST_F(AdapterCatalog, MissingDirectoryListsNothingSilently) {
  MemoryLogger out;
  EXPECT_TRUE(list_adapters(tmp_.path() / "absent", out).empty());
  EXPECT_TRUE(out.lines().empty());
}

// The order follows the record names, not the directories a, b and c, and compares bytes: "Zed"
// comes before "alpha" because 'Z' (0x5A) is below 'a' (0x61).
TEST_F(AdapterCatalog, ListsByRecordNameAndDropsUnreadableAndInactiveRecordsSilently) {
  add_copy("a", "beta");
  add_copy("b", "alpha");
  add_copy("c", "Zed");
  add_copy("off", "off", /*active=*/false);
  tmp_.write("plain-file", "x");
  tmp_.write("no-record/readme", "x");
  tmp_.write("corrupt/record.toml", "name = ");
  std::string lacking = record("lacking");
  // Cuts from "registered_at_ms" up to "active", which leaves valid TOML that lacks just one
  // required key.
  lacking.erase(lacking.find("registered_at_ms"),
                lacking.find("active") - lacking.find("registered_at_ms"));
  tmp_.write("lacking/record.toml", lacking);
  tmp_.write("negative/record.toml",
             "name = \"n\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = "
             "\"\"\nregistered_at_ms = -1\nactive = true\n");
  // In copy mode the record name becomes a path component, so a name with a separator makes the
  // whole record corrupt.
  tmp_.write("escape/record.toml", record("../escape"));

  std::string status;
  EXPECT_EQ(listed_names(&status), (std::vector<std::string>{"Zed", "alpha", "beta"}));
  EXPECT_EQ(status, "");

  // What the listing drops in silence, a load by name explains. An absent record and an inactive
  // one both read as not registered, while a record that can't be accepted reads as corrupt.
  EXPECT_EQ(load_error("no-record"), "adapter not registered: no-record");
  EXPECT_EQ(load_error("corrupt"), "corrupt adapter record: corrupt");
  EXPECT_EQ(load_error("lacking"), "corrupt adapter record: lacking");
  EXPECT_EQ(load_error("negative"), "corrupt adapter record: negative");
  EXPECT_EQ(load_error("escape"), "corrupt adapter record: escape");
  EXPECT_EQ(load_error("off"), "adapter not registered: off");
}

// An entry whose enumeration step fails is skipped; the entries after it are still listed. A
// directory that only fails from some point on still ends its listing.
TEST_F(AdapterCatalog, AFailedEnumerationStepSkipsOnlyThatEntry) {
  add_copy("a", "alpha");
  add_copy("b", "beta");
  const auto failed = [] {
    return platform::DirStep(Err{IoError::make(IoKind::Other, "read directory: I/O error")});
  };
  const struct {
    const char* what;
    std::vector<platform::DirStep> steps;
    // Once the steps run out, each further call fails instead of reporting the end, so a listing
    // that waited for the end would loop forever.
    bool fails_forever;
    std::vector<std::string> listed;
  } cases[] = {
      {"a failed step between two entries",
       {std::string("a"), failed(), std::string("b")},
       false,
       {"alpha", "beta"}},
      {"a failed first step", {failed(), failed(), std::string("b")}, false, {"beta"}},
      {"every step fails after the first entry", {std::string("a")}, true, {"alpha"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t at = 0;
    const platform::DirSteps steps = [&]() -> platform::DirStep {
      if (at < c.steps.size()) return c.steps[at++];
      // An empty optional marks the end of the directory, in contrast to a failed step, which
      // stands for one entry.
      return c.fails_forever ? failed() : std::nullopt;
    };
    MemoryLogger out;
    std::vector<std::string> names;
    for (const auto& a : list_adapters(tmp_.path(), steps, out)) names.push_back(a.record.name);
    EXPECT_EQ(names, c.listed);
    EXPECT_TRUE(out.lines().empty());
  }
}

// Unlike a bad record, a good record with an unusable manifest is logged. The three faults are a
// pointer to an absent source, a copy without its manifest, and a manifest that fails validation.
// The lines come out by adapter name, not in the order the files were written.
TEST_F(AdapterCatalog, BrokenManifestsAreSkippedWithOneLineEach) {
  add_copy("good", "good");
  tmp_.write("gone/record.toml", record("gone", "pointer", (tmp_.path() / "src-gone").string()));
  tmp_.write("nocopy/record.toml", record("nocopy"));
  tmp_.write("blank/record.toml", record("blank"));
  tmp_.write("blank/manifest.toml",
             "[adapter]\nname = \"\"\nversion = \"1\"\nmin_qel_core_version = \"0\"\n");

  std::string status;
  EXPECT_EQ(listed_names(&status), (std::vector<std::string>{"good"}));
  std::string gone_dir = (tmp_.path() / "src-gone").string();
  std::string nocopy_path = (tmp_.path() / "nocopy" / "manifest.toml").string();
  EXPECT_EQ(
      status,
      "ADAPTER_SKIP:blank \u2014 manifest invalid: manifest invalid: adapter.name must not "
      "be empty\n"
      "ADAPTER_SKIP:gone \u2014 adapter 'gone' is registered as a pointer but its manifest is "
      "not present yet at " +
          gone_dir +
          " \u2014 the adapter's binary/manifest has not been extracted/downloaded. Complete "
          "the install (e.g. re-run the installer or `qel adapter add`) so the source tree "
          "exists, then retry.\n"
          "ADAPTER_SKIP:nocopy \u2014 io: open " +
          nocopy_path + ": No such file or directory\n");
}

// For p1 the source is a directory, and the manifest.toml inside it is read. For p2 it is a file
// with another name, which is read directly.
TEST_F(AdapterCatalog, PointerModeReadsFromTheSourceDirectoryOrTheFileItself) {
  tmp_.write("src/manifest.toml", shell_manifest("p1"));
  tmp_.write("elsewhere/custom.toml", shell_manifest("p2"));
  tmp_.write("p1/record.toml", record("p1", "pointer", (tmp_.path() / "src").string()));
  tmp_.write("p2/record.toml",
             record("p2", "pointer", (tmp_.path() / "elsewhere" / "custom.toml").string()));
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"p1", "p2"}));
  auto p2 = load_adapter(tmp_.path(), "p2");
  ASSERT_TRUE(p2) << p2.error().to_string();
  EXPECT_EQ(p2->record.mode, RecordMode::Pointer);
  EXPECT_EQ(p2->manifest.adapter.name, "p2");
}

// The spec "x" finds x/record.toml, whose name "y" then leads to y/manifest.toml. Directory y has
// no record of its own, so the listing shows "y" once.
TEST_F(AdapterCatalog, CopyModeReadsTheManifestUnderTheRecordName) {
  add_copy("x", "y");
  auto loaded = load_adapter(tmp_.path(), "x");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->record.name, "y");
  EXPECT_EQ(loaded->manifest.adapter.name, "y");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"y"}));
}

TEST_F(AdapterCatalog, ProfilesShippedWinLocalFilesReadOtherwise) {
  add_copy("a", "a");
  // A local file shadowing the shipped profile is never read, even when it is not TOML.
  tmp_.write("a/profiles/fast.toml", "this is not toml");
  tmp_.write("a/profiles/slow.toml",
             "shell = { over_cap = \"reject\", max_instances_per_owner = 2 }");
  tmp_.write("a/profiles/bad.toml", "= broken");

  auto fast = load_adapter(tmp_.path(), "a:fast");
  ASSERT_TRUE(fast) << fast.error().to_string();
  EXPECT_EQ(fast->manifest.shell->require_approval, manifest::ShellApproval::Always);
  // The profiles are cleared once one is applied, so a second profile can't be stacked on the
  // result.
  EXPECT_TRUE(fast->manifest.profiles.empty());

  auto slow = load_adapter(tmp_.path(), "a:slow");
  ASSERT_TRUE(slow) << slow.error().to_string();
  EXPECT_EQ(slow->manifest.shell->max_instances_per_owner, 2u);

  // A local file that doesn't parse is told apart from one that doesn't exist. A trailing ':' asks
  // for a profile with an empty name, which is not found; it doesn't fall back to the plain
  // adapter.
  EXPECT_EQ(load_error("a:bad"), "corrupt adapter record: profiles/bad");
  EXPECT_EQ(load_error("a:"), "local profile not found: ");
  EXPECT_EQ(load_error("a:none"), "local profile not found: none");
}

// Names from specs become path components: they are refused before any path is joined.
TEST_F(AdapterCatalog, NamesThatWouldLeaveTheirDirectoryAreRefused) {
  add_copy("a", "a");
  // This is the file that "a/profiles/../../outside.toml" leads to. Because it exists, joining the
  // path unchecked would find something to read instead of failing by chance.
  tmp_.write("outside.toml", "shell = { spawn = \"evil\" }");
  tmp_.write("a/profiles/ok.toml", "");
  // A bad adapter name reads as not registered, while a bad profile name gets its own message.
  // "a/../a" would reach the real adapter "a" if it were joined as a path. Strings with an
  // embedded NUL are built with an explicit length, such as 3 for "a\0b", because the plain
  // constructor would stop at the NUL.
  struct Case {
    std::string spec;
    std::string expected;
  } cases[] = {
      {"..", "adapter not registered: .."},
      {".", "adapter not registered: ."},
      {"", "adapter not registered: "},
      {"a/../a", "adapter not registered: a/../a"},
      {"a\\b", "adapter not registered: a\\b"},
      {std::string("a\0b", 3), std::string("adapter not registered: a\0b", 27)},
      {"a:../../outside",
       "invalid profile name '../../outside' (no ':', path separators, or "
       "whitespace)"},
      {"a:..", "invalid profile name '..' (no ':', path separators, or whitespace)"},
      {"a:sub\\x", "invalid profile name 'sub\\x' (no ':', path separators, or whitespace)"},
      {std::string("a:ok\0x", 6),
       std::string("invalid profile name 'ok\0x' (no ':', path separators, or whitespace)", 68)},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.spec), c.expected) << c.spec;
}

TEST_F(AdapterCatalog, ResolveSpecAgainstTheListedAdapters) {
  add_copy("a", "a");
  add_copy("off", "off", /*active=*/false);
  MemoryLogger out;
  auto listed = list_adapters(tmp_.path(), out);
  auto fast = resolve_adapter_spec(listed, tmp_.path(), "a:fast");
  ASSERT_TRUE(fast) << fast.error().to_string();
  EXPECT_EQ(fast->shell->require_approval, manifest::ShellApproval::Always);
  // The shipped profile is still in the listed manifest, so the resolved manifest is a separate
  // value and the list can serve further specs.
  EXPECT_TRUE(listed[0].manifest.profiles.count("fast")) << "the list is not changed";
  // The directory for "off" exists, but its inactive record kept it out of the list, and the spec
  // is resolved against the list.
  auto off = resolve_adapter_spec(listed, tmp_.path(), "off");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().to_string(), "adapter not registered: off");
}

}  // namespace
}  // namespace qel::runtime
