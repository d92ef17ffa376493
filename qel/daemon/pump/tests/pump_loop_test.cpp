// The pump's loop against a real broker whose network host is a fake: due rule, heartbeat,
// passes, connection cache, per-peer failures and the end of the pump.
#include "qel/daemon/pump/pump_loop.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qel/daemon/lifecycle/trigger_files.hpp"
#include "qel/daemon/pump/tests/scripted_broker.hpp"
#include "qel/daemon/testing/pump_net_host.hpp"
#include "qel/store/peeraddrs.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

using namespace std::chrono_literals;
using testing::PumpBroker;

// What the steps did, in order, across the whole run.
struct Journal {
  // Held for a single call at a time, so what two calls in a row report may differ if something
  // adds a line between them.
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  // Hands over the lines and leaves the journal empty, so a later take() or count() sees just what
  // happened since. The tests that run the loop several times rely on this between cases.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  // Compares whole lines, so "run sync s1 p1" does not count a visit under another subnet or by
  // another step. Lines already handed out by take() are no longer counted.
  int count(const std::string& line) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
};

// A step with scripted behaviour: it writes each prepare and each visit to the journal and leaves
// the results to two optional callbacks. The order of the journal's lines is thus the order in
// which the loop called its steps.
class RecordingStep final : public PumpStep {
 public:
  using Run =
      std::function<IoStatus(PumpPeerLink&, const std::string& subnet, const std::string& peer)>;
  // The journal is kept by reference and has to outlive the step, which the loop owns once the
  // steps are moved into it.
  RecordingStep(std::string name, std::chrono::milliseconds period, Journal& journal)
      : name_(std::move(name)), period_(period), journal_(journal) {}

  // Left empty, the step is due by its period alone. Set it before the step is moved into the
  // list, or through a raw pointer kept for the purpose.
  std::function<bool()> forced;
  Run run;
  // Counts the questions whatever their answer, so a test can tell that a step was asked even when
  // its period alone made it due.
  int forced_calls = 0;

  std::chrono::milliseconds period() const override { return period_; }
  bool forced_now() override {
    ++forced_calls;
    return forced ? forced() : false;
  }
  void prepare(const PumpPass&) override { journal_.add("prepare " + name_); }
  IoStatus run_for_peer(PumpPeerLink& link, const std::string& subnet, const std::string& peer,
                        const PumpPass&) override {
    // Written before the callback runs, so a visit that ends in an error is in the journal too.
    journal_.add("run " + name_ + " " + subnet + " " + peer);
    // Without a callback the visit succeeds: a default IoStatus is the success value.
    return run ? run(link, subnet, peer) : IoStatus{};
  }

 private:
  std::string name_;
  std::chrono::milliseconds period_;
  Journal& journal_;
};

// Runs the real loop on the test's own thread, on fake clocks that move just in the idle sleep. A
// pass therefore takes no fake time, and the time at a turn is the number of sleeps so far times
// 200 ms. Tests choose how long the pump lives by counting sleeps.
class PumpLoopTest : public ::testing::Test {
 protected:
  PumpLoopTest() {
    // The roster and the attachment file have no entry in these paths: the loop finds them beside
    // the subnet store, so the tests write them into the same directory.
    paths_.subnet_store = home_ / "subnet.json";
    paths_.visibility = home_ / "visibility.json";
    paths_.pump_ops = home_ / "pump-ops.json";
    paths_.peer_addrs = home_ / "peer-addrs.json";
    paths_.heartbeat = home_ / "pump-heartbeat.json";
    options_.monotonic = monotonic_;
    options_.wall = wall_;
    options_.logger = log_;
    options_.connect_retry = {50, 10ms};
    // Idle time passes on the fake clocks only; the test ends the run from here.
    options_.sleep = [this](std::chrono::milliseconds d) {
      // Both clocks move by the same amount, so the wall time found in the heartbeat file tells
      // how much idle time the loop has gone through.
      monotonic_->advance_ms(d.count());
      wall_->advance_ms(d.count());
      ++sleeps_;
      // Asked after the clocks and the counter have moved, so `sleeps_ >= 6` ends the run inside
      // the sixth sleep. The last turn then began after five sleeps, at 1000 ms, and a step with a
      // 1000 ms period has had two passes.
      if (until_ && until_()) stop_ = true;
    };
  }

