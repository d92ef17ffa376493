// The registry host: which peer rows and labels count, what a shift is, when silent nodes go,
// repair evictions, and the files it writes.

#include "qel/daemon/registry/registry_host.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "qel/base/json.hpp"
#include "qel/base/read_file.hpp"
#include "qel/store/data_home.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::Instance;
using net::Status;
using O = FeedApplyOutcome;

// The host under test runs under this id, so rows carrying it count as the node's own.
const std::string kSelf(64, 'a');
const std::string kPeer(64, 'b');      // an active member of "home"
const std::string kRelayed(64, 'c');   // rows about it arrive from kPeer
const std::string kStranger(64, 'd');  // in no roster

// The optional fields stay unset, so tests can compare whole rows by building the expected one the
// same way.
Instance row(const std::string& node, Status status, uint64_t epoch) {
  Instance i;
  i.node = node;
  i.status = status;
  i.epoch = epoch;
  return i;
}

net::RegistryUpdate update(const std::string& subnet, const std::string& endpoint, Instance i) {
  return {subnet, endpoint, std::move(i)};
}

// A failed read comes back as marker text, so the assertion that uses it shows the reason.
std::string read_text(const fs::path& p) {
  auto text = read_whole_file(p);
  return text ? *text : "<unreadable: " + text.error().message + ">";
}

// Gives each test a scratch folder, a fake clock starting at 1,000,000 ms, a logger that keeps its
// lines, and a membership in which kPeer belongs to both "home" and "work". The membership is
// handed to the host with each batch, so a test can extend it at any time.
class RegistryHostTest : public ::testing::Test {
 protected:
  RegistryHostTest() {
    membership_.subnets = {"home", "work"};
    membership_.roster.put_member("home", kPeer, "peer", "m-peer", std::nullopt, "0", 1);
    membership_.roster.put_member("work", kPeer, "peer", "m-peer", std::nullopt, "0", 1);
  }

  // Builds the host on first use and returns the same one afterwards, so state carries over
  // between the calls of one test.
  RegistryHost& host() {
    if (!host_) {
      RegistryHostOptions o;
      o.logger = log_;
      o.clock = clock_;
      // Retried renames would otherwise pause in real time.
      o.rename_sleep = [](std::chrono::milliseconds) {};
      host_ = std::make_unique<RegistryHost>(kSelf, store::EpochCounter::open(dir_ / "epoch"),
                                             registry_dir(), store::DataHome::of_process(),
                                             std::move(o));
    }
    return *host_;
  }
  fs::path registry_dir() const { return dir_.path() / "identity" / "registry"; }

  test_support::ScratchDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1'000'000);
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  RegistryMembership membership_;
  std::unique_ptr<RegistryHost> host_;
};

