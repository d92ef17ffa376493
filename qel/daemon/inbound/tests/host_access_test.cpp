// The host access rule and the hosts' gate over it, on the files of a real data home.

#include "qel/daemon/inbound/host_access.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "qel/base/hex.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/node_secret.hpp"
#include "qel/store/roster.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;

// Node ids are 64-character strings here. The fixture puts the first two on the roster, so they
// pass the membership check and differ only in what access.json and recent contacts say about
// them.
const std::string kListed(64, 'b');
const std::string kUnlisted(64, 'c');
const std::string kStranger(64, 'd');  // in no subnet of the roster
// Large enough that the subtractions in the window test stay above zero in unsigned arithmetic:
// 10000000 - 900001 = 9099999.
constexpr uint64_t kNow = 10'000'000;

class HostAccessTest : public testing::Test {
 protected:
  // The body runs after the members below are built, so the key file is created inside the scratch
  // home and self_ matches the key that the gate later reads from there.
  HostAccessTest() {
    self_ = to_hex(
        store::load_or_create_node_secret_at(data_home_.node_secret_path()).value().public_key());
    // kStranger is left off the roster on purpose: that alone makes host_refuses turn it away,
    // whatever access.json holds.
    store::RosterStore roster;
    roster.put_member("home", kListed, "l", "m1", std::nullopt, "0", 1);
    roster.put_member("home", kUnlisted, "u", "m2", std::nullopt, "0", 1);
    EXPECT_TRUE(roster.save(data_home_.roster_path()).ok());
  }

  // Takes raw text, not a structure, so that a test can also write a file that does not parse.
  void access(const std::string& text) { dir_.write("identity/trust/access.json", text); }
  void recent(const std::string& rows) {
    dir_.write("identity/trust/recent-outbound.json", "{\"rows\":[" + rows + "]}");
  }
  // Nothing is escaped, so the endpoint and node must be free of quotes and backslashes.
  static std::string row(const std::string& endpoint, const std::string& node, uint64_t ts) {
    return "{\"endpoint\":\"" + endpoint + "\",\"node\":\"" + node +
           "\",\"ts_ms\":" + std::to_string(ts) + "}";
  }

  // Declaration order matters: the directory must exist before QEL_HOME names it, and the variable
  // must be set before of_process() is called. Teardown runs in reverse.
  test_support::ScratchDir dir_;
  test_support::ScopedEnv home_{"QEL_HOME", dir_.path().c_str()};
  const store::DataHome data_home_ = store::DataHome::of_process();
  std::string self_;
};

TEST_F(HostAccessTest, AccessTable) {
  enum Asker { Self, Listed, Unlisted, Stranger };
  // The outer index of refused is the asker in enum order, the inner one whether there was a
  // recent contact. With an empty nodes list kListed has {true, false}: refused at first, let in
  // after a recent contact. Where two entries name "ep", kUnlisted stands only in the second and
  // so is still refused without a contact.
  const struct {
    const char* what;
    std::optional<std::string> file;  // none: no access.json
    // Refused for each asker, without and with a recent contact.
    bool refused[4][2];
  } cases[] = {
      {"no access.json: every endpoint open, strangers still refused",
       std::nullopt,
       {{false, false}, {false, false}, {false, false}, {true, true}}},
      {"unparsable access.json: only this node",
       "{\"entries\": [",
       {{false, false}, {true, true}, {true, true}, {true, true}}},
      {"an entry with no nodes: this node, or a recent contact",
       R"({"entries":[{"endpoint":"ep","nodes":[],"users":[]}]})",
       {{false, false}, {true, false}, {true, false}, {true, true}}},
      {"two entries for one endpoint: the first counts",
       R"({"entries":[{"endpoint":"ep","nodes":[")" + kListed +
           R"("],"users":[]},{"endpoint":"ep","nodes":[")" + kUnlisted + R"("],"users":[]}]})",
       {{false, false}, {false, false}, {true, false}, {true, true}}},
      {"an entry for another endpoint leaves this one open",
       R"({"entries":[{"endpoint":"other","nodes":[],"users":[]}]})",
       {{false, false}, {false, false}, {false, false}, {true, true}}},
      {"endpoints match exactly",
       R"({"entries":[{"endpoint":"EP","nodes":[],"users":[]}]})",
       {{false, false}, {false, false}, {false, false}, {true, true}}},
  };
  const std::string askers[4] = {self_, kListed, kUnlisted, kStranger};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the file left by the case before, so that a case without text really runs with no
    // access.json. Removing a file that is not there is no error.
    fs::remove(data_home_.access_path());
    if (c.file) access(*c.file);
    // The enumerators index both askers and refused, so all three must keep the same order.
    for (int a = Self; a <= Stranger; ++a) {
      for (int recently = 0; recently < 2; ++recently) {
        SCOPED_TRACE("asker " + std::to_string(a) + (recently ? " recently contacted" : ""));
        // The recent contact is passed in as a flag, not read from disk, which keeps this table
        // apart from the time window tested below.
        EXPECT_EQ(host_refuses(data_home_, "ep", askers[a], recently == 1), c.refused[a][recently]);
      }
    }
  }
}

