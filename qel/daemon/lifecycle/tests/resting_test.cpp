// Rest states: the step table with every side effect, the auto-suspend rule, failures, and
// events racing on one session.

#include "qel/daemon/lifecycle/resting.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "qel/base/mutex.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/info.hpp"
#include "qel/store/session_dir.hpp"
#include "testing/lock_held_elsewhere.hpp"
#include "testing/planted_fifo.hpp"
#include "testing/returns_within.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves both as the event time and as the fake clock's reading. It differs from the dormant times
// stored by the tests, such as 7 and 1000, so a freshly written dormant_since_ms can't be mistaken
// for an old one.
constexpr uint64_t kClock = 50'000;

// A data home of its own, with one session "alpha", and stand-ins that record the cascade and
// the notification hand-off.
class RestFixture {
 public:
  // Writes the record straight to disk, past the rest logic. Calling it again for the same name
  // puts the record back to a known state, which the looping tests rely on, but it doesn't clear
  // markers or triggers left by earlier events.
  void make_session(std::optional<std::string> rest_state, std::optional<uint64_t> dormant_since,
                    std::optional<uint64_t> own_delay, const std::string& name = "alpha") {
    auto info = store::InfoJson::make(name, "2026-01-01T00:00:00Z", 0, "s-" + name, "ready");
    info.rest_state = std::move(rest_state);
    info.dormant_since_ms = dormant_since;
    info.auto_suspend_after_ms = own_delay;
    fs::create_directories(store::session_dir(data_home_.owlery_dir(), name));
    EXPECT_TRUE(store::write_info(store::session_dir(data_home_.owlery_dir(), name), info).ok());
  }

  // Builds a new RestStates on each call, so state passes from one event to the next through the
  // files on disk and not through the object. The callbacks capture this, so the result must not
  // outlive the fixture. Set lock_wait_ before calling, since its value goes into the config here;
  // cascade_warnings_ is read only when the cascade runs.
  RestStates states() {
    RestStates::Config config;
    config.cascade = [this](const fs::path& owlery, std::string_view owner,
                            const std::vector<runtime::LoadedAdapter>&, const fs::path& registry,
                            bool close, bool relaunch) {
      // The race test reaches this callback from several threads, so the shared vector is changed
      // only under the lock.
      MutexLock lock(mu_);
      EXPECT_EQ(owlery, data_home_.owlery_dir());
      EXPECT_EQ(registry, data_home_.adapters_dir());
      cascades_.push_back({std::string(owner), close, relaunch});
      return cascade_warnings_;
    };
    config.resurface = [this](std::string_view session, uint64_t now) {
      MutexLock lock(mu_);
      // The hand-off must carry the event's time. Tests that use another time therefore can't
      // include an event that resurfaces the session.
      EXPECT_EQ(now, kClock);
      resurfaced_.emplace_back(session);
    };
    config.clock = clock_;
    config.logger = logger_;
    config.info_lock_wait = lock_wait_;
    return RestStates(std::move(config), data_home_);
  }

  // Reads the file afresh each time, so a test sees what was really persisted.
  std::optional<store::InfoJson> info(const std::string& name = "alpha") const {
    return store::read_info(store::session_dir(data_home_.owlery_dir(), name));
  }
  bool exists(const fs::path& path) const { return fs::exists(path); }
  fs::path trigger(const char* name) const { return data_home_.identity_dir() / name; }
  fs::path marker(const std::string& name = "alpha") const {
    return store::session_dir(data_home_.owlery_dir(), name) / ".more-done";
  }

  // The defaulted comparison lets a test compare whole vectors, which checks the number, order and
  // flags of the calls at once.
  struct Cascade {
    std::string owner;
    bool close;
    bool relaunch;
    bool operator==(const Cascade&) const = default;
  };
  // Returns a copy made under the lock, so the caller can inspect it after the lock is released.
  // Code that already holds mu_ has to read cascades_ directly.
  std::vector<Cascade> cascades() {
    MutexLock lock(mu_);
    return cascades_;
  }
  std::vector<std::string> resurfaced() {
    MutexLock lock(mu_);
    return resurfaced_;
  }

