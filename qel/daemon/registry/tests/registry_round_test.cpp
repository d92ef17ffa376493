// The registry round: this node's rows from its sessions, in every subnet of the data home,
// with their status, visibility, collisions, ghost heals and the node's label.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "qel/daemon/registry/registry_host.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/info.hpp"
#include "qel/store/subnet.hpp"
#include "qel/store/visibility.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using net::Status;

// Node ids in these tests are 64 characters long and made of one repeated letter; kSelf is the
// node the host runs as and kOther plays a peer.
const std::string kSelf(64, 'a');
const std::string kOther(64, 'b');

// std::get throws std::bad_variant_access when the record holds a label, so a test that calls this
// on the wrong kind of record fails instead of reading a wrong row.
const net::RegistryUpdate& as_update(const net::RegistryFeedRecord& r) {
  return std::get<net::RegistryUpdate>(r.value);
}

// Gives each test a scratch home with QEL_HOME pointing at it, and helpers that write subnets and
// sessions there before a round is run. The host is built on first use, so a test can prepare
// files first and still share one host, with its registry and epoch counter, across several
// rounds.
class RegistryRoundTest : public ::testing::Test {
 protected:
  void subnets(std::vector<std::string> names) {
    store::SubnetStore s;
    // A failed ASSERT here ends only this helper; the calling test runs on, so its later checks
    // may fail as a consequence.
    for (const auto& n : names) ASSERT_TRUE(s.create(n).ok());
    ASSERT_TRUE(s.save(data_home_.subnet_path()).ok());
  }
  // A session directory with its record; `status` and `rest` as info.json holds them.
  void session(const std::string& name, std::optional<std::string> status,
               std::optional<std::string> rest = std::nullopt,
               std::optional<std::string> resources = std::nullopt) {
    // The session id is derived from the name, so two sessions in one test never share one.
    auto info = store::InfoJson::make(name, "0", 0, "sid-" + name, "ready_agent");
    info.status = std::move(status);
    info.rest_state = std::move(rest);
    info.resources = std::move(resources);
    // A fixed activity time lets a test compare the advertised value exactly.
    info.last_active_ms = 1234;
    fs::create_directories(owlery() / name);
    ASSERT_TRUE(store::write_info(owlery() / name, info).ok());
  }
  // The label counts only on the call that builds the host; later calls return the same host and
  // ignore their argument. A test that wants no label must therefore call host(std::nullopt)
  // before its first round(), because round() itself calls host() and would settle on "desk".
  RegistryHost& host(std::optional<std::string> label = "desk") {
    if (!host_) {
      RegistryHostOptions o;
      o.node_label = std::move(label);
      o.machine_id = "machine-1";
      o.logger = log_;
      host_ = std::make_unique<RegistryHost>(
          kSelf, store::EpochCounter::open(home_.path() / "identity" / "epoch"),
          home_.path() / "identity" / "registry", data_home_, std::move(o));
    }
    return *host_;
  }
  fs::path owlery() const { return home_.path() / "owlery"; }
  std::vector<net::RegistryFeedRecord> round() { return host().refresh_local_rows(owlery()); }

  // Declared first because home_env_ takes its value from home_.path(); data_home_ follows both,
  // so that it is built with the variable already set. Members are initialized in this order, and
  // moving one changes what the later ones see.
  test_support::ScratchDir home_;
  test_support::ScopedEnv home_env_{"QEL_HOME", home_.path().c_str()};
  const store::DataHome data_home_ = store::DataHome::of_process();
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  std::unique_ptr<RegistryHost> host_;
};

