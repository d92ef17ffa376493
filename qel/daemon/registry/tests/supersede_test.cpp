// The rekey repair on the registry files, and a running host picking it up.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qel/base/json.hpp"
#include "qel/base/read_file.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/store/data_home.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using net::Instance;

// Each key repeats one digit, so a shortened key in a log line still tells which one it was.
const std::string kOld1(64, '1');
const std::string kOld2(64, '2');
const std::string kNew(64, '9');
const std::string kOther(64, '5');

// Every row has epoch 1, so the keys' rows differ in node, label and machine id and never in age.
// Passing nullopt leaves the label or the machine id absent.
Instance machine_row(const std::string& node, std::optional<std::string> label,
                     std::optional<std::string> machine) {
  Instance i;
  i.node = node;
  i.epoch = 1;
  i.node_label = std::move(label);
  i.machine_id = std::move(machine);
  return i;
}

TEST(SupersedeRekeyedRows, OldKeysOfTheSameMachineAreRetired) {
  test_support::ScratchDir dir;
  net::SubnetRegistry registry;
  // Only the first row may go. The second already has the new key, and the third shares the label
  // but has another machine id, so two rows remain.
  registry.by_id["a"] = {machine_row(kOld2, "laptop", "m-123456789"),
                         machine_row(kNew, "laptop", "m-123456789"),
                         machine_row(kOther, "laptop", "another")};
  registry.by_id["b"] = {machine_row(kOld1, "laptop", "m-123456789"),
                         machine_row(kOld2, "laptop", "m-123456789")};
  // Each of these rows lacks one half of the label and machine id pair, so neither can be matched
  // to the machine.
  registry.by_id["c"] = {machine_row(kOther, std::nullopt, "m-123456789"),
                         machine_row(kOther, "laptop", std::nullopt)};
  std::ofstream(dir / "home.json") << json::to_text(registry, json::Style::Pretty);
  // The file already lists an unrelated entry and kOld1. This shows below that existing entries
  // keep their place, that kOld1 is not added twice and that kOld2 is appended.
  std::ofstream(dir / "repair-evict.meta") << R"(["0000", ")" << kOld1 << R"("])";

  store::RosterStore roster;
  // Only kOld1 is a roster member. kOld2 is known from the registry file alone and must get a
  // tombstone all the same.
  roster.put_member("home", kOld1, "laptop", "m-123456789", std::nullopt, "0", 1);
  MemoryLogger log;
  auto notes =
      supersede_rekeyed_rows(roster, "home", kNew, {"laptop", "m-123456789"}, dir.path(), log, 42);

  // First appearance order: endpoint "a" holds kOld2 before "b" holds kOld1.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], (RekeyNote{"laptop", "m-123456789", kOld2, kNew}));
  EXPECT_EQ(notes[1].old_key, kOld1);
  EXPECT_TRUE(roster.has_tombstone("home", kOld1));
  EXPECT_TRUE(roster.has_tombstone("home", kOld2));
  // The machine id and both keys are cut to eight characters, so "m-123456789" appears as
  // "m-123456" and an ellipsis.
  EXPECT_EQ(
      log.lines().at(0),
      "MACHINE_REKEYED:home machine 'laptop' (id m-123456\u2026): last seen as 22222222\u2026, "
      "now presents 99999999\u2026 (roster tombstoned \u2014 awareness only, not a block)");

  auto back = json::from_text<net::SubnetRegistry>(*read_whole_file(dir / "home.json"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->by_id.at("a").size(), 2u);
  EXPECT_EQ(back->by_id.count("b"), 0u) << "an endpoint left without rows goes";
  EXPECT_EQ(back->by_id.at("c").size(), 2u) << "rows without label or machine id stay";

  auto repair =
      json::from_text<std::vector<std::string>>(*read_whole_file(dir / "repair-evict.meta"));
  ASSERT_TRUE(repair.ok());
  EXPECT_EQ(*repair, (std::vector<std::string>{"0000", kOld1, kOld2}));

  // A running host that still holds the old key's rows drops them at its repair eviction.
  RegistryMembership membership;
  membership.subnets = {"home"};
  membership.roster.put_member("home", kOther, "x", "y", std::nullopt, "0", 1);
  RegistryHostOptions o;
  o.logger = std::make_shared<MemoryLogger>();
  // The host is given the same directory the repair wrote to, so it finds the eviction list there.
  RegistryHost host(kNew, store::EpochCounter::open(dir / "epoch"), dir.path(),
                    store::DataHome::of_process(), o);
  // The row belongs to kOld1 but is delivered by kOther, which is a member of home.
  host.apply_updates(kOther, {{"home", "b", machine_row(kOld1, "laptop", "m-123456789")}},
                     membership);
  // The list names three keys, but kOld1's row just applied is the only one that this host holds
  // for them.
  EXPECT_EQ(host.apply_repair_evictions(), 1u);
  EXPECT_TRUE(host.instance("home", "b").empty());
}

TEST(SupersedeRekeyedRows, NothingToDoLeavesEverythingAlone) {
  test_support::ScratchDir dir;
  store::RosterStore roster;
  MemoryLogger log;
  // No registry file exists yet, so there are no rows to retire.
  EXPECT_TRUE(supersede_rekeyed_rows(roster, "home", kNew, {"l", "m"}, dir.path(), log, 1).empty());
  // A registry that does not parse gives the same result: no notes, no eviction list, no
  // tombstones and no log line.
  std::ofstream(dir / "home.json") << "{broken";
  EXPECT_TRUE(supersede_rekeyed_rows(roster, "home", kNew, {"l", "m"}, dir.path(), log, 1).empty());
  EXPECT_FALSE(fs::exists(dir / "repair-evict.meta"));
  EXPECT_TRUE(roster.tombstones.empty());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace qel::daemon
