// The choice of the one place a notification surfaces: local sessions by last activity, then
// registry rows of other machines, ties to the earlier candidate, hidden names never.
#include "qel/daemon/notif/surface_target.hpp"

#include "qel/daemon/notif/tests/notif_fixture.hpp"
#include "qel/store/session_dir.hpp"

namespace qel::daemon::notif_test {
namespace {

const std::string kPeer(64, 'b');
const std::string kOther(64, 'c');

// By default an online row, so a test names a status only when that is what it checks.
net::Instance row(std::string node, std::optional<uint64_t> last_active,
                  net::Status status = net::Status::Active) {
  net::Instance i;
  i.node = std::move(node);
  i.status = status;
  i.epoch = 1;
  i.last_active_ms = last_active;
  return i;
}

class SurfaceTargetChoice : public NotifHome {
 protected:
  // Loads the registry files anew each time, so a test can rewrite one and choose again.
  std::optional<SurfaceTarget> choose(std::string_view subnet = "home") {
    return choose_surface_target(owlery(), load_subnet_registries(places_.registry_dir), kOwnId,
                                 view_, subnet);
  }
  // Puts the whole choice into one string: a remote bob on kPeer active at 101 reads
  // "remote:bob@b/101", with the node cut to its first character.
  static std::string winner(const std::optional<SurfaceTarget>& t) {
    if (!t) return "none";
    return (t->local ? "local:" : "remote:") + t->endpoint + "@" +
           (t->node == kOwnId ? std::string("self") : t->node.substr(0, 1)) + "/" +
           std::to_string(t->active_ms);
  }
};

// Both scans have a candidate here, a live session and an online row, but the view does not list
// "foreign", so the visibility check turns down each of them.
TEST_F(SurfaceTargetChoice, AForeignSubnetHasNoTarget) {
  make_session("alice", 50);
  net::SubnetRegistry registry;
  registry.by_id["remote-agent"] = {row(kPeer, 99)};
  write_registry("foreign", registry);
  EXPECT_EQ(winner(choose("foreign")), "none");
}

TEST_F(SurfaceTargetChoice, LocalSessionsWinByStrictlyLaterActivity) {
  // Equal times: the first in directory listing order wins; a later time wins outright.
  make_session("s1", 100);
  make_session("s2", 100);
  // The expected winner is taken from the same listing the code walks, so the test does not assume
  // that s1 comes before s2.
  const auto order = store::list_session_names(owlery());
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(winner(choose()), "local:" + order[0] + "@self/100");
  make_session("s3", 101);
  EXPECT_EQ(winner(choose()), "local:s3@self/101");
  const auto target = choose();
  ASSERT_TRUE(target && target->local);
  EXPECT_EQ(target->local->dir, owlery() / "s3");
  EXPECT_EQ(target->local->last_active_ms, 101u);
}

// With liveness ignored, "gone" would win at 500. The untimed session wins at 0 because there is
// no best yet to compare it with.
TEST_F(SurfaceTargetChoice, AnUntimedSessionCountsAsZeroAndAnOfflineOneNotAtAll) {
  make_session("untimed", std::nullopt);
  make_session("gone", 500, "offline");
  EXPECT_EQ(winner(choose()), "local:untimed@self/0");
}

TEST_F(SurfaceTargetChoice, RemoteRowsWinOnlyWithAStrictlyLaterTime) {
  make_session("alice", 100);
  net::SubnetRegistry registry;
  registry.by_id["bob"] = {row(kPeer, 100)};
  write_registry("home", registry);
  EXPECT_EQ(winner(choose()), "local:alice@self/100");  // a tie keeps the local session

  // One millisecond more than alice's 100 is enough to move the target to the other machine.
  registry.by_id["bob"] = {row(kPeer, 101)};
  write_registry("home", registry);
  EXPECT_EQ(winner(choose()), "remote:bob@b/101");

  // An earlier row beats a later one with the same time; ids go in ascending order.
  registry.by_id["carol"] = {row(kOther, 101)};
  write_registry("home", registry);
  EXPECT_EQ(winner(choose()), "remote:bob@b/101");
}

// The only eligible row has the lowest time, 5, so letting in any of the three at 900 or the
// untimed one would change the result or break it. It also shows that Dormant counts as online.
TEST_F(SurfaceTargetChoice, OwnOfflineAndUntimedRowsAreNeverChosen) {
  net::SubnetRegistry registry;
  registry.by_id["mine"] = {row(kOwnId, 900)};
  registry.by_id["off"] = {row(kPeer, 900, net::Status::Offline)};
  registry.by_id["untimed"] = {row(kPeer, std::nullopt)};
  registry.by_id["dormant"] = {row(kOther, 5, net::Status::Dormant)};
  write_registry("home", registry);
  EXPECT_EQ(winner(choose()), "remote:dormant@c/5");
}

// The hidden session at 900 and the hidden remote name at 950 would both beat "shown" at 1, so the
// result proves that visibility is checked in the local and the remote scan alike.
TEST_F(SurfaceTargetChoice, HiddenNamesAreNeverChosen) {
  make_session("hidden", 900);
  make_session("shown", 1);
  view_.visibility.overrides["hidden"]["home"] = true;
  net::SubnetRegistry registry;
  registry.by_id["secret"] = {row(kPeer, 950)};
  write_registry("home", registry);
  view_.visibility.overrides["secret"]["home"] = true;
  EXPECT_EQ(winner(choose()), "local:shown@self/1");

  // A subnet that hides new endpoints shows only those let in by an override.
  make_session("let-in", 2);
  view_.visibility.overrides["let-in"]["quiet"] = false;
  // "shown" is visible in "home" but has no override for "quiet". No registry file exists for that
  // subnet, so the local best is returned as it stands.
  EXPECT_EQ(winner(choose("quiet")), "local:let-in@self/2");
}

// Only "work" loads: the broken home.json is dropped without spoiling the rest, and other.txt is
// passed over although its content is valid JSON. A missing directory gives an empty map, not an
// error, which leaves only local sessions to choose from.
TEST_F(SurfaceTargetChoice, UnreadableRegistryFilesAreSkipped) {
  write_text(places_.registry_dir / "home.json", "{not json");
  write_text(places_.registry_dir / "other.txt", "{}");
  net::SubnetRegistry registry;
  registry.by_id["x"] = {row(kPeer, 1)};
  write_registry("work", registry);
  const RegistryMap map = load_subnet_registries(places_.registry_dir);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, "work");
  EXPECT_TRUE(load_subnet_registries(home() / "absent").empty());
}

}  // namespace
}  // namespace qel::daemon::notif_test