  // The order of these three members matters: home_ puts the path of scratch_ into QEL_HOME, and
  // data_home_ is then built from the environment. With data_home_ first, the tests would work on
  // whatever home the process had before.
  test_support::ScratchDir scratch_;
  test_support::ScopedEnv home_{"QEL_HOME", scratch_.path().c_str()};
  const store::DataHome data_home_ = store::DataHome::of_process();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kClock);
  std::shared_ptr<MemoryLogger> logger_ = std::make_shared<MemoryLogger>();
  Mutex mu_;
  std::vector<Cascade> cascades_ GUARDED_BY(mu_);
  std::vector<std::string> resurfaced_ GUARDED_BY(mu_);
  // Has no guard because tests fill it before applying an event, when no other thread is running.
  std::vector<std::string> cascade_warnings_;
  std::chrono::milliseconds lock_wait_ = store::kLockWait;
};

// ---- the step table with its side effects ---------------------------------------------------

enum class Shells { None, Close, Relaunch };

// One row holds the stored text, the event and all that should follow from them. The test reads an
// empty edge as a demand that the record stays exactly as it was.
struct StepCase {
  const char* name;
  std::optional<std::string> stored;  // rest_state in info.json
  RestEvent event;
  std::optional<RestEdge> edge;
  // Side effects of the edge.
  bool marker;
  // Also decides whether the resurface hand-off is expected, since the two go together on a wake.
  bool sync_pull;
  Shells shells;
};

constexpr RestState kA = RestState::Active;
constexpr RestState kD = RestState::Dormant;
constexpr RestState kS = RestState::Suspended;

// The first field of an edge is true in just the rows that leave Active, and those same rows
// expect the marker. A tick on a dormant session is not listed, because its outcome depends on
// times and delays; the auto-suspend tests cover it.
const StepCase kStepCases[] = {
    {"ActiveDetach", "active", RestEvent::Detach, RestEdge{true, kA, kD}, true, false,
     Shells::None},
    {"ActiveShift", "active", RestEvent::Shift, RestEdge{true, kA, kD}, true, false, Shells::None},
    {"ActiveSuspend", "active", RestEvent::Suspend, RestEdge{true, kA, kS}, true, false,
     Shells::Close},
    {"ActiveTick", "active", RestEvent::AutoSuspendTick, std::nullopt, false, false, Shells::None},
    {"ActiveWake", "active", RestEvent::Wake, std::nullopt, false, false, Shells::None},
    {"DormantDetach", "dormant", RestEvent::Detach, std::nullopt, false, false, Shells::None},
    {"DormantShift", "dormant", RestEvent::Shift, std::nullopt, false, false, Shells::None},
    {"DormantSuspend", "dormant", RestEvent::Suspend, RestEdge{false, kD, kS}, false, false,
     Shells::Close},
    {"DormantWake", "dormant", RestEvent::Wake, RestEdge{false, kD, kA}, false, true,
     Shells::Relaunch},
    {"SuspendedDetach", "suspended", RestEvent::Detach, std::nullopt, false, false, Shells::None},
    {"SuspendedShift", "suspended", RestEvent::Shift, std::nullopt, false, false, Shells::None},
    {"SuspendedSuspend", "suspended", RestEvent::Suspend, std::nullopt, false, false, Shells::None},
    {"SuspendedTick", "suspended", RestEvent::AutoSuspendTick, std::nullopt, false, false,
     Shells::None},
    {"SuspendedWake", "suspended", RestEvent::Wake, RestEdge{false, kS, kA}, false, true,
     Shells::Relaunch},
    // A session born without a state, or with one spelled otherwise, is Active.
    {"AbsentDetach", std::nullopt, RestEvent::Detach, RestEdge{true, kA, kD}, true, false,
     Shells::None},
    {"CapitalDormantDetach", "Dormant", RestEvent::Detach, RestEdge{true, kA, kD}, true, false,
     Shells::None},
    {"CapitalDormantWake", "Dormant", RestEvent::Wake, std::nullopt, false, false, Shells::None},
};