TEST_F(HostAccessTest, TheRuleAloneLetsStrangersThroughWhereTheEndpointIsOpen) {
  // The rule is kept as it stands; only the hosts' gate adds the membership check.
  EXPECT_FALSE(peer_access_denied(data_home_, "ep", kStranger, false));
  // The entry has no "users" key and still reads: an unparsable file would make the rule deny this
  // asker.
  access(R"({"entries":[{"endpoint":"ep","nodes":[")" + kStranger + R"("]}]})");
  EXPECT_FALSE(peer_access_denied(data_home_, "ep", kStranger, false));
  EXPECT_TRUE(host_refuses(data_home_, "ep", kStranger, false));
}

TEST_F(HostAccessTest, WithoutANodeKeyThisNodeHasNoException) {
  access(R"({"entries":[{"endpoint":"ep","nodes":[]}]})");
  // The entry names nobody, so only the exception for this node's own id lets self_ in. This is
  // the baseline for the checks after the key is gone.
  EXPECT_FALSE(host_refuses(data_home_, "ep", self_, false));
  fs::remove(data_home_.node_secret_path());
  EXPECT_TRUE(peer_access_denied(data_home_, "ep", self_, false));
  EXPECT_TRUE(host_refuses(data_home_, "ep", self_, false));
  // Nothing was created in its place.
  EXPECT_FALSE(fs::exists(data_home_.node_secret_path()));
  // A missing key costs only the own-node exception: a roster member still reaches an endpoint
  // that has no entry.
  EXPECT_FALSE(host_refuses(data_home_, "open-endpoint", kListed, false));
}

TEST_F(HostAccessTest, AGivenOwnIdStandsForTheKeyFile) {
  access(R"({"entries":[{"endpoint":"ep","nodes":[]}]})");
  // The id a host carries counts, not the one the key file would give.
  EXPECT_TRUE(host_refuses(data_home_, "ep", self_, false, kListed));
  // The empty nodes list would refuse kListed, so it gets in only because it equals the own id
  // passed as the last argument.
  EXPECT_FALSE(host_refuses(data_home_, "ep", kListed, false, kListed));
  // With the file gone, the passed id has to be enough by itself. It also carries self_ past the
  // membership check, although self_ is not on the roster.
  fs::remove(data_home_.node_secret_path());
  EXPECT_FALSE(peer_access_denied(data_home_, "ep", self_, false, self_));
  EXPECT_FALSE(host_refuses(data_home_, "ep", self_, false, self_));
  // An empty id is none: no exception.
  EXPECT_TRUE(host_refuses(data_home_, "ep", kListed, false, std::string_view()));
  EXPECT_FALSE(fs::exists(data_home_.node_secret_path()));
}

TEST_F(HostAccessTest, RecentOutboundWindow) {
  // The window is 900000 ms, which is 15 * 60 * 1000, with its edge included. The row 5000 ms
  // ahead of kNow matters because a plain unsigned kNow - ts would wrap to a huge age and miss it.
  recent(row("ep", kListed, kNow - 900000) + "," + row("ep", kUnlisted, kNow - 900001) + "," +
         row("ep", kStranger, kNow + 5000) + "," + row("other", self_, kNow));
  EXPECT_TRUE(recent_outbound_within(data_home_, "ep", kListed, kNow));  // exactly 15 minutes old
  EXPECT_FALSE(recent_outbound_within(data_home_, "ep", kUnlisted, kNow));  // a millisecond older
  EXPECT_TRUE(recent_outbound_within(data_home_, "ep", kStranger, kNow));   // stamped in the future
  EXPECT_FALSE(recent_outbound_within(data_home_, "ep", self_, kNow));  // another endpoint's row
  // Both values occur in the file, but in different rows; endpoint and node have to match in the
  // same row.
  EXPECT_FALSE(recent_outbound_within(data_home_, "other", kListed, kNow));

  // An unreadable file counts as no contacts at all, so a damaged record cannot let a peer in.
  dir_.write("identity/trust/recent-outbound.json", "not json");
  EXPECT_FALSE(recent_outbound_within(data_home_, "ep", kListed, kNow));
}

}  // namespace
}  // namespace qel::daemon
