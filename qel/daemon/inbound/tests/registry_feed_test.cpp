// Registry feed intake over a real broker stream: counts, what reaches the registry host, which
// updates shift a local session to rest, and peer-chosen endpoint ids that name no session.

#include "qel/daemon/inbound/registry_feed.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "qel/daemon/inbound/dispatcher.hpp"
#include "qel/daemon/testing/broker_test_support.hpp"
#include "qel/daemon/testing/loopback_broker.hpp"
#include "qel/net/records/ndjson.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/info.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/subnet.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using net::Status;
using testing::LoopbackBroker;
using testing::LoopbackPeer;

// Differs from remote(), so the tests can tell rows about the registry's own node from rows about
// the sending peer.
const std::string kSelf(64, 'a');  // the registry host's own node

// Sets only the fields these tests depend on; the other Instance fields keep their defaults. The
// epoch decides whether a later row for the same endpoint and node replaces an earlier one.
net::RegistryFeedRecord row(const std::string& subnet, const std::string& endpoint,
                            const std::string& node, Status status, uint64_t epoch) {
  net::Instance instance;
  instance.node = node;
  instance.status = status;
  instance.epoch = epoch;
  return {net::RegistryUpdate{subnet, endpoint, instance}};
}

net::RegistryFeedRecord label(const std::string& subnet, const std::string& node, uint64_t epoch) {
  return {net::NodeLabelUpdate{subnet, node, "laptop", epoch}};
}

// Adds no separator between records, so the encoder has to end each line itself. The result is the
// text of one chunk.
std::string lines(const std::vector<net::RegistryFeedRecord>& records) {
  std::string out;
  for (const auto& r : records) out += net::encode_ndjson_line(r);
  return out;
}

class RegistryFeedTest : public ::testing::Test {
 protected:
  // The subnet and the roster are saved before any feed runs. Without them, rows for "home" would
  // be rows of an unknown subnet, which are counted and change nothing.
  RegistryFeedTest() {
    // The sender (this broker's own node, as loopback streams arrive) is a member of "home".
    store::SubnetStore subnets;
    EXPECT_TRUE(subnets.create("home").ok());
    EXPECT_TRUE(subnets.save(data_home_.subnet_path()).ok());
    store::RosterStore roster;
    roster.put_member("home", remote(), "peer", "m", std::nullopt, "0", 1);
    EXPECT_TRUE(roster.save(data_home_.roster_path()).ok());
  }

  std::string remote() const { return broker_.node_id(); }

  // Built on first use and kept until registry_ is reset, so that rows from one feed are still
  // held when the next feed arrives. The shift tests need that memory between feeds.
  RegistryHost& registry() {
    if (!registry_) {
      RegistryHostOptions o;
      o.logger = log_;
      // Replaces the wait with nothing, so that no test spends time sleeping in it.
      o.rename_sleep = [](std::chrono::milliseconds) {};
      registry_ =
          std::make_unique<RegistryHost>(kSelf, store::EpochCounter::open(dir_.path() / "epoch"),
                                         dir_.path() / "registry", data_home_, o);
    }
    return *registry_;
  }
  // Each feed gets a new RestStates, so a shift cannot lean on what an earlier one kept in memory;
  // the tests read the outcome from the session's record on disk.
  RestStates rest() {
    RestStates::Config config;
    config.logger = log_;
    return RestStates(std::move(config), data_home_);
  }

  // Sends the records as one chunk per group and serves the feed to its end.
  IoResult<std::string> feed(const std::vector<std::vector<net::RegistryFeedRecord>>& chunks) {
    // The end mark goes with the last group, so the list must hold at least one; with none the
    // stream would never be ended. The registry is shared with earlier calls, while the stream and
    // connection belong to this call alone.
    auto pair = peer_.open();
    for (size_t i = 0; i < chunks.size(); ++i) {
      peer_.send(pair, lines(chunks[i]), i + 1 == chunks.size());
    }
    // Declared before the stream that reads through it, so it is destroyed after the stream.
    BrainConn link = broker_.connect();
    auto stream = InboundStream::open(link, pair.inbound);
    if (!stream.ok()) return Err{stream.error()};
    RestStates states = rest();
    return serve_registry_feed(*stream, remote(), data_home_, registry(), states, *log_);
  }

