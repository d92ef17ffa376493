// The two pushing steps of the pump, registry and notification, run by the pump's loop against
// a broker whose network host records every stream sent; and the seed-rotation finaliser.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "qel/base/read_file.hpp"
#include "qel/daemon/pump/notif_step.hpp"
#include "qel/daemon/pump/pump_loop.hpp"
#include "qel/daemon/pump/registry_step.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/daemon/testing/pump_net_host.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/info.hpp"
#include "qel/store/notif.hpp"
#include "qel/store/rotation.hpp"
#include "qel/store/subnet.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The registry host is built with this id as its own node, and the same id goes to the loop, which
// leaves it out of the peers.
const std::string kSelf(64, 'a');
const std::string kP1(64, '1');
const std::string kP2(64, '2');

// Stands in a fixed text for a file that cannot be read, so two snapshots can be compared without
// a separate check that the file exists.
std::string text_of(const fs::path& p) {
  auto t = read_whole_file(p);
  return t ? *t : "<absent>";
}

// Runs the real pushing steps through the real loop and looks at what each peer was sent. The
// steps read their stores from files under home_, so a test prepares files first and then makes
// its one call of run().
class PushStepsTest : public ::testing::Test {
 protected:
  PushStepsTest() {
    paths_.owlery = home_ / "owlery";
    paths_.notifs_db = home_ / "identity" / "notifs.db";
    paths_.subnet_store = home_ / "identity" / "subnet.json";
    paths_.visibility = home_ / "identity" / "visibility.json";
    paths_.pump_ops = home_ / "pump-ops.json";
    paths_.peer_addrs = home_ / "peer-addrs.json";
    paths_.heartbeat = home_ / "pump-heartbeat.json";
    paths_.advertise_now = home_ / "identity" / "advertise-now";
    paths_.rotation_pending = home_ / "rotation-pending.json";
    // Both steps share one period, so the number of passes follows from the number of sleeps
    // alone, whichever step a test uses.
    schedule_.registry_period = schedule_.notif_period = 1000ms;
    schedule_.registry_evict_after = 300s;
    options_.logger = log_;
    options_.sleep = [this](std::chrono::milliseconds d) {
      // Just the monotonic clock moves with the sleeps. Unix time for the registry stays where the
      // test puts it, so ages and deadlines do not shift while the loop idles.
      monotonic_->advance_ms(d.count());
      // The counter is not reset between runs and stop_ stays set, so a test calls run() once.
      if (++sleeps_ >= sleeps_wanted_) stop_ = true;
    };
    options_.monotonic = monotonic_;
  }

  void members(const std::vector<std::pair<std::string, std::vector<std::string>>>& subnets) {
    store::SubnetStore s;
    store::RosterStore r;
    for (const auto& [name, nodes] : subnets) {
      ASSERT_TRUE(s.create(name).ok());
      for (const auto& node : nodes) r.upsert({node, name, "", "", std::nullopt, "", 1});
    }
    ASSERT_TRUE(s.save(paths_.subnet_store).ok());
    // Beside the subnet store, where the pump looks for the roster.
    ASSERT_TRUE(r.save(home_ / "identity" / "roster.json").ok());
  }
  // Makes a local agent session that the registry step can turn into a row. It carries the pid of
  // the test itself, a process that is certain to be running.
  void session(const std::string& name) {
    fs::create_directories(paths_.owlery / name);
    auto info = store::InfoJson::make(name, "now", ::getpid(), "s", "ready_agent");
    ASSERT_TRUE(store::write_info(paths_.owlery / name, info).ok());
  }
  // The fields that no test varies have the same fixed values as in row_line(), which spells out
  // the expected text; a change to one needs the same change to the other.
  store::NotifRow notif(std::string id, std::string subnet, uint64_t created, bool dismissed) {
    store::NotifRow row;
    row.notif_id = std::move(id);
    row.subnet = std::move(subnet);
    row.kind = "agent";
    row.from_id = "x";
    row.body = "b";
    row.created_ms = created;
    row.dismissed = dismissed;
    return row;
  }
  void add_notifs(const std::vector<store::NotifRow>& rows) {
    auto store = store::NotifStore::open(paths_.notifs_db);
    ASSERT_TRUE(store.ok());
    for (const auto& row : rows) ASSERT_TRUE(store->merge(row).ok());
  }
  // Built at the first call and shared from then on, so a test can fill or inspect the same host
  // that the step works on. Tests of the notification step leave it unbuilt.
  std::shared_ptr<RegistryHost> registry() {
    if (!registry_) {
      RegistryHostOptions o;
      o.logger = log_;
      o.clock = wall_;
      registry_ = std::make_shared<RegistryHost>(
          kSelf, store::EpochCounter::open(home_ / "identity" / "epoch"),
          home_ / "identity" / "registry", store::DataHome::of_process(), std::move(o));
    }
    return registry_;
  }

