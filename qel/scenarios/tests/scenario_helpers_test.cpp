// The driver's shared machinery: waits, the heartbeat reader, socket names, the resolver, brain
// connections, the pump's paths, and the scenario release.
#include "qel/scenarios/scenario_helpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "qel/daemon/release/release_trust.hpp"
#include "qel/daemon/release/release_verify.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::scenarios {
namespace {

using namespace std::chrono_literals;

// The sleep hook stands in for real sleeping, so rounds are counted without taking time. The check
// comes before the sleep in each round: a check that holds at once costs 1 evaluation and 0
// sleeps, and one that first holds on its third evaluation costs 3 evaluations and 2 sleeps.
TEST(WaitUntil, ACheckThatHoldsAtOnceEndsAfterOneEvaluationWithoutSleeping) {
  int checks = 0, sleeps = 0;
  WaitBounds bounds;
  bounds.sleep = [&](std::chrono::milliseconds d) {
    // Pins the default interval between two checks. Only the second wait below gets here, since
    // the first never sleeps.
    EXPECT_EQ(d, 25ms);
    ++sleeps;
  };
  EXPECT_TRUE(wait_until(
                  "x", [&] { return ++checks, true; }, bounds)
                  .ok());
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(sleeps, 0);

  // The sleep count is not reset with it: the first wait left it at 0, so the 2 expected below
  // belongs to the second wait alone.
  checks = 0;
  EXPECT_TRUE(wait_until(
                  "x", [&] { return ++checks == 3; }, bounds)
                  .ok());
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(sleeps, 2);
}

// With the default bounds a sleep follows every failed check, the last one included, which is why
// both counts are 600 and not 600 and 599. At 25 ms a sleep, a real wait would spend at least 15 s
// before giving up.
TEST(WaitUntil, ACheckThatNeverHoldsStopsAfter600ChecksAndSleeps) {
  int checks = 0, sleeps = 0;
  WaitBounds bounds;
  bounds.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  auto r = wait_until(
      "B registry holds pump-ag@A", [&] { return ++checks, false; }, bounds);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "never converged: B registry holds pump-ag@A");
  EXPECT_EQ(checks, 600);
  EXPECT_EQ(sleeps, 600);
}

TEST(WaitUntil, TellsHowLongEachWaitTookConvergedOrNot) {
  std::vector<std::string> told;
  WaitBounds bounds;
  // Two rounds are enough for the failing wait, because the number of rounds has no effect on how
  // often the hook below is called.
  bounds.rounds = 2;
  bounds.sleep = [](std::chrono::milliseconds) {};
  // Called once for each wait, after it has ended, whether it converged or gave up. Only the sign
  // of the duration can be checked, as a wait that does not really sleep may take next to no time.
  bounds.waited = [&](std::string_view label, std::chrono::steady_clock::duration took) {
    EXPECT_GE(took.count(), 0);
    told.emplace_back(label);
  };
  EXPECT_TRUE(wait_until(
                  "yes", [] { return true; }, bounds)
                  .ok());
  EXPECT_FALSE(wait_until(
                   "no", [] { return false; }, bounds)
                   .ok());
  EXPECT_EQ(told, (std::vector<std::string>{"yes", "no"}));
}