  // Subnets with their members (this node is "self").
  void members(const std::vector<std::pair<std::string, std::vector<std::string>>>& subnets) {
    // Both stores start empty at each call, so a call replaces the membership written before it.
    // The order of the pairs and of the nodes in them is the order in which peers are visited.
    store::SubnetStore s;
    store::RosterStore r;
    for (const auto& [name, nodes] : subnets) {
      ASSERT_TRUE(s.create(name).ok());
      for (const auto& node : nodes) r.upsert({node, name, "", "", std::nullopt, "", 1});
    }
    ASSERT_TRUE(s.save(paths_.subnet_store).ok());
    ASSERT_TRUE(r.save(home_ / "roster.json").ok());
  }

  // Blocks until the pump ends. The condition is first asked in the first idle sleep, so one that
  // returns true at once still lets the first turn complete. With one that stays false, the pump
  // must end by itself or by a step setting stop_.
  IoStatus run(PumpSteps steps, std::function<bool()> until) {
    until_ = std::move(until);
    return run_pump_loop(broker_.socket(), "self", paths_, testing::addr_naming_each_peer(),
                         std::move(steps), stop_, options_);
  }

  // Gives nullopt when there is no file, which keeps "not written yet" apart from an empty
  // heartbeat.
  std::optional<std::string> heartbeat() const {
    std::ifstream in(paths_.heartbeat);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared first because home_ and broker_ are built from its path. Members are destroyed in
  // reverse order, so the directory outlasts the broker that works in it.
  test_support::ScratchDir dir_;
  std::filesystem::path home_ = dir_.path() / "home";
  PumpBroker broker_{dir_.path()};
  PumpPaths paths_;
  PumpOptions options_;
  // Starts far from the wall clock's value, so a heartbeat stamped from the wrong clock would not
  // match the expected text.
  std::shared_ptr<FakeClock> monotonic_ = std::make_shared<FakeClock>(1'000'000);
  std::shared_ptr<FakeClock> wall_ = std::make_shared<FakeClock>(1'700'000'000'000);
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  std::atomic<bool> stop_{false};
  int sleeps_ = 0;
  std::function<bool()> until_;
  Journal journal_;
};

// A step is due when it is forced, has not run yet, or when the time since its last run has
// reached the period. With last 1000 and period 100, 1099 gives 99 and is too early, while 1100
// gives 100 and is due.
TEST(PumpDue, DueRuleTable) {
  struct Case {
    std::optional<uint64_t> last;
    bool forced;
    uint64_t now;
    int64_t period_ms;
    bool due;
  };
  // The rows with now 900 and last 1000 guard the unsigned subtraction: a plain 900 - 1000 would
  // wrap to a huge elapsed time and make the step due. The elapsed time counts as 0 instead, which
  // reaches a period of 0 but not one of 100.
  const Case cases[] = {
      {std::nullopt, false, 0, 100, true},                                 // never ran
      {1000, false, 1099, 100, false},                                     // one ms short
      {1000, false, 1100, 100, true},                                      // equal counts
      {1000, false, 1101, 100, true},      {1000, true, 1000, 100, true},  // forced
      {1000, false, 900, 100, false},  // the clock went back: no time has passed
      {1000, false, 900, 0, true},     // a zero period is due at every turn
      {1000, false, 1000, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step_is_due(c.last, c.forced, c.now, std::chrono::milliseconds(c.period_ms)), c.due)
        << "last " << c.last.value_or(0) << " now " << c.now << " period " << c.period_ms;
  }
}

TEST(PumpDue, EveryStepIsAskedWhetherForcedAtEveryTurnEvenWhenDueByPeriod) {
  Journal journal;
  PumpSteps steps;
  // The list owns the steps; these pointers stay valid as long as it does and let the test change
  // a step's answer between two turns.
  std::vector<RecordingStep*> raw;
  for (int i = 0; i < 4; ++i) {
    auto step = std::make_unique<RecordingStep>("s" + std::to_string(i), 100ms, journal);
    raw.push_back(step.get());
    steps.push_back(std::move(step));
  }
  raw[2]->forced = [] { return true; };
  // At 550 the first two steps are due because they have not run. The other two ran 50 ms ago,
  // short of their 100 ms, so the third is due just because it is forced and the fourth is not
  // due.
  DueSteps first = due_steps(steps, {std::nullopt, std::nullopt, 500, 500}, 550);
  EXPECT_EQ(first.mask, (std::vector<bool>{true, true, true, false}));
  EXPECT_TRUE(first.any);
  raw[2]->forced = nullptr;
  DueSteps second = due_steps(steps, {500, 500, 500, 500}, 550);
  EXPECT_FALSE(second.any);
  // Two turns, two questions for each step. An evaluation that stopped at "due by period" would
  // leave the first two at one. That matters because asking also takes a trigger file: left in
  // place, the file would force one more pass later.
  for (RecordingStep* step : raw) EXPECT_EQ(step->forced_calls, 2);
}

TEST(PumpPass, PeersOfAttachedSubnetsInStoredAndRosterOrderWithoutThisNode) {
  test_support::ScratchDir dir;
  PumpPaths paths;
  paths.subnet_store = dir.path() / "subnet.json";
  paths.visibility = dir.path() / "visibility.json";
  store::SubnetStore s;
  // Stored in an order that is not alphabetical, so the expected result shows that the stored
  // order is kept. "empty" gets no roster entry and has to add no peer.
  for (const char* name : {"zeta", "alpha", "off", "empty"}) ASSERT_TRUE(s.create(name).ok());
  ASSERT_TRUE(s.save(paths.subnet_store).ok());
  store::RosterStore r;
  r.upsert({"p2", "zeta", "", "", std::nullopt, "", 1});
  r.upsert({"self", "zeta", "", "", std::nullopt, "", 1});
  r.upsert({"p1", "zeta", "", "", std::nullopt, "", 1});
  r.upsert({"gone", "zeta", "", "", std::nullopt, "", 1});
  // The tombstone takes "gone" out of the peers although its roster entry was written before.
  r.add_tombstone("zeta", "gone", "1");
  r.upsert({"p1", "alpha", "", "", std::nullopt, "", 1});
  r.upsert({"p3", "off", "", "", std::nullopt, "", 1});
  // A roster entry for a subnet that the subnet store does not hold: it must not produce a peer.
  r.upsert({"p4", "nowhere", "", "", std::nullopt, "", 1});
  ASSERT_TRUE(r.save(dir.path() / "roster.json").ok());
  dir.write("attachment.json", R"({"detached":["off"]})");

  const PumpPass pass = build_pump_pass(paths);
  // A peer is listed once per subnet, so p1 appears twice. The visits follow this list, and
  // sharing one connection between them is left to the loop's connection cache.
  EXPECT_EQ(pass_peers(pass, "self"),
            (std::vector<PassPeer>{{"zeta", "p2"}, {"zeta", "p1"}, {"alpha", "p1"}}));

  // Missing or malformed files are empty stores: no peers, no failure.
  dir.write("roster.json", "{not json");
  EXPECT_TRUE(pass_peers(build_pump_pass(paths), "self").empty());
  PumpPaths nowhere;
  nowhere.subnet_store = dir.path() / "absent" / "subnet.json";
  EXPECT_TRUE(pass_peers(build_pump_pass(nowhere), "self").empty());
}

TEST_F(PumpLoopTest, FirstTurnWritesTheHeartbeatAndRunsEveryStepForEveryPeer) {
  members({{"s1", {"self", "p1", "p2"}}});
  PumpSteps steps;
  for (const char* name : {"registry", "notif", "sync", "update"})
    steps.push_back(std::make_unique<RecordingStep>(name, 1000ms, journal_));
  // Stops in the first idle sleep, so the journal holds exactly one pass.
  ASSERT_TRUE(run(std::move(steps), [] { return true; }).ok());

  // Still the start value of the wall clock: the heartbeat is written during the first turn,
  // before any sleep has moved the time.
  EXPECT_EQ(heartbeat(), "1700000000000");
  // Every due step is prepared once before the first peer is visited. The visits then go peer by
  // peer, with all of the steps for p1 before the first one for p2.
  EXPECT_EQ(journal_.take(),
            (std::vector<std::string>{"prepare registry", "prepare notif", "prepare sync",
                                      "prepare update", "run registry s1 p1", "run notif s1 p1",
                                      "run sync s1 p1", "run update s1 p1", "run registry s1 p2",
                                      "run notif s1 p2", "run sync s1 p2", "run update s1 p2"}));
  // The dial reply named each peer's address: it is remembered for the next dial.
  auto addrs = store::PeerAddrStore::load(paths_.peer_addrs);
  ASSERT_NE(addrs.get("p1"), nullptr);
  EXPECT_EQ(addrs.get("p1")->find("id")->as_string(), "p1");
}

TEST_F(PumpLoopTest, StepsRunAtTheirOwnPeriodsCountedFromTheEndOfThePass) {
  members({{"s1", {"p1"}}});
  PumpSteps steps;
  steps.push_back(std::make_unique<RecordingStep>("fast", 400ms, journal_));
  steps.push_back(std::make_unique<RecordingStep>("slow", 1000ms, journal_));
  // 2000 ms of idle sleeps in 200 ms turns.
  ASSERT_TRUE(run(std::move(steps), [&] { return sleeps_ >= 11; }).ok());
  // The eleventh sleep ends the run, so the last turn begins at 10 x 200 = 2000 ms. Passes take no
  // fake time here, so counting from the end of a pass keeps the steps on exact multiples of their
  // periods.
  EXPECT_EQ(journal_.count("prepare fast"), 6);  // at 0, 400, 800, 1200, 1600, 2000
  EXPECT_EQ(journal_.count("prepare slow"), 3);  // at 0, 1000, 2000
  // One connection, reused by every pass.
  EXPECT_EQ(broker_.net().dials("p1"), 1);
}

TEST_F(PumpLoopTest, HeartbeatAtMostEveryFiveSecondsWhileIdle) {
  members({});
  PumpSteps steps;
  steps.push_back(std::make_unique<RecordingStep>("idle", 3600s, journal_));
  std::vector<std::string> seen;
  ASSERT_TRUE(run(std::move(steps), [&] {
                // Entry i is read inside sleep i + 1, when the clock has moved but the next turn
                // has not begun. In the 25th sleep the time reaches 5000 ms while the file still
                // holds the old value; the turn that follows rewrites it, which the 26th sleep
                // sees as seen[25].
                seen.push_back(heartbeat().value_or(""));
                return sleeps_ >= 26;
              }).ok());
  // Written at the first turn, then at the first turn 5000 ms later; 200 ms turns.
  EXPECT_EQ(seen[0], "1700000000000");
  EXPECT_EQ(seen[24], "1700000000000");
  EXPECT_EQ(seen[25], "1700000005000");
  // If a pass without peers did not mark its steps as run, this step would be prepared again at
  // each of the 26 turns despite its period of an hour.
  EXPECT_EQ(journal_.count("prepare idle"), 1);  // a pass with no peers still counts
}

TEST_F(PumpLoopTest, ATriggerCreatedDuringAPassIsConsumedAtTheNextTurn) {
  members({{"s1", {"p1"}}});
  const auto trigger = home_ / "advertise-now";
  PumpSteps steps;
  auto registry = std::make_unique<RecordingStep>("registry", 3600s, journal_);
  // Asking takes the file away, so one request forces one pass. In the first turn there is no file
  // yet, and the step runs because it has not run before.
  registry->forced = [&] { return take_trigger_file(trigger); };
  auto notif = std::make_unique<RecordingStep>("notif", 3600s, journal_);
  int notif_runs = 0;
  notif->run = [&](PumpPeerLink&, const std::string&, const std::string&) {
    if (++notif_runs == 1) {
      EXPECT_TRUE(request_trigger_file(trigger).ok());  // mid-pass, after the check
    }
    return IoStatus{};
  };
  steps.push_back(std::move(registry));
  steps.push_back(std::move(notif));
  // The sleeps after the forced pass give the loop further turns, in which a trigger that was not
  // consumed would show up as more registry runs.
  ASSERT_TRUE(run(std::move(steps), [&] { return sleeps_ >= 3; }).ok());
  // Just the registry step comes back in the second pass: the trigger belongs to it alone, and
  // notif still has almost its whole hour to wait.
  EXPECT_EQ(journal_.take(),
            (std::vector<std::string>{"prepare registry", "prepare notif", "run registry s1 p1",
                                      "run notif s1 p1",
                                      // the next turn, without any sleep in between
                                      "prepare registry", "run registry s1 p1"}));
  EXPECT_FALSE(std::filesystem::exists(trigger));
}

TEST_F(PumpLoopTest, ADeadPeerIsSkippedSilentlyAndTheHeartbeatAdvances) {
  members({{"s1", {"dead", "p1"}}});
  broker_.net().set_dead("dead");
  PumpSteps steps;
  steps.push_back(std::make_unique<RecordingStep>("registry", 1000ms, journal_));
  std::vector<std::string> beats;
  ASSERT_TRUE(run(std::move(steps), [&] {
                // The first turn writes the heartbeat before the first sleep, so there is a value
                // to dereference here. A beat is noted when it differs from the last one, so the
                // list holds one entry per rewrite.
                if (beats.empty() || beats.back() != heartbeat()) beats.push_back(*heartbeat());
                return sleeps_ >= 60;  // 12 s
              }).ok());
  // Sixty sleeps put the last turn at 59 x 200 = 11800 ms, after the beats at 0, 5000 and 10000
  // ms. The same span holds twelve passes, at 0 to 11000 ms.
  EXPECT_EQ(beats.size(), 3u);  // 0, 5 s, 10 s
  EXPECT_EQ(journal_.count("run registry s1 dead"), 0);
  EXPECT_EQ(journal_.count("run registry s1 p1"), 12);
  // One bounded dial per candidate address per pass, never a cached failure.
  EXPECT_EQ(broker_.net().dials("dead"), 12);
  EXPECT_FALSE(log_->contains("PUMP_PEER_FAIL"));
}

TEST_F(PumpLoopTest, AStepErrorDropsTheConnectionAndSkipsThatPeersLaterSteps) {
  members({{"s1", {"p1", "p2"}}});
  // Sending to p1 now fails with the host's bound text. The dial itself still succeeds, so the
  // failure arises inside a step and is logged, unlike that of a dead peer.
  broker_.net().set_stalled("p1");
  PumpSteps steps;
  auto push = std::make_unique<RecordingStep>("push", 1000ms, journal_);
  push->run = [](PumpPeerLink& link, const std::string&, const std::string&) {
    return link.send_on_fresh_stream(std::string_view("row\n"));
  };
  steps.push_back(std::move(push));
  steps.push_back(std::make_unique<RecordingStep>("later", 1000ms, journal_));
  ASSERT_TRUE(run(std::move(steps), [&] { return sleeps_ >= 6; }).ok());

  EXPECT_EQ(
      journal_.take(),
      (std::vector<std::string>{"prepare push", "prepare later", "run push s1 p1", "run push s1 p2",
                                "run later s1 p2", "prepare push", "prepare later",
                                "run push s1 p1", "run push s1 p2", "run later s1 p2"}));
  const std::string fail = std::string("PUMP_PEER_FAIL:p1:") + testing::PumpNetHost::kBoundText;
  // Compared as a whole list: one failure line for each of the two passes, between the start and
  // the end of the reader, and nothing about p2 or about the step that was skipped.
  EXPECT_EQ(log_->lines(), (std::vector<std::string>{"PUMP_IPC_READER: spawned", fail, fail,
                                                     "PUMP_IPC_READER: exited"}));
  // Forgotten after each failure, dialled afresh at the next pass; p2's connection is kept.
  EXPECT_EQ(broker_.net().dials("p1"), 2);
  EXPECT_EQ(broker_.net().dials("p2"), 1);
  // Two streams are expected, one to p2 in each pass; the stalled sends to p1 are not among them.
  auto sent = broker_.net().sent_when(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].peer, "p2");
  EXPECT_EQ(sent[0].bytes, "row\n");
  EXPECT_TRUE(sent[0].finish);
  EXPECT_TRUE(sent[0].followed) << "the peer's end reaches the pump, so the stream can go";
}