  // One pass, or as many as `sleeps` idle turns of 200 ms allow.
  IoStatus run(PumpSteps steps, int sleeps = 1) {
    // Turns are 200 ms apart and the last sleep ends the run: one sleep allows the pass at 0, and
    // six reach the turn at 1000 ms and so a second pass.
    sleeps_wanted_ = sleeps;
    return run_pump_loop(broker_.socket(), kSelf, paths_, testing::addr_naming_each_peer(),
                         std::move(steps), stop_, options_);
  }

  // What each peer received, one entry per stream, once `count` streams have been sent.
  std::vector<std::pair<std::string, std::string>> sent(size_t count = 0) {
    // Pass the number of streams expected before comparing, since they are recorded by the
    // broker's side. With 0 there is nothing to wait for, which suits a test that expects no
    // stream.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : broker_.net().sent_when(count)) {
      // A stream left open would keep the peer waiting for more lines, so each one has to be
      // finished by its sender.
      EXPECT_TRUE(s.finish);
      out.emplace_back(s.peer, s.bytes);
    }
    return out;
  }

  // Declared before home_, the environment override and the broker, which all take their paths
  // from it.
  test_support::ScratchDir dir_;
  fs::path home_ = dir_.path() / "home";
  // The registry round reads the subnets of the data home: this test's home is it.
  test_support::ScopedEnv home_env_{"QEL_HOME", home_.c_str()};
  testing::PumpBroker broker_{dir_.path()};
  PumpPaths paths_;
  PumpSchedule schedule_;
  PumpOptions options_;
  std::shared_ptr<FakeClock> monotonic_ = std::make_shared<FakeClock>(0);
  // Unix time for the registry host and the registry step.
  std::shared_ptr<FakeClock> wall_ = std::make_shared<FakeClock>(1'700'000'000'000);
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  std::shared_ptr<RegistryHost> registry_;
  std::atomic<bool> stop_{false};
  int sleeps_ = 0;
  int sleeps_wanted_ = 0;
};

// Builds the expected line as text rather than through the store's own writer, so field names,
// field order and the closing newline are checked too. The empty "seen" and the zero time are the
// values of a row on which notif() sets neither.
std::string row_line(const std::string& id, const std::string& subnet, uint64_t created,
                     bool dismissed) {
  return R"({"kind":"row","row":{"notif_id":")" + id + R"(","subnet":")" + subnet +
         R"(","kind":"agent","from_id":"x","body":"b","created_ms":)" + std::to_string(created) +
         R"(,"dismissed":)" + (dismissed ? "true" : "false") +
         R"(,"seen":[],"last_surfaced_ms":0}})" + "\n";
}

