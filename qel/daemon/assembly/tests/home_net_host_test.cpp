// Two daemons' network hosts wired for their data homes pair over loopback: the joiner
// introduces itself with this machine's name and machine id, both sides' own roster entries
// carry them, and the member retires the old key under which the same machine was known.

#include "qel/daemon/assembly/home_net_host.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "qel/base/json.hpp"
#include "qel/base/read_file.hpp"
#include "qel/daemon/registry/registry_files.hpp"
#include "qel/identity/machineid.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/records/registry.hpp"
#include "qel/platform/machine_id_source.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "testing/eventually.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;

constexpr uint64_t kNow = 1'700'000'010;  // 10 s into its step
const store::SubnetSeed kSeed = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const std::string kOldKey(64, '1');    // this machine's key before it was rekeyed
const std::string kOtherKey(64, '5');  // another machine of the subnet

net::Instance machine_row(const std::string& node, const std::string& label,
                          const std::string& machine_id) {
  net::Instance row;
  row.node = node;
  row.epoch = 1;
  row.node_label = label;
  row.machine_id = machine_id;
  return row;
}

struct HomeHost {
  fs::path identity;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  std::shared_ptr<QuicNetHost> host;

  explicit HomeHost(fs::path identity_dir) : identity(std::move(identity_dir)) {
    fs::create_directories(identity);
  }
  void start() {
    if (sodium_init() < 0) std::abort();
    QuicNetHostConfig c;
    randombytes_buf(c.secret_key.data(), c.secret_key.size());
    c.bind_mode = net::kBindLoopback;
    c.lan_lookup_off = true;
    c.meet_host = false;
    c.home = net::PairingHome{identity};
    c.now = [] { return kNow; };
    c.logger = log;
    c.responder.close_wait = 2s;
    wire_home_net_host(c, store::DataHome::of_process());
    auto started = QuicNetHost::start(std::move(c));
    ASSERT_TRUE(started.ok()) << started.error().message;
    host = *started;
  }
  store::RosterStore roster() const { return store::RosterStore::load(identity / "roster.json"); }
};

class HomeNetHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lookup directory and any machine-id file stay inside the test's own directories.
    fs::create_directories(scratch_ / "run");
    fs::permissions(scratch_ / "run", fs::perms::owner_all);
    auto name = platform::computer_name();
    auto machine = identity::machine_guid_id(store::DataHome::of_process().machine_id_path());
    ASSERT_TRUE(name && machine) << "this machine has no name or no machine id";
    label_ = *name;
    machine_id_ = *machine;
  }

  test_support::ScratchDir scratch_;
  test_support::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", (scratch_ / "run").c_str()};
  test_support::ScopedEnv home_{"QEL_HOME", (scratch_ / "home").c_str()};
  std::string label_;
  std::string machine_id_;
};

TEST_F(HomeNetHost, WiringTakesTheHomesIdentityDirectoryAndThisMachinesIdentity) {
  QuicNetHostConfig c;
  wire_home_net_host(c, store::DataHome::of_process());
  EXPECT_EQ(c.home.identity, scratch_ / "home" / "identity");
  EXPECT_EQ(c.label, label_);
  EXPECT_EQ(c.machine_id, machine_id_);
  EXPECT_TRUE(static_cast<bool>(c.responder.supersede));
}

TEST_F(HomeNetHost, ARekeyedMachineIsSupersededThroughARealPairing) {
  HomeHost member(scratch_ / "member" / "identity");
  HomeHost joiner(scratch_ / "joiner" / "identity");

  // The member knows this machine under its old key, in the roster and in the registry.
  store::SubnetStore subnets;
  ASSERT_TRUE(subnets.add_with_seed("home", kSeed, 5).ok());
  ASSERT_TRUE(subnets.save(member.identity / "subnet.json").ok());
  store::RosterStore roster;
  roster.put_member("home", kOldKey, label_, machine_id_, std::nullopt, "1", 0);
  roster.put_member("home", kOtherKey, "elsewhere", "another-machine", std::nullopt, "1", 0);
  ASSERT_TRUE(roster.save(member.identity / "roster.json").ok());
  net::SubnetRegistry registry;
  registry.by_id["agent"] = {machine_row(kOldKey, label_, machine_id_),
                             machine_row(kOtherKey, "elsewhere", "another-machine")};
  fs::create_directories(member.identity / "registry");
  std::ofstream(member.identity / "registry" / "home.json")
      << json::to_text(registry, json::Style::Pretty);

  member.start();
  joiner.start();
  ASSERT_TRUE(member.host && joiner.host);
  const std::string code = net::pairing_code(kSeed, net::totp_step(kNow).step);
  auto joined = joiner.host->pair_join("home", code, member.host->host().endpoint().addr());
  ASSERT_TRUE(joined.ok()) << joined.error().to_string();

  // The joiner's own entry carries this machine's name and id.
  const std::string new_key = joiner.host->node_id_hex();
  const auto joiner_roster = joiner.roster();
  const auto* self = joiner_roster.member("home", new_key);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->label, label_);
  EXPECT_EQ(self->machine_id, machine_id_);
  // So does the member's own entry, which came with the roster it handed over.
  const auto* member_self = joiner_roster.member("home", member.host->node_id_hex());
  ASSERT_NE(member_self, nullptr);
  EXPECT_EQ(member_self->label, label_);
  EXPECT_EQ(member_self->machine_id, machine_id_);

  // The member recorded the joiner with the introduction its Hello carried, and retired the
  // machine's old key: tombstoned in the roster, its rows gone from the registry file.
  ASSERT_TRUE(eventually([&] { return member.log->contains("PAIRED: joiner " + new_key); }))
      << "the member never recorded the joiner";
  const auto member_roster = member.roster();
  const auto* recorded = member_roster.member("home", new_key);
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(recorded->label, label_);
  EXPECT_EQ(recorded->machine_id, machine_id_);
  EXPECT_TRUE(member_roster.is_active_member("home", new_key));
  EXPECT_TRUE(member_roster.has_tombstone("home", kOldKey));
  EXPECT_FALSE(member_roster.has_tombstone("home", kOtherKey)) << "another machine stays";
  EXPECT_TRUE(member.log->contains("MACHINE_REKEYED:home machine '")) << "no rekey line";

  auto file = json::from_text<net::SubnetRegistry>(
      *read_whole_file(member.identity / "registry" / "home.json"));
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->by_id.count("agent"), 1u);
  ASSERT_EQ(file->by_id.at("agent").size(), 1u);
  EXPECT_EQ(file->by_id.at("agent").front().node, kOtherKey);
  auto repair = json::from_text<std::vector<std::string>>(
      *read_whole_file(member.identity / "registry" / std::string(kRepairEvictFile)));
  ASSERT_TRUE(repair.ok());
  EXPECT_EQ(*repair, std::vector<std::string>{kOldKey});
}

}  // namespace
}  // namespace qel::daemon
