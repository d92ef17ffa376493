// A second daemon joins a subnet with a six-digit code: two network hosts in one process over
// loopback, each with its own data home, the clocks injected.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "qel/base/mutex.hpp"
#include "qel/net/pairing/pairhost.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/testing/quic_test_support.hpp"
#include "testing/eventually.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kNow = 1'700'000'010;  // 10 s into its step
const std::array<uint8_t, 20> kSeed = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                       11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

struct TempHome {
  test_support::ScratchDir scratch;
  fs::path root = scratch.path();
  TempHome() { fs::create_directories(root / "identity"); }
  PairingHome home() const { return PairingHome{root / "identity"}; }
};

struct Daemon {
  TempHome dir;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  std::shared_ptr<PairingLock> lock = std::make_shared<PairingLock>();
  std::atomic<uint64_t> now{kNow};
  // Runs at every reading of the ceremony clock (responder and joiner alike), before it is
  // read: where a test makes other writers act while a pairing runs.
  std::function<void()> on_now = [] {};
  std::unique_ptr<NetHost> host;
  std::unique_ptr<MeetHost> meet;  // declared last: stops first

  explicit Daemon(const std::string& name, bool member, const std::string& subnet = "home") {
    if (member) {
      store::SubnetStore subnets;
      (void)subnets.add_with_seed(subnet, kSeed, 5);
      EXPECT_TRUE(subnets.save(home().subnets()).ok());
    }
    NetHostConfig config;
    config.secret_key = testing::random_seed();
    config.bind_mode = kBindLoopback;
    config.lan_lookup_off = true;
    PairingHostSettings settings;
    settings.home = home();
    settings.label = name + "-label";
    settings.machine_id = name + "-machine";
    settings.now = [this] {
      on_now();
      return now.load();
    };
    settings.close_wait = 2s;
    settings.logger = log;
    config.pairing_responder =
        make_pairing_responder(node_id_from_seed(config.secret_key), lock, settings);
    auto started = NetHost::start(std::move(config));
    if (!started.ok()) std::abort();
    host = std::move(*started);
  }
  PairingHome home() const { return dir.home(); }
  void start_meet() {
    MeetHostSettings s{home(), [this] { return now.load(); }, log, MeetBindSettings{}};
    meet = MeetHost::start(host->endpoint(), s);
  }
  JoinSettings join_settings() {
    JoinSettings s;
    s.home = home();
    s.label = "joiner-label";
    s.machine_id = "joiner-machine";
    s.now = [this] {
      on_now();
      return now.load();
    };
    s.logger = log;
    s.retry_pause = 10ms;
    s.lookup_pause = 10ms;
    s.lookup_budget = 3s;
    s.meet.probe = 3s;
    return s;
  }
};

// Every line both daemons logged, the member's first.
std::string logged(const Daemon& member, const Daemon& joiner) {
  std::string out;
  for (const Daemon* d : {&member, &joiner})
    for (const auto& line : d->log->lines()) out += line + "\n";
  return out;
}

std::string code_at(uint64_t now) {
  return pairing_code(kSeed, totp_step(now).step);
}

using test_support::eventually;

void expect_joined(Daemon& member, Daemon& joiner) {
  auto subnets = store::SubnetStore::load(joiner.home().subnets());
  ASSERT_NE(subnets.get("home"), nullptr);
  EXPECT_EQ(subnets.get("home")->seed_bytes(), kSeed);
  EXPECT_EQ(subnets.get("home")->epoch, 5u);
  auto roster = store::RosterStore::load(joiner.home().roster());
  // The member's own entry came with the snapshot, with the address the joiner reached it on.
  const auto* responder = roster.member("home", member.host->node_id_hex());
  ASSERT_NE(responder, nullptr);
  EXPECT_EQ(responder->label, "member-label");
  EXPECT_TRUE(responder->address.has_value());
  const auto* self = roster.member("home", joiner.host->node_id_hex());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->machine_id, "joiner-machine");
  EXPECT_TRUE(fs::exists(joiner.home().peer_addrs()));

  ASSERT_TRUE(eventually([&] {
    return store::RosterStore::load(member.home().roster())
               .member("home", joiner.host->node_id_hex()) != nullptr;
  }));
  auto member_roster = store::RosterStore::load(member.home().roster());
  auto recorded = member_roster.member("home", joiner.host->node_id_hex());
  EXPECT_EQ(recorded->label, "joiner-label");
  EXPECT_TRUE(recorded->address.has_value());
}