TEST_F(PumpLoopTest, ANodeInTwoSubnetsIsDialledOnceUnlessItsFirstVisitFails) {
  members({{"s1", {"p1"}}, {"s2", {"p1"}}});
  PumpSteps steps;
  auto step = std::make_unique<RecordingStep>("push", 1000ms, journal_);
  int runs = 0;
  step->run = [&](PumpPeerLink& link, const std::string&, const std::string&) -> IoStatus {
    ++runs;
    // Visits are counted over the whole run: 1 and 2 are s1 and s2 of the first pass, so 3 is s1
    // of the second.
    if (runs == 3) return Err{IoError::make(IoKind::Other, "refused")};  // second pass, s1
    return link.send_on_fresh_stream(std::string_view("x\n"));
  };
  steps.push_back(std::move(step));
  ASSERT_TRUE(run(std::move(steps), [&] { return sleeps_ >= 6; }).ok());
  // The failure under s1 does not cancel the visit under s2 in the same pass: a failure ends one
  // visit, not the peer's whole turn.
  EXPECT_EQ(journal_.take(),
            (std::vector<std::string>{"prepare push", "run push s1 p1", "run push s2 p1",
                                      "prepare push", "run push s1 p1", "run push s2 p1"}));
  EXPECT_TRUE(log_->contains("PUMP_PEER_FAIL:p1:refused"));
  // First pass: one dial for both subnets; second pass: the failure made the s2 visit dial again.
  EXPECT_EQ(broker_.net().dials("p1"), 2);
}