// Each row runs on its own fixture object, so the recorded calls, the files and the log start out
// empty.
class RestStepTest : public testing::TestWithParam<StepCase>, public RestFixture {};

// Take DormantWake: the record starts as dormant since 7 and must end as active with no dormant
// time. Both triggers exist, one hand-off is recorded, the marker is absent, and the cascade is
// {"alpha", false, true}.
TEST_P(RestStepTest, EdgeStateAndSideEffects) {
  const StepCase& c = GetParam();
  // A dormant session gets an old time of 7, so that leaving Dormant has something to clear.
  make_session(c.stored, c.stored == "dormant" ? std::optional<uint64_t>(7) : std::nullopt,
               std::nullopt);
  const auto before = info();
  auto result = states().apply_rest_event("alpha", c.event, kClock, std::nullopt);
  // An event that causes no step still succeeds and holds an empty edge; an error is kept for
  // events that could not be carried out.
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, c.edge);

  const auto after = info();
  ASSERT_TRUE(after.has_value());
  if (!c.edge) {
    // Comparing the whole record also catches a change to a field that has nothing to do with
    // resting.
    EXPECT_EQ(*after, *before) << "nothing written";
    EXPECT_FALSE(exists(trigger("advertise-now")));
  } else {
    EXPECT_EQ(after->rest_state, std::string(rest_state_name(c.edge->to)));
    // Set on entry to Dormant, cleared by every other transition.
    EXPECT_EQ(after->dormant_since_ms,
              c.edge->to == kD ? std::optional<uint64_t>(kClock) : std::nullopt);
    EXPECT_TRUE(exists(trigger("advertise-now")));
  }
  // These checks sit outside the branch, so rows without an edge also prove that no side effect
  // took place.
  EXPECT_EQ(exists(marker()), c.marker);
  EXPECT_EQ(exists(trigger("sync-pull-now")), c.sync_pull);
  EXPECT_EQ(resurfaced().size(), c.sync_pull ? 1u : 0u) << "the hand-off goes with the pull";
  // Stays empty for Shells::None, which makes an unexpected cascade call fail the comparison.
  std::vector<Cascade> expected;
  if (c.shells == Shells::Close) expected.push_back({"alpha", true, false});
  if (c.shells == Shells::Relaunch) expected.push_back({"alpha", false, true});
  EXPECT_EQ(cascades(), expected);
}

// The row's name becomes part of the test name, so it must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Table, RestStepTest, testing::ValuesIn(kStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- auto-suspend -----------------------------------------------------------------------------

TEST(RestStep, AutoSuspendTickTable) {
  // since is when the session became dormant, own is the delay from its record, and fallback is
  // the default used when it has none.
  struct Case {
    std::optional<uint64_t> since;
    uint64_t now;
    std::optional<uint64_t> own;
    std::optional<uint64_t> fallback;
    bool suspends;
  };
  const std::vector<Case> cases = {
      {1000, 1500, std::nullopt, 500, true},   // dormant for exactly the delay
      {1000, 1499, std::nullopt, 500, false},  // one millisecond less
      {1000, 9000, 500, std::nullopt, true},   // the session's own delay
      {1000, 9000, 0, 500, false},             // its own 0 means never, whatever the default
      {1000, 9000, std::nullopt, 0, false},
      {1000, 9000, std::nullopt, std::nullopt, false},
      {std::nullopt, 9000, 500, 500, false},  // never entered Dormant
      {5000, 1000, 1, std::nullopt, false},   // the clock went back: no time has passed
      {5000, 1000, std::nullopt, std::nullopt, false},
      {1000, 1600, 700, 500, false},  // the own delay wins over the default
  };
  for (const auto& c : cases) {
    auto delay = effective_auto_suspend_delay(c.own, c.fallback);
    // In the last row 1600 - 1000 = 600 ms have passed: enough for the default of 500, but not for
    // the own delay of 700. In the rows where the clock went back, a plain unsigned 1000 - 5000
    // would wrap to a huge number and exceed the delay of 1.
    auto to = rest_step(kD, c.since, RestEvent::AutoSuspendTick, c.now, delay);
    EXPECT_EQ(to.has_value(), c.suspends) << c.now;
    if (to) {
      EXPECT_EQ(*to, kS);
    }
  }
}

