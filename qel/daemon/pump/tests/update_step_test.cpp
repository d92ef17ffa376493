// The pump's update step against a daemon whose dispatcher serves its release cache: staging,
// rejection and nothing to offer, what is recorded and printed, the consent notice and its
// gate, and the version the query asks above.
#include "qel/daemon/pump/update_step.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "qel/base/read_file.hpp"
#include "qel/daemon/pump/tests/two_daemons.hpp"
#include "qel/daemon/release/relcache.hpp"
#include "qel/daemon/release/release_route.hpp"
#include "qel/daemon/testing/one_peer_pump.hpp"
#include "qel/daemon/testing/release_signer.hpp"
#include "qel/store/info.hpp"
#include "qel/store/notif.hpp"

namespace qel::daemon::pump_test {
namespace {

using release_test::ReleaseSigner;
using release_test::span_of;

// Sets the two schedule fields the update step reads, its period and the full-automatic switch;
// the rest keep their defaults.
PumpSchedule schedule(bool full_auto = false) {
  PumpSchedule s;
  s.update_period = 1000ms;
  s.full_auto_update = full_auto;
  return s;
}

// A release signed by `signer`: version, channel and product version as given.
SignedRelease release_of(const ReleaseSigner& signer, const std::string& artifact, uint64_t version,
                         std::string channel = "stable",
                         std::optional<std::string> product = std::nullopt) {
  ReleaseMetadata m = signer.metadata(artifact, version, std::move(channel));
  // The largest uint64_t, which no clock reading can exceed, so expiry never decides the outcome
  // of a test.
  m.expires_at_ms = 18446744073709551615ull;
  m.product_version = std::move(product);
  return signer.release(m);
}

// Node A runs the step and node B has the release on offer. A release put into B's cache reaches A
// only through the pull over B's dispatcher, so each test sets up B, runs a pass at A, then looks
// at A's cache, log and notices.
class UpdateStepTest : public TwoDaemons {
 protected:
  void SetUp() override {
    membership("agent");
    signer_.key_id = "k";
    // A pins only this signer's key, for the channel "stable"; a release signed by another key has
    // to be rejected.
    signer_.write_keys_file(a_paths().release_keys, "stable");
    InboundRoutes routes;
    // The route is built from B's identity directory while stage_at_b() fills the "releases"
    // directory beside it; the staging tests depend on the route serving that cache.
    routes.set(InboundRoute::Update, release_route(release_route_files(b_home() / "identity")));
    start_dispatcher(std::move(routes));
  }
  void stage_at_b(const SignedRelease& release, const std::string& artifact) {
    // Writes straight into B's cache without a pull, so a release signed with a key A does not pin
    // can be put on offer too.
    ASSERT_TRUE(ReleaseCache::at(b_home() / "releases").stage(release, span_of(artifact)).ok());
  }
  // A session of A that looks alive (its process is this one).
  void live_session(const std::string& name) {
    fs::create_directories(a_paths().owlery / name);
    // The "s" given here is the same one consent_rows() passes to list_all().
    auto info = store::InfoJson::make(name, "now", ::getpid(), "s", "ready_agent");
    ASSERT_TRUE(store::write_info(a_paths().owlery / name, info).ok());
  }
  // Builds a new step for each pass, so nothing carries over inside the step: two passes in one
  // test are linked by A's files, registry and log.
  IoStatus pass(bool full_auto = false) {
    PumpSteps steps;
    steps.push_back(
        std::make_unique<UpdateStep>(a_registry(), a_paths(), schedule(full_auto), log_));
    return one_pass(std::move(steps));
  }
  ReleaseCache a_cache() const { return ReleaseCache::at(a_paths().releases); }
  std::vector<store::NotifRow> consent_rows() {
    auto store = store::NotifStore::open(a_paths().notifs_db);
    // A store that does not open and a listing that fails both give an empty result, so tests that
    // expect a notice assert the size before they index.
    if (!store) return {};
    auto rows = store->list_all("s");
    std::vector<store::NotifRow> consent;
    if (rows)
      for (auto& r : *rows)
        if (r.kind == "consent") consent.push_back(r);
    return consent;
  }
  // rfind with position 0 matches only at the start of a line, so a marker in the middle of
  // another line is not counted.
  std::vector<std::string> lines_with(const std::string& marker) {
    std::vector<std::string> out;
    for (const auto& line : log_->lines())
      if (line.rfind(marker, 0) == 0) out.push_back(line);
    return out;
  }