TEST_F(PumpLoopTest, ADetachedSubnetContributesNoPeers) {
  members({{"s1", {"p1"}}, {"s2", {"p2"}}});
  // Attachment is kept apart from membership: s1 stays in the subnet store with its roster, and
  // its peer is left out before anything is dialled.
  std::ofstream(home_ / "attachment.json") << R"({"detached":["s1"]})";
  PumpSteps steps;
  steps.push_back(std::make_unique<RecordingStep>("push", 1000ms, journal_));
  ASSERT_TRUE(run(std::move(steps), [] { return true; }).ok());
  EXPECT_EQ(journal_.take(), (std::vector<std::string>{"prepare push", "run push s2 p2"}));
  EXPECT_EQ(broker_.net().dials("p1"), 0);
}

TEST_F(PumpLoopTest, AStepsOwnTimeOutIsThatPeersFailureAndThePumpGoesOn) {
  // Time-outs that a step meets while the broker answers: none is the pump's link.
  const IoError cases[] = {
      IoError::make(IoKind::TimedOut, "git -C timed out after 30s"),
      // A step that bounded a peer's silence on a stream by the link's own read deadline.
      IoError::make(IoKind::TimedOut, "brain IPC read deadline elapsed"),
  };
  // The second message is the very text the pump ends with when its broker falls silent, so kind
  // and text cannot tell the two apart. What differs is that this broker still answers.
  for (const IoError& error : cases) {
    SCOPED_TRACE(error.message);
    members({{"s1", {"p1", "p2"}}});
    // Both are left over from the previous case; with stop_ still set, the next run would end
    // before its first pass.
    stop_ = false;
    sleeps_ = 0;
    options_.logger = log_ = std::make_shared<MemoryLogger>();
    PumpSteps steps;
    auto step = std::make_unique<RecordingStep>("sync", 1000ms, journal_);
    step->run = [&](PumpPeerLink&, const std::string&, const std::string& peer) -> IoStatus {
      if (peer == "p1") return Err{error};
      return {};
    };
    steps.push_back(std::move(step));
    // The fake network counts dials over all the cases, so each case compares with the count it
    // started from.
    const int p1_dials = broker_.net().dials("p1");
    std::vector<std::string> beats;
    // 6 s of idle sleeps in 200 ms turns: a pass every second.
    ASSERT_TRUE(run(std::move(steps), [&] {
                  if (beats.empty() || beats.back() != heartbeat()) beats.push_back(*heartbeat());
                  return sleeps_ >= 30;
                }).ok());
    const auto lines = log_->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PUMP_PEER_FAIL:p1:" + error.message), 6);
    // Every pass visits both peers again; p1's connection is dialled afresh each time.
    EXPECT_EQ(journal_.count("run sync s1 p1"), 6);
    EXPECT_EQ(journal_.count("run sync s1 p2"), 6);
    EXPECT_EQ(broker_.net().dials("p1") - p1_dials, 6);
    // The heartbeat went on after the failures.
    ASSERT_GE(beats.size(), 2u);
    // Compared as numbers. The thirty sleeps place the last turn at 5800 ms, after the rewrite at
    // 5000 ms, and so after failures at six passes from 0 to 5000 ms.
    EXPECT_GT(std::stoull(beats.back()), std::stoull(beats.front()));
    journal_.take();
  }
}