class RestStatesTest : public testing::Test, public RestFixture {};

TEST_F(RestStatesTest, AutoSuspendTickThroughTheRecord) {
  make_session("dormant", 1000, std::nullopt);
  // At 1499 only 499 ms have passed. This tick must leave the record alone, because the next one
  // counts from the same stored 1000 and is due at exactly 500 ms.
  auto early = states().apply_rest_event("alpha", RestEvent::AutoSuspendTick, 1499, 500);
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(*early);
  auto due = states().apply_rest_event("alpha", RestEvent::AutoSuspendTick, 1500, 500);
  ASSERT_TRUE(due.ok());
  EXPECT_EQ(*due, (RestEdge{false, kD, kS}));

  // Replaces the session that was just suspended with a dormant one whose own delay is 0. That
  // beats the default of 500, even after 98999 ms.
  make_session("dormant", 1000, 0);
  auto never = states().apply_rest_event("alpha", RestEvent::AutoSuspendTick, 99999, 500);
  ASSERT_TRUE(never.ok());
  EXPECT_FALSE(*never);
}

TEST(RestEvents, OnlySuspendAndWakeHaveTexts) {
  EXPECT_EQ(parse_rest_event("suspend"), RestEvent::Suspend);
  EXPECT_EQ(parse_rest_event("wake"), RestEvent::Wake);
  for (auto text : {"Suspend", "WAKE", "detach", "shift", "sleep", "", " wake"}) {
    EXPECT_FALSE(parse_rest_event(text)) << text;
  }
  // Pins the numbers of two enumerators, so moving them or adding one between them is noticed
  // here.
  EXPECT_EQ(static_cast<int>(RestEvent::Detach), 0);
  EXPECT_EQ(static_cast<int>(RestEvent::Wake), 4);
}

// ---- failures ---------------------------------------------------------------------------------

TEST_F(RestStatesTest, NoHostedSessionIsAnErrorAndWritesNothing) {
  // Besides an unknown name, these are names that would lead out of the owlery, into a nested
  // directory or to the owlery itself if they were simply joined to its path.
  for (std::string name : {"ghost", "..", "a/b", "", "../alpha"}) {
    auto result = states().apply_rest_event(name, RestEvent::Suspend, kClock, std::nullopt);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error(), kNotAHostedPerch);
  }
  // A directory without a record is no session either, and gets no lock file.
  fs::create_directories(store::session_dir(data_home_.owlery_dir(), "empty"));
  EXPECT_FALSE(states().apply_rest_event("empty", RestEvent::Suspend, kClock, std::nullopt).ok());
  // An empty directory also rules out a marker or a temporary record left behind.
  EXPECT_TRUE(fs::is_empty(store::session_dir(data_home_.owlery_dir(), "empty")));
  EXPECT_FALSE(exists(trigger("advertise-now")));
  EXPECT_TRUE(cascades().empty());
}

