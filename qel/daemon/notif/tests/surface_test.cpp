// Surfacing a row to its target, handing undismissed rows to a woken session at a bounded rate,
// starting renderers with each value as one argument, and raising rows and the consent notice.
#include "qel/daemon/notif/surface.hpp"

#include <gmock/gmock.h>

#include "qel/daemon/notif/raise.hpp"
#include "qel/daemon/notif/tests/notif_fixture.hpp"

namespace qel::daemon::notif_test {
namespace {

using ::testing::ElementsAre;
using Kind = ResurfaceEntry::Kind;

// Each test builds its own sessions and rows, and most of them then call surface() and compare the
// outcome, the spooled events and the stored row.
class Surfacing : public NotifHome {
 protected:
  // The registries are loaded again on each call, so a test can write one just beforehand. The
  // clock is passed in, which lets tests compare last_surfaced_ms exactly.
  Result<SurfaceOutcome, std::string> surface(const store::NotifRow& row, uint64_t now) {
    return surface_notif(notifs(), row, scope(), kOwnId,
                         load_subnet_registries(places_.registry_dir), now);
  }
  // The merge has to report Inserted, so a row that is already stored fails the test here. The row
  // is handed back as given, not read back, so a later comparison with stored() shows whether
  // surfacing changed it.
  store::NotifRow stored_row(const store::NotifRow& row) {
    EXPECT_EQ(notifs().merge(row).value(), store::NotifMergeOutcome::Inserted);
    return row;
  }
};

TEST_F(Surfacing, ALocalTargetGetsTheEventAndTheRowIsMarked) {
  make_session("alice", 10);
  const auto row = stored_row(sample_row("n:1"));
  auto outcome = surface(row, 5000);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome,
            (SurfaceOutcome{SurfaceOutcome::Surfaced{"alice", msg::DeliveryOutcome::Spooled}}));
  EXPECT_THAT(spooled("alice"),
              ElementsAre(R"(<EVENT type="notify" from="sender@node" notif_id="n:1" subnet="home">)"
                          "hello there</EVENT>"));
  const auto after = stored("n:1", "home");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->seen, std::set<std::string>{"alice"});
  EXPECT_EQ(after->last_surfaced_ms, 5000u);
}

// Bob's last_active_ms of 11 is one above the 10 given for alice, so the row goes to bob on the
// other node although alice has a session here.
TEST_F(Surfacing, RemoteAndNoTargetChangeNothingHere) {
  make_session("alice", 10);
  net::SubnetRegistry registry;
  net::Instance bob;
  bob.node = std::string(64, 'b');
  bob.last_active_ms = 11;
  registry.by_id["bob"] = {bob};
  write_registry("home", registry);
  const auto row = stored_row(sample_row("n:1"));
  EXPECT_EQ(surface(row, 5000).value(),
            (SurfaceOutcome{SurfaceOutcome::Remote{"bob", std::string(64, 'b')}}));
  const auto foreign = stored_row(sample_row("n:2", "elsewhere"));
  EXPECT_EQ(surface(foreign, 5000).value(), (SurfaceOutcome{SurfaceOutcome::NoTarget{}}));
  EXPECT_TRUE(spooled("alice").empty());
  // Whole rows are compared, so a change to seen or last_surfaced_ms would show as well.
  EXPECT_EQ(*stored("n:1", "home"), row);
  EXPECT_EQ(*stored("n:2", "elsewhere"), foreign);
}

// A row whose seen set holds a session is reported as AlreadySeen when that session wakes, so
// marking it before delivery succeeded would lose the notification.
TEST_F(Surfacing, AFailedDeliveryMarksNothingSoTheRowCanSurfaceAgain) {
  make_session("alice", 10);
  fs::create_directories(owlery() / "alice" / "spool.db");  // cannot be a database
  const auto row = stored_row(sample_row("n:1"));
  auto outcome = surface(row, 5000);
  ASSERT_FALSE(outcome.ok());
  EXPECT_THAT(outcome.error(), ::testing::StartsWith("deliver: "));
  EXPECT_EQ(*stored("n:1", "home"), row);
}