TEST_F(PushStepsTest, NotifFeedIsEverySubnetRowOldestFirstOnItsOwnStreamPerListing) {
  members({{"s1", {kP1, kP2}}, {"s2", {kP1}}, {"quiet", {kP2}}});
  // Inserted in neither time nor id order, so the expected feed shows the sorting. The row of
  // "other" is there to be left out: no subnet of that name is in the store.
  add_notifs({notif("n:3", "s1", 20, false), notif("n:2", "s1", 10, false),
              notif("n:1", "s1", 10, true), notif("m:1", "s2", 5, false),
              notif("o:1", "other", 1, false)});
  PumpSteps steps;
  steps.push_back(std::make_unique<NotifStep>(paths_, schedule_));
  ASSERT_TRUE(run(std::move(steps)).ok());

  // Equal times go in notif_id order; a dismissed row travels too; the subnet without rows opens
  // no stream; kP1, listed under two subnets, gets one feed per subnet.
  const std::string s1 = row_line("n:1", "s1", 10, true) + row_line("n:2", "s1", 10, false) +
                         row_line("n:3", "s1", 20, false);
  // For s1 the order is n:1 and n:2, both at time 10, then n:3 at 20. Both peers of s1 get the
  // same bytes, and kP2 gets nothing for "quiet".
  EXPECT_EQ(sent(3), (std::vector<std::pair<std::string, std::string>>{
                         {kP1, s1}, {kP2, s1}, {kP1, row_line("m:1", "s2", 5, false)}}));
  EXPECT_FALSE(log_->contains("PUMP_PEER_FAIL"));
}

TEST_F(PushStepsTest, NotifFeedIsSentWholeAgainAtEveryDuePass) {
  members({{"s1", {kP1}}});
  add_notifs({notif("n:1", "s1", 10, false)});
  PumpSteps steps;
  steps.push_back(std::make_unique<NotifStep>(paths_, schedule_));
  // The sixth sleep ends the run, after the turn at 1000 ms has made the second pass.
  ASSERT_TRUE(run(std::move(steps), 6).ok());  // two passes, 1000 ms apart
  const auto feeds = sent(2);
  ASSERT_EQ(feeds.size(), 2u);
  // Equal although nothing changed in between: the step does not remember what a peer was already
  // sent, so a peer that missed one feed gets the rows with the next.
  EXPECT_EQ(feeds[0], feeds[1]);
}

TEST_F(PushStepsTest, AnUnopenableNotifStoreIsThatPeersFailure) {
  members({{"s1", {kP1}}});
  fs::create_directories(paths_.notifs_db);  // a directory where the database should be
  PumpSteps steps;
  steps.push_back(std::make_unique<NotifStep>(paths_, schedule_));
  ASSERT_TRUE(run(std::move(steps)).ok());
  // Just the start of the line is checked; what follows the peer's id is the store's own error
  // text. The run itself still ends with success.
  EXPECT_TRUE(log_->contains("PUMP_PEER_FAIL:" + kP1 + ":"));
  EXPECT_TRUE(sent().empty());
}

TEST_F(PushStepsTest, RegistryFeedCarriesEachSubnetsOwnRowsOnly) {
  members({{"s1", {kP1, kP2}}, {"s2", {kP1}}});
  // One session is enough for both subnets: the step announces it as one row under s1 and one
  // under s2.
  session("ag");
  PumpSteps steps;
  steps.push_back(std::make_unique<RegistryStep>(registry(), paths_, schedule_, log_));
  ASSERT_TRUE(run(std::move(steps)).ok());

  const auto feeds = sent(3);
  ASSERT_EQ(feeds.size(), 3u);
  // Streams come in visiting order: both peers of s1, then kP1 again for s2. Index 0 and 1 are
  // therefore s1, which the loop below relies on.
  EXPECT_EQ(feeds[0].first, kP1);
  EXPECT_EQ(feeds[1].first, kP2);
  EXPECT_EQ(feeds[2].first, kP1);
  EXPECT_EQ(feeds[0].second, feeds[1].second);
  for (size_t i = 0; i < feeds.size(); ++i) {
    const std::string subnet = i < 2 ? "s1" : "s2";
    std::string_view rest = feeds[i].second;
    int lines = 0;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      // Each record, the last one included, must end with a newline; without it the search fails
      // here instead of parsing a cut line.
      ASSERT_NE(end, std::string_view::npos);
      auto record = json::from_text<net::RegistryFeedRecord>(rest.substr(0, end));
      ASSERT_TRUE(record.ok()) << rest.substr(0, end);
      EXPECT_EQ(record->subnet(), subnet);
      // Throws if the record holds another alternative, so a feed with anything but updates fails
      // the test.
      const auto& update = std::get<net::RegistryUpdate>(record->value);
      EXPECT_EQ(update.endpoint_id, "ag");
      EXPECT_EQ(update.instance.node, kSelf);
      rest.remove_prefix(end + 1);
      ++lines;
    }
    EXPECT_EQ(lines, 1);
  }
  // The rows are in the host too, so a feed from a peer cannot replace them with older ones.
  EXPECT_EQ(registry()->instance("s1", "ag").size(), 1u);
}

