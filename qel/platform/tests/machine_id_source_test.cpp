/*
 * Checks two lookups that share one rule: candidates are tried in a fixed order, and the first one
 * that still holds text after trimming wins. read_machine_guid gets its candidates as a list of
 * file paths, so the tests can point it at files in a scratch directory. computer_name_from takes
 * the variable and the host name as plain arguments, and computer_name is then called on real and
 * on given settings.
 */
#include "qel/platform/machine_id_source.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "qel/platform/process_settings.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::platform {
namespace {

using test_support::ScratchDir;

TEST(MachineIdSource, FirstUsableFileWinsTrimmed) {
  struct Case {
    std::optional<std::string> first;  // none: the file does not exist
    std::optional<std::string> second;
    std::optional<std::string> expected;
  };
  const std::string id = "4c4c4544004b3910804fb4c04f4d4d32";
  const std::string other = "0123456789abcdef0123456789abcdef";
  // The row with "uninitialized\n" shows that text alone is not enough: that word is passed over
  // like an empty file, and the second file answers.
  const Case cases[] = {
      {id + "\n", other, id},
      {"  " + id + " \r\n", std::nullopt, id},
      {std::nullopt, other + "\n", other},
      {"", other, other},
      {" \n\t ", other, other},
      {"uninitialized\n", other, other},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::vector<std::filesystem::path> files{dir / "etc-machine-id", dir / "dbus-machine-id"};
    // An absent value creates no file, while "" creates an empty one, so the two cases stay
    // distinct. The temporary stream closes at the end of the statement, which puts the text on
    // disk before the read.
    if (c.first) std::ofstream(files[0]) << *c.first;
    if (c.second) std::ofstream(files[1]) << *c.second;
    EXPECT_EQ(read_machine_guid(files), c.expected)
        << c.first.value_or("<absent>") << " / " << c.second.value_or("<absent>");
  }
}

TEST(MachineIdSource, DirectoryInPlaceOfFileIsSkipped) {
  ScratchDir dir;
  // Linux lets a directory be opened for reading and fails only at the read, so a successful open
  // does not prove a usable file.
  std::filesystem::create_directory(dir / "machine-id");
  std::ofstream(dir / "fallback") << "abc";
  std::vector<std::filesystem::path> files{dir / "machine-id", dir / "fallback"};
  EXPECT_EQ(read_machine_guid(files), "abc");
}

TEST(ComputerName, VariableThenHostNameTrimmed) {
  struct Case {
    std::optional<std::string_view> variable;
    std::optional<std::string_view> host;
    std::optional<std::string> expected;
  };
  // An unusable variable counts as unset: "   " trims to nothing, so " host\n" is used and gives
  // "host". With " " and "" neither is left, and the result is none rather than an empty name.
  const Case cases[] = {
      {"  DESK-1 ", "host", "DESK-1"},
      {std::nullopt, "host", "host"},
      {"", "host", "host"},
      {"   ", " host\n", "host"},
      {"\xff\xfe", "host", "host"},  // not UTF-8
      {std::nullopt, std::nullopt, std::nullopt},
      {" ", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computer_name_from(c.variable, c.host), c.expected)
        << c.variable.value_or("<unset>") << " / " << c.host.value_or("<none>");
  }
}

TEST(ComputerName, ThisMachineHasOne) {
  EXPECT_TRUE(computer_name().has_value());
  // The name comes from the entries passed in, not from the environment of the test process, and
  // is trimmed on the way.
  EXPECT_EQ(computer_name(ProcessSettings::from_entries({"COMPUTERNAME= given-box "})),
            "given-box");
}

}  // namespace
}  // namespace qel::platform