TEST_F(RegistryRoundTest, StatusFollowsLivenessAndRestState) {
  subnets({"home"});
  home_.write("daemon.json", R"({"resources_blurb":"8 cores"})");
  // The rest state is matched by exact case, so "Dormant" leaves an online session Active while
  // "dormant" does not. Being offline outweighs the rest state: "gone" says active and is still
  // expected as Dormant.
  const struct {
    const char* name;
    std::optional<std::string> status;
    std::optional<std::string> rest;
    Status expected;
  } cases[] = {
      {"plain", "online", std::nullopt, Status::Active},
      {"resting", "online", "dormant", Status::Dormant},
      {"frozen", "online", "suspended", Status::Suspended},
      {"capital", "online", "Dormant", Status::Active},
      {"awake", "online", "active", Status::Active},
      {"gone", "offline", "active", Status::Dormant},
  };
  for (const auto& c : cases) session(c.name, c.status, c.rest);
  // This session names its own resources, so it shows that the blurb from daemon.json is only a
  // fallback.
  session("busy", "online", std::nullopt, "a GPU");
  home_.write("owlery/broken/info.json", "{not a record");

  // The endpoint id alone is enough as a key because there is one subnet, so each session has a
  // single row. Label records are passed over.
  std::map<std::string, net::Instance> rows;
  for (const auto& r : round())
    if (auto* u = std::get_if<net::RegistryUpdate>(&r.value)) rows[u->endpoint_id] = u->instance;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked before the lookup below, since operator[] would insert a default row for a missing
    // name and hide the absence.
    ASSERT_EQ(rows.count(c.name), 1u);
    EXPECT_EQ(rows[c.name].status, c.expected);
  }
  // The reference stays valid while rows is indexed further down, because inserting into a
  // std::map does not move its elements.
  const net::Instance& plain = rows["plain"];
  EXPECT_EQ(plain.node, kSelf);
  EXPECT_EQ(plain.resources, "8 cores") << "the blurb stands in for a session without resources";
  EXPECT_EQ(rows["busy"].resources, "a GPU");
  EXPECT_EQ(plain.last_active_ms, 1234u);
  EXPECT_EQ(plain.endpoint_type, "ready_agent");
  EXPECT_EQ(plain.node_label, "desk");
  EXPECT_EQ(plain.machine_id, "machine-1");
  // An unreadable record looks alive; it has no type or activity to advertise.
  ASSERT_EQ(rows.count("broken"), 1u);
  EXPECT_EQ(rows["broken"].status, Status::Active);
  EXPECT_FALSE(rows["broken"].endpoint_type.has_value());
  EXPECT_FALSE(rows["broken"].last_active_ms.has_value());
  // With one subnet, sessions without a home are adopted into it and listed for sync.
  EXPECT_EQ(store::read_info(owlery() / "plain")->home_subnet, "home");
  EXPECT_TRUE(store::VisibilityStore::load(data_home_.visibility_path())
                  .should_sync("plain", "home", false));
}

TEST_F(RegistryRoundTest, RowsThenLabelsWithAFreshEpochForEveryPair) {
  subnets({"home", "work"});
  session("only", "online");
  auto records = round();
  // One session in two subnets gives two rows, and the label goes out once per subnet, which makes
  // four records.
  ASSERT_EQ(records.size(), 4u);
  const auto& a = as_update(records[0]);
  const auto& b = as_update(records[1]);
  EXPECT_EQ(a.subnet, "home");
  EXPECT_EQ(b.subnet, "work");
  EXPECT_LT(a.instance.epoch, b.instance.epoch);
  const auto& label = std::get<net::NodeLabelUpdate>(records[2].value);
  // Rows and labels draw on one counter: if the second row took epoch 2, the label for home
  // carries 3. The comparison covers the whole record, so the label's node and text are checked
  // with it.
  EXPECT_EQ(label, (net::NodeLabelUpdate{"home", kSelf, "desk", b.instance.epoch + 1}));
  EXPECT_EQ(std::get<net::NodeLabelUpdate>(records[3].value).subnet, "work");
  // The round also enters the label in the host's own registry, besides returning it as a record.
  EXPECT_EQ(host().snapshot("work")->node_labels.at(kSelf).label, "desk");
  // Every epoch is on disk before it is used.
  EXPECT_EQ(store::EpochCounter::open(home_.path() / "identity" / "epoch").current(),
            std::get<net::NodeLabelUpdate>(records[3].value).epoch);
  // And the registries are written.
  EXPECT_TRUE(fs::exists(home_.path() / "identity" / "registry" / "work.json"));
}

TEST_F(RegistryRoundTest, HiddenSessionsAndCollisionsAreNotAdvertised) {
  subnets({"home", "work"});
  session("private", "online");
  session("shared", "online");
  store::VisibilityStore v;
  // The override hides the session in home only. There is none for work, so the same session must
  // still be advertised there.
  v.overrides["private"]["home"] = true;
  ASSERT_TRUE(v.save(data_home_.visibility_path()).ok());
  // Another node already holds "shared" in work.
  RegistryMembership m;
  m.subnets = {"home", "work"};
  // The peer is entered in the roster of work, the subnet its row below belongs to.
  m.roster.put_member("work", kOther, "o", "m", std::nullopt, "0", 1);
  net::Instance theirs;
  theirs.node = kOther;
  theirs.epoch = 1;
  // As the first call to host() it also settles that there is no label, which is why the loop
  // below can expect row updates alone.
  host(std::nullopt).apply_updates(kOther, {{"work", "shared", theirs}}, m);

  std::vector<std::pair<std::string, std::string>> advertised;
  for (const auto& r : round()) {
    ASSERT_TRUE(std::holds_alternative<net::RegistryUpdate>(r.value)) << "no label without one";
    advertised.emplace_back(as_update(r).subnet, as_update(r).endpoint_id);
  }
  std::sort(advertised.begin(), advertised.end());  // sessions come in directory order
  // Two sessions in two subnets make four pairs. The override removes private from home and the
  // collision removes shared from work, which leaves these two.
  EXPECT_EQ(advertised, (std::vector<std::pair<std::string, std::string>>{{"home", "shared"},
                                                                          {"work", "private"}}));
  // A hidden session is kept out of the host's own registry too, not just out of the returned
  // records.
  EXPECT_TRUE(host().instance("home", "private").empty());
  // Comparing the full list shows that the collision is logged once and that hiding a session logs
  // nothing.
  EXPECT_EQ(log_->lines(), std::vector<std::string>{
                               "REGISTRY_COLLISION:work:endpoint id 'shared' already exists in "
                               "this subnet on node(s): " +
                               kOther});
}