TEST_F(PumpLoopTest, TheBrokerLinkEndingEndsThePump) {
  members({{"s1", {"p1"}}});
  // The broker goes away: the next request fails on a link that has ended, and the pump ends
  // instead of skipping its peers for ever.
  PumpSteps steps;
  auto step = std::make_unique<RecordingStep>("push", 1000ms, journal_);
  step->run = [this](PumpPeerLink& link, const std::string&, const std::string&) {
    // Shut down inside the visit, when the pump is already connected and the peer dialled, so that
    // the request on the next line is the first to meet the ended link.
    broker_.shutdown();
    return link.send_on_fresh_stream(std::string_view("x\n"));
  };
  steps.push_back(std::move(step));
  // The condition stays false: just the ended link can end this run, and it has to come back as an
  // error rather than as a normal stop.
  auto ended = run(std::move(steps), [] { return false; });
  EXPECT_FALSE(ended.ok());
  EXPECT_FALSE(log_->contains("PUMP_PEER_FAIL"));
}

// The pump against a broker that answers only some kinds of request, with a short read deadline.
class SilentBrokerTest : public PumpLoopTest {
 protected:
  // Like run(), but against the given broker instead of the fixture's own. The short read deadline
  // keeps each unanswered request brief.
  IoStatus run_against(pump_test::ScriptedBroker& broker, PumpSteps steps,
                       std::function<bool()> until) {
    options_.read_timeout = 50ms;
    until_ = std::move(until);
    return run_pump_loop(broker.socket(), "self", paths_, testing::addr_naming_each_peer(),
                         std::move(steps), stop_, options_);
  }
};