TEST(PairJoin, JoinsWithTheCodeAtAGivenAddress) {
  Daemon member("member", true);
  Daemon joiner("joiner", false);
  auto joined = pair_join(joiner.host->endpoint(), "home", code_at(kNow),
                          member.host->endpoint().addr(), joiner.join_settings());
  ASSERT_TRUE(joined.ok()) << joined.error().to_string();
  EXPECT_EQ(*joined, "joined subnet 'home'");
  expect_joined(member, joiner);
  member.host.reset();  // its workers have finished writing
  std::string err = logged(member, joiner);
  EXPECT_NE(err.find("PAIRED: joiner " + joiner.host->node_id_hex() + " recorded in subnet 'home'"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(code_at(kNow)), std::string::npos) << "the code must never be printed";
}

TEST(PairJoin, FindsTheMemberThroughTheMeetByNameAlone) {
  Daemon member("member", true);
  Daemon joiner("joiner", false);
  member.start_meet();
  // The joiner's clock is one step behind: the window still finds the member.
  joiner.now = kNow - 30;
  auto settings = joiner.join_settings();
  settings.now = [] { return kNow - 30; };
  // Both clocks agree on the code's step only when the joiner claims the member's step; here
  // the member accepts the neighbouring step and derives the code from the claimed one.
  auto joined =
      pair_join(joiner.host->endpoint(), "home", code_at(kNow - 30), std::nullopt, settings);
  ASSERT_TRUE(joined.ok()) << joined.error().to_string();
  expect_joined(member, joiner);
}

TEST(PairJoin, FailuresSayWhatWentWrong) {
  struct Case {
    const char* name;
    std::string subnet;
    std::function<std::string()> code;
    uint64_t joiner_now;
    std::function<void(Daemon&)> prepare;
    PairJoinFailure::Kind kind;
    std::string text;
  } cases[] = {
      {"wrong code", "home",
       [] { return std::string("000000") == code_at(kNow) ? "111111" : "000000"; }, kNow,
       [](Daemon&) {}, PairJoinFailure::Kind::WrongCode,
       "pairing confirmation failed (wrong code?)"},
      {"clock skew", "home", [] { return code_at(kNow + 90); }, kNow + 90, [](Daemon&) {},
       PairJoinFailure::Kind::ClockSkew, "TOTP step rejected \u2014 check this machine's clock"},
      {"unknown subnet", "nope", [] { return code_at(kNow); }, kNow, [](Daemon&) {},
       PairJoinFailure::Kind::UnknownSubnet, "responder holds no subnet 'nope'"},
      {"rate limited", "home", [] { return code_at(kNow); }, kNow,
       [](Daemon& m) {
         for (int i = 0; i < 3; ++i) {
           (void)m.lock->limiter.begin("home", kNow - 1);
           m.lock->limiter.failure("home", kNow - 1);
         }
       },
       PairJoinFailure::Kind::RateLimited, "rate-limited \u2014 retry in 3s"},
      {"ceremony already active", "home", [] { return code_at(kNow); }, kNow,
       [](Daemon& m) { (void)m.lock->limiter.begin("home", kNow - 5); },
       PairJoinFailure::Kind::RateLimited, "responder busy with another ceremony"},
  };
  for (const auto& c : cases) {
    Daemon member("member", true);
    Daemon joiner("joiner", false);
    c.prepare(member);
    auto settings = joiner.join_settings();
    uint64_t jnow = c.joiner_now;
    settings.now = [jnow] { return jnow; };
    auto joined = pair_join(joiner.host->endpoint(), c.subnet, c.code(),
                            member.host->endpoint().addr(), settings);
    std::string err = logged(member, joiner);
    ASSERT_FALSE(joined.ok()) << c.name;
    EXPECT_EQ(joined.error().kind, c.kind) << c.name;
    EXPECT_EQ(joined.error().to_string(), c.text) << c.name;
    // Nothing was stored on either side.
    EXPECT_FALSE(fs::exists(joiner.home().subnets())) << c.name;
    EXPECT_EQ(err.find("PAIRED"), std::string::npos) << c.name;
  }
}

TEST(PairJoin, ABusyResponderRefusesTheSecondJoinerAtOnce) {
  Daemon member("member", true);
  Daemon joiner("joiner", false);
  std::lock_guard busy(member.lock->mu);  // another ceremony holds the host
  auto joined = pair_join(joiner.host->endpoint(), "home", code_at(kNow),
                          member.host->endpoint().addr(), joiner.join_settings());
  ASSERT_FALSE(joined.ok());
  // The close can reach the joiner before or after its handshake completed.
  EXPECT_TRUE(joined.error().kind == PairJoinFailure::Kind::Other ||
              joined.error().kind == PairJoinFailure::Kind::NoSeedHolder)
      << joined.error().to_string();
  EXPECT_FALSE(fs::exists(joiner.home().subnets()));
}

TEST(PairJoin, AnUnreachableAddressIsNoSeedHolder) {
  Daemon joiner("joiner", false);
  auto gone = testing::loopback_endpoint();
  NetAddr addr = gone->addr();
  gone.reset();
  auto settings = joiner.join_settings();
  settings.connect_timeout = 500ms;
  auto joined = pair_join(joiner.host->endpoint(), "home", "123456", addr, settings);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().kind, PairJoinFailure::Kind::NoSeedHolder);
  EXPECT_TRUE(joined.error().to_string().starts_with("no seed-holder found: connect failed: "));
}

