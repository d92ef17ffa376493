#include "qel/daemon/broker/effect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "qel/daemon/testing/broker_test_support.hpp"

namespace qel::daemon {
namespace {

using test_support::ScratchDir;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

Status<std::string> ok_effect() {
  return {};
}

TEST(JournalReplay, ReadsOnlyCompleteWellFormedDoneLines) {
  struct Case {
    std::string text;
    std::set<EffectKey> applied;
  };
  const Case cases[] = {
      {"", {}},
      {"DONE 0 7\n", {{0, 7}}},
      {"PENDING 0 7 net-dial\n", {}},
      {"DONE 0\n", {}},
      {"DONE 0 x\n", {}},
      {"DONE 0 -5\n", {}},
      {"done 0 7\n", {}},
      {"\n\n", {}},
      {"DONE +3 +5\n", {{3, 5}}},
      {"  DONE   1\t2  extra tokens\r\n", {{1, 2}}},
      {"DONE 0 18446744073709551615\n", {{0, UINT64_MAX}}},
      {"DONE 0 18446744073709551616\n", {}},
      {"DONE 0 1\nDONE 0 4", {{0, 1}}},  // the torn last line is not trusted
  };
  for (const auto& c : cases) {
    auto r = replay_journal_text(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.applied) << c.text;
  }
  EXPECT_FALSE(replay_journal_text("DONE 0 1\n\xff\xfe\n").ok());
}

TEST(EffectJournal, MissingFileAndParentsAreCreatedAndDurableRunsAreWritten) {
  ScratchDir dir;
  auto path = dir.path() / "a" / "b" / "effects.log";
  auto j = EffectJournal::open(path);
  ASSERT_TRUE(j.ok()) << j.error().message;
  int runs = 0;
  auto r = (*j)->run(0, 42, EffectKind::NetDial, [&]() -> Status<std::string> {
    ++runs;
    // The pending line is on disk before the effect starts.
    EXPECT_EQ(read_all(path), "PENDING 0 42 net-dial\n");
    return {};
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, EffectOutcome::Applied);
  EXPECT_EQ(read_all(path), "PENDING 0 42 net-dial\nDONE 0 42\n");
  // Kinds share one key space.
  auto again = (*j)->run(0, 42, EffectKind::NetSend, [&]() -> Status<std::string> {
    ++runs;
    return {};
  });
  EXPECT_EQ(*again, EffectOutcome::AlreadyApplied);
  EXPECT_EQ(runs, 1);
}

TEST(EffectJournal, PendingWithoutDoneRunsAgainAndDoneSurvivesReopen) {
  ScratchDir dir;
  auto path = dir.path() / "effects.log";
  write_all(path, "PENDING 0 7 net-send\nDONE 0 8\n");
  auto j = EffectJournal::open(path);
  ASSERT_TRUE(j.ok());
  int runs = 0;
  auto count = [&]() -> Status<std::string> {
    ++runs;
    return {};
  };
  EXPECT_EQ(*(*j)->run(0, 7, EffectKind::NetSend, count), EffectOutcome::Applied);
  EXPECT_EQ(*(*j)->run(0, 8, EffectKind::NetDial, count), EffectOutcome::AlreadyApplied);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(read_all(path), "PENDING 0 7 net-send\nDONE 0 8\nPENDING 0 7 net-send\nDONE 0 7\n");
}

TEST(EffectJournal, PtyEffectsStayInMemoryForOneProcessLife) {
  ScratchDir dir;
  auto path = dir.path() / "effects.log";
  {
    auto j = EffectJournal::open(path);
    EXPECT_EQ(*(*j)->run(3, 5, EffectKind::Pty, ok_effect), EffectOutcome::Applied);
    EXPECT_EQ(*(*j)->run(3, 5, EffectKind::Pty, ok_effect), EffectOutcome::AlreadyApplied);
    EXPECT_EQ(*(*j)->run(4, 5, EffectKind::Pty, ok_effect), EffectOutcome::Applied);
  }
  EXPECT_EQ(read_all(path), "");
  auto reopened = EffectJournal::open(path);
  EXPECT_EQ(*(*reopened)->run(3, 5, EffectKind::Pty, ok_effect), EffectOutcome::Applied);
}

TEST(EffectJournal, AFailedEffectLeavesItsKeyUnapplied) {
  ScratchDir dir;
  auto j = EffectJournal::open(dir.path() / "effects.log");
  auto r = (*j)->run(0, 1, EffectKind::NetSend,
                     []() -> Status<std::string> { return Err{std::string("no such stream 9")}; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no such stream 9");
  EXPECT_EQ(*(*j)->run(0, 1, EffectKind::NetSend, ok_effect), EffectOutcome::Applied);
}

TEST(EffectJournal, ATornLastLineIsIgnoredAndTheNextLineStartsFresh) {
  ScratchDir dir;
  auto path = dir.path() / "effects.log";
  write_all(path, "PENDING 0 42 net-dial\nDONE 0 4");  // a crash cut "DONE 0 42" short
  auto j = EffectJournal::open(path);
  ASSERT_TRUE(j.ok());
  EXPECT_FALSE((*j)->is_applied(0, 4));
  EXPECT_EQ(*(*j)->run(0, 9, EffectKind::NetSend, ok_effect), EffectOutcome::Applied);
  j->reset();
  auto reopened = EffectJournal::open(path);
  EXPECT_TRUE((*reopened)->is_applied(0, 9));
  EXPECT_FALSE((*reopened)->is_applied(0, 4));
  EXPECT_FALSE((*reopened)->is_applied(0, 42));
}

TEST(EffectJournal, ConcurrentRunsOfOneKeyExecuteOnce) {
  ScratchDir dir;
  auto j = EffectJournal::open(dir.path() / "effects.log");
  std::atomic<int> runs{0};
  std::atomic<int> applied{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = (*j)->run(0, 77, EffectKind::NetSend, [&]() -> Status<std::string> {
        ++runs;
        std::this_thread::yield();
        return {};
      });
      if (r.ok() && *r == EffectOutcome::Applied) ++applied;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(applied.load(), 1);
}

TEST(EffectJournal, TwoJournalsShareOneFileWithoutTearingLines) {
  ScratchDir dir;
  auto path = dir.path() / "effects.log";
  auto a = EffectJournal::open(path);
  auto b = EffectJournal::open(path);
  ASSERT_TRUE(a.ok() && b.ok());
  std::thread ta([&] {
    for (uint64_t i = 0; i < 200; ++i) (void)(*a)->run(1, i, EffectKind::NetSend, ok_effect);
  });
  std::thread tb([&] {
    for (uint64_t i = 0; i < 200; ++i) (void)(*b)->run(2, i, EffectKind::NetSend, ok_effect);
  });
  ta.join();
  tb.join();
  auto reopened = EffectJournal::open(path);
  for (uint64_t i = 0; i < 200; ++i) {
    EXPECT_TRUE((*reopened)->is_applied(1, i));
    EXPECT_TRUE((*reopened)->is_applied(2, i));
  }
}

TEST(EffectJournal, AnUnreadableJournalFailsTheOpen) {
  ScratchDir dir;
  auto path = dir.path() / "effects.log";
  write_all(path, "DONE 0 1\n\xc3\x28\n");
  EXPECT_FALSE(EffectJournal::open(path).ok());
  EXPECT_FALSE(EffectJournal::open(dir.path()).ok());  // a directory is no journal
}

}  // namespace
}  // namespace qel::daemon