// The steps share one host and their order matters, as each builds on the epochs left by those
// before it. Row e1 goes through epochs 5, 5, 6, 7 and 8, so the last step's epoch 3 is stale. A
// shift is reported when a stored row of another node turns from dormant or suspended to active.
TEST_F(RegistryHostTest, ApplyTableWithHeardAndShifts) {
  const struct Step {
    const char* what;
    std::string sender;
    net::RegistryUpdate update;
    O outcome;
    bool shifted;
    bool heard;  // the sender's heard time moves to now
  } steps[] = {
      {"a subnet this node lacks", kPeer, update("elsewhere", "e1", row(kPeer, Status::Active, 1)),
       O::Skipped, false, false},
      {"a sender outside the roster", kStranger,
       update("home", "e1", row(kStranger, Status::Active, 1)), O::NotMember, false, false},
      {"a new row, even active, is no shift", kPeer,
       update("home", "e1", row(kPeer, Status::Active, 5)), O::Inserted, false, true},
      {"the same epoch is stale but notes the sender", kPeer,
       update("home", "e1", row(kPeer, Status::Active, 5)), O::Stale, false, true},
      {"active to dormant", kPeer, update("home", "e1", row(kPeer, Status::Dormant, 6)), O::Updated,
       false, true},
      {"dormant to active shifts", kPeer, update("home", "e1", row(kPeer, Status::Active, 7)),
       O::Updated, true, true},
      {"active to active does not", kPeer, update("home", "e1", row(kPeer, Status::Active, 8)),
       O::Updated, false, true},
      {"a relayed row of another node counts", kPeer,
       update("home", "e2", row(kRelayed, Status::Suspended, 1)), O::Inserted, false, true},
      {"suspended to active on a relayed node shifts", kPeer,
       update("home", "e2", row(kRelayed, Status::Active, 2)), O::Updated, true, true},
      {"this node's own row never shifts", kPeer,
       update("home", "e3", row(kSelf, Status::Dormant, 1)), O::Inserted, false, true},
      {"this node's own row, dormant to active", kPeer,
       update("home", "e3", row(kSelf, Status::Active, 2)), O::Updated, false, true},
      {"an older epoch is stale", kPeer, update("home", "e1", row(kPeer, Status::Offline, 3)),
       O::Stale, false, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Time moves before every step, so a heard time equal to now can only have been set by that
    // step.
    clock_->advance_ms(10);
    const auto before = host().heard();
    auto [outcomes, shifted] =
        host().apply_updates_noting_shifts(s.sender, {s.update}, membership_);
    EXPECT_EQ(outcomes, std::vector<O>{s.outcome});
    EXPECT_EQ(shifted, s.shifted ? std::vector<std::string>{s.update.endpoint_id}
                                 : std::vector<std::string>{});
    const auto after = host().heard();
    // For a step that must not count, the whole map is compared, which also catches a rejected
    // sender being added as a new entry.
    if (s.heard) {
      EXPECT_EQ(after.at(s.sender), clock_->now_ms());
    } else {
      EXPECT_EQ(after, before);
    }
  }
  // Epoch 8 has survived the stale Offline row, and e2 holds the relayed node's row rather than
  // one for its sender.
  EXPECT_EQ(host().instance("home", "e1"), std::vector<Instance>{row(kPeer, Status::Active, 8)});
  EXPECT_EQ(host().instances_of("e2"), std::vector<Instance>{row(kRelayed, Status::Active, 2)});
  EXPECT_TRUE(host().instance("home", "nothing").empty());
  EXPECT_TRUE(host().instance("nowhere", "e1").empty());
  // A skipped update must not leave an empty registry behind for a subnet this node lacks.
  EXPECT_FALSE(host().snapshot("elsewhere").has_value());
}

// Endpoint "e" is first seeded as dormant in "home". The batch then inserts it as dormant in
// "work" and turns it active in both subnets, which makes two shifts of one endpoint id, but the
// id is listed once. The unknown subnet at the end yields Skipped in its own position, so outcomes
// line up with the records sent.
TEST_F(RegistryHostTest, ABatchKeepsRecordOrderAndListsAShiftOnce) {
  ASSERT_EQ(host().apply_updates(kPeer, {update("home", "e", row(kPeer, Status::Dormant, 1))},
                                 membership_),
            std::vector<O>{O::Inserted});
  auto [outcomes, shifted] =
      host().apply_updates_noting_shifts(kPeer,
                                         {update("work", "e", row(kPeer, Status::Dormant, 1)),
                                          update("home", "e", row(kPeer, Status::Active, 2)),
                                          update("work", "e", row(kPeer, Status::Active, 2)),
                                          update("mars", "e", row(kPeer, Status::Active, 2))},
                                         membership_);
  EXPECT_EQ(outcomes, (std::vector<O>{O::Inserted, O::Updated, O::Updated, O::Skipped}));
  EXPECT_EQ(shifted, std::vector<std::string>{"e"});
}

// The cases run in order against one host: "laptop" is stored at epoch 3, "older" is refused
// because it carries the same epoch, and "desk" replaces it at epoch 4.
TEST_F(RegistryHostTest, LabelsFollowTheSameRules) {
  const struct {
    std::string sender;
    net::NodeLabelUpdate label;
    O outcome;
  } cases[] = {
      {kPeer, {"mars", kPeer, "x", 1}, O::Skipped},
      {kStranger, {"home", kStranger, "x", 1}, O::NotMember},
      {kPeer, {"home", kRelayed, "laptop", 3}, O::Inserted},
      {kPeer, {"home", kRelayed, "older", 3}, O::Stale},
      {kPeer, {"home", kRelayed, "desk", 4}, O::Updated},
  };
  for (const auto& c : cases) {
    clock_->advance_ms(1);
    EXPECT_EQ(host().apply_label_updates(c.sender, {c.label}, membership_),
              std::vector<O>{c.outcome});
  }
  EXPECT_EQ(host().snapshot("home")->node_labels.at(kRelayed), (net::NodeLabel{"desk", 4}));
  // The clock moved before each case, so this is the time of the last label. A label about another
  // node counts as hearing from its sender.
  EXPECT_EQ(host().heard().at(kPeer), clock_->now_ms());
  EXPECT_EQ(host().heard().count(kStranger), 0u);
}

TEST_F(RegistryHostTest, SilenceIsMeasuredFromTheLastHeardBatchAndOwnRowsStay) {
  // The peer sends its own row, a relayed row and this node's row at t0.
  const uint64_t t0 = clock_->now_ms();
  host().apply_updates(kPeer,
                       {update("home", "p", row(kPeer, Status::Active, 1)),
                        update("home", "r", row(kRelayed, Status::Active, 1)),
                        update("home", "s", row(kSelf, Status::Active, 1))},
                       membership_);
  // A node never heard from is silent whatever the window: the relayed row goes at once.
  EXPECT_EQ(host().evict_silent_at(1h, t0), 1u);
  EXPECT_TRUE(log_->contains("REGISTRY_EVICT:home: 1 row(s) from silent node(s)"));
  // The peer was heard at t0, so the silence is 100 ms here, which does not exceed the window; at
  // t0 + 101 it does.
  EXPECT_EQ(host().evict_silent_at(100ms, t0 + 100), 0u) << "exactly the window ago is kept";
  EXPECT_EQ(host().evict_silent_at(100ms, t0 + 101), 1u) << "one ms more is silent";
  EXPECT_EQ(host().instance("home", "s").size(), 1u) << "this node's rows are never evicted";
  EXPECT_TRUE(host().instance("home", "p").empty());
  EXPECT_EQ(host().evict_silent_at(0ms, 0), 0u) << "a clock behind the heard time saturates";
  // The files follow the eviction.
  auto file = json::from_text<net::SubnetRegistry>(read_text(registry_dir() / "home.json"));
  ASSERT_TRUE(file.ok());
  // Both evicted endpoints are gone from the file as whole entries, not left behind with empty row
  // lists.
  EXPECT_EQ(file->by_id.size(), 1u);
  EXPECT_EQ(file->by_id.count("s"), 1u);
}

// The repair file is a JSON list of node keys. Rows are matched by the node they are about, so
// kPeer loses its rows in "home" and "work", making 2, while the relayed row stays although kPeer
// sent it. A key that matches nothing does no harm.
TEST_F(RegistryHostTest, RepairEvictionsConsumeTheirFile) {
  host().apply_updates(kPeer,
                       {update("home", "p", row(kPeer, Status::Active, 1)),
                        update("work", "p", row(kPeer, Status::Active, 1)),
                        update("home", "r", row(kRelayed, Status::Active, 1))},
                       membership_);
  const fs::path repair = registry_dir() / "repair-evict.meta";
  std::ofstream(repair) << R"([")" << kPeer << R"(", "unknown"])";
  EXPECT_EQ(host().apply_repair_evictions(), 2u);
  EXPECT_FALSE(fs::exists(repair));
  // The heard time goes together with the rows.
  EXPECT_EQ(host().heard().count(kPeer), 0u);
  EXPECT_TRUE(log_->contains("REPAIR_EVICT:home: 1 superseded row(s)"));
  EXPECT_TRUE(log_->contains("REPAIR_EVICT:work: 1 superseded row(s)"));
  EXPECT_EQ(host().instance("home", "r").size(), 1u);

  // Text that does not parse, an empty list and JSON of the wrong shape all evict nothing, and the
  // file is removed each time so that it is not tried again.
  for (const char* text : {"{not json", "[]", R"({"a":1})"}) {
    SCOPED_TRACE(text);
    std::ofstream(repair) << text;
    EXPECT_EQ(host().apply_repair_evictions(), 0u);
    EXPECT_FALSE(fs::exists(repair)) << "consumed even when nothing matched";
  }
  EXPECT_EQ(host().apply_repair_evictions(), 0u) << "no file, nothing to do";
}

TEST_F(RegistryHostTest, PersistWritesEveryRegistryAndHeardAndTheyReadBack) {
  // Not even the folder is created while there is no registry to write.
  host().persist();
  EXPECT_FALSE(fs::exists(registry_dir())) << "nothing is written before a subnet is known";

  // Every optional field is set, so a field lost in writing or reading would break the comparison
  // below.
  Instance full = row(kPeer, Status::Suspended, 9);
  full.resources = "gpu";
  full.last_active_ms = 77;
  full.shell_adapters = {"sh"};
  full.node_label = "peer";
  full.machine_id = "m";
  full.endpoint_type = "psyche";
  host().apply_updates(kPeer, {update("home", "e", full)}, membership_);
  // "work" gets a label and no rows, which is enough for it to have a registry and a file.
  host().apply_label_updates(kPeer, {{"work", kPeer, "peer", 2}}, membership_);

  for (const std::string subnet : {"home", "work"}) {
    SCOPED_TRACE(subnet);
    auto text = read_text(registry_dir() / (subnet + ".json"));
    auto back = json::from_text<net::SubnetRegistry>(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, *host().snapshot(subnet));
    EXPECT_NE(text.find("\n  \"by_id\""), std::string::npos) << "pretty, two spaces";
  }
  auto heard =
      json::from_text<std::map<std::string, uint64_t>>(read_text(registry_dir() / "heard.meta"));
  ASSERT_TRUE(heard.ok());
  EXPECT_EQ(*heard, host().heard());

  // A batch that counts nothing leaves heard alone but still rewrites the files.
  fs::remove(registry_dir() / "home.json");
  const auto before = host().heard();
  clock_->advance_ms(5);
  host().apply_updates(kStranger, {update("home", "x", row(kStranger, Status::Active, 1))},
                       membership_);
  EXPECT_TRUE(fs::exists(registry_dir() / "home.json"));
  EXPECT_EQ(host().heard(), before);
  for (const auto& entry : fs::directory_iterator(registry_dir()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

// The odd names are added to the subnets and the roster on purpose: otherwise the batch would be
// turned away by the membership checks and the names would never get as far as a file path.
TEST_F(RegistryHostTest, HostileSubnetNamesWriteNothingOutsideTheRegistryFolder) {
  const std::vector<std::string> hostile = {"../x", "a/b", "", ".", "..", std::string("n\0ul", 4)};
  for (const auto& name : hostile) {
    membership_.subnets.push_back(name);
    membership_.roster.put_member(name, kPeer, "peer", "m", std::nullopt, "0", 1);
  }
  std::vector<net::RegistryUpdate> updates;
  for (const auto& name : hostile)
    updates.push_back(update(name, "e", row(kPeer, Status::Active, 1)));
  // A valid update comes last, to show that the names before it do not keep "home" from being
  // written.
  updates.push_back(update("home", "e", row(kPeer, Status::Active, 1)));
  auto outcomes = host().apply_updates(kPeer, updates, membership_);
  EXPECT_EQ(outcomes.size(), hostile.size() + 1);

  // A copy, because supersede_rekeyed_rows takes the roster by mutable reference.
  store::RosterStore roster = membership_.roster;
  for (const auto& name : hostile) {
    // No notes come back, as there is no path or no readable registry file for such a name, and
    // the function returns before touching the roster.
    EXPECT_TRUE(
        supersede_rekeyed_rows(roster, name, kRelayed, {"peer", "m"}, registry_dir(), *log_, 1)
            .empty());
  }

  std::vector<std::string> files;
  // The walk covers the whole scratch folder, so a file that landed above the registry folder but
  // still inside the scratch one would show up too.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
    files.push_back(fs::relative(entry.path(), dir_.path()).string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"identity", "identity/registry",
                                             "identity/registry/heard.meta",
                                             "identity/registry/home.json"}));
}

// Both targets have the stem "heard", so a temporary name made by swapping the extension would be
// the same for both. Two threads replace the files 300 times each, and the texts differ in letter
// and length, so mixed or cut-off content would not compare equal.
TEST(RegistryFiles, ASubnetNamedHeardAndHeardMetaNeverShareATemporaryFile) {
  test_support::ScratchDir dir;
  const fs::path subnet_file = dir.path() / "heard.json";
  const fs::path heard_file = dir.path() / "heard.meta";
  const std::string subnet_text(20000, 's');
  const std::string heard_text(30000, 'h');
  auto writer = [](const fs::path& target, const std::string& text) {
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(write_json_atomic(target, text).ok());
  };
  std::thread a(writer, subnet_file, subnet_text);
  std::thread b(writer, heard_file, heard_text);
  a.join();
  b.join();
  EXPECT_EQ(read_text(subnet_file), subnet_text);
  EXPECT_EQ(read_text(heard_file), heard_text);
  // Just the two targets remain, with no temporary file beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// Five attempts have four pauses between them, each double the last, and none after the final
// failure. The pauses are recorded instead of slept.
TEST(RegistryFiles, ARenameThatKeepsFailingIsTriedFiveTimesAndLeavesNothing) {
  test_support::ScratchDir dir;
  const fs::path target = dir.path() / "home.json";
  fs::create_directories(target / "occupied");  // a non-empty directory cannot be replaced
  std::vector<std::chrono::milliseconds> pauses;
  auto written = write_json_atomic(target, "{}", [&](auto d) { pauses.push_back(d); });
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{20ms, 40ms, 80ms, 160ms}));
  // The one entry left is the directory that blocked the rename, so the temporary file was cleaned
  // up.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(registry_file_path(dir.path(), "a/b").has_value());
  // "heard" is an ordinary subnet name; the different extension keeps its file apart from
  // heard.meta.
  EXPECT_EQ(registry_file_path(dir.path(), "heard"), dir.path() / "heard.json");
}

// Makes a change fail at the point where it logs, with part of its work already done.
class ThrowingLogger final : public Logger {
 public:
  void line(std::string_view) override { throw std::runtime_error("log sink gone"); }
};

// Both subnets hold a row of kRelayed, which has never been heard from, so eviction has work in
// each. The throw comes when the first one is logged, and going on would leave the registries half
// changed. The feed itself has to pass without logging, since it runs outside the death check.
TEST_F(RegistryHostTest, AChangeThatFailsHalfWayStopsTheProcess) {
  RegistryHostOptions o;
  o.logger = std::make_shared<ThrowingLogger>();
  o.clock = clock_;
  RegistryHost throwing(kSelf, store::EpochCounter::open(dir_ / "epoch2"), registry_dir(),
                        store::DataHome::of_process(), std::move(o));
  throwing.apply_updates(kPeer,
                         {update("home", "r", row(kRelayed, Status::Active, 1)),
                          update("work", "r", row(kRelayed, Status::Active, 1))},
                         membership_);
  // Eviction reports the first subnet while the second is still untouched.
  // The fatal line cannot be written either (the logger is what throws): the process just stops.
  EXPECT_DEATH(throwing.evict_silent_at(1h, clock_->now_ms()), "");
}

}  // namespace
}  // namespace qel::daemon