TEST(PairJoin, ARosterTooLargeForOneFrameIsRefusedBeforeDone) {
  Daemon member("member", true);
  Daemon joiner("joiner", false);
  store::RosterStore big;
  for (int i = 0; i < 400; ++i)
    big.put_member("home", std::string(64, 'a' + i % 26) + std::to_string(i), std::string(200, 'x'),
                   "m", std::nullopt, "1", 0);
  ASSERT_TRUE(big.save(member.home().roster()).ok());
  auto joined = pair_join(joiner.host->endpoint(), "home", code_at(kNow),
                          member.host->endpoint().addr(), joiner.join_settings());
  ASSERT_FALSE(joined.ok());
  member.host.reset();
  std::string err = logged(member, joiner);
  EXPECT_NE(err.find("PAIRING_ATTEMPT_FAIL: pairing wire protocol error: roster snapshot of "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("PAIRED"), std::string::npos);
  EXPECT_FALSE(fs::exists(joiner.home().subnets()));
  EXPECT_EQ(
      store::RosterStore::load(member.home().roster()).member("home", joiner.host->node_id_hex()),
      nullptr);
}

// Adds a member entry to the roster file through its locked update, as another writer would.
void add_other_writers_entry(const PairingHome& home, const std::string& node) {
  ASSERT_TRUE(store::RosterStore::update(home.roster(), [&](store::RosterStore& r) {
                if (r.member("elsewhere", node)) return false;
                r.put_member("elsewhere", node, "other-writer", "m", std::nullopt, "1", 0);
                return true;
              }).ok());
}

// Pairing merges what it learnt into the stores under their locks: two joins of one node that
// run at once, and a roster change another writer makes meanwhile, are all kept on both sides.
TEST(PairJoin, ConcurrentJoinsAndRosterChangesAreAllKept) {
  Daemon home_member("member", true, "home");
  Daemon work_member("member", true, "work");
  Daemon joiner("joiner", false);
  const std::string other_on_joiner(64, 'c');
  const std::string other_on_member(64, 'd');
  // Both joins have started (and read the clock) before either records anything, and another
  // writer changes the joiner's roster right then.
  struct Starts {
    Mutex mu;
    std::condition_variable cv;
    int started GUARDED_BY(mu) = 0;
  } starts;
  std::once_flag change_once;
  joiner.on_now = [&] {
    thread_local bool seen = false;
    if (seen) return;
    seen = true;
    MutexLock lock(starts.mu);
    ++starts.started;
    starts.cv.notify_all();
    // Bounded, so that a join that failed early cannot hang the other.
    starts.cv.wait_for(lock.native(), 20s,
                       [&]() REQUIRES(starts.mu) { return starts.started == 2; });
    lock.unlock();
    std::call_once(change_once, [&] { add_other_writers_entry(joiner.home(), other_on_joiner); });
  };
  // On a member, another writer changes the roster while the ceremony runs: at the second
  // reading of the member's clock, which comes after the ceremony.
  std::atomic<int> member_reads{0};
  home_member.on_now = [&] {
    if (++member_reads == 2) add_other_writers_entry(home_member.home(), other_on_member);
  };

  Result<std::string, PairJoinFailure> to_home = Err{PairJoinFailure{}};
  Result<std::string, PairJoinFailure> to_work = Err{PairJoinFailure{}};
  std::thread a([&] {
    to_home = pair_join(joiner.host->endpoint(), "home", code_at(kNow),
                        home_member.host->endpoint().addr(), joiner.join_settings());
  });
  std::thread b([&] {
    to_work = pair_join(joiner.host->endpoint(), "work", code_at(kNow),
                        work_member.host->endpoint().addr(), joiner.join_settings());
  });
  a.join();
  b.join();
  ASSERT_TRUE(to_home.ok()) << to_home.error().to_string();
  ASSERT_TRUE(to_work.ok()) << to_work.error().to_string();

  auto subnets = store::SubnetStore::load(joiner.home().subnets());
  EXPECT_NE(subnets.get("home"), nullptr);
  EXPECT_NE(subnets.get("work"), nullptr);
  auto roster = store::RosterStore::load(joiner.home().roster());
  const std::string self = joiner.host->node_id_hex();
  EXPECT_NE(roster.member("home", self), nullptr);
  EXPECT_NE(roster.member("work", self), nullptr);
  EXPECT_NE(roster.member("home", home_member.host->node_id_hex()), nullptr);
  EXPECT_NE(roster.member("work", work_member.host->node_id_hex()), nullptr);
  EXPECT_NE(roster.member("elsewhere", other_on_joiner), nullptr) << "another writer's change";

  ASSERT_TRUE(eventually([&] {
    return store::RosterStore::load(home_member.home().roster()).member("home", self) != nullptr;
  }));
  auto member_roster = store::RosterStore::load(home_member.home().roster());
  EXPECT_NE(member_roster.member("elsewhere", other_on_member), nullptr)
      << "a change made during the ceremony";
  EXPECT_NE(member_roster.member("home", home_member.host->node_id_hex()), nullptr);
}

// A roster that cannot be written: the line carries the roster store's own error text.
TEST(PairJoin, ARosterSaveFailureIsReportedWithTheStoresErrorText) {
  Daemon member("member", true);
  Daemon joiner("joiner", false);
  // The atomic write's temporary cannot be created where a directory with content holds its
  // name (an empty one would be cleared away as a leftover).
  fs::create_directories(member.home().roster().string() + ".tmp/kept");
  auto joined = pair_join(joiner.host->endpoint(), "home", code_at(kNow),
                          member.host->endpoint().addr(), joiner.join_settings());
  ASSERT_TRUE(joined.ok()) << joined.error().to_string();
  ASSERT_TRUE(eventually([&] { return member.log->contains("PAIRING_ROSTER_SAVE_FAIL: "); }));
  EXPECT_TRUE(member.log->contains("PAIRING_ROSTER_SAVE_FAIL: roster store io: "))
      << logged(member, joiner);
  EXPECT_FALSE(member.log->contains("PAIRED:"));
}

// A subnet name holding a line feed cannot forge a status line of its own.
TEST(PairJoin, StatusLinesEscapeTheNamesTheyPrint) {
  const std::string forged = "home\nPAIRED: joiner x recorded in subnet 'y'";
  Daemon member("member", true, forged);
  Daemon joiner("joiner", false);
  auto joined = pair_join(joiner.host->endpoint(), forged, code_at(kNow),
                          member.host->endpoint().addr(), joiner.join_settings());
  ASSERT_TRUE(joined.ok()) << joined.error().to_string();
  ASSERT_TRUE(eventually([&] { return member.log->contains("PAIRED: joiner "); }));
  for (const auto& line : member.log->lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    if (line.starts_with("PAIRED:")) {
      EXPECT_TRUE(
          line.ends_with("recorded in subnet 'home\\nPAIRED: joiner x recorded in subnet "
                         "'y''"))
          << line;
    }
  }
}

TEST(PairingHost, MeetStepBoundaries) {
  EXPECT_EQ(secs_to_next_step(90), 30u);
  EXPECT_EQ(secs_to_next_step(119), 1u);
  EXPECT_EQ(secs_to_next_step(100), 20u);
}

}  // namespace
}  // namespace qel::net