  // A failed assertion here leaves only this helper, not the calling test, which then goes on
  // without the session.
  void make_session(const std::string& name, const std::string& rest_state) {
    auto info = store::InfoJson::make(name, "t", 0, "s", "ready");
    info.rest_state = rest_state;
    fs::create_directories(store::session_dir(data_home_.owlery_dir(), name));
    ASSERT_TRUE(store::write_info(store::session_dir(data_home_.owlery_dir(), name), info).ok());
  }
  // A record that cannot be read and a record with no state both give an empty result, which
  // equals neither "active" nor "dormant". A check against either word therefore also proves that
  // the record is still readable.
  std::optional<std::string> rest_state(const std::string& name) {
    auto info = store::read_info(store::session_dir(data_home_.owlery_dir(), name));
    return info ? info->rest_state : std::nullopt;
  }

  // The order of these members carries meaning: QEL_HOME is set before of_process() is called, and
  // the broker exists before the peer that uses it and before the constructor body asks for its
  // node id. registry_ comes last, so it is destroyed first.
  test_support::ScratchDir dir_;
  test_support::ScopedEnv home_{"QEL_HOME", (dir_.path() / "home").c_str()};
  const store::DataHome data_home_ = store::DataHome::of_process();
  LoopbackBroker broker_{dir_.path()};
  LoopbackPeer peer_{broker_};
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  std::unique_ptr<RegistryHost> registry_;
};