TEST(WaitUntil, AFailureSaysWhatWasSeenAfterTheLabel) {
  WaitBounds bounds;
  bounds.rounds = 3;
  bounds.sleep = [](std::chrono::milliseconds) {};
  int looked = 0;
  // The last argument describes what was seen. It is asked once, after the wait has given up, and
  // not in each of the 3 rounds, so it may do work that would be too slow to repeat.
  auto r = wait_until(
      "A staged the propagated release", [] { return false; }, bounds,
      [&] { return ++looked, std::string("nothing staged"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "never converged: A staged the propagated release; seen: nothing staged");
  EXPECT_EQ(looked, 1);
}

// The stop is raised inside the third sleep and must be noticed before a fourth check, so the
// count stays at 3 although hundreds of rounds are left. The error starts with "stopped" instead
// of "never converged", which tells an interrupted wait from one that ran out of rounds.
TEST(WaitUntil, AStoppedRunEndsTheWaitAtOnce) {
  int checks = 0, sleeps = 0;
  bool stopped = false;
  WaitBounds bounds;
  bounds.sleep = [&](std::chrono::milliseconds) {
    if (++sleeps == 3) stopped = true;
  };
  bounds.stopped = [&] { return stopped; };
  auto r = wait_until(
      "B notif store holds A's row", [&] { return ++checks, false; }, bounds);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stopped: B notif store holds A's row");
  EXPECT_EQ(checks, 3);
}

// A heartbeat is one unsigned 64-bit decimal number with optional white space around it. Trailing
// letters, a sign, an empty file or a number too large all give no value, never a partial or
// wrapped one: "12x" is not read as 12.
TEST(ReadHeartbeat, Table) {
  test_support::ScratchDir dir;
  const struct {
    std::optional<std::string> content;  // none: no file
    std::optional<uint64_t> value;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"12x", std::nullopt},
      {"-5", std::nullopt},
      {"18446744073709551616", std::nullopt},  // one past the largest
      {"1700000000000", 1700000000000},
      {"  42\n", 42},
      {"\n\t7 \r\n", 7},
      {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / "pump-heartbeat.json";
    // Clears what an earlier case wrote, so that a case without content finds no file wherever it
    // stands in the table. Removing a path that does not exist is no error.
    std::filesystem::remove(path);
    if (c.content) dir.write("pump-heartbeat.json", *c.content);
    EXPECT_EQ(read_heartbeat(path), c.value) << c.content.value_or("<no file>");
  }
  EXPECT_EQ(read_heartbeat(dir.path()), std::nullopt);  // a directory is no heartbeat
}

// The process id keeps apart the names of runs going on at the same time, and the counter those
// within one run.
TEST(ScenarioSocketName, CountsFromZeroWithTheProcessId) {
  ScenarioProcess process;
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(process.next_socket_name(), "qel-daemon-d912-" + pid + "-0.sock");
  EXPECT_EQ(process.next_socket_name(), "qel-daemon-d912-" + pid + "-1.sock");
}

TEST(SinglePeerResolver, AnswersForExactlyItsNode) {
  json::Value addr = json::Value::object();
  addr.set("id", "ab12");
  const auto resolve = single_peer_resolver("ab12", addr);
  ASSERT_TRUE(resolve("ab12").has_value());
  EXPECT_EQ(*resolve("ab12"), addr);
  // Near misses: other letter case, a prefix, a longer id, the empty id and a different last
  // character. The id must match as a whole, byte for byte.
  for (const char* other : {"AB12", "ab1", "ab123", "", "ab13"}) {
    EXPECT_FALSE(resolve(other).has_value()) << other;
  }
}

TEST(ConnectBrain, ABrokerThatNeverListensEndsWithTheDriversMessage) {
  test_support::ScratchDir dir;
  // Nothing ever creates this socket, so no attempt can succeed, and the small bounds bring the
  // failure quickly.
  auto r = connect_brain({"absent.sock", dir.path().string()}, {5, 1ms});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "brain could not connect");
}

TEST(PumpPathsUnder, FourteenFilesDirectlyInTheHome) {
  const auto p = pump_paths_under("/h");
  // Compared with the list below by position, so a path added to one list must go at the same
  // place in the other. A field left out of this list is not checked at all.
  const std::vector<std::filesystem::path> got = {
      p.owlery,        p.context,    p.notifs_db, p.scratch,         p.subnet_store,
      p.visibility,    p.pump_ops,   p.releases,  p.release_keys,    p.sync_pull_now,
      p.advertise_now, p.peer_addrs, p.heartbeat, p.rotation_pending};
  const std::vector<std::filesystem::path> want = {"/h/owlery",
                                                   "/h/context",
                                                   "/h/notifs.db",
                                                   "/h/scratch",
                                                   "/h/subnet.json",
                                                   "/h/visibility.json",
                                                   "/h/pump-ops.json",
                                                   "/h/releases",
                                                   "/h/release-keys.json",
                                                   "/h/sync-pull-now",
                                                   "/h/advertise-now",
                                                   "/h/peer-addrs.json",
                                                   "/h/pump-heartbeat.json",
                                                   "/h/rotation-pending.json"};
  EXPECT_EQ(got, want);
  const auto s = scenario_pump_schedule();
  EXPECT_EQ(s.registry_period, 100ms);
  EXPECT_EQ(s.update_period, 100ms);
  // The eviction age is 3000 registry periods: 300 s against 100 ms.
  EXPECT_EQ(s.registry_evict_after, 300s);
  EXPECT_FALSE(s.full_auto_update);
}

TEST(ScenarioRelease, VerifiesAgainstTheKeysFileOfTheSameKeyOnStableAndNeverExpires) {
  test_support::ScratchDir dir;
  const ScenarioSeeds seeds = ScenarioSeeds::random();
  const Ed25519Secret key = scenario_signing_key(seeds);
  const daemon::SignedRelease release = scenario_release(key);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // "starts with". Together with the ending checked next, this fixes the text and field order of
  // everything around the artifact hash. The expiry is the largest 64-bit value, 2^64 - 1.
  EXPECT_EQ(release.metadata_json.rfind(R"({"version":6,"channel":"stable","expires_at_ms":)"
                                        R"(18446744073709551615,"key_id":"k","artifact_sha256":")",
                                        0),
            0u);
  EXPECT_TRUE(release.metadata_json.ends_with(
      R"(","brain_ipc_version":1,"broker_resource_abi":1,"product_version":""})"));
  // An Ed25519 signature is 64 bytes, hence 128 hex digits.
  EXPECT_EQ(release.signature_hex.size(), 128u);

  const auto keys = dir.write("release-keys.json", scenario_release_keys(key));
  MemoryLogger log;
  // Far in the future still: the release never expires.
  const auto trust = daemon::load_release_trust(keys, 0, 4'000'000'000'000'000ull, log);
  auto verdict = daemon::verify_offered_release(daemon::build_compat_levels(), release,
                                                bytes_of(kScenarioArtifact), trust);
  EXPECT_TRUE(verdict.ok()) << verdict.error().to_string();
  // Same release and same trust as above; only the artifact's bytes differ, so the refusal can
  // come from nothing else.
  auto wrong = daemon::verify_offered_release(daemon::build_compat_levels(), release,
                                              bytes_of("another binary"), trust);
  EXPECT_FALSE(wrong.ok());
}

// A fixed seed would make the first two comparisons fail, and one seed used for both purposes the
// third.
TEST(ScenarioSeeds, DrawnAtRandomForEachRun) {
  const ScenarioSeeds a = ScenarioSeeds::random(), b = ScenarioSeeds::random();
  EXPECT_NE(a.signing_key, b.signing_key);
  EXPECT_NE(a.black_hole, b.black_hole);
  EXPECT_NE(a.signing_key, a.black_hole);
}

}  // namespace
}  // namespace qel::scenarios