TEST_F(SilentBrokerTest, ABrokerThatStopsAnsweringThePumpEndsIt) {
  struct Case {
    const char* name;
    std::set<std::string> answered;
    bool step_times_out;  // else the step asks the broker for a stream
  };
  // Each case falls silent one stage later: at the dial, at the stream after an answered dial, and
  // after a step that failed by itself. Since "net-status" is in none of the sets, the pump's
  // question whether the broker still answers fails in all three.
  const Case cases[] = {
      {"the pump's dial", {}, false},
      {"the step's stream", {"net-dial"}, false},
      // Its own time-out, but the broker no longer answers either.
      {"a step's own time-out", {"net-dial"}, true},
  };
  members({{"s1", {"p1"}}});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_ = false;
    sleeps_ = 0;
    options_.logger = log_ = std::make_shared<MemoryLogger>();
    // A directory of its own for each case, so that successive brokers do not share one.
    pump_test::ScriptedBroker broker(dir_.path() / ("case" + std::to_string(++n)), c.answered);
    PumpSteps steps;
    auto step = std::make_unique<RecordingStep>("push", 1000ms, journal_);
    step->run = [&](PumpPeerLink& link, const std::string&, const std::string&) -> IoStatus {
      if (c.step_times_out) return Err{IoError::make(IoKind::TimedOut, "git -C timed out")};
      return link.send_on_fresh_stream(std::string_view("x\n"));
    };
    steps.push_back(std::move(step));
    // Bounded, so that a pump that never ends fails here instead of hanging.
    auto ended = run_against(broker, std::move(steps), [&] { return sleeps_ >= 10; });
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().kind, IoKind::TimedOut);
    // In the third case the step reported a git time-out, yet the pump ends with the link's own
    // message: what ends it is the unanswered status request, not the step's error.
    EXPECT_EQ(ended.error().message, "brain IPC read deadline elapsed");
    EXPECT_FALSE(log_->contains("PUMP_PEER_FAIL"));
    // Whose time-out it was, the broker was asked once, and did not answer.
    const auto requests = broker.requests();
    // One question is enough. It is also the last request, so after the silence the pump neither
    // retries nor goes on to another peer.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "net-status"), 1);
    EXPECT_EQ(requests.back(), "net-status");
  }
}