TEST_F(RegistryFeedTest, ShiftTable) {
  const std::string other(64, 'e');
  // When before is not empty it goes through the same registry ahead of feed, to set up the row
  // that feed may replace. The summary is that of the second feed alone.
  struct Case {
    const char* name;
    std::vector<net::RegistryFeedRecord> before;  // a first feed
    std::vector<net::RegistryFeedRecord> feed;
    bool local_session;
    std::string summary;
    std::string state_after;  // of the local session "alpha"
  };
  // A shift takes a held dormant row of another node, replaced by an active one with a higher
  // epoch. Dormant at epoch 1 followed by active at epoch 2 turns the local "alpha" from active to
  // dormant. Active at epoch 5 over dormant at epoch 5 is not newer, so nothing moves.
  const std::vector<Case> cases = {
      {"labels only",
       {},
       {label("home", remote(), 1), label("home", remote(), 2)},
       true,
       "registry feed: 2 record(s)",
       "active"},
      {"a new row, even active, is no shift",
       {},
       {row("home", "alpha", remote(), Status::Active, 1)},
       true,
       "registry feed: 1 record(s)",
       "active"},
      {"dormant replaced by active shifts",
       {row("home", "alpha", remote(), Status::Dormant, 1)},
       {row("home", "alpha", remote(), Status::Active, 2)},
       true,
       "registry feed: 1 record(s)",
       "dormant"},
      {"active replaced by active is no shift",
       {row("home", "alpha", remote(), Status::Active, 1)},
       {row("home", "alpha", remote(), Status::Active, 2)},
       true,
       "registry feed: 1 record(s)",
       "active"},
      {"a stale row is no shift",
       {row("home", "alpha", remote(), Status::Dormant, 5)},
       {row("home", "alpha", remote(), Status::Active, 5)},
       true,
       "registry feed: 1 record(s)",
       "active"},
      {"this node's own row never shifts",
       {row("home", "alpha", kSelf, Status::Dormant, 1)},
       {row("home", "alpha", kSelf, Status::Active, 2)},
       true,
       "registry feed: 1 record(s)",
       "active"},
      {"rows of an unknown subnet count and change nothing",
       {},
       {row("elsewhere", "alpha", remote(), Status::Active, 1),
        row("elsewhere", "beta", remote(), Status::Active, 1),
        row("elsewhere", "gamma", other, Status::Active, 1)},
       true,
       "registry feed: 3 record(s)",
       "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The next call of registry() then builds a new host, and clearing the owlery drops the old
    // record of "alpha". Otherwise a case could start from the dormant session that an earlier
    // shift left behind.
    registry_.reset();
    std::error_code ignored;
    fs::remove_all(data_home_.owlery_dir(), ignored);
    if (c.local_session) make_session("alpha", "active");
    if (!c.before.empty()) {
      ASSERT_TRUE(feed({c.before}).ok());
    }
    auto summary = feed({c.feed});
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    // The count covers the records that were read, including labels, stale rows and rows of an
    // unknown subnet that had no effect.
    EXPECT_EQ(*summary, c.summary);
    EXPECT_EQ(rest_state("alpha"), c.state_after);
  }
  // Unknown-subnet rows reached no registry.
  EXPECT_FALSE(registry().snapshot("elsewhere").has_value());
}

TEST_F(RegistryFeedTest, AShiftWithoutALocalSessionCreatesNothing) {
  // The same pair of updates that shifts "alpha" in the table, dormant at epoch 1 and then active
  // at epoch 2, so the missing session is the only difference.
  ASSERT_TRUE(feed({{row("home", "alpha", remote(), Status::Dormant, 1)}}).ok());
  // No session directory at all, then one without a record.
  ASSERT_TRUE(feed({{row("home", "alpha", remote(), Status::Active, 2)}}).ok());
  EXPECT_FALSE(fs::exists(store::session_dir(data_home_.owlery_dir(), "alpha")));
  fs::create_directories(store::session_dir(data_home_.owlery_dir(), "beta"));
  ASSERT_TRUE(feed({{row("home", "beta", remote(), Status::Dormant, 1)}}).ok());
  ASSERT_TRUE(feed({{row("home", "beta", remote(), Status::Active, 2)}}).ok());
  // The directory was there already, so its being empty shows that no record, lock or marker was
  // written into it.
  EXPECT_TRUE(fs::is_empty(store::session_dir(data_home_.owlery_dir(), "beta")));
  EXPECT_FALSE(fs::exists(data_home_.identity_dir() / "advertise-now"));
  // A session that does not exist is passed over in silence, unlike one whose record cannot be
  // read, which logs a failure.
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(RegistryFeedTest, LabelsGoBeforeRowsAndBatchesFollowTheChunks) {
  // Both updates travel in one feed, so the dormant row of the first group must be in the registry
  // before the second group is handled. The total of 3 is two records from the first group and one
  // from the second.
  make_session("alpha", "active");
  auto summary =
      feed({{row("home", "alpha", remote(), Status::Dormant, 1), label("home", remote(), 1)},
            {row("home", "alpha", remote(), Status::Active, 2)}});
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(*summary, "registry feed: 3 record(s)");
  // The second chunk's update replaced the first chunk's row: a shift.
  EXPECT_EQ(rest_state("alpha"), "dormant");
  EXPECT_EQ(registry().heard().count(remote()), 1u);
  auto snap = registry().snapshot("home");
  // Asserted before snap is dereferenced on the next line.
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->node_labels.at(remote()).label, "laptop");
}

TEST_F(RegistryFeedTest, AFailedShiftIsLoggedAndTheFeedGoesOn) {
  // "alpha" has a record that does not parse and stands first in both groups, so its failure comes
  // before the good session "beta" gets its turn.
  fs::create_directories(store::session_dir(data_home_.owlery_dir(), "alpha"));
  std::ofstream(store::session_info_path(data_home_.owlery_dir(), "alpha")) << "not json";
  make_session("beta", "active");
  ASSERT_TRUE(feed({{row("home", "alpha", remote(), Status::Dormant, 1),
                     row("home", "beta", remote(), Status::Dormant, 1)}})
                  .ok());
  auto summary = feed({{row("home", "alpha", remote(), Status::Active, 2),
                        row("home", "beta", remote(), Status::Active, 2)}});
  ASSERT_TRUE(summary.ok());
  // The whole log is compared, so this also shows that the first feed and the shift of "beta"
  // logged nothing.
  EXPECT_EQ(log_->lines(),
            (std::vector<std::string>{
                "REST_SHIFT_FAIL:alpha:info.json absent or unreadable — not a hosted perch"}));
  EXPECT_EQ(rest_state("beta"), "dormant");
}

TEST_F(RegistryFeedTest, AHostileEndpointIdCreatesNothing) {
  // A record outside the owlery that a path-taking id would reach.
  const fs::path victim = data_home_.home_dir() / "victim";
  fs::create_directories(victim);
  auto info = store::InfoJson::make("victim", "t", 0, "s", "ready");
  // Starts as active because a shift would make it dormant, so the unchanged value below shows
  // that the record was not touched.
  info.rest_state = "active";
  ASSERT_TRUE(store::write_info(victim, info).ok());
  // Must exist for the check at the end: fs::is_empty throws on a path that is missing.
  fs::create_directories(data_home_.owlery_dir());

  // Each id gets the dormant and then active pair that would shift an ordinary session, so the
  // shape of the id is what stops it. Both feeds still have to succeed: a bad id does not end the
  // intake.
  for (std::string id : {"../victim", "..", ".", "a/b", "../../etc", "victim/../../victim"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(feed({{row("home", id, remote(), Status::Dormant, 1)}}).ok());
    ASSERT_TRUE(feed({{row("home", id, remote(), Status::Active, 2)}}).ok());
  }
  EXPECT_EQ(store::read_info(victim)->rest_state, "active");
  // An attempt that failed halfway could leave a marker or lock file while the record stayed as it
  // was, so these are checked separately.
  EXPECT_FALSE(fs::exists(victim / ".more-done"));
  EXPECT_FALSE(fs::exists(victim / ".info.lock"));
  EXPECT_TRUE(fs::is_empty(data_home_.owlery_dir()));
  EXPECT_FALSE(fs::exists(data_home_.identity_dir() / "advertise-now"));
  EXPECT_TRUE(log_->lines().empty());
}

}  // namespace
}  // namespace qel::daemon

