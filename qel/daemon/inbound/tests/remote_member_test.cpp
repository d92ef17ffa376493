/*
 * Checks the two membership predicates against one roster, with a table that gives for each id the
 * answer expected across all subnets and the answer expected for "home" alone.
 */
#include "qel/daemon/inbound/remote_member.hpp"

#include <gtest/gtest.h>

namespace qel::daemon {
namespace {

TEST(RemoteMember, SelfAndRosterMembersOnly) {
  const std::string self(64, 'a');
  const std::string member(64, 'b');
  const std::string revoked(64, 'c');  // a member of "home" tombstoned there
  const std::string stranger(64, 'd');
  store::RosterStore roster;
  roster.put_member("home", member, "m", "mid", std::nullopt, "0", 1);
  roster.put_member("home", revoked, "r", "rid", std::nullopt, "0", 1);
  // The same id stays active in "work", so its row tells a check over all subnets from one bound
  // to "home".
  roster.put_member("work", revoked, "r", "rid", std::nullopt, "0", 1);
  roster.add_tombstone("home", revoked, "1");

  const struct {
    const char* what;
    std::string remote;
    bool known;    // in some subnet
    bool in_home;  // active in "home"
  } cases[] = {
      {"this node itself", self, true, true},
      {"an active member", member, true, true},
      {"tombstoned in home, active in work", revoked, true, false},
      {"a stranger", stranger, false, false},
      {"no id at all", "", false, false},
      {"another letter case is another id", std::string(64, 'B'), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_self_or_known_member(roster, self, c.remote), c.known);
    EXPECT_EQ(is_self_or_active_member(roster, "home", self, c.remote), c.in_home);
  }
  // An empty remote must not match an empty self id, or a node without an id would accept a peer
  // without one.
  EXPECT_FALSE(is_self_or_known_member(store::RosterStore{}, "", ""));
}

}  // namespace
}  // namespace qel::daemon