TEST_F(PushStepsTest, APeerOfASubnetWithoutRowsGetsNoStream) {
  members({{"s1", {kP1}}});
  PumpSteps steps;
  steps.push_back(std::make_unique<RegistryStep>(registry(), paths_, schedule_, log_));
  ASSERT_TRUE(run(std::move(steps)).ok());
  EXPECT_TRUE(sent().empty());
  // The peer is dialled before its steps run, so a connection is made even though the step then
  // finds nothing to send.
  EXPECT_EQ(broker_.net().dials(kP1), 1);
}

TEST_F(PushStepsTest, AdvertiseNowForcesTheRegistryStepOnceAndIsGone) {
  // Asked directly, without the loop, so that each call of forced_now() can be checked by itself.
  RegistryStep step(registry(), paths_, schedule_, log_);
  EXPECT_FALSE(step.forced_now());
  fs::create_directories(paths_.advertise_now.parent_path());
  std::ofstream(paths_.advertise_now).put('\n');
  EXPECT_TRUE(step.forced_now());
  EXPECT_FALSE(fs::exists(paths_.advertise_now));
  // The file was removed by the call that reported it, so one request does not force a second
  // pass.
  EXPECT_FALSE(step.forced_now());
}

// The step's own pass ages out the rows of nodes silent for longer than the schedule's window,
// however long ago they were last heard from within it.
TEST_F(PushStepsTest, ARegistryPassEvictsTheRowsOfNodesSilentForLongerThanTheScheduledWindow) {
  members({{"s1", {kP1, kP2}}});
  schedule_.registry_evict_after = 60s;
  // Loaded after members() has written the files, since it is the roster in them that makes kP1
  // and kP2 members of s1.
  const auto membership =
      RegistryMembership::load_from(paths_.subnet_store, home_ / "identity" / "roster.json");
  // Applies one row as if it came in a feed from the node it describes. "Inserted" confirms that
  // the row was new and accepted; were it refused, the eviction check further down would pass for
  // the wrong reason.
  auto heard_from = [&](const std::string& node, const std::string& endpoint) {
    net::Instance row;
    row.node = node;
    row.status = net::Status::Active;
    row.epoch = 1;
    ASSERT_EQ(registry()->apply_updates(node, {{"s1", endpoint, row}}, membership),
              std::vector<FeedApplyOutcome>{FeedApplyOutcome::Inserted});
  };
  heard_from(kP1, "quiet");
  wall_->advance_ms(30'000);
  heard_from(kP2, "talking");
  wall_->advance_ms(31'000);  // kP1 silent for 61 s, kP2 for 31 s

  PumpSteps steps;
  // The step gets the same wall clock as the registry host, so the time a row was heard and the
  // time of the pass are comparable. With the window at 60 s, 61 s of silence is evicted and 31 s
  // is kept.
  steps.push_back(std::make_unique<RegistryStep>(registry(), paths_, schedule_, log_, wall_));
  ASSERT_TRUE(run(std::move(steps)).ok());
  EXPECT_TRUE(registry()->instance("s1", "quiet").empty());
  EXPECT_EQ(registry()->instance("s1", "talking").size(), 1u);
  EXPECT_TRUE(log_->contains("REGISTRY_EVICT:s1: 1 row(s) from silent node(s)"));
}

// The step's own pass finalises the rotations due by its clock, and only those.
TEST_F(PushStepsTest, ARegistryPassRotatesTheSeedsWhoseRevokeWindowHasClosed) {
  members({{"s1", {kP1}}, {"s2", {kP1}}});
  const auto before = store::SubnetStore::load(paths_.subnet_store);
  store::RotationPending pending;
  // A deadline equal to the clock's time is already due, while the one set a millisecond later is
  // not. The two entries together pin the exact edge.
  pending.subnets["s1"] = {wall_->now_ms(), {kP2}};
  pending.subnets["s2"] = {wall_->now_ms() + 1, {kP2}};
  ASSERT_TRUE(pending.save(paths_.rotation_pending).ok());

  PumpSteps steps;
  steps.push_back(std::make_unique<RegistryStep>(registry(), paths_, schedule_, log_, wall_));
  ASSERT_TRUE(run(std::move(steps)).ok());
  const auto after = store::SubnetStore::load(paths_.subnet_store);
  EXPECT_EQ(after.get("s1")->epoch, before.get("s1")->epoch + 1);
  // Rotation keeps the replaced seed as the previous one and raises the epoch by one; s2 must keep
  // its seed.
  EXPECT_EQ(after.get("s1")->prev_seed_hex, before.get("s1")->seed_hex);
  EXPECT_EQ(after.get("s2")->seed_hex, before.get("s2")->seed_hex);
  EXPECT_TRUE(log_->contains("SEED_ROTATED:s1:epoch=" + std::to_string(after.get("s1")->epoch) +
                             " (revoke window closed)"));
  const auto left = store::RotationPending::load(paths_.rotation_pending);
  // Just the finished entry leaves the pending file, so s2 is still there for a later pass.
  ASSERT_EQ(left.subnets.size(), 1u);
  EXPECT_EQ(left.subnets.begin()->first, "s2");
}

// Calls the finaliser directly with a plain number as the current time, so deadlines can be small
// and no loop or registry host is needed.
class SeedRotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::SubnetStore s;
    // "b" is created before "a", so the order in the log cannot come from the order of the subnet
    // store.
    for (const char* name : {"b", "a", "later"}) ASSERT_TRUE(s.create(name).ok());
    ASSERT_TRUE(s.save(subnets_).ok());
    // Read back from the file rather than copied from the store in memory, so later comparisons
    // are between two loaded states.
    before_ = store::SubnetStore::load(subnets_);
  }
  void pending(const std::map<std::string, uint64_t>& deadlines) {
    store::RotationPending p;
    for (const auto& [name, at] : deadlines) p.subnets[name] = {at, {"revoked"}};
    ASSERT_TRUE(p.save(rotation_).ok());
  }
  void finalize(uint64_t now) { finalize_seed_rotations(subnets_, rotation_, now, log_); }

  test_support::ScratchDir dir_;
  fs::path subnets_ = dir_.path() / "subnet.json";
  fs::path rotation_ = dir_.path() / "rotation-pending.json";
  store::SubnetStore before_;
  MemoryLogger log_;
};