TEST_F(RestStatesTest, AFailedPersistStopsTheFollowUpButKeepsTheMarker) {
  make_session("active", std::nullopt, std::nullopt);
  // The atomic write's temporary name is taken by a directory.
  fs::create_directories(store::session_dir(data_home_.owlery_dir(), "alpha") / "info.json.tmp" /
                         "x");
  // Suspending an active session would normally leave a marker, a trigger and a cascade. Only the
  // marker is there afterwards, which shows that it is made before the record is written and the
  // other two come after.
  auto result = states().apply_rest_event("alpha", RestEvent::Suspend, kClock, std::nullopt);
  ASSERT_FALSE(result.ok());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(result.error().rfind("persist rest state: ", 0), 0u) << result.error();
  EXPECT_TRUE(exists(marker()));
  EXPECT_FALSE(exists(trigger("advertise-now")));
  EXPECT_TRUE(cascades().empty());
  EXPECT_EQ(info()->rest_state, "active");
}

TEST_F(RestStatesTest, CascadeWarningsAreLoggedAndDoNotFailTheEvent) {
  make_session("active", std::nullopt, std::nullopt);
  cascade_warnings_ = {"term: close: flip offline: disk full", "web: close: x"};
  auto result = states().apply_rest_event("alpha", RestEvent::Suspend, kClock, std::nullopt);
  ASSERT_TRUE(result.ok());
  // Each warning becomes a line of its own, in the order returned, with the session's name in
  // front.
  EXPECT_EQ(logger_->lines(), (std::vector<std::string>{
                                  "SHELL_CASCADE_WARN:alpha: term: close: flip offline: disk full",
                                  "SHELL_CASCADE_WARN:alpha: web: close: x"}));
}

// Opening a FIFO can block until its other end is opened, so an event that opened one of these
// files in the plain way would hang. The time limit turns such a hang into a failure.
TEST_F(RestStatesTest, AFifoForTheRecordOrItsLockIsNoHostedSession) {
  for (const char* file : {"info.json", ".info.lock"}) {
    SCOPED_TRACE(file);
    make_session("active", std::nullopt, std::nullopt);
    const auto planted = store::session_dir(data_home_.owlery_dir(), "alpha") / file;
    // The name must be free before the FIFO is planted; remove does nothing if no such file
    // exists.
    fs::remove(planted);
    test_support::PlantedFifo fifo(planted);
    std::optional<Result<std::optional<RestEdge>, std::string>> result;
    EXPECT_TRUE(test_support::returns_within(
        1s,
        [&] {
          result = states().apply_rest_event("alpha", RestEvent::Suspend, kClock, std::nullopt);
        },
        [&] { fifo.release_waiters(); }));
    // The result is filled in by the callback, so it must be known to hold a value before the
    // error is read.
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error(), kNotAHostedPerch);
    // Clears the name so that the next round's make_session doesn't meet the FIFO.
    fs::remove(planted);
  }
  EXPECT_FALSE(exists(trigger("advertise-now")));
  EXPECT_TRUE(cascades().empty());
}

TEST_F(RestStatesTest, AFifoAtTheMarkerNeitherStallsTheEventNorKeepsTheSessionLocked) {
  make_session("active", std::nullopt, std::nullopt);
  test_support::PlantedFifo fifo(marker());
  using Outcome = Result<std::optional<RestEdge>, std::string>;
  // Applies one event under a time limit. The outcome goes out by reference, since the return
  // value only tells whether the call came back in time.
  auto apply = [&](RestEvent event, std::optional<Outcome>& out) {
    return test_support::returns_within(
        1s, [&] { out = states().apply_rest_event("alpha", event, kClock, std::nullopt); },
        [&] { fifo.release_waiters(); });
  };

  // The marker is not ours to make there: the event goes on without it.
  std::optional<Outcome> detach;
  EXPECT_TRUE(apply(RestEvent::Detach, detach));
  ASSERT_TRUE(detach && detach->ok());
  // The first dereference reaches the Result and the second its optional edge, which compares
  // directly with a RestEdge.
  EXPECT_EQ(**detach, (RestEdge{true, kA, kD}));
  EXPECT_EQ(info()->rest_state, "dormant");
  EXPECT_TRUE(exists(trigger("advertise-now")));

  // The session's lock is free again: its next event steps at once.
  std::optional<Outcome> wake;
  EXPECT_TRUE(apply(RestEvent::Wake, wake));
  ASSERT_TRUE(wake && wake->ok());
  EXPECT_EQ(**wake, (RestEdge{false, kD, kA}));
  EXPECT_EQ(info()->rest_state, "active");
}