namespace qel::daemon {
namespace {

TEST_F(RegistryFeedTest, TheFeedIsTheDispatchersRegistryRoute) {
  make_session("alpha", "active");
  // Held here as well as by the dispatcher, so the test can watch the rows arrive. It has its own
  // epoch file and directory, apart from those of registry().
  auto shared =
      std::make_shared<RegistryHost>(kSelf, store::EpochCounter::open(dir_.path() / "epoch2"),
                                     dir_.path() / "registry2", data_home_);
  InboundRoutes routes;
  RestStates::Config config;
  config.logger = log_;
  // One RestStates serves all feeds on this route, whereas the feed() helper makes a new one for
  // each call.
  routes.set(InboundRoute::RegistryFeed,
             registry_feed_handler(std::make_shared<RestStates>(std::move(config), data_home_)));
  DispatchConfig dispatch;
  dispatch.broker = broker_.socket();
  dispatch.dirs = {data_home_.owlery_dir(), dir_.path() / "releases", dir_.path() / "scratch"};
  dispatch.tick = std::chrono::milliseconds(5);
  dispatch.logger = log_;
  InboundDispatcher dispatcher(std::move(dispatch), std::move(routes), shared, data_home_);
  std::atomic<bool> stop{false};
  IoStatus ran;
  // The dispatch loop runs until stop is set, so it needs a thread of its own. The closure refers
  // to dispatcher, stop and ran, which are declared before runner and outlive it because of the
  // join below.
  std::thread runner([&] { ran = dispatcher.run_dispatch(stop); });

  peer_.open_with(lines({row("home", "alpha", remote(), Status::Dormant, 1)}));
  // Each open_with is a separate stream, so the first has to be seen in the registry before the
  // second is sent. If the active row at epoch 2 came first, it would be a new row, the dormant
  // one at epoch 1 would be stale, and no shift would follow.
  ASSERT_TRUE(broker_test::eventually([&] { return !shared->instance("home", "alpha").empty(); }));
  peer_.open_with(lines({row("home", "alpha", remote(), Status::Active, 2)}));
  ASSERT_TRUE(broker_test::eventually([&] { return rest_state("alpha") == "dormant"; }));
  EXPECT_EQ(shared->instance("home", "alpha").front().epoch, 2u);

  // The join makes sure the thread has written ran before it is read below, and that the loop has
  // returned before shutdown is called.
  stop = true;
  runner.join();
  dispatcher.shutdown();
  EXPECT_TRUE(ran.ok());
}

}  // namespace
}  // namespace qel::daemon