// The call runs at 10,000 + 3,600,000 = 3,610,000. For n:1 exactly 3,600,000 ms have passed, which
// is enough; for n:2 it is 3,599,999, one short, so it is throttled.
TEST_F(Surfacing, ResurfacingIsThrottledBelowTheIntervalAndRunsAtIt) {
  constexpr uint64_t kHour = 3'600'000;
  make_session("alice", 10);
  auto at_boundary = sample_row("n:1");
  at_boundary.last_surfaced_ms = 10'000;
  auto just_below = sample_row("n:2");
  just_below.created_ms = 1001;
  just_below.last_surfaced_ms = 10'001;
  auto seen = sample_row("n:3");
  seen.created_ms = 1002;
  seen.seen = {"alice"};
  auto dismissed = sample_row("n:4");
  dismissed.dismissed = true;
  auto quiet = sample_row("q:1", "quiet");
  for (const auto& r : {at_boundary, just_below, seen, dismissed, quiet}) stored_row(r);

  auto entries = resurface_undismissed(notifs(), "alice", scope(), 10'000 + kHour, kHour);
  ASSERT_TRUE(entries.ok()) << entries.error();
  // The dismissed n:4 gets no entry at all. Rows held back for another reason are still listed,
  // with no delivery outcome.
  EXPECT_EQ(*entries, (std::vector<ResurfaceEntry>{
                          {"n:1", Kind::Resurfaced, msg::DeliveryOutcome::Spooled},
                          {"n:2", Kind::Throttled, std::nullopt},
                          {"n:3", Kind::AlreadySeen, std::nullopt},
                          {"q:1", Kind::Hidden, std::nullopt},
                      }));
  EXPECT_EQ(spooled("alice").size(), 1u);
  EXPECT_EQ(stored("n:1", "home")->last_surfaced_ms, 10'000 + kHour);
  EXPECT_EQ(stored("n:1", "home")->seen, std::set<std::string>{"alice"});

  // Once seen, the row is not handed over again.
  entries = resurface_undismissed(notifs(), "alice", scope(), 10'000 + 3 * kHour, kHour);
  ASSERT_TRUE(entries.ok());
  // n:1 was last surfaced at 3,610,000 and this call runs at 10,810,000, two intervals later. The
  // throttle would let it through, so the seen set alone holds it back.
  EXPECT_EQ(entries->front(), (ResurfaceEntry{"n:1", Kind::AlreadySeen, std::nullopt}));
}

// The values carry quotes, command substitutions, separators, a newline and the text {notif_from}.
// Each has to arrive as a single argument, unchanged, so neither a shell nor a second round of
// placeholder filling may touch them.
TEST_F(Surfacing, RendererArgumentsArriveOneValueEachWithShellCharactersIntact) {
  make_session("alice", 10);
  const fs::path out = host_renderer_shell("alice", "renderer");
  const fs::path skipped = host_renderer_shell("alice", "plain", /*with_renderer=*/false);
  auto row = sample_row("n:1; rm -rf ~");
  row.body = "it's $(touch pwned) `id` | cat && echo \"x\" > y; {notif_from} *\nline two";
  row.from_id = "a b'c";
  stored_row(row);
  ASSERT_TRUE(surface(row, 5000).ok());
  const auto args = await_arguments(out);
  ASSERT_TRUE(args);
  EXPECT_THAT(*args, ElementsAre(row.body, row.from_id, row.notif_id, row.subnet));
  // This file would appear if a shell ran the touch in the body with the home directory as its
  // working directory.
  EXPECT_FALSE(fs::exists(home() / "pwned"));
  EXPECT_FALSE(fs::exists(skipped));
  EXPECT_TRUE(log_.lines().empty());
}

// Program arguments end at their first NUL, so this body could only arrive cut down to "before".
// The renderer is therefore not started and one line is logged, while the event is still spooled
// and the outcome stays a success.
TEST_F(Surfacing, AValueHoldingNulIsRefusedAndTheRowStillSurfaces) {
  make_session("alice", 10);
  const fs::path out = host_renderer_shell("alice", "renderer");
  auto row = sample_row("n:1");
  // The length counts 6 + 1 + 5 = 12 characters. Without it the string would stop at the NUL and
  // the test would check nothing.
  row.body = std::string("before\0after", 12);
  stored_row(row);
  auto outcome = surface(row, 5000);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(spooled("alice").size(), 1u);
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_THAT(log_.lines()[0], ::testing::StartsWith("NOTIF_SHELL_RENDER_DROP:n:1:renderer: "));
  EXPECT_FALSE(fs::exists(out));
}

// The row is not stored beforehand: raise_notif creates it, stores it and surfaces it in one call.
// The first number from a fresh epoch counter is 1, which gives the id node-a:1.
TEST_F(Surfacing, RaisingNumbersTheRowByTheEpochAndSurfacesIt) {
  make_session("alice", 10);
  auto epoch = store::EpochCounter::open(home() / "identity" / "epoch");
  auto raised =
      raise_notif(notifs(), "node-a", epoch, "home", "agent", "pump-ag@a", "built", scope(), 7000);
  ASSERT_TRUE(raised.ok()) << raised.error();
  EXPECT_EQ(raised->row.notif_id, "node-a:1");
  EXPECT_EQ(raised->outcome,
            (SurfaceOutcome{SurfaceOutcome::Surfaced{"alice", msg::DeliveryOutcome::Spooled}}));
  EXPECT_EQ(stored("node-a:1", "home")->seen, std::set<std::string>{"alice"});
}

// Both halves share the session, the epoch counter and the store, so the first argument is what
// decides whether a notice is raised.
TEST_F(Surfacing, TheConsentNoticeIsRaisedOnlyWithAGate) {
  make_session("alice", 10);
  auto epoch = store::EpochCounter::open(home() / "identity" / "epoch");
  auto none = notify_update_available(std::nullopt, "v1.4.2", notifs(), "node-a", epoch, "home",
                                      scope(), 7000);
  ASSERT_TRUE(none.ok());
  // The result has two layers: the call succeeded, but the optional inside is empty because no row
  // was raised.
  EXPECT_FALSE(*none);
  EXPECT_TRUE(notifs().list_all("home").value().empty());

  auto raised = notify_update_available(std::string("alice"), "v1.4.2", notifs(), "node-a", epoch,
                                        "home", scope(), 7000);
  ASSERT_TRUE(raised.ok()) << raised.error();
  ASSERT_TRUE(*raised);
  const store::NotifRow& row = (*raised)->row;
  EXPECT_EQ(row.kind, "consent");
  EXPECT_EQ(row.from_id, "qel-update");
  EXPECT_EQ(row.body,
            "An qel-core update v1.4.2 is available.\nThe changelog can be viewed at: "
            "https://qel-core.example/releases\nRun qel update apply to install.");
}

}  // namespace
}  // namespace qel::daemon::notif_test