TEST_F(SilentBrokerTest, ADialWhoseAnswerOutlivesTheDeadlineSkipsThePeerWhileTheBrokerAnswers) {
  members({{"s1", {"p1"}}});
  // The opposite of the cases above: dials go unanswered but the status request is answered, so
  // the time-out is put down to the peer and the pump goes on.
  pump_test::ScriptedBroker broker(dir_.path(), {"net-status"});
  PumpSteps steps;
  steps.push_back(std::make_unique<RecordingStep>("push", 1000ms, journal_));
  std::vector<std::string> beats;
  ASSERT_TRUE(run_against(broker, std::move(steps), [&] {
                if (beats.empty() || beats.back() != heartbeat()) beats.push_back(*heartbeat());
                return sleeps_ >= 30;
              }).ok());
  // A pass every second, each dialling p1 in vain; skipped without a word, as any failed dial.
  const auto requests = broker.requests();
  // Waiting for an answer does not move the fake clocks, so the count is exact: thirty sleeps hold
  // passes at 0, 1000 and so on up to 5000 ms.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "net-dial"), 6);
  EXPECT_EQ(journal_.count("run push s1 p1"), 0);
  EXPECT_FALSE(log_->contains("PUMP_PEER_FAIL"));
  EXPECT_EQ(beats.size(), 2u);  // 0 and 5 s
}

