// The sync access rule: which branches travel to which node, and which local branches a pull
// asks a peer for.
#include "qel/daemon/sync/sync_access.hpp"

#include <gtest/gtest.h>

#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

// The three ids differ only in their letter, and kStranger is never given to a roster, so it
// stands for a node no subnet knows.
const std::string kMember(64, 'b');
const std::string kTombstoned(64, 'c');
const std::string kStranger(64, 'd');

// Subnets "home" (members: kMember; kTombstoned tombstoned) and "work" (hide_new_endpoints; no
// members but kTombstoned, tombstoned there too). Agent "synced" syncs into home, "hidden" is in
// home's sync list but hidden there, "elsewhere" syncs only into work, "unlisted" has no list.
SyncAccessView sample_view() {
  SyncAccessView view;
  view.subnets = {{"home", false}, {"work", true}};
  view.roster.put_member("home", kMember, "m", "id", std::nullopt, "0", 1);
  view.roster.put_member("home", kTombstoned, "t", "id", std::nullopt, "0", 1);
  view.roster.put_member("work", kTombstoned, "t", "id", std::nullopt, "0", 1);
  // Each tombstone follows a put_member for the same node and subnet, so the cases below check
  // that a tombstone outranks having been added as a member.
  view.roster.add_tombstone("home", kTombstoned, "1");
  view.roster.add_tombstone("work", kTombstoned, "1");
  // Sync lists are keyed by the agent's bare name, while the branch carries a prefix: the list set
  // for "synced" governs the branch a-synced.
  view.visibility.set_sync_list("synced", {"home"});
  view.visibility.set_sync_list("hidden", {"home"});
  // An override of true hides the agent in that subnet even though its sync list names it; false,
  // used further down, shows it.
  view.visibility.overrides["hidden"]["home"] = true;
  view.visibility.set_sync_list("elsewhere", {"work"});
  return view;
}

// One row of the table below. `what` is printed when a row fails, since the loop would otherwise
// not tell which one it was.
struct VisibilityCase {
  const char* what;
  std::string branch;
  std::string node;
  bool visible;
};