  ReleaseSigner signer_;
};

TEST_F(UpdateStepTest, AStagedReleaseIsPrintedRecordedAndAnnouncedToTheNewestLiveSession) {
  live_session("agent");
  stage_at_b(release_of(signer_, "new binary", 6), "new binary");
  ASSERT_TRUE(pass().ok());
  auto artifact = a_cache().read_artifact();
  ASSERT_TRUE(artifact.ok());
  EXPECT_EQ(std::string(artifact->begin(), artifact->end()), "new binary");
  // Traces the whole line: version 6 as read back from A's cache, the name of the compatibility
  // class the pull reported, and B's node id as the peer.
  EXPECT_EQ(lines_with("UPDATE_STAGED:"),
            (std::vector<std::string>{"UPDATE_STAGED:6:BrainOnly (from " + b_.node_id() + ")"}));
  EXPECT_EQ(a_cache().last_outcome(), "staged");
  const auto consent = consent_rows();
  ASSERT_EQ(consent.size(), 1u);
  EXPECT_EQ(consent[0].from_id, "qel-update");
  // No product version: the release is named by its number.
  EXPECT_NE(consent[0].body.find("update (release 6) is available"), std::string::npos)
      << consent[0].body;
  // The notice is raised by A itself, so its id starts with A's node id and not with that of the
  // peer the release came from.
  EXPECT_EQ(consent[0].notif_id.rfind(a_.node_id() + ":", 0), 0u);
  EXPECT_FALSE(log_->contains("PUMP_PEER_FAIL"));
}

TEST_F(UpdateStepTest, AProductVersionNamesTheRelease) {
  live_session("agent");
  stage_at_b(release_of(signer_, "bin", 7, "stable", "1.4.2"), "bin");
  ASSERT_TRUE(pass().ok());
  const auto consent = consent_rows();
  ASSERT_EQ(consent.size(), 1u);
  // The step puts the "v" before the product version, so "1.4.2" shows as "v1.4.2" and the release
  // number 7 is not used in the label.
  EXPECT_NE(consent[0].body.find("update v1.4.2 is available"), std::string::npos)
      << consent[0].body;
}

// Two different reasons lead to the same empty gate: the full-automatic setting skips the session
// lookup, and a missing owlery gives a lookup with no result. In both cases the release is still
// staged and recorded.
TEST_F(UpdateStepTest, FullAutomaticUpdatesAndNoLiveSessionRaiseNoNotice) {
  live_session("agent");
  stage_at_b(release_of(signer_, "v6", 6), "v6");
  ASSERT_TRUE(pass(/*full_auto=*/true).ok());
  EXPECT_EQ(lines_with("UPDATE_STAGED:").size(), 1u);
  EXPECT_EQ(a_cache().last_outcome(), "staged");
  EXPECT_TRUE(consent_rows().empty());

  // A newer one, with the only session gone.
  fs::remove_all(a_paths().owlery);
  // The second pass asks above the 6 that A already holds, so the next release needs a higher
  // number to be staged.
  stage_at_b(release_of(signer_, "v7", 7), "v7");
  ASSERT_TRUE(pass().ok());
  // The log keeps the line of the first pass, so two lines in total mean one more staging.
  EXPECT_EQ(lines_with("UPDATE_STAGED:").size(), 2u);
  EXPECT_EQ(a_cache().staged_version(), 7u);
  EXPECT_TRUE(consent_rows().empty());
}

TEST_F(UpdateStepTest, ARejectedOfferIsPrintedAndRecordedWithoutFailingThePeer) {
  // Signs with a key of its own that A's keys file does not hold, which makes the offer fail A's
  // trust check after B has served it normally.
  ReleaseSigner stranger;
  stranger.key_id = "unknown";
  stage_at_b(release_of(stranger, "evil", 9), "evil");
  ASSERT_TRUE(pass().ok());
  const auto rejected = lines_with("UPDATE_REJECTED:");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].rfind("UPDATE_REJECTED:" + b_.node_id() + ":", 0), 0u);
  // Cuts off the marker and peer to get the bare error text, then checks that the same text was
  // recorded, without fixing its wording here.
  const std::string error = rejected[0].substr(("UPDATE_REJECTED:" + b_.node_id() + ":").size());
  EXPECT_EQ(a_cache().last_outcome(), "rejected:" + error);
  EXPECT_FALSE(a_cache().staged().has_value());
  EXPECT_FALSE(log_->contains("PUMP_PEER_FAIL"));
}