TEST_F(SeedRotationTest, NothingDueTouchesNeitherFile) {
  pending({{"a", 5000}});
  const std::string subnets = text_of(subnets_), rotation = text_of(rotation_);
  // Equal text alone would not reveal a file rewritten with the same content; the unchanged time
  // does.
  const auto subnets_time = fs::last_write_time(subnets_);
  finalize(4999);
  EXPECT_EQ(text_of(subnets_), subnets);
  EXPECT_EQ(text_of(rotation_), rotation);
  EXPECT_EQ(fs::last_write_time(subnets_), subnets_time);
  // Shows that the deadlines are looked at before the lock is taken, so a pass with nothing due
  // leaves no lock file behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "rotation-pending.json.lock"));
  EXPECT_TRUE(log_.lines().empty());
  // No file at all: nothing due either.
  fs::remove(rotation_);
  finalize(10);
  EXPECT_FALSE(fs::exists(rotation_));
}

TEST_F(SeedRotationTest, DueSubnetsRotateInNameOrderAndLeaveThePendingFile) {
  pending({{"b", 1000}, {"a", 1000}, {"later", 9000}});
  finalize(1000);  // a deadline equal to now is due
  const auto after = store::SubnetStore::load(subnets_);
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(after.get(name)->epoch, before_.get(name)->epoch + 1) << name;
    EXPECT_EQ(after.get(name)->prev_seed_hex, before_.get(name)->seed_hex) << name;
    // Checked besides the previous seed, since an epoch that rose over an unchanged seed would
    // otherwise go unnoticed.
    EXPECT_NE(after.get(name)->seed_hex, before_.get(name)->seed_hex) << name;
  }
  EXPECT_EQ(after.get("later")->seed_hex, before_.get("later")->seed_hex);
  // The whole log, in name order: "a" comes first although "b" was created first, and "later", due
  // at 9000, has no line at time 1000.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "SEED_ROTATED:a:epoch=" + std::to_string(after.get("a")->epoch) +
                                  " (revoke window closed)",
                              "SEED_ROTATED:b:epoch=" + std::to_string(after.get("b")->epoch) +
                                  " (revoke window closed)"}));
  const auto left = store::RotationPending::load(rotation_);
  ASSERT_EQ(left.subnets.size(), 1u);
  EXPECT_EQ(left.subnets.begin()->first, "later");
}