TEST_F(PumpLoopTest, ABrokerThatNeverListensEndsThePumpWithTheLastConnectError) {
  // A small retry bound replaces the fixture's, since nothing will ever listen on this socket and
  // the test has to wait until the attempts run out.
  options_.connect_retry = {3, 1ms};
  PumpSteps steps;
  auto ended = run_pump_loop({"absent.sock", (dir_.path() / "sock").string()}, "self", paths_,
                             testing::addr_naming_each_peer(), std::move(steps), stop_, options_);
  ASSERT_FALSE(ended.ok());
  // The heartbeat stands for a pump that has its broker: none is written before the connection is
  // made.
  EXPECT_FALSE(std::filesystem::exists(paths_.heartbeat));
}

TEST_F(PumpLoopTest, StopIsReadAtTheTopOfATurnSoAPassInProgressFinishes) {
  members({{"s1", {"p1", "p2"}}});
  PumpSteps steps;
  auto step = std::make_unique<RecordingStep>("push", 1000ms, journal_);
  step->run = [this](PumpPeerLink&, const std::string&, const std::string&) {
    // Set during the visit to p1. The visit to p2 still takes place, and the flag is noticed at
    // the next turn, which ends the run with success.
    stop_ = true;
    return IoStatus{};
  };
  steps.push_back(std::move(step));
  ASSERT_TRUE(run(std::move(steps), [] { return false; }).ok());
  EXPECT_EQ(journal_.take(),
            (std::vector<std::string>{"prepare push", "run push s1 p1", "run push s1 p2"}));
}

}  // namespace
}  // namespace qel::daemon