// Another process keeps the session's lock, or the record write's, for good: the event fails
// once the wait is over, with the locked file named, instead of stalling (and with it every
// later event of the session); after the lock is let go, events step again.
TEST_F(RestStatesTest, ALockHeldElsewhereFailsTheEventInsteadOfStallingIt) {
  // Must come before states(), which hands the value to the config. 50 ms keeps the test short and
  // stays far below the 5 s limit, so a slow machine doesn't look like a stall.
  lock_wait_ = 50ms;
  for (const char* locked : {".info.lock", "info.json.tmp"}) {
    SCOPED_TRACE(locked);
    // The record is written before the lock is taken elsewhere, or this write could run into that
    // lock itself.
    make_session("active", std::nullopt, std::nullopt);
    const auto file = store::session_dir(data_home_.owlery_dir(), "alpha") / locked;
    test_support::LockHeldElsewhere held(file);
    // If the lock isn't really held, the event would succeed and the checks below would fail for
    // the wrong reason.
    ASSERT_TRUE(held.held());
    std::optional<Result<std::optional<RestEdge>, std::string>> result;
    EXPECT_TRUE(test_support::returns_within(
        5s,
        [&] {
          result = states().apply_rest_event("alpha", RestEvent::Suspend, kClock, std::nullopt);
        },
        [&] { held.release(); }));
    ASSERT_TRUE(result && !result->ok());
    // Both locks give the same message, and only the path tells which file was in the way.
    EXPECT_EQ(result->error(),
              "persist rest state: " + file.string() + " stayed locked by another writer");
    EXPECT_EQ(info()->rest_state, "active");
    EXPECT_FALSE(exists(trigger("advertise-now")));

    held.release();
    auto later = states().apply_rest_event("alpha", RestEvent::Suspend, kClock, std::nullopt);
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(info()->rest_state, "suspended");
    // The next round expects no advertise trigger after its failed event, so what this successful
    // one left has to go.
    fs::remove(trigger("advertise-now"));
    fs::remove(marker());
  }
}

// A FIFO or a link left at the record's temporary stalls no event and fails none.
TEST_F(RestStatesTest, WhatIsLeftAtTheRecordsTemporaryBlocksNoEvent) {
  test_support::ScratchDir outside;
  // Lies outside the data home and is only reachable through the link, so any change to it means
  // that a write followed the link.
  const auto victim = outside.write("victim", "keep me");
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a FIFO");
    make_session("active", std::nullopt, std::nullopt);
    const auto tmp = store::session_dir(data_home_.owlery_dir(), "alpha") / "info.json.tmp";
    // Optional because only the FIFO round plants one; it goes out of scope with the round.
    std::optional<test_support::PlantedFifo> fifo;
    if (link) {
      // Throws if the name is taken, so the first round must have left nothing there.
      fs::create_symlink(victim, tmp);
    } else {
      fifo.emplace(tmp);
    }
    // The first event meets what was planted, and the second shows that the way is clear
    // afterwards. Active goes to Dormant and back, which is why the record ends as active.
    for (RestEvent event : {RestEvent::Detach, RestEvent::Wake}) {
      std::optional<Result<std::optional<RestEdge>, std::string>> result;
      EXPECT_TRUE(test_support::returns_within(
          2s, [&] { result = states().apply_rest_event("alpha", event, kClock, std::nullopt); },
          [&] {
            if (fifo) fifo->release_waiters();
          }));
      ASSERT_TRUE(result && result->ok()) << (result ? result->error() : "");
      // Both events must make a step, because one without an edge writes no record and would never
      // touch the temporary.
      EXPECT_TRUE(result->value().has_value());
    }
    EXPECT_EQ(info()->rest_state, "active");
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  }
}

