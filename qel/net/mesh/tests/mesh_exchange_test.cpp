// The seed proof exchange between two endpoints, and the network host admitting only peers
// that prove membership.

#include <gtest/gtest.h>

#include <thread>

#include "qel/net/host/net_host.hpp"
#include "qel/net/host/op_bound.hpp"
#include "qel/net/mesh/seedproofx.hpp"
#include "qel/net/testing/quic_test_support.hpp"
#include "testing/eventually.hpp"

namespace qel::net {
namespace {

using namespace std::chrono_literals;
using Names = std::set<std::string>;

// Twenty bytes of one value, so two test seeds are equal exactly when their fills are.
std::vector<uint8_t> seed(uint8_t fill) {
  return std::vector<uint8_t>(20, fill);
}
SubnetSeed member_of(std::string subnet, uint8_t fill, uint64_t epoch = 1) {
  return SubnetSeed{std::move(subnet), seed(fill), std::nullopt, epoch};
}

// What one side's hooks answer and what they were given. The hooks lock mu because the acceptor
// runs on its own thread; the tests read the fields without it, once exchange has joined that
// thread.
struct Recorded {
  std::mutex mu;
  std::vector<SeedUpdate> adopted;
  std::vector<store::RosterEntry> merged;
  int merges = 0;
  // Left empty, classify_peer gives no standing and the proofs alone decide, as in the catch-up
  // test.
  std::optional<PeerStanding> standing;
  RosterSnapshot to_send;
};

// Sets all four hooks, as SeedProofHooks demands. Each lambda holds its own shared_ptr, so copies
// of the hooks write into the same Recorded and keep it alive.
SeedProofHooks hooks_for(std::shared_ptr<Recorded> rec) {
  SeedProofHooks h;
  h.roster_snapshot = [rec](const Names&, const json::Value&) {
    std::lock_guard lock(rec->mu);
    return rec->to_send;
  };
  h.merge_roster = [rec](std::vector<store::RosterEntry> m, std::vector<store::Tombstone>) {
    std::lock_guard lock(rec->mu);
    ++rec->merges;
    // The latest roster replaces the earlier one, so only merges tells how often the hook ran.
    rec->merged = std::move(m);
  };
  h.classify_peer = [rec](const std::string&, const std::string&) {
    std::lock_guard lock(rec->mu);
    return rec->standing;
  };
  h.adopt_seed = [rec](const std::string& s, const std::vector<uint8_t>& sd, uint64_t e) {
    std::lock_guard lock(rec->mu);
    rec->adopted.push_back({s, sd, e});
  };
  return h;
}

struct Side {
  std::vector<SubnetSeed> seeds;
  std::optional<SeedProofHooks> hooks;
};

// Runs both roles over a real loopback connection and returns the dialer's outcome first. The
// roles wait for each other's records, so the acceptor needs its own thread; acceptor_out may be
// read only after the join.
std::pair<SeedProofOutcome, SeedProofOutcome> exchange(const Side& dialer, const Side& acceptor) {
  auto server = testing::loopback_endpoint();
  auto client = testing::loopback_endpoint();
  auto conn = client->connect(server->addr(), std::string(kAlpnNet), testing::generous());
  EXPECT_TRUE(conn.ok());
  auto accepted = server->accept(testing::generous());
  EXPECT_TRUE(accepted);
  SeedProofOutcome acceptor_out;
  std::thread t([&] {
    acceptor_out =
        seed_proof_exchange(**accepted, server->id(), SeedProofRole::Acceptor, acceptor.seeds,
                            acceptor.hooks, nullptr, testing::generous());
  });
  auto dialer_out = seed_proof_exchange(**conn, client->id(), SeedProofRole::Dialer, dialer.seeds,
                                        dialer.hooks, nullptr, testing::generous());
  t.join();
  return {dialer_out, acceptor_out};
}

TEST(SeedProofExchange, OutcomesByWhatEachSideHolds) {
  // One rotation ahead of member_of("home", 1, 1), whose seed and epoch are the previous ones
  // here.
  SubnetSeed rotated{"home", seed(2), PreviousSeed{seed(1), 1}, 2};
  // An absent outcome means the peer was not accepted; an empty set means it was accepted with no
  // subnet proven on the current seed. In the last case the acceptor's seed 1 at epoch 1 matches
  // only the dialer's previous seed, so the dialer gets the empty set while the acceptor still
  // sees "home" proven. In "other epoch" the seed bytes agree, but epochs 1 and 2 do not.
  struct Case {
    const char* name;
    Side dialer, acceptor;
    SeedProofOutcome dialer_out, acceptor_out;
  } cases[] = {
      {"same seed",
       {{member_of("home", 1)}},
       {{member_of("home", 1)}},
       Names{"home"},
       Names{"home"}},
      {"no common subnet",
       {{member_of("a", 1)}},
       {{member_of("b", 1)}},
       std::nullopt,
       std::nullopt},
      {"empty source", {{}}, {{member_of("home", 1)}}, std::nullopt, std::nullopt},
      {"other seed",
       {{member_of("home", 1)}},
       {{member_of("home", 2)}},
       std::nullopt,
       std::nullopt},
      {"other epoch",
       {{member_of("home", 1, 1)}},
       {{member_of("home", 1, 2)}},
       std::nullopt,
       std::nullopt},
      {"repeats and order",
       {{member_of("beta", 1), member_of("alpha", 2), member_of("beta", 1)}},
       {{member_of("alpha", 2), member_of("beta", 1)}},
       Names{"alpha", "beta"},
       Names{"alpha", "beta"}},
      {"one of two proven",
       {{member_of("a", 1), member_of("b", 1)}},
       {{member_of("a", 1), member_of("b", 9)}},
       Names{"a"},
       Names{"a"}},
      {"dialer rotated ahead", {{rotated}}, {{member_of("home", 1, 1)}}, Names{}, Names{"home"}},
  };
  for (const auto& c : cases) {
    auto [d, a] = exchange(c.dialer, c.acceptor);
    EXPECT_EQ(d, c.dialer_out) << c.name;
    EXPECT_EQ(a, c.acceptor_out) << c.name;
  }
}

// Only the acceptor has hooks, and only its outcome is checked. Refused drops a peer whose current
// proof holds, CurrentSeedOnly drops one that is merely behind, and Member leaves a behind peer
// accepted with an empty set.
TEST(SeedProofExchange, StandingOverridesProofs) {
  struct Case {
    PeerStanding standing;
    bool acceptor_current;
    SeedProofOutcome acceptor_out;
  } cases[] = {{PeerStanding::Refused, true, std::nullopt},
               {PeerStanding::CurrentSeedOnly, true, Names{"home"}},
               {PeerStanding::CurrentSeedOnly, false, std::nullopt},
               {PeerStanding::Member, false, Names{}}};
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorded>();
    rec->standing = c.standing;
    // A dialer that holds only the previous seed shows as behind when the acceptor rotated.
    SubnetSeed acceptor_seed = c.acceptor_current
                                   ? member_of("home", 1)
                                   : SubnetSeed{"home", seed(2), PreviousSeed{seed(1), 1}, 2};
    auto [d, a] =
        exchange({{member_of("home", 1)}, std::nullopt}, {{acceptor_seed}, hooks_for(rec)});
    EXPECT_EQ(a, c.acceptor_out) << static_cast<int>(c.standing);
  }
}

// The dialer is at epoch 2 and the acceptor at epoch 1, so a seed travels one way while rosters
// travel both ways.
TEST(SeedProofExchange, HooksSwapRostersAndCatchUpABehindPeer) {
  auto dial_rec = std::make_shared<Recorded>();
  auto acc_rec = std::make_shared<Recorded>();
  store::RosterEntry keep{"k1", "home", "l", "m", std::nullopt, "1", 0};
  store::RosterEntry drop{"k2", "elsewhere", "l", "m", std::nullopt, "1", 0};
  // k2 names a subnet that was not proven. The snapshot hook ignores the proven set and offers
  // both entries, so k2's absence from the merged list shows that the exchange itself drops it.
  dial_rec->to_send.members = {keep, drop};
  SubnetSeed rotated{"home", seed(2), PreviousSeed{seed(1), 1}, 2};
  auto [d, a] =
      exchange({{rotated}, hooks_for(dial_rec)}, {{member_of("home", 1, 1)}, hooks_for(acc_rec)});
  EXPECT_EQ(d, Names{});
  EXPECT_EQ(a, Names{"home"});
  ASSERT_EQ(acc_rec->adopted.size(), 1u);
  EXPECT_EQ(acc_rec->adopted[0], (SeedUpdate{"home", seed(2), 2}));
  EXPECT_TRUE(dial_rec->adopted.empty());
  ASSERT_EQ(acc_rec->merged.size(), 1u);
  EXPECT_EQ(acc_rec->merged[0].pubkey_hex, "k1");
  // The acceptor's to_send is empty, so the merge hook runs even for a roster with no entries.
  EXPECT_EQ(dial_rec->merges, 1);
}

// The proofs succeed without hooks, but the swap needs them on both sides: the dialer's hooks must
// not fire when the acceptor has none.
TEST(SeedProofExchange, HooksOnOneSideOnlyMergeNothing) {
  auto rec = std::make_shared<Recorded>();
  auto [d, a] =
      exchange({{member_of("home", 1)}, hooks_for(rec)}, {{member_of("home", 1)}, std::nullopt});
  EXPECT_EQ(d, Names{"home"});
  EXPECT_EQ(a, Names{"home"});
  EXPECT_EQ(rec->merges, 0);
  EXPECT_TRUE(rec->adopted.empty());
}

TEST(SeedProofRecords, RosterAndSeedUpdatesRoundTripAndRefuseLeftovers) {
  store::RosterEntry m{"k", "home", "l", "mid", std::nullopt, "5", 3};
  auto body = encode_roster_record({m}, {{"t", "home", "9"}});
  auto back = decode_roster_record(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->members[0].machine_id, "mid");
  EXPECT_EQ(back->tombstones[0].stamp, "9");
  // One byte left over voids the whole record, even though the entries before it are intact.
  body.push_back(0);
  EXPECT_FALSE(decode_roster_record(body));
  auto updates = encode_seed_updates({{"home", seed(3), 4}});
  EXPECT_EQ(*decode_seed_updates(updates), (std::vector<SeedUpdate>{{"home", seed(3), 4}}));
  // The last field is now one byte short, and the list is refused as a whole.
  updates.pop_back();
  EXPECT_FALSE(decode_seed_updates(updates));
}

// Hosts whose gates run the exchange with the seeds they hold.
struct ProvingHost {
  // Members are destroyed in reverse order, so the host goes first, while this reference still
  // holds the service its gate came from.
  std::shared_ptr<SeedProofService> proof;
  std::unique_ptr<NetHost> host;
};

ProvingHost proving_host(std::vector<SubnetSeed> seeds) {
  NetHostConfig config;
  // The random secret gives each host its own node id. The proof service must be built from the
  // same secret, and before config is moved into start.
  config.secret_key = testing::random_seed();
  config.bind_mode = kBindLoopback;
  config.lan_lookup_off = true;
  auto proof = std::make_shared<SeedProofService>(node_id_from_seed(config.secret_key),
                                                  [seeds] { return seeds; });
  config.seed_proof = proof->gate();
  auto host = NetHost::start(std::move(config));
  if (!host.ok()) std::abort();
  return {proof, std::move(*host)};
}

using test_support::eventually;

TEST(MeshAdmission, MembersConnectOthersAreRefusedOnBothSides) {
  auto a = proving_host({member_of("home", 1)});
  auto b = proving_host({member_of("home", 1)});
  auto dialed = a.host->dial(b.host->endpoint().addr());
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  // dial reports the dialer's side only; b counts the connection on its own side, so the count is
  // polled.
  EXPECT_TRUE(eventually([&] { return b.host->conn_count() == 1; }));

  auto stranger = proving_host({member_of("home", 7)});
  auto refused = stranger.host->dial(b.host->endpoint().addr());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(stranger.host->conn_count(), 0u);
}

// The raw endpoint connects with the right ALPN but sends a request line where the exchange
// expects a proof frame.
TEST(MeshAdmission, StreamsOfAnUnprovenPeerAreNeverServed) {
  auto member = proving_host({member_of("home", 1)});
  auto raw = testing::loopback_endpoint();
  auto conn =
      raw->connect(member.host->endpoint().addr(), std::string(kAlpnNet), testing::generous());
  ASSERT_TRUE(conn.ok());
  auto stream = (*conn)->open_stream(testing::generous());
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(
      (*stream)->write(testing::bytes_of("{\"kind\":\"registry\"}\n"), testing::generous()).ok());
  // The member may read the line and drop the connection before the stream's end goes out, so
  // the finish may fail.
  (void)(*stream)->finish(testing::generous());
  // The member reads the line as a malformed proof frame and drops the connection.
  EXPECT_TRUE((*conn)->wait_closed(testing::generous()));
  // Read after the close, so a connection that was admitted and then dropped is not what these two
  // checks look for; they confirm nothing is left registered.
  EXPECT_EQ(member.host->conn_count(), 0u);
  EXPECT_TRUE(member.host->list_streams().empty());
}

TEST(MeshAdmission, APeerThatNeverAnswersFailsTheDialAtTheBound) {
  auto dialer = proving_host({member_of("home", 1)});
  dialer.host->set_op_bound(300ms);
  // Accepts the connection, then never reads the proof stream.
  auto silent = testing::loopback_endpoint();
  auto result = dialer.host->dial(silent->addr());
  ASSERT_FALSE(result.ok());
  // The expected message is built from the same 300ms that set_op_bound received, so the two
  // values must change together.
  EXPECT_EQ(result.error().message, bound_exceeded(300ms).message);
  EXPECT_EQ(dialer.host->conn_count(), 0u);
}

}  // namespace
}  // namespace qel::net