TEST_F(SeedRotationTest, AnUnknownSubnetIsSkippedAndDroppedWithoutRewritingTheSubnets) {
  pending({{"gone", 10}});
  const auto subnets_time = fs::last_write_time(subnets_);
  finalize(10);
  // An entry whose subnet is gone can never be carried out, so it is logged and dropped instead of
  // coming back at each pass.
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"SEED_ROTATE_SKIP:gone: subnet not found: gone"}));
  EXPECT_TRUE(store::RotationPending::load(rotation_).subnets.empty());
  // The pending file stays, now without entries: the last entry leaving does not delete it.
  EXPECT_TRUE(fs::exists(rotation_));
  // No seed changed, so the subnet store is not written again.
  EXPECT_EQ(fs::last_write_time(subnets_), subnets_time);
}

TEST_F(SeedRotationTest, AFailedSaveKeepsEveryDueEntryForTheNextPass) {
  pending({{"a", 10}});
  const std::string rotation = text_of(rotation_);
  // The subnet store's temporary file cannot be created: the save fails.
  fs::create_directories(dir_.path() / "subnet.json.tmp" / "blocker");
  finalize(10);
  // The rotation is logged when it is made in memory, before the save. A SEED_ROTATED line
  // followed by SEED_ROTATE_FAIL therefore means that the new seed did not reach the file.
  ASSERT_EQ(log_.lines().size(), 2u);
  EXPECT_EQ(log_.lines()[0].rfind("SEED_ROTATED:a:", 0), 0u);
  EXPECT_EQ(log_.lines()[1].rfind("SEED_ROTATE_FAIL: subnet store io: ", 0), 0u);
  // The pending entry must outlive a failed save: were it dropped first, the old seed would stay
  // in use and no later pass would know that a rotation was due.
  EXPECT_EQ(text_of(rotation_), rotation);
  EXPECT_EQ(store::SubnetStore::load(subnets_).get("a")->seed_hex, before_.get("a")->seed_hex);
}

}  // namespace
}  // namespace qel::daemon
