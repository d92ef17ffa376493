/*
 * Checks the table of agents kept in a directory's `.registry` file: lookups by id, removal, and
 * the prune that drops agents which no longer look alive. Rows go in through plain SQL on a
 * separate connection, so a test can store pids and ids of its choosing. The address lookup prunes
 * as a side effect while the pid lookup does not, so the tests trigger a prune with the first and
 * inspect the surviving rows with the second.
 */
#include "qel/store/agent_listing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testing/scratch_dir.hpp"

namespace qel::store {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

constexpr int64_t kDeadPid = 4000000000;  // fits u32, beyond any pid_t in use

class AgentListing : public ::testing::Test {
 protected:
  // The connection closes on return, so the row is visible to whatever the test calls next. A
  // failed ASSERT here leaves just this helper, not the calling test.
  void add(const std::string& id, int64_t pid, const std::string& address = "127.0.0.1:9") {
    auto db = agent_listing_open(owlery_.path());
    ASSERT_TRUE(db.ok());
    auto stmt =
        db->prepare("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'x')");
    ASSERT_TRUE(stmt->bind(1, id).ok() && stmt->bind(2, address).ok() && stmt->bind(3, pid).ok());
    ASSERT_TRUE(stmt->run().ok());
  }
  ScratchDir owlery_;
};

TEST_F(AgentListing, LookupOnAFreshDirectoryCreatesAnEmptyTable) {
  EXPECT_FALSE(agent_listing_address(owlery_.path(), "a").has_value());
  EXPECT_TRUE(fs::is_regular_file(owlery_ / ".registry"));
  EXPECT_TRUE(agent_listing_remove(owlery_.path(), "nobody").ok());
}

TEST_F(AgentListing, PruneKeepsExactlyTheAgentsThatLookAlive) {
  // The test's own pid is certain to be alive for as long as the test runs.
  const int64_t me = ::getpid();
  const struct {
    const char* id;
    int64_t pid;
    const char* status;  // nullptr: no info.json
    // A status in info.json outranks the pid: "online" keeps a row with a dead pid and "offline"
    // drops one with a live pid. The pid decides when there is no info.json, and pid 0 counts as
    // dead.
    bool kept;
  } cases[] = {
      {"online-dead", kDeadPid, "online", true},
      {"offline-live", me, "offline", false},
      {"nostatus-live", me, nullptr, true},
      {"nostatus-dead", kDeadPid, nullptr, false},
      {"nostatus-zero", 0, nullptr, false},
      {"build-w1", kDeadPid, "online", true},  // nested under build/nested/
  };
  for (const auto& c : cases) {
    add(c.id, c.pid);
    if (c.status) {
      const std::string dir = std::string(c.id) == "build-w1" ? "build/nested/build-w1" : c.id;
      fs::create_directories(owlery_ / dir);
      std::ofstream(owlery_ / dir / "info.json") << R"({"status":")" << c.status << R"("})";
    }
  }
  // pid and remove never prune.
  EXPECT_EQ(agent_listing_pid(owlery_.path(), "nostatus-dead"), static_cast<uint32_t>(kDeadPid));
  EXPECT_EQ(agent_listing_address(owlery_.path(), "whoever"), std::nullopt);  // prunes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(agent_listing_pid(owlery_.path(), c.id).has_value(), c.kept);
  }
  EXPECT_EQ(agent_listing_address(owlery_.path(), "online-dead"), "127.0.0.1:9");
}

TEST_F(AgentListing, AnOutOfRangePidBlocksThePruneButNotTheLookups) {
  // 4294967296 is 2^32, one more than the largest 32-bit unsigned pid.
  add("huge", 4294967296, "[::1]:7");
  add("gone", kDeadPid);
  EXPECT_FALSE(agent_listing_prune(owlery_.path()).ok());
  EXPECT_FALSE(agent_listing_pid(owlery_.path(), "huge").has_value());
  // The address is still returned although the prune that goes with this lookup fails.
  EXPECT_EQ(agent_listing_address(owlery_.path(), "huge"), "[::1]:7");
  EXPECT_TRUE(agent_listing_pid(owlery_.path(), "gone").has_value());  // nothing was deleted
  EXPECT_TRUE(agent_listing_remove(owlery_.path(), "huge").ok());
  // With the unreadable row removed, the same prune succeeds and takes "gone" with it.
  EXPECT_TRUE(agent_listing_prune(owlery_.path()).ok());
  EXPECT_FALSE(agent_listing_pid(owlery_.path(), "gone").has_value());
}

TEST_F(AgentListing, RowIdsThatAreNoSafeNameAreJudgedByPidAlone) {
  fs::create_directories(owlery_ / "x");
  std::ofstream(owlery_ / "x" / "info.json") << R"({"status":"online"})";
  // Joined to the directory, this id leads up and back down to `x`, whose info.json says "online".
  // The row is dropped for its dead pid, which shows that the status behind such an id is not
  // consulted.
  add("../" + owlery_.path().filename().string() + "/x", kDeadPid);
  EXPECT_TRUE(agent_listing_prune(owlery_.path()).ok());
  EXPECT_FALSE(
      agent_listing_pid(owlery_.path(), "../" + owlery_.path().filename().string() + "/x"));
}

// Two threads prune and look up while a third writes rows, each on its own connection.
TEST_F(AgentListing, ConcurrentReadersAndWritersNeverFail) {
  // Creates the table before the threads start, so they contend over rows and not over its
  // creation.
  ASSERT_TRUE(agent_listing_open(owlery_.path()).ok());
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      auto db = agent_listing_open(owlery_.path());
      if (!db.ok()) {
        ++failures;
        continue;
      }
      auto stmt = db->prepare(
          "INSERT INTO agents (id, address, pid, started) VALUES (?1, '127.0.0.1:1', ?2, 'x')");
      // Rows carry this live process's pid and have no info.json, so the concurrent prunes must
      // leave all 40 in place.
      if (!stmt.ok() || !stmt->bind(1, "a" + std::to_string(i)).ok() ||
          !stmt->bind(2, int64_t{::getpid()}).ok() || !stmt->run().ok()) {
        ++failures;
      }
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (!agent_listing_prune(owlery_.path()).ok()) ++failures;
        (void)agent_listing_address(owlery_.path(), "a1");
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < 40; ++i)
    EXPECT_TRUE(agent_listing_pid(owlery_.path(), "a" + std::to_string(i)));
}

}  // namespace
}  // namespace qel::store