TEST_F(RegistryRoundTest, ADeletedSessionIsAdvertisedOfflineOnce) {
  subnets({"home", "work"});
  session("stays", "online");
  session("leaves", "online");
  // Builds the host without a label, so every record of the rounds below is a row and as_update
  // can be applied to it.
  host(std::nullopt);
  ASSERT_EQ(round().size(), 4u);
  // The whole directory goes, so the next round finds no session behind the rows that the first
  // round entered.
  fs::remove_all(owlery() / "leaves");

  auto second = round();
  std::vector<std::string> heals;
  for (const auto& r : second) {
    const auto& u = as_update(r);
    if (u.endpoint_id != "leaves") continue;
    // A heal row carries the offline status and neither shell adapters nor an endpoint type.
    EXPECT_EQ(u.instance.status, Status::Offline);
    EXPECT_TRUE(u.instance.shell_adapters.empty());
    EXPECT_FALSE(u.instance.endpoint_type.has_value());
    heals.push_back(u.subnet);
  }
  EXPECT_EQ(heals, (std::vector<std::string>{"home", "work"}));
  EXPECT_EQ(log_->lines(),
            (std::vector<std::string>{"ROSTER_GHOST_HEAL:home: erased perch advertised offline",
                                      "ROSTER_GHOST_HEAL:work: erased perch advertised offline"}));
  // The healed row stays in the registry as offline instead of being erased.
  EXPECT_EQ(host().instance("work", "leaves").at(0).status, Status::Offline);

  auto third = round();
  // Two records are left: the session "stays" in home and in work.
  EXPECT_EQ(third.size(), 2u) << "healed rows are not healed again";
  EXPECT_EQ(log_->lines().size(), 2u);
}

TEST_F(RegistryRoundTest, NothingWithoutSubnetsAndOnlySubnetShellsAdvertised) {
  session("s", "online");
  // A session alone gives no records, not even a label. The same host is used again below, so it
  // must notice the subnet that is created after this round.
  EXPECT_TRUE(round().empty());

  subnets({"home"});
  // Writes the two files of an adapter, its record and its manifest. The shell table is appended
  // to the manifest as given, so the cases below differ only in name, kind and that table.
  auto adapter = [&](const std::string& name, const std::string& kind,
                     const std::string& shell_table) {
    home_.write("adapters/" + name + "/record.toml",
                "name = \"" + name + "\"\nkind = \"" + kind +
                    "\"\nmode = \"copy\"\nsource_dir = \"/nowhere\"\nregistered_at_ms = 1\n"
                    "active = true\n");
    home_.write("adapters/" + name + "/manifest.toml",
                "[adapter]\nname = \"" + name + "\"\nkind = \"" + kind +
                    "\"\nversion = \"1\"\nmin_qel_core_version = \"0\"\n" + shell_table);
  };
  // Of the three shells only the one that broadcasts to the subnet may appear in the row;
  // "same-node", a missing broadcast setting and an adapter of another kind all keep an adapter
  // out.
  adapter("broadcaster", "shell", "[shell]\nspawn = \"run\"\nbroadcast = \"subnet\"\n");
  adapter("local", "shell", "[shell]\nspawn = \"run\"\nbroadcast = \"same-node\"\n");
  adapter("quiet", "shell", "[shell]\nspawn = \"run\"\n");
  adapter("agent", "harness", "");
  auto records = round();
  ASSERT_FALSE(records.empty());
  // Rows come before labels, so the first record is the session's row even though this host has a
  // label.
  EXPECT_EQ(as_update(records[0]).instance.shell_adapters, std::vector<std::string>{"broadcaster"});
}

}  // namespace
}  // namespace qel::daemon