// A trigger the event cannot set because something else lies under its name is reported with
// the trigger named; the event itself succeeds.
TEST_F(RestStatesTest, ATriggerLeftAloneIsReported) {
  make_session("dormant", 7, std::nullopt);
  // No trigger has been requested yet, so the identity directory may not exist and is made by
  // hand.
  fs::create_directories(data_home_.identity_dir());
  fs::create_symlink(data_home_.node_secret_path(), trigger("advertise-now"));
  { std::ofstream(trigger("sync-pull-now")) << "someone's"; }
  // Wake is the event that sets both triggers, so a single call runs into both obstacles.
  auto result = states().apply_rest_event("alpha", RestEvent::Wake, kClock, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto lines = logger_->lines();
  // Exactly two lines, with the pull reported before the advertisement, so the order of the two
  // requests is pinned as well.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "TRIGGER_WARN:sync-pull-now: " + trigger("sync-pull-now").string() + " is not empty");
  EXPECT_EQ(lines[1].rfind(
                "TRIGGER_WARN:advertise-now: touch " + trigger("advertise-now").string() + ": ", 0),
            0u)
      << lines[1];
}

// ---- races ------------------------------------------------------------------------------------

TEST_F(RestStatesTest, ConcurrentEventsStepOnceEach) {
  constexpr int kThreads = 8;
  struct Race {
    const char* stored;
    RestEvent event;
    RestEdge edge;
    size_t cascades;
  };
  // Each event leads to a state in which the same event has no edge. After one thread's Detach the
  // session is dormant, and the other seven Detach calls find nothing to do.
  const std::vector<Race> races = {
      {"active", RestEvent::Detach, {true, kA, kD}, 0},
      {"active", RestEvent::Suspend, {true, kA, kS}, 1},
      {"dormant", RestEvent::Wake, {false, kD, kA}, 1},
  };
  // One object is shared by all threads, unlike in the other tests, so its own handling of
  // concurrent calls is tested too.
  RestStates shared = states();
  for (const auto& race : races) {
    for (int round = 0; round < 20; ++round) {
      // The previous round moved the session on, so the starting state has to be written again
      // before the threads start.
      make_session(race.stored, std::nullopt, std::nullopt);
      {
        // The inner block releases the lock before the threads start, as their cascade callback
        // needs it.
        MutexLock lock(mu_);
        cascades_.clear();
      }
      // Holds the threads until all eight have arrived, so that their calls overlap as much as
      // possible.
      std::barrier start(kThreads);
      std::atomic<int> edges{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          start.arrive_and_wait();
          auto result = shared.apply_rest_event("alpha", race.event, kClock, std::nullopt);
          // A failed ASSERT only returns from this lambda, so the other threads and the checks
          // after the join still run.
          ASSERT_TRUE(result.ok()) << result.error();
          if (*result) {
            EXPECT_EQ(**result, race.edge);
            ++edges;
          }
        });
      }
      for (auto& t : threads) t.join();
      // None would mean a lost event; two or more would mean that several threads stepped from the
      // same old state.
      EXPECT_EQ(edges.load(), 1) << race.stored << " round " << round;
      MutexLock lock(mu_);
      // Read directly because the lock is already held here. Eight calls to Suspend or Wake give
      // one cascade, and eight to Detach give none.
      EXPECT_EQ(cascades_.size(), race.cascades) << race.stored << " round " << round;
    }
  }
}

}  // namespace
}  // namespace qel::daemon