TEST_F(UpdateStepTest, APeerWithNothingToOfferChangesNothing) {
  ASSERT_TRUE(pass().ok());
  EXPECT_TRUE(lines_with("UPDATE_").empty());
  // The step records an outcome only for a staged or a rejected release, so after an up-to-date
  // answer not even the file exists.
  EXPECT_FALSE(fs::exists(a_paths().releases / "last-outcome.json"));
  EXPECT_FALSE(log_->contains("PUMP_PEER_FAIL"));
}

TEST(NewestLiveSession, TheMostRecentlyActiveOfTheSessionsThatLookAlive) {
  test_support::ScratchDir dir;
  auto session = [&](const std::string& name, std::optional<uint64_t> active, bool alive) {
    fs::create_directories(dir.path() / name);
    auto info = store::InfoJson::make(name, "now", ::getpid(), "s", "ready_agent");
    info.last_active_ms = active;
    info.status = alive ? "online" : "offline";
    ASSERT_TRUE(store::write_info(dir.path() / name, info).ok());
  };
  EXPECT_EQ(newest_live_session(dir.path()), std::nullopt);
  // Has the highest time of all the sessions here, so it would win every later check if liveness
  // were not tested first.
  session("dead", 900, false);
  EXPECT_EQ(newest_live_session(dir.path()), std::nullopt);
  session("old", 100, true);
  // A session without a time counts as 0 and loses to the 100 of "old".
  session("untimed", std::nullopt, true);
  EXPECT_EQ(newest_live_session(dir.path()), "old");
  session("new", 500, true);
  EXPECT_EQ(newest_live_session(dir.path()), "new");
}

// The query alone, against a peer that never answers it.
class UpdateQueryTest : public testing::OnePeerPumpTest {
 protected:
  UpdateQueryTest() {
    paths_.releases = dir_.path() / "releases";
    paths_.release_keys = dir_.path() / "release-keys.json";
    signer_.write_keys_file(paths_.release_keys, "stable");
  }
  // The current version the query of one pass asked above.
  uint64_t asked_above() {
    // Runs one pass and reads the version from the newest query. The pass itself succeeds although
    // the pull fails, since the pump logs a peer's failure and goes on.
    PumpSteps steps;
    steps.push_back(std::make_unique<UpdateStep>(registry_, paths_, schedule(), log_));
    EXPECT_TRUE(one_pass(std::move(steps)).ok());
    // The query went without an operation id: the broker may still be handing it on.
    ++pulls_;
    // The broker keeps the queries of earlier passes, so the count to wait for grows by one with
    // each call and the last entry is this pass's query.
    const auto sent = broker_.net().sent_when(pulls_);
    // The largest uint64_t equals none of the expected versions, so a missing query fails the
    // caller's comparison.
    if (sent.size() != pulls_) return ~0ull;
    // The query is one JSON line; what follows the first newline is not part of it.
    auto query = json::parse(sent.back().bytes.substr(0, sent.back().bytes.find('\n')));
    EXPECT_TRUE(query.ok());
    EXPECT_EQ(query->find("channel")->as_string(), "stable");
    return query->find("current_version")->as_uint();
  }

  ReleaseSigner signer_;
  size_t pulls_ = 0;
};

TEST_F(UpdateQueryTest, OnlyAReleaseStagedForThePinnedChannelRaisesTheVersionAskedAbove) {
  const ReleaseCache cache = ReleaseCache::at(paths_.releases);
  EXPECT_EQ(asked_above(), 0u);
  // Version 9 is higher than anything on "stable", but it belongs to "beta", so the next query
  // must still ask above 0.
  ASSERT_TRUE(cache.stage(release_of(signer_, "b", 9, "beta"), span_of("b")).ok());
  EXPECT_EQ(asked_above(), 0u);
  // The lower number 5 now counts because its channel is the pinned one, and the earlier 9 must
  // not show through.
  ASSERT_TRUE(cache.stage(release_of(signer_, "s", 5, "stable"), span_of("s")).ok());
  EXPECT_EQ(asked_above(), 5u);
  // The peer never answers: that pull is the peer's failure, reported by the pump.
  EXPECT_TRUE(log_->contains("PUMP_PEER_FAIL:" + kPeer + ":"));
}

}  // namespace
}  // namespace qel::daemon::pump_test