// An agent branch needs a sync list entry for a subnet in which the node is active and the agent
// is not hidden. A project branch has no list, so active membership alone decides, which is why
// the made-up p-anything is visible to kMember. The remaining rows keep kMember as the node, so
// only the branch name can cause the refusal.
TEST(RefVisibleToOrigin, FollowsMembershipAndSyncLists) {
  const SyncAccessView view = sample_view();
  const VisibilityCase cases[] = {
      {"agent synced into a subnet the node is in", "a-synced", kMember, true},
      {"agent without a sync list", "a-unlisted", kMember, false},
      {"agent hidden in the one subnet it syncs into", "a-hidden", kMember, false},
      {"agent synced only into a subnet the node is not in", "a-elsewhere", kMember, false},
      {"agent synced, node tombstoned", "a-synced", kTombstoned, false},
      {"agent synced, node unknown", "a-synced", kStranger, false},
      {"project, active member", "p-anything", kMember, true},
      {"project, node tombstoned wherever it is a member", "p-anything", kTombstoned, false},
      {"project, node unknown", "p-anything", kStranger, false},
      {"another prefix", "x-synced", kMember, false},
      {"no prefix at all", "synced", kMember, false},
      {"prefix only", "p-", kMember, false},
      {"path in the name", "a-../x", kMember, false},
      {"option-like name", "-x", kMember, false},
      {"dot in the name", "p-x.lock", kMember, false},
      {"slash in a project name", "p-a/b", kMember, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ref_visible_to_origin(view, c.branch, c.node), c.visible) << c.what;
}

TEST(RefVisibleToOrigin, HideNewEndpointsHidesAgentsWithoutAnOverride) {
  SyncAccessView view = sample_view();
  // With kMember now active in "work", membership no longer explains a refusal. What still hides
  // a-elsewhere is the subnet's hide_new_endpoints, until an explicit override of false wins over
  // that default.
  view.roster.put_member("work", kMember, "m", "id", std::nullopt, "0", 1);
  EXPECT_FALSE(ref_visible_to_origin(view, "a-elsewhere", kMember));
  view.visibility.overrides["elsewhere"]["work"] = false;
  EXPECT_TRUE(ref_visible_to_origin(view, "a-elsewhere", kMember));
}

// A tip passes only as 40 or 64 lowercase hex digits. Lengths 39 and 41, upper case, a revision
// expression such as HEAD~1 and a trailing newline all fail, so nothing but a full object id gets
// through.
TEST(BranchNames, ContextBranchRuleAndPeerTips) {
  EXPECT_TRUE(is_context_branch_name("a-agent_1"));
  EXPECT_TRUE(is_context_branch_name("p-proj-2"));
  EXPECT_TRUE(is_context_branch_name("a-\u3042"));  // endpoint ids allow Hiragana
  for (const char* bad : {"a-", "p-", "b-x", "a-x y", "a-x\n", "a-x~1", "a-x^", "-x", "a-x/y"})
    EXPECT_FALSE(is_context_branch_name(bad)) << bad;
  EXPECT_TRUE(is_peer_tip(std::string(40, 'a')));
  EXPECT_TRUE(is_peer_tip(std::string(64, '0')));
  for (const std::string& bad : {std::string("HEAD~1"), std::string(40, 'A'), std::string(39, 'a'),
                                 std::string(40, 'a') + "\n", std::string(41, 'a'), std::string()})
    EXPECT_FALSE(is_peer_tip(bad)) << bad;
}

TEST(SyncRefsForPeer, ListsTheVisibleLocalBranchesInStoreOrder) {
  test_support::ScratchDir dir;
  auto context = store::ContextStore::open(dir.path() / "tracked");
  ASSERT_TRUE(context.ok()) << context.error().message;
  for (const char* branch : {"a-synced", "a-unlisted", "p-proj", "x-other"})
    ASSERT_TRUE(context->branches().ensure_branch(branch).ok()) << branch;

  auto refs = sync_refs_for_peer(sample_view(), *context, kMember);
  ASSERT_TRUE(refs.ok()) << refs.error().message;
  // Two of the four branches drop out: a-unlisted because its agent has no sync list, x-other
  // because of its prefix.
  EXPECT_EQ(*refs, (std::vector<std::string>{"a-synced", "p-proj"}));

  // An unknown peer is no error: the call succeeds with an empty list.
  refs = sync_refs_for_peer(sample_view(), *context, kStranger);
  ASSERT_TRUE(refs.ok());
  EXPECT_TRUE(refs->empty());
}

TEST(SyncAccessViewLoad, ReadsTheThreeFilesAndFallsBackToEmpty) {
  test_support::ScratchDir dir;
  const MembershipFiles files = MembershipFiles::in(dir.path());
  // Nothing has been saved in the directory yet, so load must treat absent files as an empty view
  // instead of failing.
  EXPECT_TRUE(SyncAccessView::load(files).subnets.empty());

  store::SubnetStore subnets;
  ASSERT_TRUE(subnets.create("home").ok());
  ASSERT_TRUE(subnets.create("work").ok());
  // The flag is set on the stored entry itself and before save, because the loaded subnets must
  // equal the sample's {"work", true}.
  subnets.get("work")->hide_new_endpoints = true;
  ASSERT_TRUE(subnets.save(files.subnets).ok());
  const SyncAccessView original = sample_view();
  ASSERT_TRUE(original.roster.save(files.roster).ok());
  ASSERT_TRUE(original.visibility.save(files.visibility).ok());

  const SyncAccessView loaded = SyncAccessView::load(files);
  EXPECT_EQ(loaded.subnets, original.subnets);
  // Roster and visibility are compared through the verdicts they lead to, nine node and branch
  // pairs in all, not field by field.
  for (const std::string& node : {kMember, kTombstoned, kStranger})
    for (const char* branch : {"a-synced", "a-hidden", "p-x"})
      EXPECT_EQ(ref_visible_to_origin(loaded, branch, node),
                ref_visible_to_origin(original, branch, node));

  const SubnetView subnet_view = SubnetView::load(files);
  EXPECT_EQ(subnet_view.subnets, original.subnets);
}

}  // namespace
}  // namespace qel::daemon
